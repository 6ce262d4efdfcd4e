#include "tree/level_step.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/parallel.hpp"

namespace tavrel::grower_detail {
namespace {

// Rows that go left at a split: the missing-value bin follows default_left,
// any other bin goes left when it is at most the split bin.
struct LeftTest {
  std::uint32_t bin;
  std::uint32_t missing;
  bool default_left;

  // Branch-free: a row's direction is unpredictable.
  std::uint32_t operator()(std::uint32_t b) const {
    const std::uint32_t is_missing = b == missing ? 1u : 0u;
    const std::uint32_t below = b <= bin ? 1u : 0u;
    return (is_missing & (default_left ? 1u : 0u)) | ((is_missing ^ 1u) & below);
  }
};

LeftTest left_test(const Dataset& dataset, const SplitOutput& split) {
  return LeftTest{split.bin, static_cast<std::uint32_t>(dataset.n_bins(split.feature)) - 1u, split.default_left};
}

}  // namespace

void LevelStepHost::host_partition(const Dataset& dataset, LevelPlan& plan) {
  thread_local std::vector<PartitionBlock> blocks;
  blocks.clear();
  for (std::size_t s = 0; s < plan.splits.size(); ++s) {
    const std::size_t n = plan.splits[s].parent.rows.size();
    for (std::size_t b = 0; b < n; b += kPartitionBlockRows) {
      blocks.push_back(PartitionBlock{s, b, std::min(b + kPartitionBlockRows, n), 0, 0, 0});
    }
  }
  // A device-binned dataset downloads its host copy here, once, rather than
  // inside the parallel passes.
  if (!blocks.empty()) dataset.ensure_host_bins();

  PartitionBlock* const block_list = blocks.data();
  DeferredSplit* const splits = plan.splits.data();

  // Pass 1: rows going left, per block.
  parallel::for_each_index(blocks.size(), [&](std::size_t i) {
    PartitionBlock& block = block_list[i];
    const DeferredSplit& d = splits[block.split];
    const LeftTest goes_left = left_test(dataset, d.split);
    const std::uint32_t* const rows = d.parent.rows.data();
    dataset.visit_bins(d.split.feature, [&](auto bins) {
      const auto* const b = bins.data();
      std::uint64_t n_left = 0;
      for (std::uint64_t p = block.begin; p < block.end; ++p) n_left += goes_left(b[rows[p]]);
      block.n_left = n_left;
    });
  });

  // Write offsets: running counts over the blocks of each split, in order;
  // then each child's row list is sized to its split's totals.
  std::size_t i = 0;
  while (i < blocks.size()) {
    const std::uint64_t s = block_list[i].split;
    std::uint64_t left_total = 0;
    std::uint64_t right_total = 0;
    for (; i < blocks.size() && block_list[i].split == s; ++i) {
      PartitionBlock& block = block_list[i];
      block.left_offset = left_total;
      block.right_offset = right_total;
      left_total += block.n_left;
      right_total += (block.end - block.begin) - block.n_left;
    }
    splits[s].children.left.rows.resize(left_total);
    splits[s].children.right.rows.resize(right_total);
  }

  // Pass 2: stable scatter, each block into its own ranges of the children.
  parallel::for_each_index(blocks.size(), [&](std::size_t k) {
    const PartitionBlock& block = block_list[k];
    DeferredSplit& d = splits[block.split];
    const LeftTest goes_left = left_test(dataset, d.split);
    const std::uint32_t* const rows = d.parent.rows.data();
    std::uint32_t* left = d.children.left.rows.data() + block.left_offset;
    std::uint32_t* right = d.children.right.rows.data() + block.right_offset;
    dataset.visit_bins(d.split.feature, [&](auto bins) {
      const auto* const b = bins.data();
      for (std::uint64_t p = block.begin; p < block.end; ++p) {
        const std::uint32_t r = rows[p];
        const std::uint32_t go = goes_left(b[r]);
        // Select the destination rather than branch on it.
        *(go != 0 ? left : right) = r;
        left += go;
        right += go ^ 1u;
      }
    });
  });

  for (DeferredSplit& d : plan.splits) {
    d.children.left.node_id = d.left_id;
    d.children.right.node_id = d.right_id;
    d.children.parent_histograms = std::move(d.parent.histograms);
    d.parent.histograms.clear();
    std::vector<std::uint32_t>().swap(d.parent.rows);
  }
}

}  // namespace tavrel::grower_detail
