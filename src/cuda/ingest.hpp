#pragma once
// Binning on the GPU: float32 feature values straight into a device bin plane
// that a Dataset keeps in place of host columns and the CUDA engine adopts.
// The mappers are always prepared on the host beforehand. Everything runs on
// the calling thread against the current device (selected by the caller).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/feature_matrix.hpp"
#include "cuda/device.hpp"
#include "cuda/ingest_plane.hpp"
#include "data/bin_mappers.hpp"
#include "data/column_batch.hpp"
#include "data/ingest_plane.hpp"

namespace tavrel::cuda_detail {

// The cut table on the device for one ingest call.
struct DeviceCuts {
  DeviceBuffer<float> cuts;              // every feature's cuts, concatenated in feature order
  DeviceBuffer<std::uint32_t> offsets;   // n_features + 1 running cut counts, first 0
};

// Bins a host row-major matrix. Declines (empty result) when no device is
// visible, x has no rows, there are no mappers, or the widest mapper does not
// fit the device's shared memory; the caller then bins on the host.
// std::invalid_argument when x's column count is not the mapper count.
std::shared_ptr<IngestPlane> ingest_rows(FeatureMatrix x, const BinMappers& mappers);

// Bins a parsed column batch (rows = the length of column 0). Declines when
// no device is visible, the batch has no columns, or the widest mapper does
// not fit. std::invalid_argument when the column count is not the mapper
// count or a column is shorter or longer than column 0.
std::shared_ptr<IngestPlane> ingest_columns(const detail::ColumnBatch& batch, const BinMappers& mappers);

// Bins a row-major matrix already on the current device, in place; never
// declines. std::invalid_argument when x's column count is not the mapper
// count.
std::shared_ptr<IngestPlane> ingest_device_rows(const FeatureMatrix& x, const BinMappers& mappers);

// A plane for n_rows rows of the mappers' features: bin counts uploaded, the
// bins buffer of its width reserved (not cleared).
std::shared_ptr<CudaIngestPlane> make_cuda_ingest_plane(const BinMappers& mappers, std::size_t n_rows);

void upload_cuts(const BinMappers& mappers, DeviceCuts& out);

// Whether the widest mapper needs more shared memory (16 bytes per bin) than
// the current device grants one block: 49,152 bytes, or the device's opt-in
// limit when that is larger. A failed query counts as the default.
bool exceeds_shared_memory(const BinMappers& mappers);

}  // namespace tavrel::cuda_detail
