/*
 * Turns float feature values into a device bin plane, from a host row-major matrix, host columns,
 * or a matrix already in device memory. The three entry points share one path: check the source,
 * allocate a plane of the needed cell width, upload the cut table, then launch binning kernels
 * chunk by chunk. Launches are only queued and read the plane, the cut table and the raw values by
 * pointer, so each path ends in a device synchronize before its local buffers go away. The two
 * host paths return an empty pointer before allocating anything when they decline.
 */
#include "cuda/ingest.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/profiler.hpp"
#include "cuda/ingest_kernels.hpp"
#include "cuda/launch.hpp"

namespace tavrel::cuda_detail {
namespace {

// 64 MiB of floats, which bounds the staging buffer for long columns; the count also fits the
// kernels' 32-bit value arguments.
constexpr std::size_t kColumnChunk = 16777216;  // values of one column per launch
constexpr std::size_t kDefaultSharedBudget = 49152;
constexpr std::size_t kSharedBytesPerBin = 16;

// The kernels index rows and features with 32-bit values, and the plane must
// hold the source's features in the mappers' order: refuse anything else
// before the first device step.
void check_source(std::size_t columns, std::size_t rows, const BinMappers& mappers) {
  if (columns != mappers.size()) {
    throw std::invalid_argument("cuda ingest: " + std::to_string(columns) + " feature columns for " +
                                std::to_string(mappers.size()) + " bin mappers");
  }
  // The limit itself is still accepted. Passing this check makes the later casts of row counts,
  // row offsets and feature numbers to 32 bits lossless.
  constexpr std::size_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  if (rows > kMax32 || columns > kMax32) {
    throw std::invalid_argument("cuda ingest: " + std::to_string(rows) + " rows of " + std::to_string(columns) +
                                " features exceed the device's 32-bit row and feature numbers");
  }
}

// One launch of a binning kernel over `values` values (none for no values),
// checked at once.
template <class Launch>
void launch_binning(std::uint32_t values, Launch&& launch) {
  // The value count is rounded up to whole blocks, so 1000 values take 4 blocks of 256 threads, 24
  // more threads than values; the kernels therefore also receive the real extents.
  launch_in_pieces(linear_shape(ceil_blocks(values, kIngestThreads), kIngestThreads),
                   [&](const LaunchShape& piece, std::uint32_t, std::uint32_t) {
                     launch(piece);
                     // Checked inside the piece callback so that a failing piece is reported under
                     // this label before the next one is queued.
                     cuda_check(rt::get_last_error(), "ingest bin launch");
                   });
}

// Calls fn with the plane's bins pointer of its own width.
template <class F>
void with_plane_bins(CudaIngestPlane& plane, F&& fn) {
  // `fn` must be a generic callable: both branches are compiled, and the pointer type picks the 8-
  // or 16-bit kernel overload. The pointer is read once, so `fn` must not resize the plane's
  // buffers.
  if (plane.u8_bins) {
    fn(plane.bins_u8.ptr);
  } else {
    fn(plane.bins_u16.ptr);
  }
}

// Waiting first makes the lap include the kernels' run time, not just the time to queue them. It
// also has to come before the callers' staging and cut buffers are destroyed, since queued kernels
// still read them.
void finish_ingest(detail::Stopwatch& watch) {
  cuda_check(rt::device_synchronize(), "ingest sync");
  detail::add_lap<detail::IngestProfiler>(watch, &detail::IngestProfiler::dbin);
}

}  // namespace

std::shared_ptr<CudaIngestPlane> make_cuda_ingest_plane(const BinMappers& mappers, std::size_t n_rows) {
  auto plane = std::make_shared<CudaIngestPlane>();
  const std::size_t n_features = mappers.size();
  std::vector<std::uint32_t> counts(n_features);
  bool u8 = true;
  for (std::size_t f = 0; f < n_features; ++f) {
    counts[f] = static_cast<std::uint32_t>(mappers[f].cuts.size());
    // Bin numbers 0 to 255 fit a byte, so 256 cuts keep 8-bit cells and 257 do not. One such
    // feature widens the whole plane.
    if (counts[f] >= 257) u8 = false;
  }
  plane->u8_bins = u8;
  plane->tile_width = kTileWidth;
  plane->n_rows = n_rows;
  plane->n_features = n_features;
  plane->bin_counts.reserve(n_features);
  if (n_features > 0) {
    cuda_check(rt::memcpy(plane->bin_counts.ptr, counts.data(), n_features * sizeof(std::uint32_t),
                          rt::CopyKind::host_to_device),
               "upload");
  }
  const std::size_t cells = checked_bytes(n_rows, n_features);
  // Only the buffer of the chosen width is reserved; readers must consult u8_bins before taking a
  // pointer.
  if (u8) {
    plane->bins_u8.reserve(cells);
  } else {
    plane->bins_u16.reserve(cells);
  }
  return plane;
}

void upload_cuts(const BinMappers& mappers, DeviceCuts& out) {
  const std::size_t n_features = mappers.size();
  std::vector<float> cuts;
  // One entry more than there are features, so feature f owns cuts offsets[f] up to offsets[f +
  // 1]. Features with 3, 0 and 5 cuts give 0, 3, 3, 8. The leading 0 also means this list is never
  // empty, unlike the cuts.
  std::vector<std::uint32_t> offsets(n_features + 1, 0);
  for (std::size_t f = 0; f < n_features; ++f) {
    const auto& feature_cuts = mappers[f].cuts;
    cuts.insert(cuts.end(), feature_cuts.begin(), feature_cuts.end());
    offsets[f + 1] = offsets[f] + static_cast<std::uint32_t>(feature_cuts.size());
  }
  out.cuts.reserve(cuts.size());
  if (!cuts.empty()) {
    cuda_check(rt::memcpy(out.cuts.ptr, cuts.data(), cuts.size() * sizeof(float), rt::CopyKind::host_to_device),
               "upload");
  }
  out.offsets.reserve(offsets.size());
  cuda_check(rt::memcpy(out.offsets.ptr, offsets.data(), offsets.size() * sizeof(std::uint32_t),
                        rt::CopyKind::host_to_device),
             "upload");
}

bool exceeds_shared_memory(const BinMappers& mappers) {
  std::size_t max_cuts = 0;
  for (std::size_t f = 0; f < mappers.size(); ++f) max_cuts = std::max(max_cuts, mappers[f].cuts.size());
  std::size_t budget = kDefaultSharedBudget;
  int device = 0;
  if (rt::get_device(device) == rt::kSuccess) {
    int optin = 0;
    if (rt::device_get_attribute(optin, rt::Attribute::max_shared_memory_per_block_optin, device) == rt::kSuccess) {
      // The opt-in limit can only raise the budget; a zero or smaller value leaves the default.
      if (optin > 0 && static_cast<std::size_t>(optin) > kDefaultSharedBudget) budget = static_cast<std::size_t>(optin);
    } else {
      // The failed query is tolerated here, but its error would otherwise stay pending and be
      // blamed on the first kernel launch, which reads the runtime's last error.
      clear_last_error();
    }
  } else {
    clear_last_error();
  }
  // With the default budget 3072 cuts need exactly 49,152 bytes and fit, while 3073 need 49,168
  // and do not.
  return kSharedBytesPerBin * max_cuts > budget;
}

std::shared_ptr<IngestPlane> ingest_rows(FeatureMatrix x, const BinMappers& mappers) {
  if (!cuda_available()) return nullptr;
  // Tested before check_source, so a matrix without rows is declined even when its column count is
  // wrong.
  if (x.extent(0) == 0 || mappers.size() == 0) return nullptr;
  if (exceeds_shared_memory(mappers)) return nullptr;
  const std::size_t rows = x.extent(0);
  const std::size_t n_features = mappers.size();
  check_source(x.extent(1), rows, mappers);
  detail::Stopwatch watch;
  auto plane = make_cuda_ingest_plane(mappers, rows);
  DeviceCuts table;
  upload_cuts(mappers, table);
  // The chunk is counted in whole rows. The 32-bit cast of m * n_features below relies on
  // rows_per_chunk keeping that product in range.
  const std::size_t chunk = rows_per_chunk(n_features);
  DeviceBuffer<float> staging;
  staging.reserve(chunk * n_features);
  with_plane_bins(*plane, [&](auto* out) {
    for (std::size_t r0 = 0; r0 < rows; r0 += chunk) {
      const std::size_t m = std::min(rows - r0, chunk);
      // Every chunk reuses the same staging memory, so this copy must stay ordered behind the
      // previous chunk's kernel on stream 0. The stride x.extent(1) equals n_features once
      // check_source has passed.
      cuda_check(rt::memcpy(staging.ptr, x.data_handle() + r0 * x.extent(1), m * n_features * sizeof(float),
                            rt::CopyKind::host_to_device),
                 "ingest raw upload");
      const auto values = static_cast<std::uint32_t>(m * n_features);
      launch_binning(values, [&](const LaunchShape& shape) {
        // `r0` tells the kernel where the chunk starts in the plane: 2500 rows in chunks of 1000
        // arrive as offsets 0, 1000 and 2000, the last with m = 500.
        launch_bin_rows_kernel(shape, staging.ptr, static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(r0),
                               static_cast<std::uint32_t>(n_features), static_cast<std::uint32_t>(rows),
                               table.cuts.ptr, table.offsets.ptr, out);
      });
    }
  });
  finish_ingest(watch);
  return plane;
}

std::shared_ptr<IngestPlane> ingest_columns(const detail::ColumnBatch& batch, const BinMappers& mappers) {
  if (!cuda_available()) return nullptr;
  if (batch.columns.empty()) return nullptr;
  if (exceeds_shared_memory(mappers)) return nullptr;
  // Column 0 exists because an empty batch has already returned. A length of 0 is not declined: no
  // kernel is launched and a plane of zero rows comes back.
  const std::size_t n = batch.columns[0].size();
  const std::size_t n_features = mappers.size();
  check_source(batch.columns.size(), n, mappers);
  // Indexing the batch by mapper number is valid only after check_source has matched the two
  // counts. Equal lengths matter because the copies below read n values from every column.
  for (std::size_t f = 1; f < n_features; ++f) {
    if (batch.columns[f].size() != n) {
      throw std::invalid_argument("cuda ingest: column " + std::to_string(f) + " holds " +
                                  std::to_string(batch.columns[f].size()) + " values, column 0 holds " +
                                  std::to_string(n));
    }
  }
  detail::Stopwatch watch;
  auto plane = make_cuda_ingest_plane(mappers, n);
  DeviceCuts table;
  upload_cuts(mappers, table);
  DeviceBuffer<float> staging;
  staging.reserve(std::min(n, kColumnChunk));
  with_plane_bins(*plane, [&](auto* out) {
    // Host-side running start of the current feature's cuts, matching the uploaded offsets; the
    // column kernel gets its own slice of the table and a length instead of the offsets array.
    std::uint32_t offset = 0;
    for (std::size_t f = 0; f < n_features; ++f) {
      const auto n_cuts = static_cast<std::uint32_t>(mappers[f].cuts.size());
      for (std::size_t r0 = 0; r0 < n; r0 += kColumnChunk) {
        const std::size_t m = std::min(n - r0, kColumnChunk);
        cuda_check(rt::memcpy(staging.ptr, batch.columns[f].data() + r0, m * sizeof(float),
                              rt::CopyKind::host_to_device),
                   "ingest raw upload");
        launch_binning(static_cast<std::uint32_t>(m), [&](const LaunchShape& shape) {
          launch_bin_col_kernel(shape, staging.ptr, static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(r0),
                                static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(n),
                                static_cast<std::uint32_t>(n_features), table.cuts.ptr + offset, n_cuts, out);
        });
      }
      // Advances once per feature, after all its row chunks, which share the same cuts.
      offset += n_cuts;
    }
  });
  finish_ingest(watch);
  return plane;
}

std::shared_ptr<IngestPlane> ingest_device_rows(const FeatureMatrix& x, const BinMappers& mappers) {
  detail::Stopwatch watch;
  const std::size_t rows = x.extent(0);
  const std::size_t cols = x.extent(1);
  check_source(cols, rows, mappers);
  auto plane = make_cuda_ingest_plane(mappers, rows);
  DeviceCuts table;
  upload_cuts(mappers, table);
  const std::size_t chunk = rows_per_chunk(cols);
  with_plane_bins(*plane, [&](auto* out) {
    for (std::size_t r0 = 0; r0 < rows; r0 += chunk) {
      const std::size_t m = std::min(rows - r0, chunk);
      const auto values = static_cast<std::uint32_t>(m * cols);
      launch_binning(values, [&](const LaunchShape& shape) {
        // The kernel reads the caller's device memory directly, without staging, so the matrix
        // must stay valid until this function returns. The pointer is only offset on the host,
        // never dereferenced.
        launch_bin_rows_kernel(shape, x.data_handle() + r0 * cols, static_cast<std::uint32_t>(m),
                               static_cast<std::uint32_t>(r0), static_cast<std::uint32_t>(cols),
                               static_cast<std::uint32_t>(rows), table.cuts.ptr, table.offsets.ptr, out);
      });
    }
  });
  finish_ingest(watch);
  return plane;
}

}  // namespace tavrel::cuda_detail
