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

void check_covers(const DenseTree& tree, const char* who) {
  if (tree.covers.size() != tree.nodes.size()) {
    throw std::invalid_argument(
        prefix(who) + "tree carries no per-node covers (model predates format v6 or was hand-built)");
  }
}

// Split features below X's columns and below `feature_limit` (phi's feature
// slots or the known mask). Every node counts, reachable or not, as for the
// column check of prediction.
void check_features(const DenseTree& tree, const char* who, std::size_t n_cols, std::size_t feature_limit,
                    const char* limit_name) {
  for (const Node& node : tree.nodes) {
    if (node.is_leaf()) continue;
    if (node.feature_id >= n_cols) {
      throw std::invalid_argument(prefix(who) + "tree splits on feature " + std::to_string(node.feature_id) +
                                  " but X has " + std::to_string(n_cols) + " columns");
    }
    if (node.feature_id >= feature_limit) {
      throw std::invalid_argument(prefix(who) + "tree splits on feature " + std::to_string(node.feature_id) +
                                  " but " + limit_name + " covers " + std::to_string(feature_limit) +
                                  " features");
    }
  }
}

inline std::uint32_t hot_child(const Node& node, FeatureMatrix X, std::uint32_t row) {
  return goes_left(X(row, node.feature_id), node.threshold_or_value, node.default_left) ? node.left
                                                                                       : node.right;
}

// Cover-weighted expected value of the tree with the features in `known`
// fixed to the row's values: a split on a known feature follows the row, any
// other split averages its children by cover (0 when its own cover is not
// above 0). Post-order over an explicit stack; the arithmetic is that of the
// plain recursion, (left * cover_left + right * cover_right) / cover.
double expected_value(const DenseTree& tree, FeatureMatrix X, std::uint32_t row, std::span<const bool> known) {
  const Node* nodes = tree.nodes.data();
  const float* covers = tree.covers.data();
  const auto settle = [&](std::uint32_t node) {
    for (;;) {
      const Node& nd = nodes[node];
      if (nd.is_leaf()) return node;
      const std::uint32_t f = nd.feature_id;
      if (!(f < known.size() && known[f])) return node;
      node = hot_child(nd, X, row);
    }
  };
  struct Pending {
    std::uint32_t node;
    bool has_left;
    double left;
  };
  thread_local std::vector<Pending> stack;
  stack.clear();
  std::uint32_t node = settle(0);
  for (;;) {
    double value;
    const Node& nd = nodes[node];
    if (nd.is_leaf()) {
      value = static_cast<double>(nd.threshold_or_value);
    } else if (static_cast<double>(covers[node]) <= 0.0) {
      value = 0.0;
    } else {
      stack.push_back({node, false, 0.0});
      node = settle(nd.left);
      continue;
    }
    // Hand the value up until a split still needs its right side.
    for (;;) {
      if (stack.empty()) return value;
      Pending& top = stack.back();
      const Node& split = nodes[top.node];
      if (!top.has_left) {
        top.has_left = true;
        top.left = value;
        node = settle(split.right);
        break;
      }
      value = (top.left * static_cast<double>(covers[split.left]) +
               value * static_cast<double>(covers[split.right])) /
              static_cast<double>(covers[top.node]);
      stack.pop_back();
    }
  }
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

// One contiguous buffer holds every level's private copy of the path, so a
// visit copies its parent's path into its own segment instead of allocating.
// The unique depth never exceeds the level nor the number of distinct split
// features, so segments of min(depth, columns) + 1 entries suffice.
//
// The walk is depth-first over an explicit stack of visits: a split pushes
// its cold child before its hot one, so the hot subtree is done first, as in
// the published recursion. A parent's segment stays intact until both its
// children have copied from it, since everything run in between lies deeper.
struct Visit {
  std::uint32_t node;
  std::uint32_t feature;  // the parent split's feature (kLeafFeature at the root)
  std::size_t level;
  std::size_t depth;      // unique path length before this visit extends it
  std::size_t copy_len;   // entries copied from the parent's segment
  double zero_fraction;
  double one_fraction;
};

struct Shap {
  const Node* nodes;
  const float* covers;
  FeatureMatrix X;
  std::uint32_t row;
  double* phi;
  PathEntry* buf;
  std::size_t stride;

  PathEntry* segment(std::size_t level) const { return buf + level * stride; }

  void run(std::vector<Visit>& stack) {
    stack.clear();
    stack.push_back(Visit{0, kLeafFeature, 0, 0, 0, 1.0, 1.0});
    while (!stack.empty()) {
      const Visit v = stack.back();
      stack.pop_back();
      PathEntry* path = segment(v.level);
      if (v.level > 0) {
        const PathEntry* parent = segment(v.level - 1);
        for (std::size_t i = 0; i < v.copy_len; ++i) path[i] = parent[i];
      }
      const std::size_t d = v.depth;
      extend_path(path, d, v.feature, v.zero_fraction, v.one_fraction);
      const Node& nd = nodes[v.node];
      if (nd.is_leaf()) {
        const double value = static_cast<double>(nd.threshold_or_value);
        for (std::size_t i = 1; i <= d; ++i) {
          phi[path[i].feature] +=
              (path[i].one_fraction - path[i].zero_fraction) * unwound_sum(path, d, i) * value;
        }
        continue;
      }
      const std::uint32_t hot = hot_child(nd, X, row);
      const std::uint32_t cold = hot == nd.left ? nd.right : nd.left;
      const double c = covers[v.node];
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
      const std::size_t next = v.level + 1;
      if (p == 0) {
        if (kz > 0.0) stack.push_back(Visit{cold, f, next, d + 1, d + 1, kz, 0.0});
        stack.push_back(Visit{hot, f, next, d + 1, d + 1, hz, 1.0});
      } else {
        // The feature is already on the path: undo its earlier split and redo
        // it here, so it keeps one entry and the children stay at depth d.
        const double iz = path[p].zero_fraction;
        const double io = path[p].one_fraction;
        unwind_path(path, d, p);
        hz = hz * iz;
        kz = kz * iz;
        if (kz > 0.0) stack.push_back(Visit{cold, f, next, d, d, kz, 0.0});
        if (hz > 0.0 || io > 0.0) stack.push_back(Visit{hot, f, next, d, d, hz, io});
      }
    }
  }
};

}  // namespace

TreeShapPrep prepare_tree_shap(const DenseTree& tree) {
  check_covers(tree, "tree_shap");
  TreeShapPrep prep;
  prep.depth = validated_depth(tree, "tree_shap");
  // With no feature known the walk never reads a row.
  prep.expected_value = expected_value(tree, FeatureMatrix(), 0, {});
  return prep;
}

void tree_shap(const DenseTree& tree, const TreeShapPrep& prep, FeatureMatrix X, std::uint32_t row,
               std::span<double> phi) {
  phi[phi.size() - 1] += prep.expected_value;

  thread_local std::vector<PathEntry> scratch;
  thread_local std::vector<Visit> stack;
  const std::size_t stride = std::min(prep.depth, X.extent(1)) + 1;
  const std::size_t needed = (prep.depth + 1) * stride;
  if (scratch.size() < needed) scratch.resize(needed);

  Shap shap{tree.nodes.data(), tree.covers.data(), X, row, phi.data(), scratch.data(), stride};
  shap.run(stack);
}

void tree_shap(const DenseTree& tree, FeatureMatrix X, std::uint32_t row, std::span<double> phi) {
  if (phi.empty()) throw std::invalid_argument("tree_shap: phi has no bias entry");
  const TreeShapPrep prep = prepare_tree_shap(tree);
  check_features(tree, "tree_shap", X.extent(1), phi.size() - 1, "phi");
  tree_shap(tree, prep, X, row, phi);
}

double tree_expected_value(const DenseTree& tree, FeatureMatrix X, std::uint32_t row,
                           std::span<const bool> known) {
  check_covers(tree, "tree_expected_value");
  validated_depth(tree, "tree_expected_value");
  check_features(tree, "tree_expected_value", X.extent(1), std::numeric_limits<std::size_t>::max(), "");
  return expected_value(tree, X, row, known);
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
