#pragma once
// A compact, read-only copy of a list of trees for scoring many rows: the
// rows of a block go through the trees one tree at a time, several rows in
// lock step, with no branch on a row's direction. Built per call from the
// trees' public members (a few microseconds for a hundred trees), so it can
// never be stale; the trees themselves are not changed.
//
// Dense trees are renumbered breadth first so that the two children of a
// node are adjacent (right = left + 1), and a leaf points at itself: every
// row then takes exactly `depth` steps. Oblivious trees are level splits
// into a leaf index, as ObliviousTree::leaf_for computes it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "common/feature_matrix.hpp"
#include "tree/tree.hpp"

namespace tavrel {

class FlatForest {
 public:
  explicit FlatForest(std::span<const DenseTree> trees);
  explicit FlatForest(std::span<const ObliviousTree> trees);

  // out[i] += the leaf value of row begin + i, tree after tree in list order
  // (each addition rounded to float), for rows [begin, end) of X.
  void add_rows(FeatureMatrix X, std::size_t begin, std::size_t end, float* out) const;

  // The same for trees that take turns among `outputs` sums per row, as the
  // class trees of a round-major softmax list: tree t adds to
  // out[i * outputs + t % outputs], so that each sum takes its own trees in
  // list order. outputs 1 is add_rows above.
  void add_rows(FeatureMatrix X, std::size_t begin, std::size_t end, float* out, std::size_t outputs) const;

  // Rows one parallel item scores.
  static constexpr std::size_t kBlockRows = 256;
  // Wider inputs are read row by row instead of copied column by column.
  static constexpr std::size_t kMaxTransposedColumns = 256;

 private:
  struct Node {
    std::uint32_t feature;   // 0 for a leaf (never decides: see threshold)
    float threshold;         // +inf for a leaf, so every number goes left
    std::uint32_t left;      // index of the left child; right = left + 1; a leaf: itself
    std::uint32_t nan_left;  // 1 when NaN goes left (always 1 for a leaf)
  };
  struct Tree {
    std::uint32_t first;   // first node (dense) or level (oblivious)
    std::uint32_t depth;   // steps (dense) or levels (oblivious)
    std::uint32_t values;  // first leaf value: dense node values, oblivious leaves
    bool walk = false;     // dense tree that is not a proper tree: walked node by node
  };

  // How many sums a row has, at compile time when one (the stride then
  // costs the single-output loops nothing) or at run time.
  using One = std::integral_constant<std::size_t, 1>;
  template <class Outputs>
  void add_rows_strided(FeatureMatrix X, std::size_t begin, std::size_t end, float* out, Outputs outputs) const;
  // add_rows of at most kBlockRows rows. Below, a tree's sum of row
  // begin + i is out[i * outputs].
  template <class Outputs>
  void add_block(FeatureMatrix X, std::size_t begin, std::size_t end, float* out, Outputs outputs) const;
  // group_nan[g]: the g-th run of lanes rows from begin holds a NaN.
  template <class Outputs>
  void add_dense(const Tree& t, FeatureMatrix X, std::size_t begin, std::size_t end, const bool* group_nan,
                 float* out, Outputs outputs) const;
  // Oblivious trees over one block (at most kBlockRows rows) copied column
  // by column, so each level compares four rows per vector operation.
  template <class Outputs>
  void add_oblivious_columns(FeatureMatrix X, std::size_t begin, std::size_t end, float* out,
                             Outputs outputs) const;
  template <class Outputs>
  void add_oblivious(const Tree& t, FeatureMatrix X, std::size_t begin, std::size_t end, float* out,
                     Outputs outputs) const;

  bool oblivious_ = false;
  std::vector<Node> nodes_;     // dense nodes, or oblivious levels (left unused)
  std::vector<float> values_;   // per dense node its value (leaves), or oblivious leaves
  std::vector<Tree> trees_;
  std::span<const DenseTree> dense_source_;  // for the trees walked node by node
  std::span<const ObliviousTree> oblivious_source_;
};

}  // namespace tavrel
