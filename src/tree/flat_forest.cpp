#include "tree/flat_forest.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

namespace tavrel {
namespace {

// Rows walked side by side: independent walks overlap their memory reads.
constexpr std::size_t kLanes = 8;

// Deeper oblivious trees (or ones with too few leaves) keep the plain walk.
constexpr std::size_t kMaxFlatLevels = 24;

constexpr float kInf = std::numeric_limits<float>::infinity();

constexpr std::size_t kMinTreesForNaNCheck = 4;

// goes_left of tree.hpp as 0/1 without a branch: a NaN fails x <= t.
inline std::uint32_t left_bit(float x, float threshold, std::uint32_t nan_left) {
  return static_cast<std::uint32_t>(x <= threshold) | (static_cast<std::uint32_t>(x != x) & nan_left);
}

}  // namespace

FlatForest::FlatForest(std::span<const DenseTree> trees) : dense_source_(trees) {
  trees_.reserve(trees.size());
  std::vector<std::uint32_t> queue;  // original ids in new order
  std::vector<std::uint32_t> depth_of;
  for (const DenseTree& tree : trees) {
    Tree t{static_cast<std::uint32_t>(nodes_.size()), 0, static_cast<std::uint32_t>(values_.size()), false};
    const std::size_t n = tree.nodes.size();
    // Breadth first from the root; a node array that is not one tree (a
    // shared child, a cycle, a child out of range) keeps the plain walk.
    queue.assign(1, 0);
    depth_of.assign(1, 0);
    bool proper = n != 0;
    for (std::size_t k = 0; proper && k < queue.size(); ++k) {
      const DenseTree::Node& node = tree.nodes[queue[k]];
      if (node.is_leaf()) {
        t.depth = std::max(t.depth, depth_of[k]);
        continue;
      }
      if (node.left >= n || node.right >= n || queue.size() + 2 > n) {
        proper = false;
        break;
      }
      queue.push_back(node.left);
      queue.push_back(node.right);
      depth_of.push_back(depth_of[k] + 1);
      depth_of.push_back(depth_of[k] + 1);
    }
    if (!proper) {
      t.walk = true;
      trees_.push_back(t);
      continue;
    }
    // Children of the k-th internal node in queue order sit at 1 + 2j, 2 + 2j
    // where j counts the internal nodes before it.
    std::uint32_t internal = 0;
    for (std::size_t k = 0; k < queue.size(); ++k) {
      const DenseTree::Node& node = tree.nodes[queue[k]];
      const auto self = static_cast<std::uint32_t>(t.first + k);
      if (node.is_leaf()) {
        nodes_.push_back(Node{0, kInf, self, 1});
        values_.push_back(node.threshold_or_value);
      } else {
        nodes_.push_back(Node{node.feature_id, node.threshold_or_value, t.first + 1 + 2 * internal,
                              node.default_left ? 1u : 0u});
        values_.push_back(0.0f);
        ++internal;
      }
    }
    trees_.push_back(t);
  }
}

FlatForest::FlatForest(std::span<const ObliviousTree> trees) : oblivious_(true) {
  trees_.reserve(trees.size());
  oblivious_source_ = trees;
  for (const ObliviousTree& tree : trees) {
    const std::size_t levels = tree.splits.size();
    Tree t{static_cast<std::uint32_t>(nodes_.size()), static_cast<std::uint32_t>(levels),
           static_cast<std::uint32_t>(values_.size()), false};
    if (levels > kMaxFlatLevels || tree.leaves.size() < (std::size_t{1} << levels)) {
      t.walk = true;
      trees_.push_back(t);
      continue;
    }
    for (const ObliviousTree::LevelSplit& s : tree.splits) {
      nodes_.push_back(Node{s.feature_id, s.threshold, 0, s.default_left ? 1u : 0u});
    }
    values_.insert(values_.end(), tree.leaves.begin(), tree.leaves.begin() + (std::ptrdiff_t{1} << levels));
    trees_.push_back(t);
  }
}

void FlatForest::add_rows(FeatureMatrix X, std::size_t begin, std::size_t end, float* out) const {
  add_rows_strided(X, begin, end, out, One{});
}

void FlatForest::add_rows(FeatureMatrix X, std::size_t begin, std::size_t end, float* out,
                          std::size_t outputs) const {
  add_rows_strided(X, begin, end, out, outputs);
}

// The helpers below are kept out of line, as they were before they took a
// stride: inlined into one body, the single-output loops ran about a fifth
// slower (predict_bench, oblivious trees).
template <class Outputs>
void FlatForest::add_rows_strided(FeatureMatrix X, std::size_t begin, std::size_t end, float* out,
                                  Outputs outputs) const {
  if (trees_.empty()) return;
  if (oblivious_ && X.extent(1) <= kMaxTransposedColumns) {
    for (std::size_t b = begin; b < end; b += kBlockRows) {
      add_oblivious_columns(X, b, std::min(end, b + kBlockRows), out + (b - begin) * outputs, outputs);
    }
    return;
  }
  for (std::size_t b = begin; b < end; b += kBlockRows) {
    add_block(X, b, std::min(end, b + kBlockRows), out + (b - begin) * outputs, outputs);
  }
}

template <class Outputs>
[[gnu::noinline]] void FlatForest::add_block(FeatureMatrix X, std::size_t begin, std::size_t end, float* out,
                                            Outputs outputs) const {
  // Per group of kLanes rows: does any of their values need the NaN rule?
  // Most inputs have no NaN, and their walks then compare once per step.
  bool group_nan[kBlockRows / kLanes + 1];
  const std::size_t cols = X.extent(1);
  const std::size_t groups = (end - begin) / kLanes;
  // The check reads every value of the rows once: worth it only when
  // several trees share it (a single tree, as in staged prediction, takes
  // the NaN rule everywhere).
  if (!oblivious_) {
    const bool check = trees_.size() >= kMinTreesForNaNCheck;
    for (std::size_t g = 0; g < groups; ++g) {
      if (!check) {
        group_nan[g] = true;
        continue;
      }
      const float* const first = X.data_handle() + (begin + g * kLanes) * cols;
      bool any = false;
      for (std::size_t i = 0; i < kLanes * cols; ++i) any |= first[i] != first[i];
      group_nan[g] = any;
    }
  }
  for (std::size_t k = 0; k < trees_.size(); ++k) {
    const Tree& t = trees_[k];
    float* const sums = out + k % outputs;
    if (t.walk) {
      for (std::size_t r = begin; r < end; ++r) {
        const auto row = static_cast<std::uint32_t>(r);
        sums[(r - begin) * outputs] +=
            oblivious_ ? oblivious_source_[k].walk_row(X, row) : dense_source_[k].walk_row(X, row);
      }
    } else if (oblivious_) {
      add_oblivious(t, X, begin, end, sums, outputs);
    } else {
      add_dense(t, X, begin, end, group_nan, sums, outputs);
    }
  }
}

template <class Outputs>
[[gnu::noinline]] void FlatForest::add_dense(const Tree& t, FeatureMatrix X, std::size_t begin, std::size_t end,
                                            const bool* group_nan, float* out, Outputs outputs) const {
  const Node* const nodes = nodes_.data();
  const float* const values = values_.data() + t.values - t.first;
  const float* const data = X.data_handle();
  const std::size_t cols = X.extent(1);
  std::size_t r = begin;
  // kLanes rows side by side; without NaN among the rows' values a step is
  // one comparison.
  const auto lanes = [&](auto with_nan, std::size_t r0) {
    std::uint32_t at[kLanes];
    const float* row[kLanes];
    for (std::size_t j = 0; j < kLanes; ++j) {
      at[j] = t.first;
      row[j] = data + (r0 + j) * cols;
    }
    for (std::uint32_t step = 0; step < t.depth; ++step) {
      for (std::size_t j = 0; j < kLanes; ++j) {
        const Node& node = nodes[at[j]];
        const float x = row[j][node.feature];
        std::uint32_t bit;
        if constexpr (decltype(with_nan)::value) {
          bit = left_bit(x, node.threshold, node.nan_left);
        } else {
          bit = static_cast<std::uint32_t>(x <= node.threshold);
        }
        at[j] = node.left + 1u - bit;
      }
    }
    for (std::size_t j = 0; j < kLanes; ++j) out[(r0 + j - begin) * outputs] += values[at[j]];
  };
  for (std::size_t g = 0; r + kLanes <= end; r += kLanes, ++g) {
    if (group_nan[g]) {
      lanes(std::true_type{}, r);
    } else {
      lanes(std::false_type{}, r);
    }
  }
  for (; r < end; ++r) {
    const float* const row = data + r * cols;
    std::uint32_t at = t.first;
    for (std::uint32_t step = 0; step < t.depth; ++step) {
      const Node& node = nodes[at];
      at = node.left + 1u - left_bit(row[node.feature], node.threshold, node.nan_left);
    }
    out[(r - begin) * outputs] += values[at - t.first + t.values];
  }
}

template <class Outputs>
[[gnu::noinline]] void FlatForest::add_oblivious(const Tree& t, FeatureMatrix X, std::size_t begin,
                                                std::size_t end, float* out, Outputs outputs) const {
  const Node* const levels = nodes_.data() + t.first;
  const float* const leaves = values_.data() + t.values;
  const float* const data = X.data_handle();
  const std::size_t cols = X.extent(1);
  std::size_t r = begin;
  for (; r + kLanes <= end; r += kLanes) {
    std::uint32_t idx[kLanes] = {};
    for (std::uint32_t l = 0; l < t.depth; ++l) {
      const Node& s = levels[l];
      const float* const column = data + s.feature;
      for (std::size_t j = 0; j < kLanes; ++j) {
        idx[j] = 2u * idx[j] + 1u - left_bit(column[(r + j) * cols], s.threshold, s.nan_left);
      }
    }
    for (std::size_t j = 0; j < kLanes; ++j) out[(r + j - begin) * outputs] += leaves[idx[j]];
  }
  for (; r < end; ++r) {
    std::uint32_t idx = 0;
    for (std::uint32_t l = 0; l < t.depth; ++l) {
      const Node& s = levels[l];
      idx = 2u * idx + 1u - left_bit(data[r * cols + s.feature], s.threshold, s.nan_left);
    }
    out[(r - begin) * outputs] += leaves[idx];
  }
}

template <class Outputs>
[[gnu::noinline]] void FlatForest::add_oblivious_columns(FeatureMatrix X, std::size_t begin, std::size_t end,
                                                        float* out, Outputs outputs) const {
  using v4f = float __attribute__((vector_size(16)));
  using v4i = std::int32_t __attribute__((vector_size(16)));
  constexpr std::size_t B = kBlockRows;
  const std::size_t cols = X.extent(1);
  const std::size_t count = end - begin;
  // The block column by column (rows past `count` padded with zeros), so
  // that each level reads one contiguous column.
  thread_local std::vector<float> tl_columns;
  std::vector<float>& columns = tl_columns;
  if (columns.size() < cols * B) columns.resize(cols * B);
  float* const t = columns.data();
  const float* const data = X.data_handle();
  for (std::size_t i = 0; i < count; ++i) {
    const float* const row = data + (begin + i) * cols;
    for (std::size_t f = 0; f < cols; ++f) t[f * B + i] = row[f];
  }
  const std::size_t padded = (count + 3) & ~std::size_t{3};
  for (std::size_t f = 0; f < cols; ++f) std::fill(t + f * B + count, t + f * B + padded, 0.0f);

  alignas(16) std::int32_t idx[B];
  for (std::size_t k = 0; k < trees_.size(); ++k) {
    const Tree& tree = trees_[k];
    float* const sums = out + k % outputs;
    if (tree.walk) {
      for (std::size_t r = begin; r < end; ++r) {
        const auto row = static_cast<std::uint32_t>(r);
        sums[(r - begin) * outputs] += oblivious_source_[k].walk_row(X, row);
      }
      continue;
    }
    std::fill_n(idx, padded, 0);
    for (std::uint32_t l = 0; l < tree.depth; ++l) {
      const Node& s = nodes_[tree.first + l];
      const float* const column = t + static_cast<std::size_t>(s.feature) * B;
      const v4f threshold = {s.threshold, s.threshold, s.threshold, s.threshold};
      const std::int32_t nl = s.nan_left != 0 ? -1 : 0;
      const v4i nan_left = {nl, nl, nl, nl};
      const v4i one = {1, 1, 1, 1};
      for (std::size_t j = 0; j < padded; j += 4) {
        v4f x;
        v4i i;
        std::memcpy(&x, column + j, sizeof x);
        std::memcpy(&i, idx + j, sizeof i);
        // -1 where the row goes left (goes_left of tree.hpp), else 0.
        const v4i left = (x <= threshold) | ((x != x) & nan_left);
        i = i + i + (one + left);
        std::memcpy(idx + j, &i, sizeof i);
      }
    }
    const float* const leaves = values_.data() + tree.values;
    for (std::size_t j = 0; j < count; ++j) sums[j * outputs] += leaves[idx[j]];
  }
}

}  // namespace tavrel
