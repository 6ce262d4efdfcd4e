/*
 * Holds two stateless checks: one scans a tree's sampled rows in parallel blocks and throws before
 * growth if they or the gradients do not fit, the other names the single gate that kept a root
 * whole.
 */
#include "tree/grower_common.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/parallel.hpp"

namespace tavrel::grower_detail {

void check_grow_arguments(std::string_view grower, std::size_t n_rows, std::span<const std::uint32_t> rows,
                          std::span<const float> grad, std::span<const float> hess, bool resident) {
  // Every tree checks all of its rows: in blocks, in parallel when long.
  constexpr std::size_t kBlock = 65536;
  const std::size_t n = rows.size();
  const std::uint32_t* const r = rows.data();
  std::atomic<bool> bad{false};
  parallel::for_each_index_sized((n + kBlock - 1) / kBlock, n, [&](std::size_t b) {
    const std::size_t end = std::min(n, (b + 1) * kBlock);
    bool ok = true;
    // Each block's first row is also compared with the last row of the block before (row 65536
    // with 65535), so the blocks together prove the order of the whole list.
    for (std::size_t i = b * kBlock; i < end; ++i) ok &= r[i] < n_rows && (i == 0 || r[i] > r[i - 1]);
    if (!ok) bad.store(true, std::memory_order_relaxed);
  });
  if (bad.load(std::memory_order_relaxed)) {
    throw std::invalid_argument(std::string(grower) + "::grow: sampled rows must be ascending, distinct and below " +
                                std::to_string(n_rows));
  }
  if (!resident && (grad.size() < n_rows || hess.size() < n_rows)) {
    throw std::invalid_argument(std::string(grower) + "::grow: grad and hess need one value per dataset row");
  }
}

ShortRoot short_root(const TreeConfig& config, bool one_leaf, bool reads_row_gate, bool other_gates_passed,
                     std::size_t root_rows, std::size_t n_features, float root_hess) {
  // Written as a negated comparison so that a NaN hessian sum is turned away too.
  if (!one_leaf || !other_gates_passed || root_rows < 2 || n_features == 0 || !(root_hess > 0.0f)) return {};
  const bool hess_short = static_cast<double>(root_hess) < 2.0 * static_cast<double>(config.min_child_hess);
  const bool rows_short = reads_row_gate && root_rows < 2u * static_cast<std::size_t>(config.min_data_in_leaf);
  // Equal flags mean both gates held or neither did. With min_data_in_leaf 20, a root of 30 rows
  // is short (30 < 40) and is reported only if its hessian sum passes.
  if (hess_short == rows_short) return {};
  if (hess_short) return ShortRoot{root_hess, 0};
  return ShortRoot{std::numeric_limits<float>::quiet_NaN(), root_rows};
}

}  // namespace tavrel::grower_detail
