#pragma once
// Fixtures of the CUDA backend tests: small tables with exact bin mappers,
// host bin columns for comparison, and matrices in fake device memory.

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "cuda/device.hpp"
#include "data/bin_mappers.hpp"
#include "data/column_batch.hpp"
#include "data/dataset.hpp"
#include "data_test_util.hpp"

namespace tavrel::test {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();

// The message of what fn throws as E, or "" when it throws nothing.
template <class E = std::exception, class F>
std::string thrown_message(F&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

// Row r, feature f holds ((r * 7 + f * 13) % span) - 0.5 with NaN, +inf, a
// value above every finite edge and exact edge values sprinkled in, so every
// bin of a feature with fewer than span bins shows up.
inline detail::ColumnBatch make_table(std::size_t rows, std::size_t cols, int span) {
  detail::ColumnBatch t;
  t.labels.resize(rows);
  for (std::size_t r = 0; r < rows; ++r) t.labels[r] = static_cast<float>(r % 5);
  for (std::size_t f = 0; f < cols; ++f) {
    std::vector<float> col(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      col[r] = static_cast<float>(static_cast<int>((r * 7 + f * 13) % static_cast<std::size_t>(span))) - 0.5f;
      if (r % 11 == 3) col[r] = kNaN;
      if (r % 17 == 5) col[r] = kInf;
      if (r % 19 == 2) col[r] = 1e30f;
      if (r % 23 == 7) col[r] = static_cast<float>(r % 4);  // equal to an edge
    }
    t.columns.push_back(std::move(col));
    t.feature_names.push_back(std::string("f").append(std::to_string(f)));
  }
  return t;
}

// The table's columns as one row-major matrix.
inline std::vector<float> row_major(const detail::ColumnBatch& t) {
  const std::size_t cols = t.columns.size();
  const std::size_t rows = cols == 0 ? 0 : t.columns[0].size();
  std::vector<float> x(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t f = 0; f < cols; ++f) x[r * cols + f] = t.columns[f][r];
  }
  return x;
}

// Every feature's bins, widened, through visit_bins.
inline std::vector<std::vector<std::uint32_t>> bins_of(const Dataset& d) {
  std::vector<std::vector<std::uint32_t>> out;
  for (std::size_t f = 0; f < d.n_features(); ++f) {
    out.push_back(d.visit_bins(f, [](auto bins) { return std::vector<std::uint32_t>(bins.begin(), bins.end()); }));
  }
  return out;
}

// A copy of host floats in device memory.
struct DeviceFloats {
  cuda_detail::DeviceBuffer<float> buffer;
  explicit DeviceFloats(const std::vector<float>& host) {
    buffer.reserve(host.size());
    if (!host.empty()) {
      cuda_detail::cuda_check(cuda_detail::rt::memcpy(buffer.ptr, host.data(), host.size() * sizeof(float),
                                                      cuda_detail::rt::CopyKind::host_to_device),
                              "test upload");
    }
  }
};

}  // namespace tavrel::test
