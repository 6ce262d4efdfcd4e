// The GPU ingest's kernels emulated on the host from their contracts: one
// thread per value, guarded by the value count, each writing its own element.

#include "cuda/device_math.hpp"
#include "cuda/ingest_kernels.hpp"
#include "fake_cuda/fake_cuda_internal.hpp"

namespace tavrel::cuda_detail {
namespace {

using fake_cuda::internal::device_view;
using fake_cuda::internal::emulate_1d;

// Bins a chunk of rows stored row after row: thread i takes value i, finds its row and feature,
// and searches only that feature's slice of the shared `cuts` array. T is the width of a stored
// bin.
template <class T>
void bin_rows(const char* name, const LaunchShape& shape, const float* raw, std::uint32_t chunk_rows,
              std::uint32_t row_offset, std::uint32_t n_features, std::uint32_t n_rows, const float* cuts,
              const std::uint32_t* cut_offsets, T* out) {
  // The outer lambda builds the views and the inner one holds copies of them and of the sizes, so
  // the per-thread body refers to nothing in this frame.
  emulate_1d(name, shape, [&] {
    return [raw_v = device_view(raw, "raw"), cuts_v = device_view(cuts, "cuts"),
            offsets_v = device_view(cut_offsets, "cut offsets"), out_v = device_view(out, "plane"), chunk_rows,
            row_offset, n_features, n_rows](std::uint32_t i) {
      // Also keeps the division below from running with zero features, as the product is then 0.
      // The product is 32-bit, so a chunk has to hold fewer than 2^32 values.
      if (i >= chunk_rows * n_features) return;
      // With 3 features, i = 7 gives r = 2 and f = 1; a row_offset of 100 makes that plane row
      // 102.
      const std::uint32_t r = i / n_features;
      const std::uint32_t f = i - r * n_features;
      // Needs n_features + 1 offsets, since the last feature reads the one after its own. Offsets
      // 0, 4, 9 give feature 1 lo = 4 and count = 5.
      const std::uint32_t lo = offsets_v[f];
      const std::uint32_t count = offsets_v[f + 1] - lo;
      const std::uint32_t bin = bin_of(cuts_v.range(lo, count), count, raw_v[i]);
      // The cast keeps only the low bits, so each bin must fit T: 256 would be stored as 0 in a
      // uint8_t plane.
      out_v[plane_cell(row_offset + r, f, n_rows, n_features)] = static_cast<T>(bin);
    };
  });
}

// Bins one feature's values, which lie side by side, into the plane that bin_rows also addresses
// through plane_cell. Here `cuts` starts at this feature's first cut, so no offsets are needed.
template <class T>
void bin_col(const char* name, const LaunchShape& shape, const float* column, std::uint32_t n,
             std::uint32_t row_offset, std::uint32_t feature, std::uint32_t n_rows, std::uint32_t n_features,
             const float* cuts, std::uint32_t n_cuts, T* out) {
  emulate_1d(name, shape, [&] {
    return [column_v = device_view(column, "column"), cuts_v = device_view(cuts, "cuts"),
            out_v = device_view(out, "plane"), n, row_offset, feature, n_rows, n_features, n_cuts](std::uint32_t i) {
      if (i >= n) return;
      const std::uint32_t bin = bin_of(cuts_v.range(0, n_cuts), n_cuts, column_v[i]);
      out_v[plane_cell(row_offset + i, feature, n_rows, n_features)] = static_cast<T>(bin);
    };
  });
}

}  // namespace

// The type of `out` selects T, while the kernel name spells the type by hand; the two must agree.
void launch_bin_rows_kernel(const LaunchShape& shape, const float* raw, std::uint32_t chunk_rows,
                            std::uint32_t row_offset, std::uint32_t n_features, std::uint32_t n_rows,
                            const float* cuts, const std::uint32_t* cut_offsets, std::uint8_t* out) {
  bin_rows("bin_rows_kernel<uint8_t>", shape, raw, chunk_rows, row_offset, n_features, n_rows, cuts, cut_offsets,
           out);
}
void launch_bin_rows_kernel(const LaunchShape& shape, const float* raw, std::uint32_t chunk_rows,
                            std::uint32_t row_offset, std::uint32_t n_features, std::uint32_t n_rows,
                            const float* cuts, const std::uint32_t* cut_offsets, std::uint16_t* out) {
  bin_rows("bin_rows_kernel<uint16_t>", shape, raw, chunk_rows, row_offset, n_features, n_rows, cuts, cut_offsets,
           out);
}
void launch_bin_col_kernel(const LaunchShape& shape, const float* column, std::uint32_t n, std::uint32_t row_offset,
                           std::uint32_t feature, std::uint32_t n_rows, std::uint32_t n_features, const float* cuts,
                           std::uint32_t n_cuts, std::uint8_t* out) {
  bin_col("bin_col_kernel<uint8_t>", shape, column, n, row_offset, feature, n_rows, n_features, cuts, n_cuts, out);
}
void launch_bin_col_kernel(const LaunchShape& shape, const float* column, std::uint32_t n, std::uint32_t row_offset,
                           std::uint32_t feature, std::uint32_t n_rows, std::uint32_t n_features, const float* cuts,
                           std::uint32_t n_cuts, std::uint16_t* out) {
  bin_col("bin_col_kernel<uint16_t>", shape, column, n, row_offset, feature, n_rows, n_features, cuts, n_cuts, out);
}

// Copies the listed rows, in list order, into a dense output. `n` counts values, not rows: 3 rows
// of 4 columns make n = 12.
void launch_gather_rows_kernel(const LaunchShape& shape, const float* matrix, const std::uint32_t* row_ids,
                               std::uint32_t n, std::uint32_t cols, float* out) {
  emulate_1d("gather_rows_kernel", shape, [&] {
    return [matrix_v = device_view(matrix, "matrix"), ids_v = device_view(row_ids, "row ids"),
            out_v = device_view(out, "output"), n, cols](std::uint32_t i) {
      if (i >= n) return;
      const std::uint32_t k = i / cols;
      const std::uint32_t c = i - k * cols;
      // Widened before multiplying because row id times cols can pass 32 bits: row 50,000,000 of
      // 100 columns starts at 5,000,000,000. With cols = 4, i = 9 reads ids_v[2]; if that is 7,
      // element 29 is copied.
      out_v[i] = matrix_v[static_cast<std::uint64_t>(ids_v[k]) * cols + c];
    };
  });
}

}  // namespace tavrel::cuda_detail
