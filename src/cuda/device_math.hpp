#pragma once
// Arithmetic that device kernels and host code both perform, written once so
// that the two agree bit for bit: under nvcc every function here is also a
// device function. Plain C++ otherwise; no CUDA header is needed.

#include <cstdint>

#if defined(__CUDACC__)
#define TAVREL_HD __host__ __device__
#else
#define TAVREL_HD
#endif

namespace tavrel::cuda_detail {

// Host images of the device's float2 and double2 (same size and alignment).
struct alignas(8) Float2 {
  float x;
  float y;
};
struct alignas(16) Double2 {
  double x;
  double y;
};

// Features per tile of the device bin plane.
inline constexpr std::uint32_t kTileWidth = 8;

// Cells in each row of the tile holding `feature`: 8, or fewer in the last tile.
TAVREL_HD inline std::uint32_t plane_tile_width(std::uint32_t feature, std::uint32_t n_features) {
  const std::uint32_t rest = n_features - (feature & ~7u);
  return rest < kTileWidth ? rest : kTileWidth;
}

// Cell of (row, feature) in the bin plane: tiles of 8 features one after the
// other, inside a tile the rows in order with their cells side by side.
TAVREL_HD inline std::uint64_t plane_cell(std::uint64_t row, std::uint32_t feature, std::uint64_t n_rows,
                                          std::uint32_t n_features) {
  return static_cast<std::uint64_t>(feature & ~7u) * n_rows + row * plane_tile_width(feature, n_features) +
         (feature & 7u);
}

// A value's bin over a feature's `count` ascending cuts: the number of cuts
// strictly below it (the first cut not below it), single-precision compares;
// NaN takes the last bin, count - 1 formed in 16 bits.
TAVREL_HD inline std::uint32_t bin_of(const float* cuts, std::uint32_t count, float x) {
  if (x != x) return static_cast<std::uint16_t>(count - 1u);
  std::uint32_t first = 0;
  while (count != 0) {
    const std::uint32_t half = count / 2;
    if (cuts[first + half] < x) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

}  // namespace tavrel::cuda_detail
