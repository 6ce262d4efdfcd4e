/*
 * Prediction flattens the single tree into a FlatForest and adds its output to the caller's span,
 * block by block in a parallel loop. Separately, validated_depth walks a DenseTree from node 0 and
 * throws std::invalid_argument unless the reached nodes form a proper tree. Prediction does not
 * run that check itself.
 */
#include "tree/tree.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/parallel.hpp"
#include "tree/flat_forest.hpp"

namespace tavrel {
namespace {

// Rows in blocks, each block through the compact copy of the one tree.
void add_blocks(const FlatForest& forest, FeatureMatrix X, std::span<float> out) {
  float* dst = out.data();
  const std::size_t n = out.size();
  // Rounds up, so kBlockRows + 1 rows make two blocks, the last holding one row, and an empty span
  // makes none. Blocks write disjoint ranges of out.
  const std::size_t blocks = (n + FlatForest::kBlockRows - 1) / FlatForest::kBlockRows;
  parallel::for_each_index(blocks, [&](std::size_t b) {
    const std::size_t begin = b * FlatForest::kBlockRows;
    forest.add_rows(X, begin, std::min(n, begin + FlatForest::kBlockRows), dst + begin);
  });
}

}  // namespace

void DenseTree::predict(FeatureMatrix X, std::span<float> out) const {
  add_blocks(FlatForest(std::span<const DenseTree>(this, 1)), X, out);
}

void ObliviousTree::predict(FeatureMatrix X, std::span<float> out) const {
  add_blocks(FlatForest(std::span<const ObliviousTree>(this, 1)), X, out);
}

// Returns the depth in edges, so a lone leaf gives 0; `who` prefixes each error message.
std::size_t validated_depth(const DenseTree& tree, const char* who) {
  const auto refuse = [who](const std::string& what) { throw std::invalid_argument(std::string(who) + ": " + what); };
  const std::size_t n_nodes = tree.nodes.size();
  if (n_nodes == 0) refuse("tree has no nodes");

  // 0: not reached yet, 1: on the current path, 2: left behind. A node met
  // again while on the path closes a cycle; met after, it is shared.
  std::vector<std::uint8_t> state(n_nodes, 0);
  struct Step {
    std::uint32_t node;
    std::size_t depth;
    bool leaving;
  };
  std::vector<Step> stack{{0u, 0u, false}};
  std::size_t deepest = 0;
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    if (step.leaving) {
      state[step.node] = 2;
      continue;
    }
    // A root whose left child is 0 fails here; two links to one leaf fail on the next test.
    if (state[step.node] == 1) refuse("tree has a cycle");
    if (state[step.node] == 2) refuse("node " + std::to_string(step.node) + " is reached by more than one path");
    state[step.node] = 1;
    if (step.depth > deepest) deepest = step.depth;
    const DenseTree::Node& node = tree.nodes[step.node];
    if (node.is_leaf()) {
      state[step.node] = 2;
      continue;
    }
    // Checked before pushing, because popped indices go straight into state and nodes.
    if (node.left >= n_nodes || node.right >= n_nodes) {
      refuse("node " + std::to_string(step.node) + " has a child index out of range");
    }
    // Pushed beneath the children, so it pops only after both subtrees are done.
    stack.push_back({step.node, step.depth, true});
    stack.push_back({node.right, step.depth + 1, false});
    stack.push_back({node.left, step.depth + 1, false});
  }
  return deepest;
}

}  // namespace tavrel
