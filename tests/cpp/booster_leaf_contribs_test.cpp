// Leaf indices and feature contributions of the single-output boosters:
// against the trees' own leaf_for and brute-force Shapley values, their
// refusals, and thread-count identity.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "booster/combinations.hpp"
#include "booster/contributions.hpp"
#include "booster/leaf_indices.hpp"
#include "booster_test_util.hpp"
#include "data_test_util.hpp"
#include "shap_test_util.hpp"
#include "tree/tree_shap.hpp"

namespace {

using namespace tavrel;
using Node = DenseTree::Node;
using Split = ObliviousTree::LevelSplit;
using DenseBooster = Booster<MSEObjective, CpuDepthwiseGrower, AllRowsSampler>;
using LevelBooster = Booster<MSEObjective, CpuLevelwiseGrower, AllRowsSampler>;

using test::kNaN;
// Fills output slots before a call, so a stray or missing write is visible.
constexpr std::uint32_t kSentinel = 0xABCDu;

// kLeafFeature marks the node as a leaf; the threshold slot then carries its value and the child
// indices go unused.
Node leaf(float v) { return Node{kLeafFeature, v, 0, 0, false}; }

using test::error_of;

// Each entry draws once to decide on NaN, a 1 in 13 chance, and again for the value. Values are
// multiples of 0.5 from -3 to 3, so they often equal the thresholds of random_oblivious and
// exercise the "equal goes left" rule.
std::vector<float> random_matrix(std::size_t rows, std::size_t cols, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> value(-6, 6);
  std::vector<float> x(rows * cols);
  for (float& v : x) v = value(rng) == 6 ? kNaN : 0.5f * static_cast<float>(value(rng));
  return x;
}

// Random oblivious trees with leaf covers, over `cols` features.
ObliviousTree random_oblivious(std::mt19937& rng, std::size_t levels, std::uint32_t cols) {
  // The upper bound is inclusive, so cols must be at least 1; 0 would wrap around.
  std::uniform_int_distribution<std::uint32_t> feature(0, cols - 1);
  std::uniform_int_distribution<int> value(-4, 4);
  std::vector<Split> splits(levels);
  // Braced initialization evaluates left to right, which fixes the order of the draws and keeps
  // the trees reproducible for a seed.
  for (Split& s : splits) s = Split{feature(rng), 0.5f * static_cast<float>(value(rng)), (rng() & 1u) != 0};
  // A tree of n levels has 2^n leaves, so 0 levels gives a single leaf. covers takes its size from
  // leaves, which must therefore be declared first.
  std::vector<float> leaves(std::size_t{1} << levels), covers(leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    leaves[i] = static_cast<float>(value(rng));
    // Covers run from 1 to 9. Keeping them above 0 matters because the contributions weigh
    // branches by their share of the cover.
    covers[i] = static_cast<float>(1 + rng() % 9);
  }
  return ObliviousTree(std::move(splits), std::move(leaves), std::vector<float>(levels, 1.0f), std::move(covers));
}

// ---------------------------------------------------------------- leaf indices

TEST(PredictLeaf, HandBuiltTrees) {
  // Dense: nodes [split f0 <= 1 (NaN left), leaf, leaf] gives 1 or 2; a root
  // leaf gives 0. Oblivious depth 2: left-left 0, left-right 1, right-left 2,
  // right-right 3; no levels gives 0.
  const std::vector<float> x = {1.0f, 5.0f, kNaN, -1.0f, 2.0f, 0.0f, 3.0f, 9.0f};
  const FeatureMatrix X(x.data(), 4, 2);
  const std::vector<DenseTree> dense = {DenseTree({Node{0, 1.0f, 1, 2, true}, leaf(1), leaf(2)}, {1, 2}, {}, {}),
                                        DenseTree({leaf(4)}, {0, 1}, {}, {})};
  // One column per tree within each row, plus an extra slot that must keep the sentinel.
  std::vector<std::uint32_t> out(4 * 2 + 1, kSentinel);
  // Row 0 holds exactly the threshold, 1 <= 1, and goes left to node 1; row 1 is NaN and follows
  // the default to the left. Rows 2 and 3 go right to node 2.
  internal::predict_leaf<DenseTree>(dense, X, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 0, 1, 0, 2, 0, 2, 0, kSentinel}));

  const std::vector<ObliviousTree> oblivious = {
      ObliviousTree({Split{0, 1.5f, false}, Split{1, 0.0f, true}}, {0, 1, 2, 3}, {}, {}),
      ObliviousTree({}, {7}, {}, {})};
  out.assign(4 * 2 + 1, kSentinel);
  // The first level supplies the high bit of the leaf index. Row 2 is (2, 0): 2 > 1.5 goes right,
  // 0 <= 0 goes left, so the index is 1 * 2 + 0 = 2.
  internal::predict_leaf<ObliviousTree>(oblivious, X, out);
  // Row 1 is NaN on feature 0 (default right) and -1 on feature 1 (left).
  EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 0, 2, 0, 2, 0, 3, 0, kSentinel}));
}

template <class Tree>
class PredictLeafKinds : public ::testing::Test {};
using TreeKinds = ::testing::Types<DenseTree, ObliviousTree>;
TYPED_TEST_SUITE(PredictLeafKinds, TreeKinds);

// The serial run is checked against leaf_for row by row, and the runs on 2 and 8 threads are then
// compared with that result.
TYPED_TEST(PredictLeafKinds, AgreesWithLeafForOnEveryThreadCount) {
  std::mt19937 rng(3);
  std::vector<TypeParam> trees;
  for (int t = 0; t < 12; ++t) {
    if constexpr (std::is_same_v<TypeParam, DenseTree>) {
      trees.push_back(test::random_tree(rng, 5, 1 + t % 7));
    } else {
      // Depths cycle from 0 to 5, so trees that are a single leaf are mixed in with deeper ones.
      trees.push_back(random_oblivious(rng, t % 6, 5));
    }
  }
  const std::size_t rows = 700;
  const std::vector<float> x = random_matrix(rows, 5, 8);
  const FeatureMatrix X(x.data(), rows, 5);
  std::vector<std::uint32_t> first;
  for (std::int32_t threads : {1, 2, 8}) {
    test::ThreadsGuard guard(threads);
    std::vector<std::uint32_t> out(rows * trees.size());
    internal::predict_leaf<TypeParam>(trees, X, out);
    if (first.empty()) {
      first = out;
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t t = 0; t < trees.size(); ++t)
          ASSERT_EQ(out[r * trees.size() + t], trees[t].leaf_for(X, static_cast<std::uint32_t>(r))) << r << " " << t;
    }
    EXPECT_EQ(out, first) << threads << " threads";
  }
}

TEST(PredictLeaf, RefusalsAndEmptyCases) {
  const std::vector<float> x(6, 0.0f);
  const std::vector<DenseTree> trees = {DenseTree({Node{2, 0.0f, 1, 2, false}, leaf(1), leaf(2)}, {1, 2}, {}, {}),
                                        DenseTree({leaf(4)}, {0, 1}, {}, {})};
  // Two rows by two trees need 4 slots, so 3 is one short.
  std::vector<std::uint32_t> out(3, kSentinel);
  EXPECT_EQ(error_of([&] { internal::predict_leaf<DenseTree>(trees, FeatureMatrix(x.data(), 2, 3), out); }),
            "predict_leaf: output holds 3 values, fewer than 2 rows x 2 trees");
  // Five slots are enough for the output check to pass, so the next call gets as far as the column
  // check: feature id 2 needs three columns.
  out.assign(5, kSentinel);
  EXPECT_EQ(error_of([&] { internal::predict_leaf<DenseTree>(trees, FeatureMatrix(x.data(), 2, 2), out); }),
            "predict_leaf: X has 2 columns but the trees split on feature id 2");
  // The null data pointer shows that the row count is refused before X is read. The output is far
  // too short for this many rows as well, so the row limit is checked before the output size.
  EXPECT_EQ(error_of([&] {
              internal::predict_leaf<DenseTree>(trees, FeatureMatrix(nullptr, std::size_t{1} << 32, 3), out);
            }),
            "predict_leaf: 4294967296 rows to score; at most 4294967295 are supported");
  EXPECT_EQ(out, std::vector<std::uint32_t>(5, kSentinel));

  // No trees, or no rows: nothing is written.
  internal::predict_leaf<DenseTree>({}, FeatureMatrix(x.data(), 2, 3), out);
  // With zero rows the call succeeds although the trees are real, and the sentinels stay.
  internal::predict_leaf<DenseTree>(trees, FeatureMatrix(x.data(), 0, 3), out);
  EXPECT_EQ(out, std::vector<std::uint32_t>(5, kSentinel));
}

// A trained booster's leaf indices are its trees' leaf_for.
TEST(PredictLeaf, TrainedBoostersOfBothKinds) {
  Config c = test::base_config();
  // A small minimum lets 50 rows produce trees with splits.
  c.tree.min_data_in_leaf = 2;
  const auto fixture = test::make_fixture(test::labels_for(false, 50));
  const FeatureMatrix X = fixture->matrix();
  DenseBooster dense(c);
  LevelBooster level(c);
  for (int round = 0; round < 3; ++round) {
    dense.update_one_iter(fixture->dataset);
    level.update_one_iter(fixture->dataset);
  }
  std::vector<std::uint32_t> d(50 * 3), l(50 * 3);
  // Goes through the booster's own method, whereas the tests above call the internal function with
  // a list of trees.
  dense.predict_leaf(X, d);
  level.predict_leaf(X, l);
  for (std::uint32_t r = 0; r < 50; ++r) {
    for (std::size_t t = 0; t < 3; ++t) {
      EXPECT_EQ(d[r * 3 + t], dense.trees[t].leaf_for(X, r));
      EXPECT_EQ(l[r * 3 + t], level.trees[t].leaf_for(X, r));
    }
  }
}

// ---------------------------------------------------------------- contributions

TEST(Contributions, MatchBruteForceShapleyAndSumToTheRawScore) {
  // Compares the fast contributions with an exhaustive Shapley computation per tree, then checks
  // that each row adds up to its raw score. Trees combine by addition, so the reference values can
  // be summed tree by tree before scaling.
  std::mt19937 rng(41);
  const std::size_t cols = 4, rows = 12;
  std::vector<DenseTree> trees;
  for (int t = 0; t < 5; ++t) trees.push_back(test::random_tree(rng, cols, 2 + t));
  const std::vector<float> x = random_matrix(rows, cols, 5);
  const FeatureMatrix X(x.data(), rows, cols);
  const float lr = 0.3f, init = 0.75f;
  // X has four columns but the output is laid out for six features, so columns 4 and 5 must come
  // out as exactly 0.
  const std::size_t n_features = 6;  // two columns that no tree uses
  // The bias takes the last column after the features, making 7 values per row.
  const std::size_t w = n_features + 1;
  std::vector<double> out(rows * w + 2, -7.0);
  internal::contribs_over(trees, lr, init, X, out, n_features);

  std::vector<float> raw(rows, 0.0f);
  for (const DenseTree& t : trees) t.predict(X, raw);
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::vector<double> want(w, 0.0);
    for (const DenseTree& t : trees) {
      const std::vector<double> phi = test::brute_force_shapley(t, X, r);
      for (std::size_t f = 0; f < cols; ++f) want[f] += phi[f];
      // The last entry of phi is the tree's expected value, which belongs to the bias.
      want[n_features] += phi[cols];
    }
    double sum = 0.0;
    for (std::size_t j = 0; j < w; ++j) {
      // The learning rate scales the features and the trees' share of the bias, while the initial
      // score is added unscaled.
      const double expected = want[j] * lr + (j == n_features ? init : 0.0);
      EXPECT_NEAR(out[r * w + j], expected, 1e-9) << "row " << r << " column " << j;
      sum += out[r * w + j];
    }
    EXPECT_EQ(out[r * w + 4], 0.0);
    EXPECT_EQ(out[r * w + 5], 0.0);
    // A looser bound than the per-column check, because raw is summed in float while the
    // contributions are doubles.
    EXPECT_NEAR(sum, static_cast<double>(init) + static_cast<double>(lr) * raw[r], 1e-5);
  }
  EXPECT_EQ(out[rows * w], -7.0);  // nothing past the block
  EXPECT_EQ(out[rows * w + 1], -7.0);
}

TEST(Contributions, ThreadCountsGiveTheSameBits) {
  std::mt19937 rng(12);
  std::vector<DenseTree> trees;
  for (int t = 0; t < 20; ++t) trees.push_back(test::random_tree(rng, 6, 7));
  const std::size_t rows = 2000;
  const std::vector<float> x = random_matrix(rows, 6, 13);
  const FeatureMatrix X(x.data(), rows, 6);
  std::vector<double> first;
  for (std::int32_t threads : {1, 2, 8}) {
    test::ThreadsGuard guard(threads);
    std::vector<double> out(rows * 7);
    // Each row has 6 features and a bias, matching the rows * 7 buffer above.
    internal::contribs_over(trees, 0.1f, -0.5f, X, out, 6);
    if (first.empty()) first = out;
    EXPECT_EQ(out, first) << threads << " threads";
  }
}

TEST(Contributions, NoTreesSingleLeavesAndTheBias) {
  const std::vector<float> x = {1.0f, 2.0f};
  const FeatureMatrix X(x.data(), 2, 1);
  auto b = std::make_unique<DenseBooster>(Config{});
  b->init_score = 2.5f;
  b->config.learning_rate = 0.5f;
  // Starting from 9 shows that the call overwrites the output instead of adding to it.
  std::vector<double> out(4, 9.0);
  // Without trees the bias is just the initial score, 2.5, for both rows.
  b->pred_contribs(X, out, 1);
  EXPECT_EQ(out, (std::vector<double>{0.0, 2.5, 0.0, 2.5}));

  // A single leaf adds learning_rate x its value to the bias; the initial
  // score is not scaled.
  b->trees = {DenseTree({leaf(3.0f)}, {0, 1}, {0}, {10})};
  // The bias becomes 2.5 + 0.5 * 3 = 4, and the feature column stays 0 because the tree has no
  // split.
  b->pred_contribs(X, out, 1);
  EXPECT_EQ(out, (std::vector<double>{0.0, 4.0, 0.0, 4.0}));
}

// A symmetric tree explains like its dense equivalent.
TEST(Contributions, LevelwiseEqualsItsDenseEquivalent) {
  std::mt19937 rng(77);
  auto level = std::make_unique<LevelBooster>(Config{});
  auto dense = std::make_unique<DenseBooster>(Config{});
  for (int t = 0; t < 6; ++t) {
    // Depths cycle from 0 to 4, so the single-leaf conversion is covered too.
    level->trees.push_back(random_oblivious(rng, t % 5, 4));
    dense->trees.push_back(dense_equivalent(level->trees.back()));
  }
  level->init_score = dense->init_score = 0.2f;
  const std::vector<float> x = random_matrix(30, 4, 2);
  const FeatureMatrix X(x.data(), 30, 4);
  std::vector<double> a(30 * 5), d(30 * 5);
  level->pred_contribs(X, a, 4);
  dense->pred_contribs(X, d, 4);
  // Exact equality: the converted trees must give the same bits, not merely close values.
  EXPECT_EQ(a, d);
}

// Every refusal comes before any row: out keeps its values.
TEST(Contributions, RefusalsLeaveTheOutputUntouched) {
  const std::vector<float> x(8, 0.5f);
  const FeatureMatrix X(x.data(), 2, 4);
  // Splits on the highest column, feature 3, so an X or n_features of 3 or less is too narrow. Its
  // covers are consistent, 2 = 1 + 1.
  const DenseTree stump({Node{3, 0.0f, 1, 2, false}, leaf(1), leaf(2)}, {1, 2}, {1, 0, 0}, {2, 1, 1});
  const DenseTree no_covers({Node{0, 0.0f, 1, 2, false}, leaf(1), leaf(2)}, {1, 2}, {1, 0, 0}, {});
  const ObliviousTree level_no_covers({Split{0, 0.0f, true}}, {1, 2}, {1}, {});
  struct Case {
    const char* message;
    std::function<void(std::span<double>)> call;
  };
  const std::vector<Case> cases = {
      {"tree_shap: tree carries no per-node covers (model predates format v6 or was hand-built)",
       [&](std::span<double> out) {
         // The good tree comes first, so an untouched output shows that the second tree was
         // checked before any row was written.
         internal::pred_contribs(std::vector<DenseTree>{stump, no_covers}, 1.0f, 0.0f, X, out, 4);
       }},
      // Also without rows: the conversion precedes the loop.
      {"oblivious tree carries no covers (model predates leaf-cover recording); retrain to enable pred_contribs",
       [&](std::span<double> out) {
         // No rows to explain, yet the missing covers are still reported.
         internal::pred_contribs(std::vector<ObliviousTree>{level_no_covers}, 1.0f, 0.0f, FeatureMatrix(x.data(), 0, 4),
                                 out, 4);
       }},
      {"tree_shap: node 0 has a child index out of range",
       [&](std::span<double> out) {
         // Child index 5 lies beyond the three nodes, and following it would read outside the node
         // array.
         const DenseTree bad({Node{0, 0.0f, 1, 5, false}, leaf(1), leaf(2)}, {1, 2}, {}, {2, 1, 1});
         internal::pred_contribs(std::vector<DenseTree>{bad}, 1.0f, 0.0f, X, out, 4);
       }},
      {"pred_contribs: output holds 9 values, fewer than 2 rows x 5 columns",
       [&](std::span<double> out) { internal::pred_contribs(std::vector<DenseTree>{stump}, 1.0f, 0.0f, X, out, 4); }},
      {"pred_contribs: X has 3 columns but the trees split on feature id 3",
       [&](std::span<double> out) {
         // Both X and n_features are too small for feature id 3 here, and the error about X is the
         // one reported. The output needs 2 x 4 = 8 values, so its size is not the cause.
         internal::pred_contribs(std::vector<DenseTree>{stump}, 1.0f, 0.0f, FeatureMatrix(x.data(), 2, 3), out, 3);
       }},
      {"pred_contribs: n_features is 2 but the trees split on feature id 3",
       [&](std::span<double> out) { internal::pred_contribs(std::vector<DenseTree>{stump}, 1.0f, 0.0f, X, out, 2); }},
      {"pred_contribs: n_features 18446744073709551615 leaves no room for the bias",
       [&](std::span<double> out) {
         // Adding the bias column to SIZE_MAX would wrap the row width to 0, so this has to be
         // refused before any size is computed from it.
         internal::pred_contribs(std::vector<DenseTree>{stump}, 1.0f, 0.0f, X, out, SIZE_MAX);
       }},
  };
  for (const Case& c : cases) {
    // Nine values are one short of the 2 x 5 needed with four features. The cover and child-index
    // cases use that width as well and still report their own error, so the trees are checked
    // before the output size.
    std::vector<double> out(9, 3.0);
    EXPECT_EQ(error_of([&] { c.call(out); }), c.message);
    EXPECT_EQ(out, std::vector<double>(9, 3.0)) << c.message;
  }
}

}  // namespace
