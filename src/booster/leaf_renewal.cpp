#include "booster/leaf_renewal.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "tree/split_types.hpp"

namespace tavrel::internal {
namespace {

std::size_t leaf_slots(const DenseTree& tree) { return tree.nodes.size(); }
std::size_t leaf_slots(const ObliviousTree& tree) { return tree.leaves.size(); }

void set_leaf(DenseTree& tree, std::size_t leaf, float v) { tree.nodes[leaf].threshold_or_value = v; }
void set_leaf(ObliviousTree& tree, std::size_t leaf, float v) { tree.leaves[leaf] = v; }

}  // namespace

template <class Objective, class Tree>
void renew_leaves(const Objective& objective, Tree& tree, std::span<const std::uint32_t> row_leaves,
                  std::span<float> row_values, std::span<const float> labels, std::span<const float> scores,
                  std::span<const LeafBounds> bounds) {
  const std::size_t n = row_leaves.size();
  if (labels.size() < n || scores.size() < n || row_values.size() < n) {
    throw std::invalid_argument("renew_leaves: " + std::to_string(n) + " row leaves for " +
                                std::to_string(labels.size()) + " labels, " + std::to_string(scores.size()) +
                                " scores and " + std::to_string(row_values.size()) + " row values");
  }
  const std::size_t slots = leaf_slots(tree);
  if (!bounds.empty() && bounds.size() < slots) {
    throw std::invalid_argument("renew_leaves: monotone bounds for " + std::to_string(bounds.size()) +
                                " of the tree's " + std::to_string(slots) + " leaf slots");
  }

  // Group the residuals by leaf, each group in ascending row order: a counting
  // pass, then a scatter into one buffer (offsets[l] .. offsets[l + 1]).
  std::vector<std::size_t> offsets(slots + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t leaf = row_leaves[i];
    if (leaf >= slots) {
      throw std::out_of_range("renew_leaves: row " + std::to_string(i) + " reaches leaf " + std::to_string(leaf) +
                              " of a tree with " + std::to_string(slots) + " leaf slots");
    }
    ++offsets[leaf + 1];
  }
  for (std::size_t l = 0; l < slots; ++l) offsets[l + 1] += offsets[l];
  std::vector<float> residuals(n);
  std::vector<std::size_t> cursor(offsets.begin(), offsets.end() - 1);
  for (std::size_t i = 0; i < n; ++i) residuals[cursor[row_leaves[i]]++] = labels[i] - scores[i];

  std::vector<float> renewed(slots, 0.0f);
  for (std::size_t l = 0; l < slots; ++l) {
    const std::size_t count = offsets[l + 1] - offsets[l];
    if (count == 0) continue;
    float v = objective.renew_leaf(std::span<float>(residuals.data() + offsets[l], count));
    if (!bounds.empty()) v = static_cast<float>(clamp_output(v, bounds[l].lower, bounds[l].upper));
    set_leaf(tree, l, v);
    renewed[l] = v;
  }
  for (std::size_t i = 0; i < n; ++i) row_values[i] = renewed[row_leaves[i]];
}

#define TAVREL_DEFINE_RENEWAL(O, T)                                                                \
  template void renew_leaves<O, T>(const O&, T&, std::span<const std::uint32_t>, std::span<float>, \
                                   std::span<const float>, std::span<const float>, std::span<const LeafBounds>);
TAVREL_RENEWAL_INSTANCES(TAVREL_DEFINE_RENEWAL)
#undef TAVREL_DEFINE_RENEWAL

}  // namespace tavrel::internal
