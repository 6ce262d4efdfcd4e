// The text dump, feature importance and truncation of the single-output
// boosters, on hand-built trees set into real boosters.

#include <cfloat>
#include <clocale>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "booster/combinations.hpp"
#include "booster/dump.hpp"
#include "booster/importance.hpp"
#include "booster_test_util.hpp"

namespace {

using namespace tavrel;
using Node = DenseTree::Node;
using Split = ObliviousTree::LevelSplit;
using DenseBooster = Booster<MSEObjective, CpuDepthwiseGrower, AllRowsSampler>;
using LevelBooster = Booster<MSEObjective, CpuLevelwiseGrower, AllRowsSampler>;

constexpr std::uint32_t kLeaf = kLeafFeature;
using test::kNaN;

Node leaf(float v) { return Node{kLeaf, v, 0, 0, false}; }

template <class B>
std::unique_ptr<B> booster_with(std::vector<typename B::Tree> trees) {
  auto b = std::make_unique<B>(Config{});
  b->trees = std::move(trees);
  return b;
}

const std::vector<std::string> kNames = {"x0", "x1", "age"};

std::vector<DenseTree> worked_example_dense() {
  DenseTree t0({Node{2, 30.5f, 1, 2, true}, leaf(-0.5f), leaf(0.75f)}, {1, 2}, {12.25f, 0, 0}, {100, 60, 40});
  DenseTree t1({Node{7, 0.125f, 1, 2, false}, Node{0, -1.0f, 3, 4, true}, leaf(0.0625f), leaf(0.25f), leaf(-0.125f)},
               {2, 3}, {3.5f, 1.0f, 0, 0, 0}, {100, 70, 30, 50, 20});
  return {t0, t1};
}

constexpr const char* kDenseGolden =
    "tree 0:\n"
    "age <= 30.500000 [nan->left] gain=12.250000 cover=100\n"
    "  leaf=-0.500000 cover=60\n"
    "  leaf=0.750000 cover=40\n"
    "tree 1:\n"
    "f7 <= 0.125000 [nan->right] gain=3.500000 cover=100\n"
    "  x0 <= -1.000000 [nan->left] gain=1.000000 cover=70\n"
    "    leaf=0.250000 cover=50\n"
    "    leaf=-0.125000 cover=20\n"
    "  leaf=0.062500 cover=30\n";

constexpr const char* kObliviousGolden =
    "tree 0:\n"
    "level 0: age <= 30.500000 [nan->left] gain=12.250000\n"
    "level 1: f9 <= 1.000000 [nan->right] gain=2.500000\n"
    "leaves: 0.500000 -0.250000 0.125000 -1.500000\n"
    "covers: 10 20 30 40\n";

ObliviousTree worked_example_oblivious() {
  return ObliviousTree({Split{2, 30.5f, true}, Split{9, 1.0f, false}}, {0.5f, -0.25f, 0.125f, -1.5f}, {12.25f, 2.5f},
                       {10, 20, 30, 40});
}

TEST(Dump, WorkedExamples) {
  EXPECT_EQ(booster_with<DenseBooster>(worked_example_dense())->dump(kNames), kDenseGolden);
  EXPECT_EQ(booster_with<LevelBooster>({worked_example_oblivious()})->dump(kNames), kObliviousGolden);
  EXPECT_EQ(booster_with<DenseBooster>({})->dump(kNames), "");
  EXPECT_EQ(booster_with<LevelBooster>({})->dump(kNames), "");
}

// A host program may set a locale whose decimal mark is a comma.
TEST(Dump, IgnoresTheLocale) {
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
  const std::string dense = booster_with<DenseBooster>(worked_example_dense())->dump(kNames);
  const std::string oblivious = booster_with<LevelBooster>({worked_example_oblivious()})->dump(kNames);
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(dense, kDenseGolden);
  EXPECT_EQ(oblivious, kObliviousGolden);
}

TEST(Dump, DenseTreeEdgeCases) {
  struct Case {
    const char* name;
    DenseTree tree;
    std::vector<std::string> names;
    std::string expected;
  };
  const float neg_nan = -kNaN;
  ASSERT_TRUE(std::signbit(neg_nan));
  const std::vector<Case> cases = {
      {"root leaf, no covers", DenseTree({leaf(1.5f)}, {0, 1}, {}, {}), {}, "leaf=1.500000\n"},
      // An empty name; values below half a millionth; the largest float; NaN
      // of either sign; gains and covers shorter than the nodes; covers that
      // are fractional, negative, NaN or beyond 2^64; an unreachable node.
      {"odd values",
       DenseTree({Node{0, 1e-7f, 1, 2, false}, leaf(-1e-7f), Node{5, FLT_MAX, 3, 4, true}, leaf(kNaN), leaf(neg_nan),
                  Node{1, 9.0f, 0, 0, false}},
                 {2, 3}, {0.5f}, {12.75f, -3.0f, kNaN, 1e30f}),
       {"", "b c"},
       " <= 0.000000 [nan->right] gain=0.500000 cover=12\n"
       "  leaf=-0.000000 cover=0\n"
       "  f5 <= 340282346638528859811704183484516925440.000000 [nan->left] gain=0.000000 cover=0\n"
       "    leaf=nan cover=18446744073709551615\n"
       "    leaf=-nan\n"},
      {"children visited by index, not order",
       DenseTree({Node{1, -2.5f, 2, 1, true}, leaf(std::numeric_limits<float>::infinity()),
                  leaf(-std::numeric_limits<float>::infinity())},
                 {1, 2}, {2, 0, 0}, {}),
       {"a", "b"},
       "b <= -2.500000 [nan->left] gain=2.000000\n"
       "  leaf=-inf\n"
       "  leaf=inf\n"},
  };
  for (const Case& c : cases) {
    std::string out = "kept\n";  // appended to, never cleared
    internal::dump_tree(c.tree, c.names, out);
    EXPECT_EQ(out, "kept\n" + c.expected) << c.name;
  }
}

TEST(Dump, ObliviousTreeEdgeCases) {
  struct Case {
    ObliviousTree tree;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {ObliviousTree({}, {2.5f}, {}, {3.0f}), "leaves: 2.500000\ncovers: 3\n"},
      {ObliviousTree({}, {}, {}, {}), "leaves:\n"},
      // Gains missing; covers not matched against the leaves.
      {ObliviousTree({Split{4, 0.5f, true}}, {1, 2}, {}, {7, 8, 9}),
       "level 0: f4 <= 0.500000 [nan->left] gain=0.000000\nleaves: 1.000000 2.000000\ncovers: 7 8 9\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    internal::dump_tree(c.tree, std::vector<std::string>{"a"}, out);
    EXPECT_EQ(out, c.expected);
  }
}

// A damaged model file can hold nodes that do not form a tree: the dump
// refuses them before writing, instead of reading outside the nodes or
// walking a cycle (or a shared subtree, whose text could grow without
// bound) for ever.
TEST(Dump, MalformedDenseTreesAreRefused) {
  struct Case {
    DenseTree tree;
    const char* message;
  };
  const std::vector<Case> cases = {
      {DenseTree(), "dump_tree: tree has no nodes"},
      {DenseTree({Node{0, 0.0f, 1, 9, false}, leaf(1)}, {1, 2}, {}, {}),
       "dump_tree: node 0 has a child index out of range"},
      {DenseTree({Node{0, 0.0f, 1, 2, false}, leaf(1), Node{1, 0.0f, 0, 1, false}}, {2, 2}, {}, {}),
       "dump_tree: tree has a cycle"},
      {DenseTree({Node{0, 0.0f, 1, 1, false}, leaf(1)}, {1, 1}, {}, {}),
       "dump_tree: node 1 is reached by more than one path"},
  };
  for (const Case& c : cases) {
    std::string out = "kept\n";
    try {
      internal::dump_tree(c.tree, {}, out);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(out, "kept\n");
    EXPECT_THROW(booster_with<DenseBooster>({c.tree})->dump({}), std::invalid_argument);
  }
}

// ---------------------------------------------------------------- importance

TEST(Importance, HandBuiltDenseModel) {
  // Tree 0 splits on feature 5 (gain 2.5); tree 1 on feature 1 twice (gains
  // 1 and -0.25), with a leaf whose gain entry is not 0 and an unreachable
  // split on feature 1 beyond the gains (adds 0 gain but counts).
  DenseTree t0({Node{5, 0.0f, 1, 2, false}, leaf(1), leaf(2)}, {1, 2}, {2.5f, 0, 0}, {});
  DenseTree t1({Node{1, 0.0f, 1, 2, false}, leaf(1), Node{1, 1.0f, 3, 4, true}, leaf(2), leaf(3),
                Node{1, 2.0f, 0, 0, false}},
               {2, 3}, {1.0f, 9.0f, -0.25f}, {});
  const auto b = booster_with<DenseBooster>({t0, t1});
  EXPECT_EQ(b->feature_importance(ImportanceType::split), (std::vector<double>{0, 3, 0, 0, 0, 1}));
  EXPECT_EQ(b->feature_importance(ImportanceType::gain), (std::vector<double>{0, 0.75, 0, 0, 0, 2.5}));
  // Any value other than split is gain.
  EXPECT_EQ(b->feature_importance(static_cast<ImportanceType>(7)), b->feature_importance(ImportanceType::gain));
}

TEST(Importance, HandBuiltObliviousModel) {
  // Three levels on features 2, 0 and 2: one count per level, not per node.
  const ObliviousTree t({Split{2, 0, false}, Split{0, 0, false}, Split{2, 1, true}}, std::vector<float>(8, 1.0f),
                        {1.5f, 0.25f, 2.0f}, {});
  const ObliviousTree late({Split{7, 0, false}}, {1, 2}, {}, {});  // no gains: adds 0 but lengthens
  const auto b = booster_with<LevelBooster>({t, late});
  EXPECT_EQ(b->feature_importance(ImportanceType::split), (std::vector<double>{1, 0, 2, 0, 0, 0, 0, 1}));
  EXPECT_EQ(b->feature_importance(ImportanceType::gain), (std::vector<double>{0.25, 0, 3.5, 0, 0, 0, 0, 0}));
}

TEST(Importance, NothingSplitGivesEmpty) {
  EXPECT_TRUE(booster_with<DenseBooster>({})->feature_importance(ImportanceType::split).empty());
  EXPECT_TRUE(booster_with<DenseBooster>({DenseTree({leaf(1)}, {0, 1}, {4.0f}, {}), DenseTree()})
                  ->feature_importance(ImportanceType::gain)
                  .empty());
  EXPECT_TRUE(booster_with<LevelBooster>({ObliviousTree({}, {1}, {}, {})})
                  ->feature_importance(ImportanceType::split)
                  .empty());
}

TEST(Importance, AccumulatesIntoExistingSumsAndNaNGains) {
  std::vector<double> importance = {1.0, 2.0, 3.0, 4.0};
  internal::accumulate_importance(DenseTree({Node{1, 0, 1, 2, false}, leaf(1), leaf(2)}, {1, 2}, {kNaN, 0, 0}, {}),
                                  ImportanceType::gain, importance);
  ASSERT_EQ(importance.size(), 4u);  // never shrinks
  EXPECT_EQ(importance[0], 1.0);
  EXPECT_TRUE(std::isnan(importance[1]));
  EXPECT_EQ(importance[3], 4.0);
}

// A file written before gains were held to the float range may carry
// infinite gains: each counts as the largest float, so the sum stays finite.
TEST(Importance, InfiniteGainsCountAsTheLargestFloat) {
  const float inf = std::numeric_limits<float>::infinity();
  const DenseTree t({Node{0, 0.0f, 1, 2, false}, leaf(1), leaf(2)}, {1, 2}, {inf, 0, 0}, {});
  const auto b = booster_with<DenseBooster>({t, t, t});
  EXPECT_EQ(b->feature_importance(ImportanceType::gain), (std::vector<double>{3.0 * FLT_MAX}));
}

// ---------------------------------------------------------------- truncate

TEST(Truncate, KeepsTheFirstRounds) {
  const float x[4] = {0.0f, 1.0f, 2.0f, 3.0f};
  const FeatureMatrix X(x, 4, 1);
  std::vector<DenseTree> trees;
  for (int t = 0; t < 4; ++t) {
    trees.push_back(DenseTree({Node{0, static_cast<float>(t) - 0.5f, 1, 2, false}, leaf(1.0f + t), leaf(-2.0f * t)},
                              {1, 2}, {1, 0, 0}, {}));
  }
  auto b = booster_with<DenseBooster>(trees);
  b->init_score = 0.5f;
  const IBooster& ib = *b;

  std::vector<float> before(4), after(4);
  ib.predict_at(X, before, 2);
  b->truncate(9);  // more than held: nothing changes
  EXPECT_EQ(b->n_trees(), 4u);
  b->truncate(2);
  EXPECT_EQ(b->n_iters(), 2u);
  EXPECT_EQ(b->n_trees(), 2u);
  ib.predict(X, after);
  EXPECT_EQ(after, before);
  EXPECT_EQ(b->trees[1].nodes[1].threshold_or_value, 2.0f);  // the kept trees are untouched
  EXPECT_EQ(b->init_score, 0.5f);

  b->truncate(0);
  EXPECT_EQ(b->n_trees(), 0u);
  ib.predict(X, after);
  EXPECT_EQ(after, std::vector<float>(4, 0.5f));
  b->truncate(3);
  EXPECT_EQ(b->n_trees(), 0u);
}

}  // namespace
