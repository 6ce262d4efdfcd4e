#include "tree/flat_forest.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tree/tree.hpp"

namespace {

using tavrel::DenseTree;
using tavrel::FeatureMatrix;
using tavrel::FlatForest;
using tavrel::ObliviousTree;
using Node = DenseTree::Node;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::uint32_t kLeaf = 0xFFFFFFFFu;
constexpr std::size_t kCols = 5;

// Values with NaN, infinities, and exact threshold hits.
std::vector<float> table(std::size_t rows, std::mt19937& rng, std::size_t cols = kCols) {
  std::vector<float> x(rows * cols);
  for (float& v : x) {
    const auto k = rng() % 16;
    v = k == 0 ? kNaN : k == 1 ? kInf : k == 2 ? -kInf : k < 6 ? static_cast<float>(rng() % 5) - 2.0f
                                                                 : std::ldexp(static_cast<float>(rng() % 4096), -9) - 4.0f;
  }
  return x;
}

// A random tree whose nodes are stored in an arbitrary order (children
// neither adjacent nor after their parent), leaves at uneven depths.
DenseTree random_dense(std::mt19937& rng) {
  std::vector<Node> nodes(1);
  std::vector<std::uint32_t> open{0};
  std::vector<std::uint32_t> depth{0};
  while (!open.empty()) {
    const std::uint32_t id = open.back();
    open.pop_back();
    const std::uint32_t d = depth[id];
    if (d >= 7 || rng() % 4 == 0) {
      nodes[id] = Node{kLeaf, static_cast<float>(rng() % 1000) / 64.0f - 7.0f, 0, 0, false};
      continue;
    }
    // Right child first, so right < left in the array.
    const auto right = static_cast<std::uint32_t>(nodes.size());
    const auto left = right + 1;
    nodes.resize(nodes.size() + 2);
    depth.resize(nodes.size(), d + 1);
    nodes[id] = Node{static_cast<std::uint32_t>(rng() % kCols), static_cast<float>(rng() % 9) / 2.0f - 2.0f, left,
                     right, (rng() & 1u) != 0};
    open.push_back(left);
    open.push_back(right);
  }
  return DenseTree(std::move(nodes), {}, {}, {});
}

ObliviousTree random_oblivious(std::mt19937& rng, std::size_t levels) {
  std::vector<ObliviousTree::LevelSplit> splits(levels);
  for (auto& s : splits) {
    s = {static_cast<std::uint32_t>(rng() % kCols), static_cast<float>(rng() % 9) / 2.0f - 2.0f, (rng() & 1u) != 0};
  }
  std::vector<float> leaves(std::size_t{1} << levels);
  for (float& v : leaves) v = static_cast<float>(rng() % 1000) / 64.0f - 7.0f;
  return ObliviousTree(std::move(splits), std::move(leaves), std::vector<float>(levels), {});
}

// The compact copy must add, row by row and tree by tree, exactly what the
// plain walk gives, for every block boundary (row counts around the lane
// width) and start offset.
template <class Tree>
void expect_same_as_walk(const std::vector<Tree>& trees, const std::vector<float>& x, std::size_t rows,
                         std::size_t cols = kCols) {
  const FeatureMatrix X(x.data(), rows, cols);
  const FlatForest forest{std::span<const Tree>(trees)};
  for (const std::size_t begin : {std::size_t{0}, std::size_t{3}}) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8},
                                    std::size_t{9}, std::size_t{17}, rows - begin}) {
      std::vector<float> expected(count, 0.25f), got(count, 0.25f);
      for (std::size_t i = 0; i < count; ++i) {
        for (const Tree& t : trees) expected[i] += t.walk_row(X, static_cast<std::uint32_t>(begin + i));
      }
      forest.add_rows(X, begin, begin + count, got.data());
      ASSERT_EQ(got, expected) << "begin " << begin << " count " << count;
    }
  }
}

TEST(FlatForest, DenseTreesAgreeWithTheWalk) {
  std::mt19937 rng(11);
  const std::size_t rows = 300;
  const std::vector<float> x = table(rows, rng);
  std::vector<DenseTree> trees;
  for (int t = 0; t < 20; ++t) trees.push_back(random_dense(rng));
  // A single leaf, and a stump whose NaN goes right.
  trees.push_back(DenseTree({Node{kLeaf, 2.5f, 0, 0, false}}, {}, {}, {}));
  trees.push_back(DenseTree({Node{3, 0.0f, 1, 2, false}, Node{kLeaf, -1.0f, 0, 0, false},
                             Node{kLeaf, 1.0f, 0, 0, false}},
                            {}, {}, {}));
  expect_same_as_walk(trees, x, rows);
  // Runs of rows without NaN take the one-comparison step: the first half
  // of the rows loses its NaNs.
  std::vector<float> some_nan = x;
  for (std::size_t i = 0; i < rows / 2 * kCols; ++i) {
    if (some_nan[i] != some_nan[i]) some_nan[i] = 0.5f;
  }
  expect_same_as_walk(trees, some_nan, rows);
}

TEST(FlatForest, NodeArraysThatAreNotOneTreeKeepTheWalk) {
  std::mt19937 rng(5);
  const std::size_t rows = 40;
  const std::vector<float> x = table(rows, rng);
  // Both splits of the root lead to node 3 (a shared child), and an
  // unreachable node sits in between.
  const DenseTree shared({Node{0, 0.0f, 1, 2, true}, Node{1, 0.5f, 3, 4, false}, Node{2, -0.5f, 3, 4, true},
                          Node{kLeaf, 3.0f, 0, 0, false}, Node{kLeaf, -3.0f, 0, 0, false},
                          Node{kLeaf, 9.0f, 0, 0, false}},
                         {}, {}, {});
  expect_same_as_walk(std::vector<DenseTree>{shared, random_dense(rng)}, x, rows);
}

TEST(FlatForest, ObliviousTreesAgreeWithTheWalk) {
  std::mt19937 rng(3);
  const std::size_t rows = 300;
  const std::vector<float> x = table(rows, rng);
  std::vector<ObliviousTree> trees;
  for (std::size_t levels : {0, 1, 2, 6, 6, 9}) trees.push_back(random_oblivious(rng, levels));
  expect_same_as_walk(trees, x, rows);
  // Inputs wider than the column copy takes are read row by row.
  const std::size_t wide = FlatForest::kMaxTransposedColumns + 1;
  expect_same_as_walk(trees, table(rows, rng, wide), rows, wide);
}

}  // namespace
