/*
 * Brings a binned device matrix back to host columns and copies sampled rows of a device float
 * matrix to the host. The plane keeps features in tiles, so materialize picks the 8-bit or 16-bit
 * buffer and the shared template undoes the interleaving through a host staging block. Row
 * sampling checks its arguments on the host, uploads the ids, gathers on the device in chunks
 * sized by rows_per_chunk, then downloads the result in one blocking copy. Runtime results pass
 * through cuda_check under a label naming the step.
 */
#include "cuda/ingest_plane.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "cuda/ingest_kernels.hpp"
#include "cuda/launch.hpp"

namespace tavrel::cuda_detail {

// A namespace-scope const has internal linkage by default; one external definition gives the tag a
// single address across the program, which as_cuda_plane relies on.
extern const char kCudaIngestPlaneKind[] = "";

namespace {

// Rows of one tile moved per copy: the staging block stays at 4 MiB (8-bit)
// or 8 MiB (16-bit) whatever the matrix size.
constexpr std::size_t kMaterializeRows = 524288;

template <class T>
void download_columns(const DeviceBuffer<T>& bins, std::size_t n_rows, std::size_t n_features,
                      std::vector<std::vector<T>>& columns) {
  // Sized before the early return, so a matrix of 10 features and no rows still yields 10 empty
  // columns.
  columns.resize(n_features);
  for (auto& column : columns) column.resize(n_rows);
  if (n_features == 0 || n_rows == 0) return;
  std::vector<T> staging(kMaterializeRows * kTileWidth);
  const auto features = static_cast<std::uint32_t>(n_features);
  const std::uint32_t n_tiles = features / kTileWidth + (features % kTileWidth != 0 ? 1u : 0u);
  for (std::uint32_t t = 0; t < n_tiles; ++t) {
    const std::size_t first = std::size_t{t} * kTileWidth;
    // The last tile may be narrower and its rows are packed w apart: with a tile width of 8, 10
    // features make tiles of 8 and 2.
    const std::size_t w = std::min<std::size_t>(kTileWidth, n_features - first);
    for (std::size_t j = 0; j < n_rows; j += kMaterializeRows) {
      const std::size_t m = std::min(n_rows - j, kMaterializeRows);
      // Tiles before this one are full width, so it starts at first * n_rows; w * j then skips the
      // rows already copied.
      cuda_check(rt::memcpy(staging.data(), bins.ptr + first * n_rows + w * j, m * w * sizeof(T),
                            rt::CopyKind::device_to_host),
                 "materialize bins");
      for (std::size_t k = 0; k < w; ++k) {
        T* column = columns[first + k].data() + j;
        for (std::size_t l = 0; l < m; ++l) column[l] = staging[l * w + k];
      }
    }
  }
}

}  // namespace

void CudaIngestPlane::materialize(std::vector<std::vector<std::uint8_t>>& u8_columns,
                                  std::vector<std::vector<std::uint16_t>>& u16_columns) const {
  if (u8_bins) {
    download_columns(bins_u8, n_rows, n_features, u8_columns);
  } else {
    download_columns(bins_u16, n_rows, n_features, u16_columns);
  }
}

std::shared_ptr<const CudaIngestPlane> as_cuda_plane(const std::shared_ptr<const IngestPlane>& plane) {
  // The tag match is what makes the static cast valid; the result shares ownership with the
  // argument.
  if (plane && plane->kind == kCudaIngestPlaneKind) return std::static_pointer_cast<const CudaIngestPlane>(plane);
  return nullptr;
}

std::size_t rows_per_chunk(std::size_t columns) {
  constexpr std::uint32_t kChunkBytes = 67108864;  // 64 MiB of floats
  if (columns == 0) return kChunkBytes / 4;        // rows without values: any chunk is empty
  if (columns > kChunkBytes / 4) return 1;
  // The guard above keeps 4 * columns within 32 bits. For 100 columns this gives 67108864 / 400 =
  // 167772 rows.
  return std::max<std::uint32_t>(1, kChunkBytes / (4 * static_cast<std::uint32_t>(columns)));
}

void download_floats(const float* device, std::size_t n, float* host) {
  if (n == 0) return;
  cuda_check(rt::memcpy(host, device, n * sizeof(float), rt::CopyKind::device_to_host), "device download");
}

void gather_device_rows(const FeatureMatrix& x, const std::uint32_t* row_ids, std::size_t n_ids, float* host_out,
                        std::size_t n_out) {
  const std::size_t rows = x.extent(0);
  const std::size_t cols = x.extent(1);
  // Device memory has no bounds checks: refuse what would read or write past
  // the matrix or the output before anything is copied.
  if (n_ids == 0 ? n_out > rows * cols : n_out != n_ids * cols) {
    throw std::invalid_argument("gather_device_rows: " + std::to_string(n_out) + " output values for " +
                                std::to_string(n_ids == 0 ? rows : n_ids) + " rows of " + std::to_string(cols) +
                                " columns");
  }
  for (std::size_t k = 0; k < n_ids; ++k) {
    if (row_ids[k] >= rows) {
      throw std::invalid_argument("gather_device_rows: row id " + std::to_string(row_ids[k]) +
                                  " is out of range for " + std::to_string(rows) + " rows");
    }
  }
  // Reached with ids when the matrix has no columns; the ids have been checked by then.
  if (n_out == 0) return;
  if (n_ids == 0) {
    cuda_check(rt::memcpy(host_out, x.data_handle(), n_out * sizeof(float), rt::CopyKind::device_to_host),
               "sample download");
    return;
  }
  DeviceBuffer<std::uint32_t> ids;
  ids.reserve(n_ids);
  cuda_check(rt::memcpy(ids.ptr, row_ids, n_ids * sizeof(std::uint32_t), rt::CopyKind::host_to_device), "upload");
  DeviceBuffer<float> out;
  out.reserve(n_out);
  const std::size_t per_chunk = rows_per_chunk(cols);
  for (std::size_t k0 = 0; k0 < n_ids; k0 += per_chunk) {
    const std::size_t m = std::min(n_ids - k0, per_chunk);
    const auto n = static_cast<std::uint32_t>(m * cols);
    // A linear shape has y and z extents of 1, so this makes one launch per chunk and the piece
    // offsets can be ignored.
    launch_in_pieces(linear_shape(ceil_blocks(n, kIngestThreads), kIngestThreads),
                     [&](const LaunchShape& piece, std::uint32_t, std::uint32_t) {
                       // Ids advance by k0 and output by k0 * cols, so chunks land end to end in
                       // id order.
                       launch_gather_rows_kernel(piece, x.data_handle(), ids.ptr + k0, n,
                                                 static_cast<std::uint32_t>(cols), out.ptr + k0 * cols);
                       cuda_check(rt::get_last_error(), "sample gather launch");
                     });
  }
  // This blocking copy waits for the gathers queued on stream 0, so both device buffers outlive
  // the kernels that use them.
  cuda_check(rt::memcpy(host_out, out.ptr, n_out * sizeof(float), rt::CopyKind::device_to_host), "sample download");
}

}  // namespace tavrel::cuda_detail
