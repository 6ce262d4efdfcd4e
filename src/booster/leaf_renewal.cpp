#include "booster/leaf_renewal.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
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

std::int32_t constraint_of(std::span<const std::int32_t> monotone, std::uint32_t feature) {
  return feature < monotone.size() ? monotone[feature] : 0;
}

// A dense tree's nodes from node 0, each before its children and a left
// subtree before its right one, so that the leaves under any node are
// consecutive in that order. `key` numbers every node id: the leaves reached
// from node 0 first, in that order, then the other ids; the leaves under a
// reached node v have the keys first[v] .. end[v] - 1.
struct SubtreeOrder {
  std::vector<std::uint32_t> nodes;
  std::vector<std::uint32_t> key;
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> end;
  std::uint32_t n_leaves = 0;
};

SubtreeOrder subtree_order(const DenseTree& tree) {
  const std::size_t slots = tree.nodes.size();
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  SubtreeOrder s;
  s.key.assign(slots, kNone);
  s.first.assign(slots, 0);
  s.end.assign(slots, 0);
  if (slots == 0) return s;
  std::vector<char> seen(slots, 0);
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const std::uint32_t v = stack.back();
    stack.pop_back();
    if (v >= slots || seen[v] != 0) {
      throw std::invalid_argument("renew_leaves: node " + std::to_string(v) +
                                  " is out of the tree or reached twice from node 0");
    }
    seen[v] = 1;
    s.nodes.push_back(v);
    const DenseTree::Node& node = tree.nodes[v];
    if (node.is_leaf()) {
      s.key[v] = s.n_leaves++;
    } else {
      stack.push_back(node.right);
      stack.push_back(node.left);
    }
  }
  std::uint32_t next = s.n_leaves;
  for (std::uint32_t& k : s.key) {
    if (k == kNone) k = next++;
  }
  for (auto it = s.nodes.rbegin(); it != s.nodes.rend(); ++it) {
    const DenseTree::Node& node = tree.nodes[*it];
    s.first[*it] = node.is_leaf() ? s.key[*it] : s.first[node.left];
    s.end[*it] = node.is_leaf() ? s.key[*it] + 1 : s.end[node.right];
  }
  return s;
}

}  // namespace

template <class Objective, class Tree>
void renew_leaves(const Objective& objective, Tree& tree, std::span<const std::uint32_t> row_leaves,
                  std::span<float> row_values, std::span<const float> labels, std::span<const float> scores,
                  std::span<const float> weights, std::span<const std::int32_t> monotone) {
  const std::size_t n = row_leaves.size();
  const bool weighted = !weights.empty();
  if (labels.size() < n || scores.size() < n || row_values.size() < n || (weighted && weights.size() < n)) {
    throw std::invalid_argument("renew_leaves: " + std::to_string(n) + " row leaves for " +
                                std::to_string(labels.size()) + " labels, " + std::to_string(scores.size()) +
                                " scores, " + std::to_string(row_values.size()) + " row values and " +
                                std::to_string(weights.size()) + " weights");
  }
  const std::size_t slots = leaf_slots(tree);
  const bool constrained = std::any_of(monotone.begin(), monotone.end(), [](std::int32_t c) { return c != 0; });
  SubtreeOrder order;
  if (constrained) {
    if constexpr (std::is_same_v<Tree, DenseTree>) {
      order = subtree_order(tree);
    } else {
      throw std::invalid_argument("renew_leaves: monotone constraints for an oblivious tree");
    }
  }
  // Groups are numbered by leaf id, or under constraints by subtree order, so
  // that every node's rows are one run of groups.
  const auto group_of = [&](std::uint32_t leaf) { return constrained ? order.key[leaf] : leaf; };

  // Group the residuals, each group in ascending row order: a counting pass,
  // then a scatter into one buffer (offsets[g] .. offsets[g + 1]).
  std::vector<std::size_t> offsets(slots + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t leaf = row_leaves[i];
    if (leaf >= slots) {
      throw std::out_of_range("renew_leaves: row " + std::to_string(i) + " reaches leaf " + std::to_string(leaf) +
                              " of a tree with " + std::to_string(slots) + " leaf slots");
    }
    ++offsets[group_of(leaf) + 1];
  }
  for (std::size_t g = 0; g < slots; ++g) offsets[g + 1] += offsets[g];
  // With weights, each residual carries its row's weight.
  std::vector<float> residuals(weighted ? 0 : n);
  std::vector<WeightedValue> weighted_residuals(weighted ? n : 0);
  std::vector<std::size_t> cursor(offsets.begin(), offsets.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const float r = labels[i] - scores[i];
    const std::size_t at = cursor[group_of(row_leaves[i])]++;
    if (weighted) {
      weighted_residuals[at] = WeightedValue{r, weights[i]};
    } else {
      residuals[at] = r;
    }
  }

  // Weights count in the training rows' unit, whichever rows a leaf holds,
  // as the start value counts them.
  const float unit = weighted ? weight_unit(weights.first(n)) : 1.0f;

  // The estimate from the residuals of groups [from, to), in `v`; false when
  // no row of positive weight is among them. Reorders their residuals.
  const auto renew_groups = [&](std::size_t from, std::size_t to, float& v) {
    const std::size_t count = offsets[to] - offsets[from];
    if (count == 0) return false;
    if (weighted) {
      const std::span<WeightedValue> group(weighted_residuals.data() + offsets[from], count);
      if (!has_positive_weight(group)) return false;
      v = objective.renew_leaf(group, unit);
    } else {
      v = objective.renew_leaf(std::span<float>(residuals.data() + offsets[from], count));
    }
    return true;
  };

  std::vector<float> renewed(slots, 0.0f);
  // A leaf that only rows of weight 0 reach keeps the grower's value, as one
  // that no row reaches does.
  const auto renew_alone = [&](std::size_t leaf) {
    const std::size_t g = group_of(static_cast<std::uint32_t>(leaf));
    float v;
    if (renew_groups(g, g + 1, v)) {
      set_leaf(tree, leaf, v);
      renewed[leaf] = v;
    } else {
      renewed[leaf] = leaf_value(tree, leaf);
    }
  };
  if (!constrained) {
    for (std::size_t l = 0; l < slots; ++l) renew_alone(l);
  } else if constexpr (std::is_same_v<Tree, DenseTree>) {
    // The values the bounds are built from: every leaf's and every child's
    // of a constrained split. Children before parents, since a node's
    // renewal reorders the residuals of all its groups.
    std::vector<char> wanted(slots, 0);
    for (const std::uint32_t v : order.nodes) {
      const DenseTree::Node& node = tree.nodes[v];
      if (node.is_leaf()) {
        wanted[v] = 1;
      } else if (constraint_of(monotone, node.feature_id) != 0) {
        wanted[node.left] = 1;
        wanted[node.right] = 1;
      }
    }
    std::vector<float> raw(slots, 0.0f);
    for (auto it = order.nodes.rbegin(); it != order.nodes.rend(); ++it) {
      float v;
      if (wanted[*it] != 0 && renew_groups(order.first[*it], order.end[*it], v)) raw[*it] = v;
    }
    // Bounds from the root down, as the grower sets them from its values.
    constexpr double kInf = std::numeric_limits<double>::infinity();
    std::vector<double> lower(slots, -kInf);
    std::vector<double> upper(slots, kInf);
    for (const std::uint32_t v : order.nodes) {
      const DenseTree::Node& node = tree.nodes[v];
      const double lo = lower[v];
      const double hi = upper[v];
      if (node.is_leaf()) {
        const auto value = static_cast<float>(clamp_output(raw[v], lo, hi));
        set_leaf(tree, v, value);
        renewed[v] = value;
        continue;
      }
      lower[node.left] = lower[node.right] = lo;
      upper[node.left] = upper[node.right] = hi;
      const std::int32_t c = constraint_of(monotone, node.feature_id);
      if (c == 0) continue;
      const double mid = (clamp_output(raw[node.left], lo, hi) + clamp_output(raw[node.right], lo, hi)) * 0.5;
      if (c > 0) {
        upper[node.left] = std::min(mid, hi);
        lower[node.right] = std::max(mid, lo);
      } else {
        lower[node.left] = std::max(mid, lo);
        upper[node.right] = std::min(mid, hi);
      }
    }
    // Ids not reached from node 0: rows reach none of them in a grown tree.
    for (std::size_t l = 0; l < slots; ++l) {
      if (order.key[l] >= order.n_leaves) renew_alone(l);
    }
  }
  for (std::size_t i = 0; i < n; ++i) row_values[i] = renewed[row_leaves[i]];
}

#define TAVREL_DEFINE_RENEWAL(O, T)                                                                \
  template void renew_leaves<O, T>(const O&, T&, std::span<const std::uint32_t>, std::span<float>, \
                                   std::span<const float>, std::span<const float>, std::span<const float>, \
                                   std::span<const std::int32_t>);
TAVREL_RENEWAL_INSTANCES(TAVREL_DEFINE_RENEWAL)
#undef TAVREL_DEFINE_RENEWAL

}  // namespace tavrel::internal
