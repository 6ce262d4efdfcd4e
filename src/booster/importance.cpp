#include "booster/importance.hpp"

#include <cstddef>
#include <cstdint>

#include "tree/split_types.hpp"

namespace tavrel::internal {

namespace {

// Split number `index` of a tree tests `feature`; `gains` are the tree's.
void add_split(std::uint32_t feature, std::size_t index, std::span<const float> gains, ImportanceType type,
               std::vector<double>& importance) {
  if (importance.size() <= feature) importance.resize(std::size_t{feature} + 1, 0.0);
  if (type == ImportanceType::split) {
    importance[feature] += 1.0;
  } else {
    // A gain read from a file written before gains were held to the float
    // range may be infinite: it counts as the largest float, so the sum
    // stays finite.
    importance[feature] += index < gains.size() ? static_cast<double>(stored_gain(gains[index])) : 0.0;
  }
}

template <class Tree>
std::vector<double> importance_of(std::span<const Tree> trees, ImportanceType type) {
  std::vector<double> importance;
  for (const Tree& tree : trees) accumulate_importance(tree, type, importance);
  return importance;
}

}  // namespace

void accumulate_importance(const DenseTree& tree, ImportanceType type, std::vector<double>& importance) {
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    const DenseTree::Node& node = tree.nodes[i];
    if (!node.is_leaf()) add_split(node.feature_id, i, tree.gains, type, importance);
  }
}

void accumulate_importance(const ObliviousTree& tree, ImportanceType type, std::vector<double>& importance) {
  for (std::size_t level = 0; level < tree.splits.size(); ++level) {
    add_split(tree.splits[level].feature_id, level, tree.gains, type, importance);
  }
}

std::vector<double> feature_importance(std::span<const DenseTree> trees, ImportanceType type) {
  return importance_of(trees, type);
}

std::vector<double> feature_importance(std::span<const ObliviousTree> trees, ImportanceType type) {
  return importance_of(trees, type);
}

}  // namespace tavrel::internal
