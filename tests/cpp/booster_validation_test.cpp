// Validation of the single-output boosters (eval, valid_loss, seeding and
// accumulating validation scores) on hand-built trees, and every operation
// of this facet family on every CPU single-output combination of the
// registry, trained for a few rounds.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "booster/combinations.hpp"
#include "booster_test_util.hpp"
#include "data_test_util.hpp"
#include "registry/objective_tables.hpp"
#include "registry/registry.hpp"

namespace {

using namespace tavrel;
using Node = DenseTree::Node;
using DenseBooster = Booster<MSEObjective, CpuDepthwiseGrower, AllRowsSampler>;

using test::kNaN;

Node leaf(float v) { return Node{kLeafFeature, v, 0, 0, false}; }

using test::error_of;

// Five rows over three features; five trees of which tree 3 splits on
// feature 2 and tree 4 is a single leaf.
struct HandModel {
  std::vector<float> x = {0.5f, 7.0f, 1.0f, kNaN, 0.0f, 3.0f, 2.0f, -1.0f, 2.0f, -1.0f, kNaN, 5.0f, 3.0f, 3.0f, kNaN};
  std::unique_ptr<DenseBooster> booster = std::make_unique<DenseBooster>(Config{});

  HandModel() {
    booster->config.learning_rate = 0.3f;
    booster->init_score = 1.25f;
    auto stump = [](std::uint32_t f, float thr, float l, float r) {
      return DenseTree({Node{f, thr, 1, 2, true}, leaf(l), leaf(r)}, {1, 2}, {1, 0, 0}, {});
    };
    booster->trees = {stump(0, 1.0f, 0.5f, -1.0f), stump(1, 0.0f, 2.0f, 0.25f), stump(0, 2.5f, -0.75f, 1.5f),
                      stump(2, 2.0f, 0.125f, -2.0f), DenseTree({leaf(3.0f)}, {0, 1}, {0}, {})};
  }
  FeatureMatrix X(std::size_t rows = 5) const { return FeatureMatrix(x.data(), rows, 3); }
  const IBooster& model() const { return *booster; }
};

TEST(SeedValidScores, CountsOfRounds) {
  const HandModel m;
  std::vector<float> full(5), at(5);
  m.model().predict(m.X(), full);
  for (std::size_t k : {1, 3, 5, 6, 1000}) {
    SCOPED_TRACE(k);
    std::vector<float> seeded(5, kNaN);  // what the span held does not matter
    m.model().seed_valid_scores(m.X(), seeded, k);
    m.model().predict_at(m.X(), at, k);
    EXPECT_EQ(seeded, at);
    if (k >= 5) {
      EXPECT_EQ(seeded, full);
    }
  }
  // 0 rounds: the initial score alone, and X is not read at all.
  std::vector<float> seeded(3, kNaN);
  m.model().seed_valid_scores(FeatureMatrix(), seeded, 0);
  EXPECT_EQ(seeded, std::vector<float>(3, 1.25f));
  m.model().seed_valid_scores(m.X(), {}, 4);  // an empty span reads nothing

  const auto empty = std::make_unique<DenseBooster>(Config{});
  empty->init_score = -2.0f;
  empty->seed_valid_scores(m.X(), seeded, 1);
  EXPECT_EQ(seeded, std::vector<float>(3, -2.0f));
}

TEST(AccumulateLastRound, AddsTheNewestTreeOnce) {
  const HandModel m;
  std::vector<float> scores = {1, 2, 3, 4, 5};
  m.model().accumulate_last_round(m.X(), scores);  // tree 4 is the leaf 3.0
  const float step = 0.3f * 3.0f;
  EXPECT_EQ(scores, (std::vector<float>{1 + step, 2 + step, 3 + step, 4 + step, 5 + step}));
  m.model().accumulate_last_round(m.X(), scores);  // twice adds twice
  EXPECT_EQ(scores[0], (1 + step) + step);

  // A fresh one-tree model: seed 0 then accumulate gives predict bit for bit.
  HandModel one;
  one.booster->trees.resize(1);
  std::vector<float> seeded(5), predicted(5);
  one.model().seed_valid_scores(one.X(), seeded, 0);
  one.model().accumulate_last_round(one.X(), seeded);
  one.model().predict(one.X(), predicted);
  EXPECT_EQ(seeded, predicted);

  // Only the leading rows are scored: a span shorter than X.
  std::vector<float> two = {0, 0};
  one.model().accumulate_last_round(one.X(), two);
  EXPECT_EQ(two, (std::vector<float>{0.3f * 0.5f, 0.3f * 0.5f}));
}

TEST(AccumulateLastRound, ThreadCountsGiveTheSameBits) {
  std::vector<float> x(3000 * 3);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 37) % 101) / 25.0f - 2.0f;
  HandModel m;
  m.booster->trees.resize(4);  // the newest tree splits on feature 2
  const FeatureMatrix X(x.data(), 3000, 3);
  std::vector<float> first;
  for (std::int32_t threads : {1, 2, 8}) {
    test::ThreadsGuard guard(threads);
    std::vector<float> scores(3000, 0.1f);
    m.model().accumulate_last_round(X, scores);
    if (first.empty()) first = scores;
    EXPECT_EQ(scores, first) << threads << " threads";
  }
}

// Inputs that would read outside X, the trees or the labels are refused
// before any work; the spans keep their values.
TEST(Validation, RefusesWhatWouldReadOutside) {
  const HandModel m;
  const FeatureMatrix narrow(m.x.data(), 5, 2);
  std::vector<float> six(6, 9.0f), five(5, 9.0f);
  const std::vector<float> labels(5, 1.0f);
  struct Case {
    const char* message;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"seed_valid_scores: output has 6 elements but X has only 5 rows",
       [&] { m.model().seed_valid_scores(m.X(), six, 2); }},
      {"seed_valid_scores: X has 2 columns but the trees split on feature id 2",
       [&] { m.model().seed_valid_scores(narrow, five, 4); }},
      {"accumulate_last_round: output has 6 elements but X has only 5 rows",
       [&] { m.model().accumulate_last_round(m.X(), six); }},
      {"eval: 4 labels for 5 rows", [&] { m.model().eval(m.X(), std::span(labels).first(4)); }},
      {"eval: X has 2 columns but the trees split on feature id 2", [&] { m.model().eval(narrow, labels); }},
      {"valid_loss: 4 labels for 5 scores", [&] { m.model().valid_loss(five, std::span(labels).first(4)); }},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(six, std::vector<float>(6, 9.0f));
  EXPECT_EQ(five, std::vector<float>(5, 9.0f));

  // Fewer columns are fine for seed 3 (no tree there splits on feature 2).
  std::vector<float> seeded(5);
  m.model().seed_valid_scores(narrow, seeded, 3);

  // Without a tree there is no last round to add.
  const auto empty = std::make_unique<DenseBooster>(Config{});
  try {
    empty->accumulate_last_round(m.X(), five);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "accumulate_last_round: the booster holds no tree");
  }
  EXPECT_EQ(five, std::vector<float>(5, 9.0f));
}

TEST(Eval, EmptyInputsAndABoosterWithoutTrees) {
  const auto empty = std::make_unique<DenseBooster>(Config{});
  const std::vector<float> x = {1, 2, 3};
  const std::vector<float> y = {1.0f, -2.0f, 3.0f, 100.0f};  // the surplus label is not read
  EXPECT_FLOAT_EQ(empty->eval(FeatureMatrix(x.data(), 3, 1), y), (1.0f + 4.0f + 9.0f) / 3.0f);
  EXPECT_TRUE(std::isnan(empty->eval(FeatureMatrix(x.data(), 0, 1), {})));
  EXPECT_TRUE(std::isnan(empty->valid_loss({}, {})));
}

// ------------------------------------------------ every CPU combination

Config combo_config(const RegistryEntry& row) {
  Config c = test::base_config();
  c.dispatch.objective_name = std::string(row.objective);
  c.dispatch.grower_name = std::string(row.grower);
  c.dispatch.sampler_name = std::string(row.sampler);
  c.tree.min_data_in_leaf = 2;
  c.sampler.subsample = 0.8f;
  return c;
}

// What a fit loop does with a validation set, on every trained combination,
// and the other read-only operations of a trained model.
TEST(EveryCombination, ValidationInspectionAndExplanation) {
  std::size_t tested = 0;
  for (const auto& row : booster_registry) {
    // The softmax rows have tests of their own (booster_multiclass_test).
    if (row.factory == nullptr || row.objective == "softmax") continue;
    ++tested;
    const std::string objective(row.objective);
    SCOPED_TRACE(objective + "/" + std::string(row.grower) + "/" + std::string(row.sampler));
    const Config c = combo_config(row);
    const auto fixture = test::make_fixture(test::labels_for(objective == "logloss", 60));
    const FeatureMatrix X = fixture->matrix();
    const std::span<const float> y = fixture->labels;
    const std::size_t n = X.extent(0);
    auto booster = make_booster(c);

    // Seed after the first round with the rounds held before it (none),
    // then add each round: the scores follow predict up to float rounding.
    std::vector<float> valid(n), predicted(n);
    for (int round = 0; round < 4; ++round) {
      booster->update_one_iter(fixture->dataset);
      if (round == 0) booster->seed_valid_scores(X, valid, booster->n_iters() - 1);
      booster->accumulate_last_round(X, valid);
      booster->predict(X, predicted);
      test::expect_near_all(valid, predicted);
      if (round == 0) {
        EXPECT_EQ(valid, predicted);  // one rounded product and sum, as in predict
      }
      EXPECT_EQ(booster->valid_loss(valid, y), eval_objective_by_name(objective, c, valid, y));
    }

    // eval is the objective's loss of predict, bit for bit.
    EXPECT_EQ(booster->eval(X, y), eval_objective_by_name(objective, c, predicted, y));

    // Seeding with k rounds is predict_at(k); 0 rounds is the initial score.
    std::vector<float> seeded(n), at(n), init(n);
    for (std::size_t k : {1, 2, 4, 99}) {
      booster->seed_valid_scores(X, seeded, k);
      booster->predict_at(X, at, k);
      EXPECT_EQ(seeded, at) << k;
    }
    booster->seed_valid_scores(X, init, 0);

    // Leaf indices, contributions and accumulation give the same bits on
    // any thread count; each row's contributions add up to its raw score.
    std::vector<std::uint32_t> leaves_1;
    std::vector<double> contribs_1;
    std::vector<float> accumulated_1;
    for (std::int32_t threads : {1, 2, 8}) {
      test::ThreadsGuard guard(threads);
      std::vector<std::uint32_t> leaves(n * booster->n_trees());
      booster->predict_leaf(X, leaves);
      std::vector<double> contribs(n * 3);
      booster->pred_contribs(X, contribs, 2);
      std::vector<float> accumulated(n);
      booster->seed_valid_scores(X, accumulated, 3);
      booster->accumulate_last_round(X, accumulated);
      if (threads == 1) {
        leaves_1 = leaves;
        contribs_1 = contribs;
        accumulated_1 = accumulated;
        for (std::size_t r = 0; r < n; ++r) {
          const double sum = contribs[r * 3] + contribs[r * 3 + 1] + contribs[r * 3 + 2];
          EXPECT_NEAR(sum, predicted[r], 1e-5 * (1.0 + std::fabs(predicted[r]))) << "row " << r;
        }
      }
      EXPECT_EQ(leaves, leaves_1) << threads << " threads";
      EXPECT_EQ(contribs, contribs_1) << threads << " threads";
      EXPECT_EQ(accumulated, accumulated_1) << threads << " threads";
    }

    // Inspection answers for every combination.
    EXPECT_FALSE(booster->dump({}).empty());
    const auto split = booster->feature_importance(ImportanceType::split);
    EXPECT_LE(split.size(), 2u);

    // Cutting back to 2 rounds predicts what the first 2 rounds did.
    booster->predict_at(X, at, 2);
    booster->truncate(2);
    EXPECT_EQ(booster->n_iters(), 2u);
    booster->predict(X, predicted);
    EXPECT_EQ(predicted, at);
    booster->truncate(0);
    booster->predict(X, predicted);
    EXPECT_EQ(predicted, init);
  }
  EXPECT_EQ(tested, 90u);  // the cuda rows train on the fake device
}

}  // namespace
