#pragma once
// Non-owning row-major float32 matrix view: rows x features, NaN = missing.

#include <array>
#include <cstddef>
#include <span>

namespace tavrel {

class FeatureMatrix {
 public:
  constexpr FeatureMatrix() = default;
  constexpr FeatureMatrix(const float* data, std::size_t n_rows, std::size_t n_cols)
      : data_(data), extents_{n_rows, n_cols} {}

  // extent(0) = rows, extent(1) = features, as std::mdspan would name them.
  constexpr std::size_t extent(std::size_t dim) const { return extents_[dim]; }
  constexpr std::size_t n_rows() const { return extents_[0]; }
  constexpr std::size_t n_cols() const { return extents_[1]; }
  constexpr const float* data_handle() const { return data_; }

  constexpr float operator()(std::size_t row, std::size_t feature) const {
    return data_[row * extents_[1] + feature];
  }
  constexpr std::span<const float> row(std::size_t r) const {
    return {data_ + r * extents_[1], extents_[1]};
  }

 private:
  const float* data_ = nullptr;
  std::array<std::size_t, 2> extents_{0, 0};
};

}  // namespace tavrel
