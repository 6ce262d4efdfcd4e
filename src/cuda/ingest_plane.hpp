#pragma once
// A binned training matrix held on the device, in the tile-blocked bin plane
// layout, and the small device-array downloads of the array import.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/feature_matrix.hpp"
#include "cuda/device.hpp"
#include "cuda/device_math.hpp"
#include "data/ingest_plane.hpp"

namespace tavrel::cuda_detail {

// The kind tag of the device plane: compared by address, never by content.
extern const char kCudaIngestPlaneKind[];

// Filled by one ingest call and never changed afterwards. Exactly the buffer
// chosen by u8_bins holds n_rows x n_features bins: the bin of row r, feature
// f at plane_cell(r, f, n_rows, n_features).
class CudaIngestPlane final : public IngestPlane {
 public:
  CudaIngestPlane() noexcept : IngestPlane(kCudaIngestPlaneKind) {}

  DeviceBuffer<std::uint8_t> bins_u8;
  DeviceBuffer<std::uint16_t> bins_u16;
  DeviceBuffer<std::uint32_t> bin_counts;  // per feature: the cut count of its mapper
  bool u8_bins = true;                     // every feature has at most 256 cuts
  std::size_t n_rows = 0;
  std::size_t n_features = 0;
  std::uint32_t tile_width = kTileWidth;

  // Downloads the plane tile by tile, 524,288 rows per copy, and
  // de-interleaves it into one host column per feature of the set of the
  // plane's width (resized to n_features columns of n_rows bins); the other
  // set is left alone.
  void materialize(std::vector<std::vector<std::uint8_t>>& u8_columns,
                   std::vector<std::vector<std::uint16_t>>& u16_columns) const override;
};

// The plane as a device plane when its kind tag says it is one, else null.
std::shared_ptr<const CudaIngestPlane> as_cuda_plane(const std::shared_ptr<const IngestPlane>& plane);

// Copies n floats of device memory to host memory ("device download").
void download_floats(const float* device, std::size_t n, float* host);

// With ids, the listed rows of the device matrix x, in order (repeats
// included), as an n_ids x cols row-major block into host_out; without ids,
// the first n_out floats of x. Callers pass n_out = n_ids x cols (or rows x
// cols at most) and ids below x's row count; anything else is refused with
// std::invalid_argument before any device work.
void gather_device_rows(const FeatureMatrix& x, const std::uint32_t* row_ids, std::size_t n_ids, float* host_out,
                        std::size_t n_out);

// Rows per chunk of a row-major source of `columns` floats per row: at most
// 16,777,216 values (64 MiB of floats) per chunk, and at least one row.
std::size_t rows_per_chunk(std::size_t columns);

}  // namespace tavrel::cuda_detail
