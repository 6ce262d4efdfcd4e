// The boosting round of Booster<O, G, S> driven with a stand-in stump
// grower: score bookkeeping, row weights, sampling, warm start, the dataset
// checks and construction. DART and residency have test files of their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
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
  const std::vector<float> w = {2.0f, 0.5f, 0.0f, 3.0f, 0.75f, 1.0f, 4.0f, 0.25f, 1.5f, 2.0f, 1.0f, 0.0f, 5.0f};
  auto check = [&]<class O>() {
    auto fx = fixture_for<O>(w.size(), w);
    StumpBooster<O, DenseTree, AllRowsSampler> b(base_config());
    for (int round = 0; round < 3; ++round) {
      std::vector<float> before = b.train_scores;
      if (before.empty()) before.assign(fx->rows(), b.objective.init_score(fx->labels, w));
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
    // Its generators were seeded once, with the rounds it held; a new
    // booster's never are.
    b.update_one_iter(fx->dataset);
    EXPECT_EQ(b.grower.seeded_after, std::vector<std::uint64_t>{3});
    EXPECT_TRUE(a.grower.seeded_after.empty());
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

// A learning rate that is not finite or is negative can only give a NaN
// model; DART's own check, for its 1 / (lr + k), keeps its message.
TEST(BoosterClass, LearningRateIsChecked) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::string dart = "booster.learning_rate must be finite and >= 0 when booster.dart_drop_rate > 0 (got ";
  const std::string plain = "booster.learning_rate must be finite and >= 0 (got ";
  struct Case {
    float lr, rate;
    std::string message;  // empty: accepted
  };
  for (const Case& c : {Case{test::kNaN, 0.1f, dart + "nan)"}, Case{-0.5f, 0.1f, dart + "-0.5)"},
                        Case{inf, 0.5f, dart + "inf)"}, Case{-inf, 1.0f, dart + "-inf)"},
                        Case{-0.1f, 0.0f, plain + "-0.1)"}, Case{test::kNaN, test::kNaN, plain + "nan)"},
                        Case{-2.0f, -1.0f, plain + "-2)"}, Case{inf, 0.0f, plain + "inf)"},
                        Case{0.0f, 0.5f, ""}, Case{-0.0f, 0.5f, ""}, Case{0.3f, 0.0f, ""}}) {
    Config cfg;
    cfg.booster.learning_rate = c.lr;
    cfg.booster.dart_drop_rate = c.rate;
    using B = StumpBooster<MSEObjective, DenseTree, AllRowsSampler>;
    EXPECT_EQ(test::error_of([&] { B b(cfg); }), c.message) << c.lr << " " << c.rate;
  }
}

// Float settings that can only give a NaN model are refused at construction,
// naming the key; huber_delta and quantile_alpha only where they are read.
TEST(BoosterClass, FloatSettingsThatCanOnlyGiveNaNAreRefused) {
  const float inf = std::numeric_limits<float>::infinity();
  enum Objective { mse, huber, quantile };
  struct Case {
    Objective objective;
    void (*set)(Config&, float);
    float value;
    std::string message;  // empty: accepted
  };
  const auto l2 = [](Config& c, float v) { c.tree.lambda_l2 = v; };
  const auto l1 = [](Config& c, float v) { c.tree.lambda_l1 = v; };
  const auto gain = [](Config& c, float v) { c.tree.min_gain_to_split = v; };
  const auto delta = [](Config& c, float v) { c.objective.huber_delta = v; };
  const auto alpha = [](Config& c, float v) { c.objective.quantile_alpha = v; };
  const Case cases[] = {
      {mse, l2, -1.0f, "tree.lambda_l2 must be finite and >= 0 (got -1)"},
      {mse, l2, test::kNaN, "tree.lambda_l2 must be finite and >= 0 (got nan)"},
      {mse, l2, inf, "tree.lambda_l2 must be finite and >= 0 (got inf)"},
      {mse, l2, 0.0f, ""},
      {mse, l1, -0.5f, "tree.lambda_l1 must be finite and >= 0 (got -0.5)"},
      {huber, l1, test::kNaN, "tree.lambda_l1 must be finite and >= 0 (got nan)"},
      {mse, l1, 2.0f, ""},
      {mse, gain, test::kNaN, "tree.min_gain_to_split must be finite (got nan)"},
      {quantile, gain, -inf, "tree.min_gain_to_split must be finite (got -inf)"},
      {mse, gain, -1.0f, ""},
      {huber, delta, 0.0f, "objective.huber_delta must be finite and > 0 (got 0)"},
      {huber, delta, -2.0f, "objective.huber_delta must be finite and > 0 (got -2)"},
      {huber, delta, test::kNaN, "objective.huber_delta must be finite and > 0 (got nan)"},
      {huber, delta, inf, "objective.huber_delta must be finite and > 0 (got inf)"},
      {huber, delta, 1e-30f, ""},
      {mse, delta, 0.0f, ""},
      {quantile, alpha, 0.0f, "objective.quantile_alpha must be in (0, 1) (got 0)"},
      {quantile, alpha, 1.0f, "objective.quantile_alpha must be in (0, 1) (got 1)"},
      {quantile, alpha, test::kNaN, "objective.quantile_alpha must be in (0, 1) (got nan)"},
      {quantile, alpha, -0.25f, "objective.quantile_alpha must be in (0, 1) (got -0.25)"},
      {quantile, alpha, 0.999f, ""},
      {huber, alpha, 7.0f, ""},
  };
  for (const Case& c : cases) {
    Config cfg = base_config();
    c.set(cfg, c.value);
    std::string got;
    if (c.objective == mse) got = test::error_of([&] { StumpBooster<MSEObjective, DenseTree, AllRowsSampler>{cfg}; });
    if (c.objective == huber) {
      got = test::error_of([&] { StumpBooster<HuberObjective, ObliviousTree, GossSampler>{cfg}; });
    }
    if (c.objective == quantile) {
      got = test::error_of([&] { StumpBooster<QuantileObjective, DenseTree, BernoulliSampler>{cfg}; });
    }
    EXPECT_EQ(got, c.message) << c.objective << " " << c.value;
  }
}

// Labels and weights that can only give a NaN model are refused at the first
// round, naming the first bad row, and leave the booster as it was; the
// first round of a continued model checks them too.
TEST(BoosterRound, TrainingValuesThatCanOnlyGiveNaNAreRefused) {
  const float inf = std::numeric_limits<float>::infinity();
  enum Objective { mse, logloss, poisson };
  struct Case {
    Objective objective;
    std::size_t row;
    float label, weight;  // NaN label: keep the fixture's; NaN weight: 1
    std::string message;
  };
  const std::string finite = "labels must be finite";
  const std::string weights = "weights must be finite and >= 0";
  const std::string counts =
      "poisson labels must be from 0 to 1.0686474e+13 (exp(30), the largest mean the gradient can fit: it clamps "
      "the score to 30)";
  const auto bad_label = [](std::size_t row, const char* v, const std::string& rule) {
    return "update_one_iter: the label at row index " + std::to_string(row) + " is " + v + "; " + rule;
  };
  const auto bad_weight = [&](std::size_t row, const char* v) {
    return "update_one_iter: the weight at row index " + std::to_string(row) + " is " + v + "; " + weights;
  };
  const float keep = test::kNaN;
  const float nan_label = -12345.0f;  // stands for a NaN label in the table
  const Case cases[] = {
      {mse, 3, nan_label, keep, bad_label(3, "nan", finite)},
      {mse, 5, inf, keep, bad_label(5, "inf", finite)},
      {mse, 0, -inf, keep, bad_label(0, "-inf", finite)},
      {mse, 2, keep, -0.5f, bad_weight(2, "-0.5")},
      {mse, 4, keep, inf, bad_weight(4, "inf")},
      {mse, 6, keep, -0.0f, ""},
      {logloss, 7, 2.0f, keep, bad_label(7, "2", "logloss labels must be in [0, 1]")},
      {logloss, 1, -0.5f, keep, bad_label(1, "-0.5", "logloss labels must be in [0, 1]")},
      {logloss, 1, nan_label, keep, bad_label(1, "nan", finite)},
      {logloss, 1, 0.25f, keep, ""},
      {poisson, 3, nan_label, keep, "poisson objective requires non-negative labels: the label at row index 3 is nan"},
      {poisson, 3, inf, keep, bad_label(3, "inf", finite)},
      // Above exp(30) the clamped gradient never reaches 0: every round
      // would raise the score until the prediction overflows.
      {poisson, 4, 1e14f, keep, bad_label(4, "1e+14", counts)},
      {poisson, 4, PoissonObjective::max_label(), keep, ""},
  };
  auto check = [&]<class O>(const Case& c) {
    SCOPED_TRACE(c.message);
    std::vector<float> w(12, 1.0f);
    if (!std::isnan(c.weight)) w[c.row] = c.weight;
    auto good = fixture_for<O>(12, std::vector<float>(12, 1.0f));
    std::vector<float> labels = good->labels;
    if (c.label == nan_label) labels[c.row] = test::kNaN;
    if (c.label != nan_label && !std::isnan(c.label)) labels[c.row] = c.label;
    // A second bad value further down is not the one named.
    labels[10] = inf;
    auto bad = test::make_fixture(labels, w);
    StumpBooster<O, DenseTree, AllRowsSampler> b(base_config());
    if (c.message.empty()) {
      bad->labels[10] = good->labels[10];
      bad->dataset = Dataset::bin(bad->matrix(), bad->labels, bad->mappers, DataConfig{}, nullptr, bad->weights);
      EXPECT_NO_THROW(b.update_one_iter(bad->dataset));
      return;
    }
    EXPECT_EQ(test::error_of([&] { b.update_one_iter(bad->dataset); }), c.message);
    EXPECT_TRUE(b.trees.empty());
    EXPECT_TRUE(b.train_scores.empty());
    EXPECT_TRUE(b.grad.empty());
    EXPECT_EQ(b.init_score, 0.0f);

    // Continued training: trees but no scores yet.
    b.update_one_iter(good->dataset);
    StumpBooster<O, DenseTree, AllRowsSampler> continued(base_config());
    continued.trees = b.trees;
    continued.init_score = b.init_score;
    if (c.objective != poisson || c.label != nan_label) {
      EXPECT_EQ(test::error_of([&] { continued.update_one_iter(bad->dataset); }), c.message);
    }
    EXPECT_EQ(continued.trees.size(), 1u);
    EXPECT_TRUE(continued.train_scores.empty());
  };
  for (const Case& c : cases) {
    if (c.objective == mse) check.operator()<MSEObjective>(c);
    if (c.objective == logloss) check.operator()<LogLossObjective>(c);
    if (c.objective == poisson) check.operator()<PoissonObjective>(c);
  }
}

// A logloss model first trained on labels of one class starts every row at
// an infinite score (+inf for labels 1, -inf for 0), which its trees cannot
// move: continuing it on a label it cannot fit trained nothing, silently. It
// is refused before any state changes; labels it fits, rows of weight 0,
// and a finite start, train on.
TEST(BoosterRound, ContinuedInfiniteStartMustFitTheLabels) {
  const float inf = std::numeric_limits<float>::infinity();
  const auto refused = [](const char* start, const char* mean, std::size_t row, const char* label) {
    return std::string("update_one_iter: the model's initial score is ") + start +
           " (the mean of its first training's labels, weighted where it had weights, rounded to " + mean +
           " in float), which no tree can move, so it cannot learn the label at row index " + std::to_string(row) +
           ", " + label + "; train a new model on these labels instead of continuing this one";
  };
  struct Case {
    float start;
    std::vector<float> labels;  // the first ones; the rest are `fill`
    float fill;
    std::string message;
    std::vector<float> weights = {};  // the first ones; the rest are 1 (none given: unweighted)
  };
  const Case cases[] = {
      {inf, {1.0f, 1.0f, 0.0f}, 1.0f, refused("inf", "1", 2, "0")},
      {inf, {1.0f, 0.5f}, 1.0f, refused("inf", "1", 1, "0.5")},
      {-inf, {0.0f, 0.0f, 0.0f, 1.0f}, 0.0f, refused("-inf", "0", 3, "1")},
      {inf, {}, 1.0f, ""},
      {-inf, {}, 0.0f, ""},
      {0.5f, {1.0f, 0.0f}, 1.0f, ""},
      // Rows of weight 0 take no part; the first weighted one is named.
      {inf, {1.0f, 0.0f, 0.0f}, 1.0f, refused("inf", "1", 2, "0"), {1.0f, 0.0f, 0.5f}},
      {-inf, {1.0f, 0.0f, 0.7f}, 0.0f, "", {0.0f, 1.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<float> labels(12, c.fill);
    std::copy(c.labels.begin(), c.labels.end(), labels.begin());
    std::vector<float> weights;
    if (!c.weights.empty()) {
      weights.assign(12, 1.0f);
      std::copy(c.weights.begin(), c.weights.end(), weights.begin());
    }
    auto f = test::make_fixture(labels, weights);
    StumpBooster<LogLossObjective, DenseTree, AllRowsSampler> first(base_config());
    first.update_one_iter(f->dataset);
    StumpBooster<LogLossObjective, DenseTree, AllRowsSampler> continued(base_config());
    continued.trees = first.trees;
    continued.init_score = c.start;
    EXPECT_EQ(test::error_of([&] { continued.update_one_iter(f->dataset); }), c.message);
    EXPECT_EQ(continued.trees.size(), c.message.empty() ? 2u : 1u);
    EXPECT_EQ(continued.train_scores.empty(), !c.message.empty());
  }
}

// A new model starts from the weighted statistic of its labels: rows of
// weight 0 take no part, so it equals the statistic of the other rows
// alone. Weights that the first round refuses are read by the start value
// before the check: they must reach the check and its message; weights that
// are all 0 leave nothing to learn from and are refused.
TEST(BoosterRound, StartsFromTheWeightedStatistic) {
  const std::string all_zero = "update_one_iter: every weight is 0; give some rows a positive weight";
  auto check = [&]<class O>() {
    SCOPED_TRACE(typeid(O).name());
    const std::size_t n = 24;
    auto full = fixture_for<O>(n);
    std::vector<float> w(n), kept;
    for (std::size_t i = 0; i < n; ++i) {
      w[i] = (i % 3 == 0) ? 1.0f : 0.0f;
      if (w[i] > 0.0f) kept.push_back(full->labels[i]);
    }
    auto f = test::make_fixture(full->labels, w);
    StumpBooster<O, DenseTree, AllRowsSampler> b(base_config());
    b.update_one_iter(f->dataset);
    EXPECT_EQ(b.init_score, b.objective.init_score(kept));
    EXPECT_NE(b.init_score, b.objective.init_score(full->labels));

    const auto bad_weight = [](std::size_t row, const char* v) {
      return "update_one_iter: the weight at row index " + std::to_string(row) + " is " + v +
             "; weights must be finite and >= 0";
    };
    const std::pair<float, std::string> refused[] = {
        {-0.5f, bad_weight(2, "-0.5")},
        {test::kNaN, bad_weight(2, "nan")},
        {std::numeric_limits<float>::infinity(), bad_weight(2, "inf")},
    };
    for (const auto& [bad, message] : refused) {
      std::vector<float> v(n, 1.0f);
      v[2] = bad;
      v[5] = -bad;  // a second one further down is not the one named
      auto g = test::make_fixture(full->labels, v);
      StumpBooster<O, DenseTree, AllRowsSampler> r(base_config());
      EXPECT_EQ(test::error_of([&] { r.update_one_iter(g->dataset); }), message);
      EXPECT_TRUE(r.trees.empty());
    }
    auto zero = test::make_fixture(full->labels, std::vector<float>(n, 0.0f));
    StumpBooster<O, DenseTree, AllRowsSampler> z(base_config());
    EXPECT_EQ(test::error_of([&] { z.update_one_iter(zero->dataset); }), all_zero);
    EXPECT_TRUE(z.trees.empty());
    EXPECT_TRUE(z.train_scores.empty());
  };
  check.operator()<MSEObjective>();
  check.operator()<LogLossObjective>();
  check.operator()<MAEObjective>();
  check.operator()<HuberObjective>();
  check.operator()<QuantileObjective>();
  check.operator()<PoissonObjective>();
}

// Weights whose sum the float histograms cannot hold gave NaN models: they
// are refused at the first round (softmax shares the check), while a sum just
// below the largest float trains.
TEST(BoosterRound, WeightsWhoseSumExceedsTheLargestFloatAreRefused) {
  const std::string refused =
      "update_one_iter: the weights sum to more than the largest float (3.4028235e+38); scale them down";
  struct Case {
    std::vector<float> head;  // the first weights; the rest are 0
    std::string message;
  };
  const Case cases[] = {
      {{3e38f, 3e38f}, refused},
      {{1e38f, 1e38f, 1e38f, 1e38f}, refused},
      // (Two weights of 1.7e38 would turn the weighted gradients infinite.)
      {{1e38f, 1e38f, 1e38f}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head[0]);
    std::vector<float> w(12, 0.0f);
    std::copy(c.head.begin(), c.head.end(), w.begin());
    auto f = fixture_for<MSEObjective>(12, w);
    StumpBooster<MSEObjective, DenseTree, AllRowsSampler> b(base_config());
    EXPECT_EQ(test::error_of([&] { b.update_one_iter(f->dataset); }), c.message);
    EXPECT_EQ(b.trees.size(), c.message.empty() ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tavrel
