// The engine's bin plane: adopting a device-binned dataset's plane, or
// packing a host-binned dataset's columns into the plane layout and uploading
// them once per dataset.

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "common/parallel.hpp"
#include "common/profiler.hpp"
#include "cuda/engine_state.hpp"

namespace tavrel {
namespace {

// Rows per packing step: each step's writes stay inside one stretch of every tile.
constexpr std::size_t kPackRows = 8192;

// Frees the pinned staging block on every path.
struct PinnedBlock {
  void* ptr = nullptr;
  // A throw while packing or uploading still unwinds through the destructor, so the block must be
  // owned from the moment it is allocated.
  explicit PinnedBlock(std::size_t bytes) : ptr(cuda_detail::pinned_allocate(bytes)) {}
  ~PinnedBlock() { cuda_detail::pinned_release(ptr); }
  // A copy would release the same block twice.
  PinnedBlock(const PinnedBlock&) = delete;
  PinnedBlock& operator=(const PinnedBlock&) = delete;
};

// Writes every bin of the dataset into `cells`, which must hold n_rows * n_features values of T.
// The steps run in parallel without locks because each covers its own range of rows.
template <class T>
void pack_plane(const Dataset& dataset, T* cells) {
  const std::size_t n_rows = dataset.n_rows();
  const auto n_features = static_cast<std::uint32_t>(dataset.n_features());
  // Rounds up: 20000 rows make 2 full steps and one more, the last covering rows 16384 to 19999.
  const std::size_t n_chunks = n_rows / kPackRows + (n_rows % kPackRows != 0 ? 1 : 0);
  parallel::for_each_index(n_chunks, [&](std::size_t c) {
    const std::size_t r0 = c * kPackRows;
    const std::size_t r1 = std::min(r0 + kPackRows, n_rows);
    for (std::uint32_t f = 0; f < n_features; ++f) {
      dataset.visit_bins(f, [&](auto column) {
        // The stride between consecutive rows of this feature is its tile's width, so row r lies r
        // * w cells after the feature's row 0.
        const std::uint32_t w = cuda_detail::plane_tile_width(f, n_features);
        T* out = cells + cuda_detail::plane_cell(0, f, n_rows, n_features);
        for (std::size_t r = r0; r < r1; ++r) out[r * w] = static_cast<T>(column[r]);
      });
    }
  });
}

// Sizes the device buffer, packs into pinned host memory and copies that across in one transfer.
// The staging block lives only for this call.
template <class T>
void upload_plane(const Dataset& dataset, cuda_detail::DeviceBuffer<T>& plane) {
  const std::size_t cells = cuda_detail::checked_bytes(dataset.n_rows(), dataset.n_features());
  plane.reserve(cells);
  // An empty dataset needs no staging block and no copy.
  if (cells == 0) return;
  PinnedBlock staging(cuda_detail::checked_bytes(cells, sizeof(T)));
  pack_plane(dataset, static_cast<T*>(staging.ptr));
  cuda_detail::cuda_check(
      cuda_detail::rt::memcpy(plane.ptr, staging.ptr, cells * sizeof(T), cuda_detail::rt::CopyKind::host_to_device),
      "upload bins");
}

}  // namespace

// Makes the engine's bins those of `dataset`, doing nothing when they already are. A dataset that
// carries a CUDA plane has it adopted without a copy; any other is packed and uploaded, and its
// identity (dataset address, first column's address, row and feature counts) is remembered to skip
// the work next time.
void CudaHistogramEngine::Impl::ensure_device_bins(const Dataset& dataset) {
  const std::shared_ptr<const IngestPlane> held = dataset.ingest_plane();
  if (auto device_plane = cuda_detail::as_cuda_plane(held)) {
    // The same plane object is already adopted, so the cached root rows stay valid too.
    if (device_plane == plane) return;
    plane = std::move(device_plane);
    u8_bins = plane->u8_bins;
    bins_dataset = &dataset;
    bins_source = plane.get();
    bins_rows = plane->n_rows;
    bins_features = plane->n_features;
    // The cached root rows were derived under the previous bins; zero drops them.
    tree.root_rows_cached = 0;
    return;
  }
  // From here the bins come from host columns, so the engine gives up its share of a plane adopted
  // earlier.
  plane.reset();

  const std::size_t n_rows = dataset.n_rows();
  const std::size_t n_features = dataset.n_features();
  const void* source = nullptr;
  if (n_features > 0) {
    // The first column's data address stands for the dataset's contents; with no features it stays
    // null.
    source = dataset.visit_bins(0, [](auto column) { return static_cast<const void*>(column.data()); });
  }
  // The dataset's address alone is not enough, since another dataset may later occupy the same
  // address.
  if (bins_dataset == &dataset && bins_source == source && bins_rows == n_rows && bins_features == n_features) {
    return;
  }

  detail::Stopwatch watch;
  std::vector<std::uint32_t> counts(n_features);
  for (std::size_t f = 0; f < n_features; ++f) counts[f] = static_cast<std::uint32_t>(dataset.n_bins(f));
  u8_bins = dataset.u8_bins;
  tree.root_rows_cached = 0;
  // Forget the old identity first: should an upload fail, the next call
  // packs and uploads again.
  bins_dataset = nullptr;
  bins_source = nullptr;
  bins_rows = 0;
  bins_features = 0;
  // Only the buffer of the matching cell width is filled; u8_bins tells which one holds the
  // current bins.
  if (u8_bins) {
    upload_plane(dataset, bins_u8);
  } else {
    upload_plane(dataset, bins_u16);
  }
  bin_counts.reserve(n_features);
  if (n_features > 0) {
    cuda_detail::cuda_check(cuda_detail::rt::memcpy(bin_counts.ptr, counts.data(), n_features * sizeof(std::uint32_t),
                                                    cuda_detail::rt::CopyKind::host_to_device),
                            "upload");
  }
  // The lap covers packing as well as both copies.
  if (profile.enabled) profile.bins_upload += watch.lap();
  // Recorded last, after every step that can throw, so a matching identity implies a completed
  // upload.
  bins_dataset = &dataset;
  bins_source = source;
  bins_rows = n_rows;
  bins_features = n_features;
}

}  // namespace tavrel
