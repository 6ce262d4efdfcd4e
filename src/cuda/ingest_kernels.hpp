#pragma once
// Launch functions of the GPU ingest's kernels, one per kernel (and element
// type). Each queues its kernel on stream 0 with the given shape; the caller
// checks the runtime's last error afterwards.

#include <cstdint>

#include "cuda/launch.hpp"

namespace tavrel::cuda_detail {

// One thread per value of a row-major chunk: bins it into the plane.
void launch_bin_rows_kernel(const LaunchShape& shape, const float* raw, std::uint32_t chunk_rows,
                            std::uint32_t row_offset, std::uint32_t n_features, std::uint32_t n_rows,
                            const float* cuts, const std::uint32_t* cut_offsets, std::uint8_t* out);
void launch_bin_rows_kernel(const LaunchShape& shape, const float* raw, std::uint32_t chunk_rows,
                            std::uint32_t row_offset, std::uint32_t n_features, std::uint32_t n_rows,
                            const float* cuts, const std::uint32_t* cut_offsets, std::uint16_t* out);

// One thread per value of a chunk of one feature's column.
void launch_bin_col_kernel(const LaunchShape& shape, const float* column, std::uint32_t n,
                           std::uint32_t row_offset, std::uint32_t feature, std::uint32_t n_rows,
                           std::uint32_t n_features, const float* cuts, std::uint32_t n_cuts, std::uint8_t* out);
void launch_bin_col_kernel(const LaunchShape& shape, const float* column, std::uint32_t n,
                           std::uint32_t row_offset, std::uint32_t feature, std::uint32_t n_rows,
                           std::uint32_t n_features, const float* cuts, std::uint32_t n_cuts, std::uint16_t* out);

// One thread per output value: out[i] = matrix[row_ids[i / cols] * cols + i % cols].
void launch_gather_rows_kernel(const LaunchShape& shape, const float* matrix, const std::uint32_t* row_ids,
                               std::uint32_t n, std::uint32_t cols, float* out);

// Threads per block of every ingest kernel.
inline constexpr std::uint32_t kIngestThreads = 256;

}  // namespace tavrel::cuda_detail
