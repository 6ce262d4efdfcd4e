// The boosting round of Booster<O, G, S> driven with a stand-in stump
// grower: score bookkeeping, row weights, sampling, warm start, the dataset
// checks and construction. DART and residency have test files of their own.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <vector>

#include "booster/booster_impl.hpp"
#include "booster/round_support.hpp"
#include "booster/train_contribution.hpp"
#include "booster_test_util.hpp"

namespace tavrel {
namespace {

using test::base_config;
using test::Fixture;
using test::fixture_for;
using test::leaf_values;
using test::StumpGrower;

template <class O, class Tree, class S>
using StumpBooster = Booster<O, StumpGrower<Tree>, S>;

template <class... T>
struct Types {};
using Objectives =
    Types<MSEObjective, LogLossObjective, MAEObjective, HuberObjective, QuantileObjective, PoissonObjective>;
using Samplers = Types<AllRowsSampler, BernoulliSampler, GossSampler>;

// Calls f.template operator()<O, Tree, S>() for every combination.
template <class F, class... Os, class... Ts, class... Ss>
void for_each_combo(F&& f, Types<Os...>, Types<Ts...>, Types<Ss...>) {
  auto per_o = [&]<class O>() {
    auto per_t = [&]<class Tree>() { (f.template operator()<O, Tree, Ss>(), ...); };
    (per_t.template operator()<Ts>(), ...);
  };
  (per_o.template operator()<Os>(), ...);
}

// After every round the training scores are the model's raw scores: the
// initial score plus learning_rate times the trees' summed outputs (DART
// included: the trees then carry their weights). Both tree kinds on the real
// growers are in booster_growers_test.
TEST(BoosterRound, TrainingScoresFollowTheModel) {
  for (const float drop_rate : {0.0f, 0.4f}) {
    for_each_combo(
        [&]<class O, class Tree, class S>() {
          SCOPED_TRACE(std::string(typeid(O).name()) + " " + typeid(Tree).name() + " " + typeid(S).name() +
                       " dart " + std::to_string(drop_rate));
          Config cfg = base_config();
          cfg.booster.dart_drop_rate = drop_rate;
          auto fx = fixture_for<O>();
          StumpBooster<O, Tree, S> b(cfg);
          for (int round = 1; round <= 4; ++round) {
            b.update_one_iter(fx->dataset);
            if (round == 1) {
              EXPECT_EQ(b.init_score, b.objective.init_score(fx->labels));
              if constexpr (!std::is_same_v<S, GossSampler>) {
                // The first gradients come from scores equal to the initial score.
                std::vector<float> s(fx->rows(), b.init_score), g(fx->rows()), h(fx->rows());
                b.objective.compute(s, fx->labels, g, h);
                EXPECT_EQ(b.grad, g);
                EXPECT_EQ(b.hess, h);
              }
            }
            ASSERT_EQ(b.trees.size(), static_cast<std::size_t>(round));
            test::expect_near_all(b.train_scores, test::model_scores(b.trees, fx->matrix(), b.init_score, 0.3f));
            EXPECT_EQ(b.grower.grow_calls, round);
            EXPECT_EQ(b.grower.recycle_calls, round);
            EXPECT_EQ(b.grower.recycled.row_values.size(), fx->rows());
            ASSERT_EQ(b.row_indices.size(), fx->rows());
            if constexpr (std::is_same_v<S, AllRowsSampler>) {
              ASSERT_EQ(b.grower.last_rows.size(), fx->rows());
              for (std::size_t i = 0; i < fx->rows(); ++i) EXPECT_EQ(b.grower.last_rows[i], i);
            } else {
              const auto& rows = b.grower.last_rows;
              EXPECT_TRUE(std::equal(rows.begin(), rows.end(), b.row_indices.begin()));
              EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
            }
          }
          EXPECT_EQ(b.n_trees(), 4u);
          EXPECT_EQ(b.n_iters(), 4u);
          EXPECT_FALSE(b.resident);
        },
        Objectives{}, Types<DenseTree>{}, Samplers{});
  }
}

// Row weights multiply each round's fresh gradients and hessians once.
TEST(BoosterRound, RowWeightsScaleEachRoundOnce) {
  const std::vector<float> w = {2.0f, 0.5f, 0.0f, 3.0f, -1.0f, 1.0f, 4.0f, 0.25f, 1.5f, 2.0f, 1.0f, 0.0f, 5.0f};
  auto check = [&]<class O>() {
    auto fx = fixture_for<O>(w.size(), w);
    StumpBooster<O, DenseTree, AllRowsSampler> b(base_config());
    for (int round = 0; round < 3; ++round) {
      std::vector<float> before = b.train_scores;
      if (before.empty()) before.assign(fx->rows(), b.objective.init_score(fx->labels));
      b.update_one_iter(fx->dataset);
      std::vector<float> g(fx->rows()), h(fx->rows());
      b.objective.compute(before, fx->labels, g, h);
      for (std::size_t i = 0; i < w.size(); ++i) {
        EXPECT_EQ(b.grad[i], w[i] * g[i]) << i;
        EXPECT_EQ(b.hess[i], w[i] * h[i]) << i;
      }
    }
  };
  check.operator()<MSEObjective>();
  check.operator()<PoissonObjective>();
  check.operator()<HuberObjective>();
}

// Two boosters built from one configuration draw the same rows and grow the
// same trees; Bernoulli's rows are the seeded generator's replayed draws,
// after DART's two draws per existing tree.
TEST(BoosterRound, SameSeedSameSamplesAndTrees) {
  auto run = [&]<class S, class Tree>() {
    Config cfg = base_config();
    cfg.booster.dart_drop_rate = 0.3f;
    auto fx = fixture_for<MSEObjective>(41);
    StumpBooster<MSEObjective, Tree, S> a(cfg), b(cfg);
    for (int round = 0; round < 5; ++round) {
      std::mt19937 replay = a.rng;
      const std::size_t n_trees = a.trees.size();
      a.update_one_iter(fx->dataset);
      b.update_one_iter(fx->dataset);
      EXPECT_EQ(a.grower.last_rows, b.grower.last_rows);
      EXPECT_EQ(leaf_values(a.trees.back()), leaf_values(b.trees.back()));
      EXPECT_EQ(a.train_scores, b.train_scores);
      if constexpr (std::is_same_v<S, BernoulliSampler>) {
        for (std::size_t i = 0; i < 2 * n_trees; ++i) replay();
        std::vector<std::uint32_t> want;
        for (std::uint32_t r = 0; r < fx->rows(); ++r) {
          const double lo = static_cast<double>(replay());
          const double hi = static_cast<double>(replay());
          if ((lo + hi * 4294967296.0) * 0x1p-64 < static_cast<double>(cfg.sampler.subsample)) want.push_back(r);
        }
        EXPECT_EQ(a.grower.last_rows, want);
        EXPECT_EQ(a.rng, replay);
      } else {
        EXPECT_EQ(a.grower.last_rows.size(), 12u + 16u);  // round(0.3 * 41) + round(0.4 * 41)
      }
    }
  };
  run.operator()<BernoulliSampler, DenseTree>();
  run.operator()<GossSampler, ObliviousTree>();
}

// A booster restored with trees seeds its first scores from them and the
// stored initial score, without recomputing the latter.
TEST(BoosterRound, WarmStartContinuesTheModel) {
  auto run = [&]<class O, class Tree>() {
    auto fx = fixture_for<O>();
    StumpBooster<O, Tree, AllRowsSampler> a(base_config());
    for (int i = 0; i < 3; ++i) a.update_one_iter(fx->dataset);
    StumpBooster<O, Tree, AllRowsSampler> b(base_config());
    b.trees = a.trees;
    b.init_score = 1.25f;  // not what the labels would give
    std::vector<float> contrib(fx->rows(), 0.0f);
    for (const Tree& t : b.trees) internal::accumulate_train_contribution(t, fx->dataset, contrib);
    std::vector<float> seeded(fx->rows());
    for (std::size_t i = 0; i < seeded.size(); ++i) seeded[i] = 0.3f * contrib[i] + 1.25f;
    b.update_one_iter(fx->dataset);
    EXPECT_EQ(b.init_score, 1.25f);
    std::vector<float> g(fx->rows()), h(fx->rows());
    b.objective.compute(seeded, fx->labels, g, h);
    EXPECT_EQ(b.grad, g);
    test::expect_near_all(b.train_scores, test::model_scores(b.trees, fx->matrix(), 1.25f, 0.3f));
  };
  run.operator()<MSEObjective, DenseTree>();
  run.operator()<QuantileObjective, ObliviousTree>();
}

// Another row count than the first round's, or no rows at the first round,
// is refused before any state changes.
TEST(BoosterRound, RefusesAnotherDatasetShape) {
  auto fx = fixture_for<MSEObjective>(20);
  auto other = fixture_for<MSEObjective>(21);
  auto empty = test::make_fixture({});
  StumpBooster<MSEObjective, DenseTree, BernoulliSampler> b(base_config());
  try {
    b.update_one_iter(empty->dataset);
    FAIL() << "no throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "update_one_iter: the training set has no rows");
  }
  EXPECT_TRUE(b.grad.empty());
  EXPECT_TRUE(b.train_scores.empty());

  b.update_one_iter(fx->dataset);
  const auto scores = b.train_scores;
  const auto rng = b.rng;
  const auto rows = b.row_indices;
  try {
    b.update_one_iter(other->dataset);
    FAIL() << "no throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "update_one_iter: the dataset has 21 rows, but the booster trains on 20 rows");
  }
  EXPECT_EQ(b.train_scores, scores);
  EXPECT_EQ(b.rng, rng);
  EXPECT_EQ(b.row_indices, rows);
  EXPECT_EQ(b.trees.size(), 1u);
  EXPECT_EQ(b.grad.size(), 20u);
}

TEST(BoosterRound, DatasetCheckMessages) {
  struct Case {
    std::size_t trained, rows, labels, weights;
    const char* message;  // nullptr: accepted
  };
  for (const Case c : {
           Case{0, 0, 0, 0, "update_one_iter: the training set has no rows"},
           Case{5, 4, 4, 0, "update_one_iter: the dataset has 4 rows, but the booster trains on 5 rows"},
           Case{0, 5, 5, 4, "update_one_iter: the dataset has 4 weights for 5 rows"},
           Case{5, 5, 5, 6, "update_one_iter: the dataset has 6 weights for 5 rows"},
           Case{0, 5, 3, 0, "update_one_iter: the dataset has 3 labels for 5 rows"},
           Case{0, 5, 5, 0, nullptr},
           Case{5, 5, 5, 5, nullptr},
       }) {
    if (c.message == nullptr) {
      EXPECT_NO_THROW(internal::check_round_dataset(c.trained, c.rows, c.labels, c.weights));
      continue;
    }
    try {
      internal::check_round_dataset(c.trained, c.rows, c.labels, c.weights);
      ADD_FAILURE() << "no throw for " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(BoosterClass, NewBoosterAndInterfaceDefaults) {
  Config cfg = base_config();
  auto b = std::make_unique<StumpBooster<HuberObjective, DenseTree, GossSampler>>(cfg);
  cfg.objective.huber_delta = 5.0f;  // read once, at construction
  EXPECT_EQ(b->objective.delta, 0.8f);
  EXPECT_EQ(b->rng, std::mt19937(7));
  std::unique_ptr<IBooster> ib = std::move(b);
  EXPECT_EQ(ib->n_trees(), 0u);
  EXPECT_EQ(ib->n_iters(), 0u);
  EXPECT_EQ(ib->score_width(), 1u);
  std::vector<double> proba(4);
  try {
    ib->predict_proba(FeatureMatrix(), proba);
    FAIL() << "no throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "predict_proba: per-class probabilities are only available for the multiclass (softmax) "
                 "objective; width-1 objectives expose P via predict()");
  }
  std::vector<float> out(4);
  EXPECT_THROW(ib->predict(FeatureMatrix(), out), std::logic_error);
  ib->truncate(1);  // nothing to cut
  EXPECT_EQ(ib->n_trees(), 0u);
}

// DART needs a finite, non-negative learning rate for its 1 / (lr + k).
TEST(BoosterClass, DartLearningRateIsChecked) {
  struct Case {
    float lr, rate;
    bool ok;
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case c : {Case{test::kNaN, 0.1f, false}, Case{-0.1f, 0.5f, false}, Case{inf, 0.5f, false},
                       Case{-inf, 1.0f, false}, Case{0.0f, 0.5f, true}, Case{-0.0f, 0.5f, true},
                       Case{-0.1f, 0.0f, true}, Case{test::kNaN, test::kNaN, true}, Case{-2.0f, -1.0f, true}}) {
    Config cfg;
    cfg.booster.learning_rate = c.lr;
    cfg.booster.dart_drop_rate = c.rate;
    using B = StumpBooster<MSEObjective, DenseTree, AllRowsSampler>;
    if (c.ok) {
      EXPECT_NO_THROW(B{cfg}) << c.lr << " " << c.rate;
    } else {
      EXPECT_THROW(B{cfg}, ConfigError) << c.lr << " " << c.rate;
    }
  }
  Config cfg;
  cfg.booster.learning_rate = -0.5f;
  cfg.booster.dart_drop_rate = 0.1f;
  try {
    StumpBooster<MSEObjective, DenseTree, AllRowsSampler> b(cfg);
    FAIL() << "no throw";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "booster.learning_rate must be finite and >= 0 when booster.dart_drop_rate > 0 (got -0.5)");
  }
}

}  // namespace
}  // namespace tavrel
