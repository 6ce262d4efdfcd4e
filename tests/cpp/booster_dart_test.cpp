// DART with a stand-in stump grower: which trees a round drops, the draws it
// takes, and the weights of the new and dropped trees.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "booster/booster_impl.hpp"
#include "booster/dart.hpp"
#include "booster_test_util.hpp"
#include "common/random.hpp"

namespace tavrel {
namespace {

using test::base_config;
using test::fixture_for;
using test::leaf_values;
using test::scaled;

template <class O, class Tree, class S>
using StumpBooster = Booster<O, test::StumpGrower<Tree>, S>;

// DART drops exactly the trees the seeded draws select and re-weights the
// new tree by 1 / (lr + k) and the dropped ones by k / (lr + k).
TEST(BoosterDart, DropsTheDrawnTreesAndReweights) {
  auto run = [&]<class Tree>() {
    Config cfg = base_config();
    cfg.booster.learning_rate = 0.1f;
    cfg.booster.dart_drop_rate = 0.5f;
    auto fx = fixture_for<MSEObjective>();
    StumpBooster<MSEObjective, Tree, AllRowsSampler> b(cfg);
    std::size_t total_dropped = 0;
    for (int round = 0; round < 8; ++round) {
      std::mt19937 replay = b.rng;
      std::vector<std::size_t> want;
      for (std::size_t i = 0; i < b.trees.size(); ++i) {
        const double lo = static_cast<double>(replay());
        const double hi = static_cast<double>(replay());
        if (0.5 > (lo + hi * 4294967296.0) * 0x1p-64) want.push_back(i);
      }
      std::vector<std::vector<float>> before;
      for (const Tree& t : b.trees) before.push_back(leaf_values(t));
      b.update_one_iter(fx->dataset);
      EXPECT_EQ(b.rng, replay);  // two draws per held tree, none by all_rows

      const float k = static_cast<float>(want.size());
      const float d = 0.1f + k;
      const float new_w = want.empty() ? 1.0f : 1.0f / d;
      const float old_w = k / d;
      for (std::size_t i = 0; i < before.size(); ++i) {
        const bool dropped = std::find(want.begin(), want.end(), i) != want.end();
        EXPECT_EQ(leaf_values(b.trees[i]), dropped ? scaled(before[i], old_w) : before[i]) << "tree " << i;
      }
      const std::vector<float> grown = leaf_values(b.grower.last_tree);
      EXPECT_EQ(leaf_values(b.trees.back()), want.empty() ? grown : scaled(grown, new_w));
      test::expect_near_all(b.train_scores, test::model_scores(b.trees, fx->matrix(), b.init_score, 0.1f));
      total_dropped += want.size();
    }
    EXPECT_GT(total_dropped, 0u);
  };
  run.operator()<DenseTree>();
  run.operator()<ObliviousTree>();
}

// Drop rates at the edges: 0 and -0 draw nothing, NaN draws two outputs per
// tree and drops nothing, a rate above 1 drops every tree.
TEST(BoosterDart, RateEdges) {
  struct Case {
    float rate;
    bool draws;
    bool drops_all;
  };
  for (const Case c : {Case{0.0f, false, false}, Case{-0.0f, false, false}, Case{-1.0f, false, false},
                       Case{test::kNaN, true, false}, Case{2.0f, true, true}}) {
    SCOPED_TRACE(c.rate);
    Config cfg = base_config();
    cfg.booster.dart_drop_rate = c.rate;
    auto fx = fixture_for<MSEObjective>();
    StumpBooster<MSEObjective, DenseTree, AllRowsSampler> b(cfg);
    b.update_one_iter(fx->dataset);
    for (int round = 0; round < 3; ++round) {
      std::mt19937 replay = b.rng;
      if (c.draws) replay.discard(2 * b.trees.size());
      std::vector<std::vector<float>> before;
      for (const auto& t : b.trees) before.push_back(leaf_values(t));
      b.update_one_iter(fx->dataset);
      EXPECT_EQ(b.rng, replay);
      const float n = static_cast<float>(before.size());
      for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(leaf_values(b.trees[i]), c.drops_all ? scaled(before[i], n / (0.3f + n)) : before[i]);
      }
    }
  }
}

TEST(BoosterDart, Weights) {
  struct Case {
    float lr;
    std::size_t k;
    float new_w;
    float old_w;
  };
  for (const Case c : {Case{0.05f, 1, 0.95238101f, 0.95238101f}, Case{0.1f, 2, 0.47619051f, 0.95238101f},
                       Case{1.0f, 3, 0.25f, 0.75f}, Case{0.0f, 4, 0.25f, 1.0f}}) {
    const internal::DartWeights w = internal::dart_weights(c.lr, c.k);
    EXPECT_FLOAT_EQ(w.new_tree, c.new_w);
    EXPECT_FLOAT_EQ(w.dropped_tree, c.old_w);
    EXPECT_EQ(w.new_tree, 1.0f / (c.lr + static_cast<float>(c.k)));
  }
  // 1.05 rounds to 1.04999995f, so the weight is not the float nearest 1/1.05.
  EXPECT_EQ(internal::dart_weights(0.05f, 1).new_tree, 0.95238101f);
  EXPECT_NE(0.95238101f, static_cast<float>(1.0 / 1.05));
}

// A re-weighting that takes a finite score past the largest float reports it
// and scales no tree, so that the model stays that of the rounds before.
TEST(BoosterDart, ReweightingThatDivergesScalesNoTree) {
  const auto stump = [](float left, float right) {
    std::vector<DenseTree::Node> nodes(3);
    nodes[0] = {0, 1.5f, 1, 2, true};
    nodes[1].threshold_or_value = left;
    nodes[2].threshold_or_value = right;
    return DenseTree(std::move(nodes), {1, 2}, {1.0f, 0.0f, 0.0f}, {});
  };
  for (const float score : {1e38f, 3e38f}) {
    SCOPED_TRACE(score);
    DenseTree grown = stump(3e38f, 1.0f);
    std::vector<DenseTree> trees = {stump(2.0f, -2.0f)};
    std::vector<float> scores = {score, 0.0f};
    const std::vector<float> row_values = {3e38f, 1.0f}, dropped_contrib = {2.0f, -2.0f};
    // lr 1, one tree dropped: both weights 0.5, so row 0 gains 1.5e38 + 1.
    // The round's two steps as the booster takes them.
    const internal::DartWeights w = internal::dart_weights(1.0f, 1);
    const bool finite =
        internal::reweight_train_scores(scores, row_values, dropped_contrib, w.new_tree, w.dropped_tree, 1.0f);
    if (finite) internal::scale_dart_trees(w, grown, std::span<DenseTree>(trees), {0});
    EXPECT_EQ(finite, score < 2e38f);
    const std::vector<float> grown_leaves = {3e38f, 1.0f}, dropped_leaves = {2.0f, -2.0f};
    EXPECT_EQ(leaf_values(grown), finite ? scaled(grown_leaves, 0.5f) : grown_leaves);
    EXPECT_EQ(leaf_values(trees[0]), finite ? scaled(dropped_leaves, 0.5f) : dropped_leaves);
  }
}

// The strict comparison and the low-half-first draw: a = 0, b = 2^31 gives
// u = 0.5, which a rate of 0.5 keeps and a larger one drops.
TEST(BoosterDart, DrawIsStrictAndLowHalfFirst) {
  struct FixedRng {
    std::uint32_t a, b;
    int calls = 0;
    std::uint32_t operator()() { return calls++ % 2 == 0 ? a : b; }
  };
  FixedRng half{0u, 0x80000000u};
  const double u = tavrel::random::uniform_unit(half);
  EXPECT_EQ(u, 0.5);
  // Through the booster's generator type: replay a seeded sequence.
  std::mt19937 rng(123), replay(123);
  std::vector<std::size_t> dropped;
  internal::draw_dart_drops(0.5f, 6, rng, dropped);
  std::vector<std::size_t> want;
  for (std::size_t i = 0; i < 6; ++i) {
    if (0.5 > tavrel::random::uniform_unit(replay)) want.push_back(i);
  }
  EXPECT_EQ(dropped, want);
  EXPECT_EQ(rng, replay);
}

}  // namespace
}  // namespace tavrel
