#pragma once
// The two tree kinds a booster holds: DenseTree (a node array, grown by the
// depthwise and leafwise growers) and ObliviousTree (one split per level,
// grown by the levelwise grower). Leaf values carry no learning rate.
//
// Routing rule shared by both kinds (and by TreeSHAP): a NaN value goes the
// default_left way; any other value goes left when x <= threshold in float.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/feature_matrix.hpp"

namespace tavrel {

// Marks a leaf in DenseTree::Node::feature_id.
inline constexpr std::uint32_t kLeafFeature = 0xFFFFFFFFu;

// True when a row with value x takes the left branch of a split.
inline bool goes_left(float x, float threshold, bool default_left) noexcept {
  return x != x ? default_left : x <= threshold;
}

class DenseTree {
 public:
  struct Node {
    std::uint32_t feature_id = kLeafFeature;  // kLeafFeature marks a leaf
    float threshold_or_value = 0.0f;          // split threshold, or leaf value
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    bool default_left = false;  // a NaN value goes left when set

    bool is_leaf() const noexcept { return feature_id == kLeafFeature; }
  };

  struct Params {
    std::size_t depth = 0;     // depth of the deepest leaf, root = 0
    std::size_t n_leaves = 0;  // number of leaves
  };

  std::vector<Node> nodes;  // node 0 is the root
  Params params;
  std::vector<float> gains;   // per node: split gain, 0 for a leaf
  std::vector<float> covers;  // per node: training rows reaching it; may be empty

  DenseTree() = default;
  DenseTree(std::vector<Node> nodes, Params params, std::vector<float> gains,
            std::vector<float> covers)
      : nodes(std::move(nodes)),
        params(params),
        gains(std::move(gains)),
        covers(std::move(covers)) {}

  // Index in `nodes` of the leaf that row `row` of X reaches.
  std::uint32_t leaf_for(FeatureMatrix X, std::uint32_t row) const {
    const Node* base = nodes.data();
    std::uint32_t n = 0;
    while (!base[n].is_leaf()) {
      const Node& node = base[n];
      n = goes_left(X(row, node.feature_id), node.threshold_or_value, node.default_left) ? node.left
                                                                                         : node.right;
    }
    return n;
  }
  // Value of that leaf.
  float walk_row(FeatureMatrix X, std::uint32_t row) const {
    return nodes[leaf_for(X, row)].threshold_or_value;
  }
  // out[r] += walk_row(X, r) for every r < out.size(); parallel over rows.
  void predict(FeatureMatrix X, std::span<float> out) const;
};

// Checks that the nodes reachable from node 0 form a tree: at least one
// node, every child index inside `nodes`, no node reached twice (so no
// cycle). Returns the depth of the deepest reachable node. Walks with an
// explicit stack, so a deep tree cannot exhaust the call stack. Throws
// std::invalid_argument prefixed with `who`: "tree has no nodes", "node N has
// a child index out of range", "tree has a cycle" or "node N is reached by
// more than one path".
std::size_t validated_depth(const DenseTree& tree, const char* who);

class ObliviousTree {
 public:
  struct LevelSplit {
    std::uint32_t feature_id = 0;
    float threshold = 0.0f;
    bool default_left = false;
  };

  struct Params {
    std::size_t depth = 0;
    std::size_t n_leaves = 0;
  };

  std::vector<LevelSplit> splits;  // one per level, level 0 first
  std::vector<float> leaves;       // 2^depth values, indexed by leaf_for
  std::vector<float> covers;       // per leaf; may be empty
  Params params;
  std::vector<float> gains;  // per level

  ObliviousTree() = default;
  // Note the argument order: gains before covers, unlike the member order.
  ObliviousTree(std::vector<LevelSplit> splits, std::vector<float> leaves, std::vector<float> gains,
                std::vector<float> covers)
      : splits(std::move(splits)),
        leaves(std::move(leaves)),
        covers(std::move(covers)),
        params{this->splits.size(), this->leaves.size()},
        gains(std::move(gains)) {}

  // Leaf index of the row: one bit per level, level 0 most significant, set
  // when the row goes right.
  std::uint32_t leaf_for(FeatureMatrix X, std::uint32_t row) const {
    std::uint32_t idx = 0;
    for (const LevelSplit& s : splits) {
      const bool right = !goes_left(X(row, s.feature_id), s.threshold, s.default_left);
      idx = 2u * idx + (right ? 1u : 0u);
    }
    return idx;
  }
  float walk_row(FeatureMatrix X, std::uint32_t row) const { return leaves[leaf_for(X, row)]; }
  // out[r] += leaves[leaf_for(X, r)] for every r < out.size(); parallel over rows.
  void predict(FeatureMatrix X, std::span<float> out) const;
};

}  // namespace tavrel
