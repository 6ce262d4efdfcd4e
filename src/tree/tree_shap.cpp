#include "tree/tree_shap.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavrel {
namespace {

using Node = DenseTree::Node;

struct PathEntry {
  std::uint32_t feature;
  double zero_fraction;
  double one_fraction;
  double weight;
};

std::string prefix(const char* who) { return std::string(who) + ": "; }

// Walks every node reachable from the root and returns the depth of the
// deepest one. Checks what the recursions below rely on, so they can run
// unchecked: child indices in range, no cycle, split features below
// `feature_limit` (phi's feature slots or the known mask, and X's columns).
std::size_t checked_depth(const DenseTree& tree, const char* who, std::size_t n_cols,
                          std::size_t feature_limit, const char* limit_name) {
  if (tree.covers.size() != tree.nodes.size()) {
    throw std::invalid_argument(
        prefix(who) + "tree carries no per-node covers (model predates format v6 or was hand-built)");
  }
  const std::size_t n_nodes = tree.nodes.size();
  if (n_nodes == 0) throw std::invalid_argument(prefix(who) + "tree has no nodes");

  thread_local std::vector<std::pair<std::uint32_t, std::size_t>> stack;
  stack.clear();
  stack.emplace_back(0u, 0u);
  std::size_t depth = 0;
  while (!stack.empty()) {
    const auto [n, d] = stack.back();
    stack.pop_back();
    // A path longer than the node count must revisit a node.
    if (d >= n_nodes) throw std::invalid_argument(prefix(who) + "tree has a cycle");
    if (d > depth) depth = d;
    const Node& node = tree.nodes[n];
    if (node.is_leaf()) continue;
    if (node.left >= n_nodes || node.right >= n_nodes) {
      throw std::invalid_argument(prefix(who) + "node " + std::to_string(n) +
                                  " has a child index out of range");
    }
    if (node.feature_id >= n_cols) {
      throw std::invalid_argument(prefix(who) + "tree splits on feature " + std::to_string(node.feature_id) +
                                  " but X has " + std::to_string(n_cols) + " columns");
    }
    if (node.feature_id >= feature_limit) {
      throw std::invalid_argument(prefix(who) + "tree splits on feature " + std::to_string(node.feature_id) +
                                  " but " + limit_name + " covers " + std::to_string(feature_limit) +
                                  " features");
    }
    stack.emplace_back(node.right, d + 1);
    stack.emplace_back(node.left, d + 1);
  }
  return depth;
}

inline std::uint32_t hot_child(const Node& node, FeatureMatrix X, std::uint32_t row) {
  return goes_left(X(row, node.feature_id), node.threshold_or_value, node.default_left) ? node.left
                                                                                       : node.right;
}

// Cover-weighted expected value below `node` with the features in `known`
// fixed to the row's values.
double expected_value(const DenseTree& tree, FeatureMatrix X, std::uint32_t row,
                      std::span<const bool> known, std::uint32_t node) {
  const Node* nodes = tree.nodes.data();
  for (;;) {
    const Node& nd = nodes[node];
    if (nd.is_leaf()) return static_cast<double>(nd.threshold_or_value);
    const std::uint32_t f = nd.feature_id;
    if (!(f < known.size() && known[f])) break;
    node = hot_child(nd, X, row);
  }
  const Node& nd = nodes[node];
  const double c = tree.covers[node];
  if (c <= 0.0) return 0.0;
  const double el = expected_value(tree, X, row, known, nd.left);
  const double er = expected_value(tree, X, row, known, nd.right);
  return (el * static_cast<double>(tree.covers[nd.left]) + er * static_cast<double>(tree.covers[nd.right])) / c;
}

void extend_path(PathEntry* path, std::size_t d, std::uint32_t pf, double pz, double po) {
  path[d] = PathEntry{pf, pz, po, d == 0 ? 1.0 : 0.0};
  const double dp1 = static_cast<double>(d + 1);
  for (std::size_t i = d; i-- > 0;) {
    path[i + 1].weight += po * path[i].weight * static_cast<double>(i + 1) / dp1;
    path[i].weight = pz * path[i].weight * static_cast<double>(d - i) / dp1;
  }
}

// Sum of the weights the path would have with entry i removed.
double unwound_sum(const PathEntry* path, std::size_t d, std::size_t i) {
  const double o = path[i].one_fraction;
  const double z = path[i].zero_fraction;
  const double dp1 = static_cast<double>(d + 1);
  double total = 0.0;
  if (o != 0.0) {
    double next = path[d].weight;
    for (std::size_t j = d; j-- > 0;) {
      const double tmp = next * dp1 / (static_cast<double>(j + 1) * o);
      total += tmp;
      next = path[j].weight - static_cast<double>(d - j) * (z * tmp) / dp1;
    }
  } else {
    for (std::size_t j = d; j-- > 0;) {
      total += path[j].weight * dp1 / (static_cast<double>(d - j) * z);
    }
  }
  return total;
}

void unwind_path(PathEntry* path, std::size_t d, std::size_t p) {
  const double o = path[p].one_fraction;
  const double z = path[p].zero_fraction;
  const double dp1 = static_cast<double>(d + 1);
  if (o != 0.0) {
    double next = path[d].weight;
    for (std::size_t j = d; j-- > 0;) {
      const double old = path[j].weight;
      path[j].weight = next * dp1 / (static_cast<double>(j + 1) * o);
      next = old - static_cast<double>(d - j) * (path[j].weight * z) / dp1;
    }
  } else {
    for (std::size_t j = d; j-- > 0;) {
      path[j].weight = path[j].weight * dp1 / (static_cast<double>(d - j) * z);
    }
  }
  for (std::size_t i = p; i < d; ++i) {
    path[i].feature = path[i + 1].feature;
    path[i].zero_fraction = path[i + 1].zero_fraction;
    path[i].one_fraction = path[i + 1].one_fraction;
  }
}

// One contiguous buffer holds every recursion level's private copy of the
// path, so a visit copies its path into the next level's segment instead of
// allocating. The unique depth never exceeds the recursion level nor the
// number of distinct split features, so segments of
// min(depth, columns) + 1 entries suffice.
struct Shap {
  const Node* nodes;
  const float* covers;
  FeatureMatrix X;
  std::uint32_t row;
  double* phi;
  PathEntry* buf;
  std::size_t stride;

  PathEntry* segment(std::size_t level) const { return buf + level * stride; }

  void visit(std::size_t level, std::uint32_t node, std::size_t d, std::uint32_t pf, double pz, double po) {
    PathEntry* path = segment(level);
    extend_path(path, d, pf, pz, po);
    const Node& nd = nodes[node];
    if (nd.is_leaf()) {
      const double v = static_cast<double>(nd.threshold_or_value);
      for (std::size_t i = 1; i <= d; ++i) {
        phi[path[i].feature] += (path[i].one_fraction - path[i].zero_fraction) * unwound_sum(path, d, i) * v;
      }
      return;
    }
    const std::uint32_t hot = hot_child(nd, X, row);
    const std::uint32_t cold = hot == nd.left ? nd.right : nd.left;
    const double c = covers[node];
    double hz = 0.0, kz = 0.0;
    if (c > 0.0) {
      hz = static_cast<double>(covers[hot]) / c;
      kz = static_cast<double>(covers[cold]) / c;
    }
    const std::uint32_t f = nd.feature_id;
    std::size_t p = 0;
    for (std::size_t i = 1; i <= d; ++i) {
      if (path[i].feature == f) {
        p = i;
        break;
      }
    }
    PathEntry* child = segment(level + 1);
    if (p == 0) {
      for (std::size_t i = 0; i <= d; ++i) child[i] = path[i];
      visit(level + 1, hot, d + 1, f, hz, 1.0);
      if (kz > 0.0) {
        for (std::size_t i = 0; i <= d; ++i) child[i] = path[i];
        visit(level + 1, cold, d + 1, f, kz, 0.0);
      }
    } else {
      // The feature is already on the path: undo its earlier split and redo
      // it here, so it keeps one entry and the children stay at depth d.
      const double iz = path[p].zero_fraction;
      const double io = path[p].one_fraction;
      unwind_path(path, d, p);
      hz = hz * iz;
      kz = kz * iz;
      if (hz > 0.0 || io > 0.0) {
        for (std::size_t i = 0; i < d; ++i) child[i] = path[i];
        visit(level + 1, hot, d, f, hz, io);
      }
      if (kz > 0.0) {
        for (std::size_t i = 0; i < d; ++i) child[i] = path[i];
        visit(level + 1, cold, d, f, kz, 0.0);
      }
    }
  }
};

}  // namespace

void tree_shap(const DenseTree& tree, FeatureMatrix X, std::uint32_t row, std::span<double> phi) {
  if (phi.empty()) throw std::invalid_argument("tree_shap: phi has no bias entry");
  const std::size_t depth = checked_depth(tree, "tree_shap", X.extent(1), phi.size() - 1, "phi");

  phi[phi.size() - 1] += expected_value(tree, X, row, {}, 0);

  thread_local std::vector<PathEntry> scratch;
  const std::size_t stride = std::min(depth, X.extent(1)) + 1;
  const std::size_t needed = (depth + 1) * stride;
  if (scratch.size() < needed) scratch.resize(needed);

  Shap shap{tree.nodes.data(), tree.covers.data(), X, row, phi.data(), scratch.data(), stride};
  shap.visit(0, 0, 0, kLeafFeature, 1.0, 1.0);
}

double tree_expected_value(const DenseTree& tree, FeatureMatrix X, std::uint32_t row,
                           std::span<const bool> known) {
  checked_depth(tree, "tree_expected_value", X.extent(1), std::numeric_limits<std::size_t>::max(), "");
  return expected_value(tree, X, row, known, 0);
}

namespace {

std::pair<std::uint32_t, float> build_dense(const ObliviousTree& tree, std::size_t level, std::size_t prefix_bits,
                                            std::vector<Node>& nodes, std::vector<float>& gains,
                                            std::vector<float>& covers) {
  const std::size_t depth = tree.splits.size();
  if (level == depth) {
    const auto index = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back(Node{kLeafFeature, tree.leaves[prefix_bits], 0, 0, false});
    gains.push_back(0.0f);
    covers.push_back(tree.covers[prefix_bits]);
    return {index, tree.covers[prefix_bits]};
  }
  const auto index = static_cast<std::uint32_t>(nodes.size());
  nodes.push_back(Node{});
  gains.push_back(level < tree.gains.size() ? tree.gains[level] : 0.0f);
  covers.push_back(0.0f);
  const auto [li, lc] = build_dense(tree, level + 1, 2 * prefix_bits, nodes, gains, covers);
  const auto [ri, rc] = build_dense(tree, level + 1, 2 * prefix_bits + 1, nodes, gains, covers);
  const ObliviousTree::LevelSplit& s = tree.splits[level];
  nodes[index] = Node{s.feature_id, s.threshold, li, ri, s.default_left};
  const float cover = lc + rc;
  covers[index] = cover;
  return {index, cover};
}

}  // namespace

DenseTree dense_equivalent(const ObliviousTree& tree) {
  if (tree.covers.size() != tree.leaves.size()) {
    throw std::invalid_argument(
        "oblivious tree carries no covers (model predates leaf-cover recording); retrain to enable "
        "pred_contribs");
  }
  const std::size_t depth = tree.splits.size();
  if (depth >= 32 || tree.leaves.size() != (std::size_t{1} << depth)) {
    throw std::invalid_argument("dense_equivalent: oblivious tree of depth " + std::to_string(depth) +
                                " holds " + std::to_string(tree.leaves.size()) + " leaves, not 2^depth");
  }
  std::vector<Node> nodes;
  std::vector<float> gains;
  std::vector<float> covers;
  const std::size_t n_nodes = (std::size_t{2} << depth) - 1;
  nodes.reserve(n_nodes);
  gains.reserve(n_nodes);
  covers.reserve(n_nodes);
  build_dense(tree, 0, 0, nodes, gains, covers);
  return DenseTree(std::move(nodes), DenseTree::Params{depth, tree.leaves.size()}, std::move(gains),
                   std::move(covers));
}

}  // namespace tavrel
