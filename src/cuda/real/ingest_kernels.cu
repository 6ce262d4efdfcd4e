// Device code of the GPU ingest: binning kernels and the row gather, one
// thread per value, each thread writing its own element (no shared memory,
// no atomics). The tests compile this file with the host compiler and run it
// on the fake device (cuda/real/kernel_support.hpp).

#include <cstdint>

#include "cuda/device_math.hpp"
#include "cuda/ingest_kernels.hpp"
#include "cuda/real/kernel_support.hpp"

namespace tavrel {
namespace {

template <class T>
__global__ void bin_rows_kernel(const float* raw, std::uint32_t chunk_rows, std::uint32_t row_offset,
                                std::uint32_t n_features, std::uint32_t n_rows, const float* cuts,
                                const std::uint32_t* cut_offsets, T* out) {
  const std::uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= chunk_rows * n_features) return;
  const std::uint32_t r = i / n_features;
  const std::uint32_t f = i - r * n_features;
  const std::uint32_t lo = cut_offsets[f];
  const std::uint32_t count = cut_offsets[f + 1] - lo;
  const std::uint32_t bin = cuda_detail::bin_of(cuts + lo, count, raw[i]);
  out[cuda_detail::plane_cell(row_offset + r, f, n_rows, n_features)] = static_cast<T>(bin);
}

template <class T>
__global__ void bin_col_kernel(const float* column, std::uint32_t n, std::uint32_t row_offset, std::uint32_t feature,
                               std::uint32_t n_rows, std::uint32_t n_features, const float* cuts,
                               std::uint32_t n_cuts, T* out) {
  const std::uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const std::uint32_t bin = cuda_detail::bin_of(cuts, n_cuts, column[i]);
  out[cuda_detail::plane_cell(row_offset + i, feature, n_rows, n_features)] = static_cast<T>(bin);
}

__global__ void gather_rows_kernel(const float* matrix, const std::uint32_t* row_ids, std::uint32_t n,
                                   std::uint32_t cols, float* out) {
  const std::uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const std::uint32_t k = i / cols;
  const std::uint32_t c = i - k * cols;
  out[i] = matrix[static_cast<std::uint64_t>(row_ids[k]) * cols + c];
}

}  // namespace

namespace cuda_detail {

void launch_bin_rows_kernel(const LaunchShape& s, const float* raw, std::uint32_t chunk_rows, std::uint32_t row_offset,
                            std::uint32_t n_features, std::uint32_t n_rows, const float* cuts,
                            const std::uint32_t* cut_offsets, std::uint8_t* out) {
  launch_kernel("bin_rows_kernel<uint8_t>", kIngestThreads, bin_rows_kernel<std::uint8_t>, s, raw, chunk_rows,
                row_offset, n_features, n_rows, cuts, cut_offsets, out);
}

void launch_bin_rows_kernel(const LaunchShape& s, const float* raw, std::uint32_t chunk_rows, std::uint32_t row_offset,
                            std::uint32_t n_features, std::uint32_t n_rows, const float* cuts,
                            const std::uint32_t* cut_offsets, std::uint16_t* out) {
  launch_kernel("bin_rows_kernel<uint16_t>", kIngestThreads, bin_rows_kernel<std::uint16_t>, s, raw, chunk_rows,
                row_offset, n_features, n_rows, cuts, cut_offsets, out);
}

void launch_bin_col_kernel(const LaunchShape& s, const float* column, std::uint32_t n, std::uint32_t row_offset,
                           std::uint32_t feature, std::uint32_t n_rows, std::uint32_t n_features, const float* cuts,
                           std::uint32_t n_cuts, std::uint8_t* out) {
  launch_kernel("bin_col_kernel<uint8_t>", kIngestThreads, bin_col_kernel<std::uint8_t>, s, column, n, row_offset,
                feature, n_rows, n_features, cuts, n_cuts, out);
}

void launch_bin_col_kernel(const LaunchShape& s, const float* column, std::uint32_t n, std::uint32_t row_offset,
                           std::uint32_t feature, std::uint32_t n_rows, std::uint32_t n_features, const float* cuts,
                           std::uint32_t n_cuts, std::uint16_t* out) {
  launch_kernel("bin_col_kernel<uint16_t>", kIngestThreads, bin_col_kernel<std::uint16_t>, s, column, n, row_offset,
                feature, n_rows, n_features, cuts, n_cuts, out);
}

void launch_gather_rows_kernel(const LaunchShape& s, const float* matrix, const std::uint32_t* row_ids,
                               std::uint32_t n, std::uint32_t cols, float* out) {
  launch_kernel("gather_rows_kernel", kIngestThreads, gather_rows_kernel, s, matrix, row_ids, n, cols, out);
}

}  // namespace cuda_detail
}  // namespace tavrel
