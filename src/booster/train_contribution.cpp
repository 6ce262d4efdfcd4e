/*
 * Adds one tree's leaf values to a float array by following the tree on a Dataset's stored bins
 * instead of raw feature values. Each call first turns the tree's thresholds into bin numbers,
 * checking indices and sizes as it goes, and only then runs the parallel row loop, so a refused
 * tree leaves the output untouched. The row loop is compiled per bin width and per way of picking
 * rows. Accumulation accepts a threshold that lies between two cuts and resolves it to a bin; the
 * check_thresholds_on_cuts functions are what refuse such a model, so they belong before it.
 */
#include "booster/train_contribution.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/numbers.hpp"
#include "common/parallel.hpp"

namespace tavrel::internal {
namespace {

// A split turned into bins: go left when the row's bin is at most `bin`; the
// missing-value bin `missing` goes the default_left way.
struct BinSplit {
  // Borrowed from the Dataset with its element type erased; row_goes_left casts it back, so the
  // Bin chosen there must match the stored width.
  const void* column = nullptr;
  std::uint16_t bin = 0;
  std::uint16_t missing = 0;
  bool default_left = false;
};

// The bin is the index of the first cut not below the threshold. With cuts starting 0.5, 1.5, 3.0,
// a threshold of 1.5 gives bin 1: bins 0 and 1 go left, bin 2 goes right. A threshold of 1.0 would
// give bin 1 too.
BinSplit bin_split(const Dataset& train, std::uint32_t feature, float threshold, bool default_left) {
  if (feature >= train.n_features()) {
    throw std::invalid_argument("accumulate_train_contribution: split feature " + std::to_string(feature) +
                                " is not below the dataset's " + std::to_string(train.n_features()) +
                                " features");
  }
  const std::vector<float>& cuts = train.mappers()[feature].cuts;
  const auto first = std::lower_bound(cuts.begin(), cuts.end(), threshold);
  BinSplit s;
  s.column = train.visit_bins(feature, [](auto bins) { return static_cast<const void*>(bins.data()); });
  s.bin = static_cast<std::uint16_t>(first - cuts.begin());
  // Missing values occupy the feature's last bin.
  s.missing = static_cast<std::uint16_t>(train.n_bins(feature) - 1);
  s.default_left = default_left;
  return s;
}

template <class Bin>
bool row_goes_left(const BinSplit& s, std::size_t row) {
  // Both widths are widened to 16 bits, so one BinSplit serves either storage.
  const auto b = static_cast<std::uint16_t>(static_cast<const Bin*>(s.column)[row]);
  // The missing bin is tested first, because by its number alone it would be compared like an
  // ordinary value and default_left would be ignored.
  return b == s.missing ? s.default_left : b <= s.bin;
}

// A tree node prepared for the row loop. A leaf uses only `value`; its split keeps a null column,
// which the walk never reads because it stops at `leaf`.
struct DenseStep {
  BinSplit split;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  bool leaf = true;
  float value = 0.0f;
};

// Row k of the loop is row `row(k)` of the Dataset.
template <class Bin, class Row>
void add_dense(const std::vector<DenseStep>& steps, std::size_t n, Row row, float* out) {
  const DenseStep* base = steps.data();
  parallel::for_each_index(n, [=](std::size_t k) {
    const std::size_t r = row(k);
    const DenseStep* node = base;
    while (!node->leaf) node = base + (row_goes_left<Bin>(node->split, r) ? node->left : node->right);
    // The output is indexed by loop position, not by dataset row, and each iteration writes only
    // its own element, so threads do not collide.
    out[k] += node->value;
  });
}

template <class Bin, class Row>
void add_oblivious(const std::vector<BinSplit>& levels, const float* leaves, std::size_t n, Row row, float* out) {
  const BinSplit* first = levels.data();
  const std::size_t depth = levels.size();
  parallel::for_each_index(n, [=](std::size_t k) {
    const std::size_t r = row(k);
    std::size_t idx = 0;
    // The path is read as a binary number, first level as the highest bit, right as 1. Right,
    // left, right gives 1, 2, 5, hence leaf 5. A tree without levels stays at leaf 0.
    for (std::size_t l = 0; l < depth; ++l) idx = 2 * idx + (row_goes_left<Bin>(first[l], r) ? 0 : 1);
    out[k] += leaves[idx];
  });
}

// Every row in order, or the listed ones.
struct AllRows {
  std::size_t operator()(std::size_t k) const { return k; }
};
// Holds a bare pointer into the caller's list, which must outlive the loop; the ids must be below
// the Dataset's row count.
struct ListedRows {
  const std::uint32_t* ids;
  std::size_t operator()(std::size_t k) const { return ids[k]; }
};

// Steps keep the node numbering of the tree, so child indices carry over unchanged and the root is
// step 0.
std::vector<DenseStep> dense_steps(const DenseTree& tree, const Dataset& train) {
  const std::size_t n_nodes = tree.nodes.size();
  if (n_nodes == 0) throw std::invalid_argument("accumulate_train_contribution: tree without nodes");
  std::vector<DenseStep> steps(n_nodes);
  for (std::size_t i = 0; i < n_nodes; ++i) {
    const DenseTree::Node& node = tree.nodes[i];
    DenseStep& step = steps[i];
    if (node.is_leaf()) {
      // The same node field holds a leaf's value or a split's threshold, so is_leaf() has to be
      // asked before it is read.
      step.value = node.threshold_or_value;
      continue;
    }
    // Checked here once per node, so that the row loop can index children without a test.
    if (node.left >= n_nodes || node.right >= n_nodes) {
      throw std::invalid_argument("accumulate_train_contribution: node " + std::to_string(i) +
                                  " has a child outside the tree's " + std::to_string(n_nodes) + " nodes");
    }
    step.split = bin_split(train, node.feature_id, node.threshold_or_value, node.default_left);
    step.left = node.left;
    step.right = node.right;
    step.leaf = false;
  }
  return steps;
}

std::vector<BinSplit> oblivious_levels(const ObliviousTree& tree, const Dataset& train) {
  const std::size_t depth = tree.splits.size();
  // The depth is tested first, which keeps the shift within range. Three levels need at least 8
  // leaves, since the row loop can form any index from 0 to 7; surplus leaves are accepted.
  if (depth >= 32 || tree.leaves.size() < (std::size_t{1} << depth)) {
    throw std::invalid_argument("accumulate_train_contribution: oblivious tree with " + std::to_string(depth) +
                                " levels holds " + std::to_string(tree.leaves.size()) + " leaves");
  }
  std::vector<BinSplit> levels;
  levels.reserve(depth);
  for (const ObliviousTree::LevelSplit& s : tree.splits) {
    levels.push_back(bin_split(train, s.feature_id, s.threshold, s.default_left));
  }
  return levels;
}

template <class Row>
void add_tree(const DenseTree& tree, const Dataset& train, std::size_t n, Row row, float* out) {
  const std::vector<DenseStep> steps = dense_steps(tree, train);
  // The width is chosen once per tree, outside the row loop.
  if (train.u8_bins) {
    add_dense<std::uint8_t>(steps, n, row, out);
  } else {
    add_dense<std::uint16_t>(steps, n, row, out);
  }
}

template <class Row>
void add_tree(const ObliviousTree& tree, const Dataset& train, std::size_t n, Row row, float* out) {
  const std::vector<BinSplit> levels = oblivious_levels(tree, train);
  if (train.u8_bins) {
    add_oblivious<std::uint8_t>(levels, tree.leaves.data(), n, row, out);
  } else {
    add_oblivious<std::uint16_t>(levels, tree.leaves.data(), n, row, out);
  }
}

// Passes a threshold only if it equals one of the feature's cuts other than the second to last, or
// is +inf. With five cuts, the one at index 3 is refused as the top edge.
void check_threshold_on_cuts(const Dataset& train, std::uint32_t feature, float threshold) {
  // Features the Dataset lacks are refused where the trees are followed.
  if (feature >= train.n_features() || threshold == std::numeric_limits<float>::infinity()) return;
  const std::vector<float>& cuts = train.mappers()[feature].cuts;
  const auto cut = std::lower_bound(cuts.begin(), cuts.end(), threshold);
  const bool is_cut = cut != cuts.end() && *cut == threshold;  // NaN is no cut
  // The top band (the bin before the missing values') holds +inf beside the
  // values up to its finite edge: a split there would send +inf left, where
  // prediction sends it right.
  const bool top_edge = is_cut && cuts.end() - cut == 2;
  if (is_cut && !top_edge) return;
  throw std::invalid_argument("update_one_iter: the model splits feature " + std::to_string(feature) + " at " +
                              format_shortest(threshold) +
                              (top_edge ? ", the edge of the training rows' top bin, which holds +inf as well"
                                        : ", which is not a bin edge of the training rows") +
                              ": they were binned with other cuts than the model's trees were grown on, so its "
                              "trees cannot be followed on them; continue the model on rows binned with those cuts");
}

}  // namespace

// Throws at the first bad split in tree and node order. Leaves are skipped, as their field is a
// value and need not match a cut.
void check_thresholds_on_cuts(std::span<const DenseTree> trees, const Dataset& train) {
  for (const DenseTree& tree : trees) {
    for (const DenseTree::Node& node : tree.nodes) {
      if (!node.is_leaf()) check_threshold_on_cuts(train, node.feature_id, node.threshold_or_value);
    }
  }
}

void check_thresholds_on_cuts(std::span<const ObliviousTree> trees, const Dataset& train) {
  for (const ObliviousTree& tree : trees) {
    for (const ObliviousTree::LevelSplit& s : tree.splits) check_threshold_on_cuts(train, s.feature_id, s.threshold);
  }
}

// Adds to what `out` already holds, so calling it once per tree sums a model; `out` needs one
// element per dataset row.
void accumulate_train_contribution(const DenseTree& tree, const Dataset& train, std::span<float> out) {
  add_tree(tree, train, train.n_rows(), AllRows{}, out.data());
}

void accumulate_train_contribution(const ObliviousTree& tree, const Dataset& train, std::span<float> out) {
  add_tree(tree, train, train.n_rows(), AllRows{}, out.data());
}

// Here out[k] belongs to rows[k]: for rows 7, 2 the value of row 7 goes to out[0]. `out` needs as
// many elements as `rows`, and a row listed twice simply fills two of them.
void accumulate_train_contribution(const DenseTree& tree, const Dataset& train, std::span<const std::uint32_t> rows,
                                   std::span<float> out) {
  add_tree(tree, train, rows.size(), ListedRows{rows.data()}, out.data());
}

void accumulate_train_contribution(const ObliviousTree& tree, const Dataset& train,
                                   std::span<const std::uint32_t> rows, std::span<float> out) {
  add_tree(tree, train, rows.size(), ListedRows{rows.data()}, out.data());
}

}  // namespace tavrel::internal
