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
float leaf_value(const DenseTree& tree, std::size_t leaf) { return tree.nodes[leaf].threshold_or_value; }
float leaf_value(const ObliviousTree& tree, std::size_t leaf) { return tree.leaves[leaf]; }

bool has_positive_weight(std::span<const WeightedValue> group) {
  for (const WeightedValue& r : group) {
    if (r.weight > 0.0f) return true;
  }
  return false;
}

}  // namespace

template <class Objective, class Tree>
void renew_leaves(const Objective& objective, Tree& tree, std::span<const std::uint32_t> row_leaves,
                  std::span<float> row_values, std::span<const float> labels, std::span<const float> scores,
                  std::span<const float> weights, std::span<const LeafBounds> bounds) {
  const std::size_t n = row_leaves.size();
  const bool weighted = !weights.empty();
  if (labels.size() < n || scores.size() < n || row_values.size() < n || (weighted && weights.size() < n)) {
    throw std::invalid_argument("renew_leaves: " + std::to_string(n) + " row leaves for " +
                                std::to_string(labels.size()) + " labels, " + std::to_string(scores.size()) +
                                " scores, " + std::to_string(row_values.size()) + " row values and " +
                                std::to_string(weights.size()) + " weights");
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
  // With weights, each residual carries its row's weight.
  std::vector<float> residuals(weighted ? 0 : n);
  std::vector<WeightedValue> weighted_residuals(weighted ? n : 0);
  std::vector<std::size_t> cursor(offsets.begin(), offsets.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const float r = labels[i] - scores[i];
    if (weighted) {
      weighted_residuals[cursor[row_leaves[i]]++] = WeightedValue{r, weights[i]};
    } else {
      residuals[cursor[row_leaves[i]]++] = r;
    }
  }

  std::vector<float> renewed(slots, 0.0f);
  for (std::size_t l = 0; l < slots; ++l) {
    const std::size_t count = offsets[l + 1] - offsets[l];
    if (count == 0) continue;
    float v;
    if (weighted) {
      const std::span<WeightedValue> group(weighted_residuals.data() + offsets[l], count);
      // A leaf that only rows of weight 0 reach keeps the grower's value, as
      // one that no row reaches does.
      if (!has_positive_weight(group)) {
        renewed[l] = leaf_value(tree, l);
        continue;
      }
      v = objective.renew_leaf(group);
    } else {
      v = objective.renew_leaf(std::span<float>(residuals.data() + offsets[l], count));
    }
    if (!bounds.empty()) v = static_cast<float>(clamp_output(v, bounds[l].lower, bounds[l].upper));
    set_leaf(tree, l, v);
    renewed[l] = v;
  }
  for (std::size_t i = 0; i < n; ++i) row_values[i] = renewed[row_leaves[i]];
}

#define TAVREL_DEFINE_RENEWAL(O, T)                                                                \
  template void renew_leaves<O, T>(const O&, T&, std::span<const std::uint32_t>, std::span<float>, \
                                   std::span<const float>, std::span<const float>, std::span<const float>, \
                                   std::span<const LeafBounds>);
TAVREL_RENEWAL_INSTANCES(TAVREL_DEFINE_RENEWAL)
#undef TAVREL_DEFINE_RENEWAL

}  // namespace tavrel::internal
