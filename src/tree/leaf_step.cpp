#include "tree/leaf_step.hpp"

#include <cstddef>
#include <vector>

namespace tavrel::grower_detail {

namespace {

// Stable split of `rows` by the split rule in one pass over the bins: left
// rows are compacted to the front of `rows` itself (the write position never
// passes the read position, so this is safe and keeps the order), right rows
// go to this thread's scratch list and are then copied into a list of their
// own. Both writes are unconditional, so an unpredictable split costs no
// branch misses.
template <class Bin>
void split_rows(const Bin* bins, std::vector<std::uint32_t>& rows, std::uint16_t missing, std::uint16_t bin,
                bool default_left, std::vector<std::uint32_t>& left, std::vector<std::uint32_t>& right) {
  thread_local std::vector<std::uint32_t> scratch;
  const std::size_t n = rows.size();
  if (scratch.size() < n) scratch.resize(n);
  std::uint32_t* const r = rows.data();
  std::uint32_t* const out = scratch.data();
  const std::size_t dl = default_left ? 1u : 0u;
  std::size_t n_left = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t row = r[i];
    const std::uint32_t b = bins[row];
    // (b == missing) ? default_left : (b <= bin), as arithmetic on 0/1.
    const std::size_t is_missing = b == missing ? 1u : 0u;
    const std::size_t below = b <= bin ? 1u : 0u;
    const std::size_t go_left = (is_missing & dl) | ((is_missing ^ 1u) & below);
    r[n_left] = row;
    out[i - n_left] = row;
    n_left += go_left;
  }
  const std::size_t n_right = n - n_left;
  right.assign(out, out + n_right);
  rows.resize(n_left);
  left = std::move(rows);
}

}  // namespace

PendingSplit partition_rows(const Dataset& dataset, SplitInput parent, const SplitOutput& split,
                            std::uint32_t left_id, std::uint32_t right_id) {
  PendingSplit pending;
  pending.left.node_id = left_id;
  pending.right.node_id = right_id;
  const auto missing = static_cast<std::uint16_t>(dataset.n_bins(split.feature) - 1);
  dataset.visit_bins(split.feature, [&](auto bins) {
    split_rows(bins.data(), parent.rows, missing, split.bin, split.default_left, pending.left.rows,
               pending.right.rows);
  });
  pending.parent_histograms = std::move(parent.histograms);
  return pending;
}

}  // namespace tavrel::grower_detail
