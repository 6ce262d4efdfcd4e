// Softmax models: construction, the softmax round (exactly, with a stump
// grower), inference on hand-built trees, validation, contributions, the
// refusals of unsafe inputs, and every registered softmax combination end to
// end.

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "booster/combinations.hpp"
#include "booster/multiclass_booster_impl.hpp"
#include "booster/softmax.hpp"
#include "booster_test_util.hpp"
#include "data_test_util.hpp"
#include "registry/registry.hpp"

namespace {

using namespace tavrel;
using test::error_of;
using test::kNaN;
using test::three_classes;

constexpr float kInf = std::numeric_limits<float>::infinity();

// A stump grower that keeps every row set it was handed.
class RecordingStump : public test::StumpGrower<DenseTree> {
 public:
  explicit RecordingStump(const TreeConfig& c) : test::StumpGrower<DenseTree>(c) {}
  GrowResult<DenseTree> grow(const Dataset& ds, std::span<const float> grad, std::span<const float> hess,
                             std::span<const std::uint32_t> rows) {
    row_sets.emplace_back(rows.begin(), rows.end());
    return test::StumpGrower<DenseTree>::grow(ds, grad, hess, rows);
  }
  std::vector<std::vector<std::uint32_t>> row_sets;
};

using StumpBooster = MulticlassBooster<RecordingStump, AllRowsSampler>;
using BernoulliStumpBooster = MulticlassBooster<RecordingStump, BernoulliSampler>;
using DenseBooster = MulticlassBooster<CpuDepthwiseGrower, AllRowsSampler>;
using LevelBooster = MulticlassBooster<CpuLevelwiseGrower, AllRowsSampler>;

Config softmax_config(std::uint32_t n_classes = 3) {
  Config c = test::base_config();
  c.dispatch.objective_name = "softmax";
  c.objective.n_classes = n_classes;
  c.tree.min_data_in_leaf = 2;
  c.sampler.subsample = 0.8f;
  return c;
}

// The softmax of one row the way the round computes it: exponentials of the
// max-shifted scores in double, each rounded to float, divided in float by
// the double sum rounded to float.
std::vector<float> round_softmax(const std::vector<float>& s) {
  double m = s[0];
  for (float v : s) m = std::max(m, static_cast<double>(v));
  double sum = 0.0;
  std::vector<float> p(s.size());
  for (std::size_t k = 0; k < s.size(); ++k) {
    const double e = std::exp(static_cast<double>(s[k]) - m);
    p[k] = static_cast<float>(e);
    sum += e;
  }
  for (float& v : p) v /= static_cast<float>(sum);
  return p;
}

// A dense stump on feature f at threshold t (NaN left) with two leaf values,
// covers 10 = 6 + 4.
DenseTree stump(std::uint32_t f, float t, float left, float right) {
  std::vector<DenseTree::Node> nodes(3);
  nodes[0] = {f, t, 1, 2, true};
  nodes[1].threshold_or_value = left;
  nodes[2].threshold_or_value = right;
  return DenseTree(std::move(nodes), {1, 2}, {2.0f, 0.0f, 0.0f}, {10.0f, 6.0f, 4.0f});
}

// Three rounds of three classes of stumps on features 0 and 1.
std::vector<DenseTree> stump_model(std::size_t n_trees = 9) {
  std::vector<DenseTree> trees;
  for (std::size_t i = 0; i < n_trees; ++i) {
    const float a = 0.1f * static_cast<float>(i + 1);
    trees.push_back(stump(static_cast<std::uint32_t>(i % 2), 1.5f - 0.2f * static_cast<float>(i % 3), a, -a / 2));
  }
  return trees;
}

// The raw score of class k, row r, over the first m rounds, summed as the
// model sums it: in round order from 0, scaled, then the initial score added.
template <class Tree>
float reference_score(const std::vector<Tree>& trees, std::size_t K, const std::vector<float>& init, float lr,
                      FeatureMatrix X, std::size_t r, std::size_t k, std::size_t m) {
  float sum = 0.0f;
  for (std::size_t j = 0; j < m; ++j) sum += trees[j * K + k].walk_row(X, static_cast<std::uint32_t>(r));
  const float scaled = sum * lr;
  return init.empty() ? scaled : scaled + init[k];
}

TEST(MulticlassBooster, Construction) {
  struct Case {
    std::uint32_t n_classes;
    std::string grower, sampler;
    float subsample;
    std::string error;
  };
  const Case cases[] = {
      {0, "depthwise", "all_rows", 1.0f, "objective.n_classes must be >= 2 for softmax"},
      {1, "leafwise", "goss", 1.0f, "objective.n_classes must be >= 2 for softmax"},
      // The sampler complains before the class count.
      {1, "depthwise", "bernoulli", 0.0f, "sampler.subsample must be > 0 (got 0.000000)"},
      {2, "levelwise", "all_rows", 1.0f, ""},
      {40, "depthwise", "bernoulli", 0.5f, ""},
      {65536, "leafwise", "all_rows", 1.0f, ""},
      {65537, "levelwise", "goss", 1.0f, "objective.n_classes must be <= 65536 for softmax (got 65537)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grower + "/" + c.sampler + " K=" + std::to_string(c.n_classes));
    Config config = softmax_config(c.n_classes);
    config.dispatch.grower_name = c.grower;
    config.dispatch.sampler_name = c.sampler;
    config.sampler.subsample = c.subsample;
    config.booster.dart_drop_rate = 0.5f;  // accepted and ignored
    EXPECT_EQ(error_of([&] { make_booster(config); }), c.error);
    if (!c.error.empty()) continue;
    const auto b = make_booster(config);
    EXPECT_EQ(b->n_trees(), 0u);
    EXPECT_EQ(b->n_iters(), 0u);
    EXPECT_EQ(b->score_width(), c.n_classes);
  }
  // Float settings that can only train to NaN are refused for softmax too.
  Config nan_rate = softmax_config(3);
  nan_rate.booster.learning_rate = kNaN;
  EXPECT_EQ(error_of([&] { make_booster(nan_rate); }), "booster.learning_rate must be finite and >= 0 (got nan)");
  // A levelwise grower refuses constraints before anything else.
  Config constrained = softmax_config(1);
  constrained.dispatch.grower_name = "levelwise";
  constrained.tree.monotone_constraints = {1};
  EXPECT_NE(error_of([&] { make_booster(constrained); }).find("monotone"), std::string::npos);
}

TEST(SoftmaxRound, LabelClasses) {
  struct Case {
    float label;
    std::size_t k4;
  };
  const Case cases[] = {{0.0f, 0}, {0.4f, 0},    {0.5f, 1},   {1.49f, 1}, {2.5f, 3},  {2.4999f, 2},
                        {-0.4f, 0}, {-0.5f, 0}, {-0.6f, 0}, {3.5f, 0},  {3.4f, 3},  {kNaN, 0},
                        {kInf, 0},  {-kInf, 0}, {1e30f, 0}, {-1e30f, 0}};
  for (const Case& c : cases) EXPECT_EQ(internal::class_of_label(c.label, 4), c.k4) << c.label;
  EXPECT_EQ(internal::class_of_label(2.5f, 3), 0u);  // 3 is not a class of three
}

TEST(SoftmaxRound, GradientsAndHessians) {
  // Rows: p = 0, p = 1, p = NaN, p = 0.25, with weights 1, 2, 3, 0.
  const std::vector<float> probabilities = {0.0f, 1.0f, 1.0f, 0.0f, kNaN, 0.5f, 0.25f, 0.75f};
  const std::vector<std::uint32_t> labels = {0, 1, 0, 0};
  const std::vector<float> weights = {1.0f, 2.0f, 3.0f, 0.0f};
  std::vector<float> grad(4), hess(4);
  internal::compute_class_gradients(probabilities, 2, 0, labels, weights, grad, hess);
  EXPECT_EQ(grad[0], -1.0f);
  EXPECT_EQ(hess[0], 0.000001f);
  EXPECT_EQ(grad[1], 2.0f);
  EXPECT_EQ(hess[1], 0.000001f * 2.0f);
  EXPECT_TRUE(std::isnan(grad[2]));
  EXPECT_TRUE(std::isnan(hess[2]));  // a NaN product passes the floor
  EXPECT_EQ(grad[3], 0.0f);          // weight 0
  EXPECT_EQ(hess[3], 0.0f);
  internal::compute_class_gradients(probabilities, 2, 1, labels, {}, grad, hess);
  EXPECT_EQ(grad[3], 0.75f);
  EXPECT_EQ(hess[3], 0.25f * 0.75f);

  // Equal scores give every class exactly 1 / K in float.
  const std::vector<float> scores(7, 0.3f);
  std::vector<float> p(7);
  internal::compute_class_probabilities(scores, 7, p);
  for (float v : p) EXPECT_EQ(v, 1.0f / 7.0f);
}

TEST(SoftmaxRound, FirstRoundFromClassFrequencies) {
  auto f = test::make_fixture({0, 0, 0, 1, 1, 2});
  StumpBooster b(softmax_config());
  b.update_one_iter(f->dataset);
  const std::vector<float> init = {static_cast<float>(std::log(3.0 / 6.0)), static_cast<float>(std::log(2.0 / 6.0)),
                                   static_cast<float>(std::log(1.0 / 6.0))};
  EXPECT_EQ(b.init_scores, init);
  ASSERT_EQ(b.trees.size(), 3u);
  EXPECT_EQ(b.grower.grow_calls, 3);
  EXPECT_EQ(b.grower.recycle_calls, 3);

  // Every class's tree is fitted to the probabilities of the initial scores:
  // the stump's leaf is -G / (H + 1) over its rows.
  const std::vector<float> p = round_softmax(init);
  std::vector<bool> left(6);
  for (std::size_t r = 0; r < 6; ++r) left[r] = b.trees[0].leaf_for(f->matrix(), static_cast<std::uint32_t>(r)) == 1;
  for (std::size_t k = 0; k < 3; ++k) {
    double g[2] = {0, 0}, h[2] = {0, 0};
    for (std::size_t r = 0; r < 6; ++r) {
      const float t = f->labels[r] == static_cast<float>(k) ? 1.0f : 0.0f;
      g[left[r] ? 0 : 1] += p[k] - t;
      h[left[r] ? 0 : 1] += std::max((1.0f - p[k]) * p[k], 0.000001f);
    }
    EXPECT_EQ(test::leaf_values(b.trees[k]),
              (std::vector<float>{static_cast<float>(-g[0] / (h[0] + 1.0)), static_cast<float>(-g[1] / (h[1] + 1.0))}))
        << "class " << k;
    // The training scores: the initial score plus learning_rate x the tree.
    for (std::size_t r = 0; r < 6; ++r) {
      const float v = b.trees[k].walk_row(f->matrix(), static_cast<std::uint32_t>(r));
      EXPECT_EQ(b.train_scores[r * 3 + k], init[k] + 0.3f * v);
    }
  }

  // Weighted class frequencies: class 0 weighs 5 + 1 + 1 of 9. A class
  // without rows starts as if one row of weight 1 were of it, log(1 / 9).
  auto g = test::make_fixture({0, 1, 0, 1, 0}, {5, 1, 1, 1, 1});
  StumpBooster four(softmax_config(4));
  four.update_one_iter(g->dataset);
  EXPECT_EQ(four.init_scores[0], static_cast<float>(std::log(7.0 / 9.0)));
  EXPECT_EQ(four.init_scores[1], static_cast<float>(std::log(2.0 / 9.0)));
  EXPECT_EQ(four.init_scores[2], static_cast<float>(std::log(1.0 / 9.0)));
  EXPECT_EQ(four.init_scores[3], four.init_scores[2]);
  // Equal weights start as no weights do, below 1 as well: a class without
  // rows counts one row of the smallest weight, log(1 / 5).
  auto halves = test::make_fixture({0, 1, 0, 1, 0}, std::vector<float>(5, 0.5f));
  StumpBooster half(softmax_config(4));
  half.update_one_iter(halves->dataset);
  EXPECT_EQ(half.init_scores[0], static_cast<float>(std::log(3.0 / 5.0)));
  EXPECT_EQ(half.init_scores[2], static_cast<float>(std::log(1.0 / 5.0)));

  // Rounds append K trees each and never touch the initial scores again.
  b.update_one_iter(f->dataset);
  EXPECT_EQ(b.trees.size(), 6u);
  EXPECT_EQ(b.init_scores, init);
  EXPECT_EQ(b.n_iters(), 2u);
}

// Labels that are not class ids, weights that are not finite, or negative
// weights, are refused at the first round naming the first bad row, before
// any tree; so are weights that are all 0.
TEST(SoftmaxRound, RefusesLabelsAndWeightsThatAreNotFinite) {
  struct Case {
    std::vector<float> labels, weights;
    std::string error;
  };
  const std::string classes = "softmax labels must be whole numbers from 0 to 2 (3 classes)";
  const std::string more = "set objective.n_classes to the number of classes";
  const Case cases[] = {
      {{0, 1, kNaN, 2}, {}, "update_one_iter: the label at row index 2 is nan; labels must be finite"},
      {{0, kInf, 1, 2}, {}, "update_one_iter: the label at row index 1 is inf; labels must be finite"},
      {{0, 1, 2, 1}, {1, 1, 1, kNaN}, "update_one_iter: the weight at row index 3 is nan; weights must be finite and >= 0"},
      {{0, 1, 2, 1}, {1, -1, 1, 1}, "update_one_iter: the weight at row index 1 is -1; weights must be finite and >= 0"},
      {{0, 1, 2, 1}, {0, 0, 0, 0}, "update_one_iter: every weight is 0; give some rows a positive weight"},
      // Not a class of three: beyond the count, negative, or between classes.
      // A whole number beyond the count names the setting that sets it.
      {{0, 1, 2, 3}, {}, "update_one_iter: the label at row index 3 is 3; " + classes + "; " + more},
      {{0, -1, 2, 1}, {}, "update_one_iter: the label at row index 1 is -1; " + classes},
      {{0, 1, 2.6f, 7}, {}, "update_one_iter: the label at row index 2 is 2.6; " + classes},
      {{0, 1, 2, 1e30f}, {}, "update_one_iter: the label at row index 3 is 1e+30; " + classes},
      {{-0.0f, 1, 2, 1}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto f = test::make_fixture(c.labels, c.weights);
    StumpBooster b(softmax_config());
    if (c.error.empty()) {
      EXPECT_NO_THROW(b.update_one_iter(f->dataset));
      continue;
    }
    EXPECT_EQ(error_of([&] { b.update_one_iter(f->dataset); }), c.error);
    EXPECT_TRUE(b.trees.empty());
    EXPECT_TRUE(b.train_scores.empty());
  }
}

TEST(SoftmaxRound, EveryClassDrawsItsOwnRows) {
  auto f = test::make_fixture(three_classes(40));
  Config c = softmax_config();
  c.sampler.subsample = 0.5f;
  BernoulliStumpBooster b(c);
  b.update_one_iter(f->dataset);
  // The same draws from a generator seeded alike, one sample per class.
  std::mt19937 rng(c.booster.random_seed);
  BernoulliSampler sampler(c);
  std::vector<float> grad(40), hess(40);
  std::vector<std::uint32_t> out(40);
  ASSERT_EQ(b.grower.row_sets.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t n = sampler.sample(grad, hess, rng, out);
    EXPECT_EQ(b.grower.row_sets[k], std::vector<std::uint32_t>(out.begin(), out.begin() + n)) << k;
  }
  EXPECT_NE(b.grower.row_sets[0], b.grower.row_sets[1]);
  EXPECT_TRUE(b.grower.seeded_after.empty());

  // A booster continued from that round draws afresh, every class other
  // rows, and seeds the grower's generator with the rounds it holds.
  BernoulliStumpBooster continued(c);
  continued.trees = b.trees;
  continued.init_scores = b.init_scores;
  continued.update_one_iter(f->dataset);
  ASSERT_EQ(continued.grower.row_sets.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NE(continued.grower.row_sets[k], b.grower.row_sets[k]) << k;
  EXPECT_EQ(continued.grower.seeded_after, std::vector<std::uint64_t>{1});

  // all_rows hands every tree every row.
  StumpBooster all(softmax_config());
  all.update_one_iter(f->dataset);
  std::vector<std::uint32_t> every(40);
  std::iota(every.begin(), every.end(), 0u);
  for (const auto& rows : all.grower.row_sets) EXPECT_EQ(rows, every);
}

TEST(SoftmaxRound, WarmStartContinuesBitForBit) {
  auto f = test::make_fixture(three_classes(30));
  const Config c = softmax_config();
  DenseBooster straight(c);
  for (int r = 0; r < 4; ++r) straight.update_one_iter(f->dataset);

  DenseBooster first(c);
  for (int r = 0; r < 2; ++r) first.update_one_iter(f->dataset);
  DenseBooster continued(c);
  continued.trees = first.trees;
  continued.init_scores = first.init_scores;
  for (int r = 0; r < 2; ++r) continued.update_one_iter(f->dataset);
  EXPECT_EQ(continued.train_scores, straight.train_scores);
  EXPECT_EQ(continued.init_scores, straight.init_scores);
  ASSERT_EQ(continued.trees.size(), 12u);
  EXPECT_EQ(continued.dump({}), straight.dump({}));

  // Without initial scores the warm start begins from zeros; with a tree
  // count that is not a multiple of K, tree a still goes to class a mod K.
  StumpBooster odd(c);
  odd.trees = {stump(0, 2.0f, 1.0f, -1.0f)};  // a cut: bins and values route alike
  odd.update_one_iter(f->dataset);
  EXPECT_TRUE(odd.init_scores.empty());
  EXPECT_EQ(odd.grower.seeded_after, std::vector<std::uint64_t>{1});  // a part of a round counts as one
  ASSERT_EQ(odd.trees.size(), 4u);
  for (std::size_t r = 0; r < 30; ++r) {
    const auto row = static_cast<std::uint32_t>(r);
    EXPECT_EQ(odd.train_scores[r * 3 + 0], 0.3f * odd.trees[0].walk_row(f->matrix(), row) +
                                               0.3f * odd.trees[1].walk_row(f->matrix(), row));
    EXPECT_EQ(odd.train_scores[r * 3 + 1], 0.3f * odd.trees[2].walk_row(f->matrix(), row));
  }

  // Another dataset than the first round's is refused before any change.
  auto other = test::make_fixture(three_classes(31));
  EXPECT_EQ(error_of([&] { continued.update_one_iter(other->dataset); }),
            "update_one_iter: the dataset has 31 rows, but the booster trains on 30 rows");
  EXPECT_EQ(continued.trees.size(), 12u);
}

TEST(MulticlassInference, RawScoresClassesAndStages) {
  auto f = test::make_fixture(three_classes(23));
  const FeatureMatrix X = f->matrix();
  DenseBooster b(softmax_config());
  b.trees = stump_model(9);
  b.init_scores = {0.5f, -0.25f, 0.1f};
  const std::size_t n = X.extent(0);

  for (const std::size_t m : {1u, 2u, 3u}) {
    const std::vector<float> raw = b.raw_scores(X, m);
    ASSERT_EQ(raw.size(), n * 3);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t k = 0; k < 3; ++k)
        EXPECT_EQ(raw[r * 3 + k], reference_score(b.trees, 3, b.init_scores, 0.3f, X, r, k, m));
  }
  EXPECT_EQ(b.raw_scores(X, 0), b.raw_scores(X, 3));
  EXPECT_EQ(b.raw_scores(X, 99), b.raw_scores(X, 3));

  // Staged block k is predict_at(k + 1); the last block is predict.
  std::vector<float> staged(3 * n + 2, -7.0f), at(n), full(n);
  b.predict_staged(X, staged);
  for (std::size_t k = 0; k < 3; ++k) {
    b.predict_at(X, at, k + 1);
    EXPECT_EQ(std::vector<float>(staged.begin() + k * n, staged.begin() + (k + 1) * n), at) << k;
  }
  b.predict(X, full);
  EXPECT_EQ(at, full);
  EXPECT_EQ(staged[3 * n], -7.0f);  // nothing past the stages
  for (std::size_t r = 0; r < n; ++r) {
    const std::vector<float> raw = b.raw_scores(X, 0);
    const std::size_t best = std::max_element(raw.begin() + r * 3, raw.begin() + r * 3 + 3) - (raw.begin() + r * 3);
    EXPECT_EQ(full[r], static_cast<float>(best));
  }

  // An incomplete last round takes part in nothing here.
  DenseBooster seven(softmax_config());
  seven.trees = stump_model(7);
  seven.init_scores = b.init_scores;
  std::vector<float> seven_full(n);
  seven.predict(X, seven_full);
  b.predict_at(X, at, 2);
  EXPECT_EQ(seven_full, at);
  std::vector<float> seven_staged(3 * n, -7.0f);
  seven.predict_staged(X, seven_staged);
  EXPECT_EQ(seven_staged[2 * n], -7.0f);

  // Without whole rounds: the initial scores alone, or class 0 without them.
  DenseBooster empty(softmax_config());
  empty.trees = stump_model(2);
  std::vector<float> none(n, -1.0f);
  empty.predict_staged(X, none);
  EXPECT_EQ(none, std::vector<float>(n, -1.0f));
  empty.predict(X, none);
  EXPECT_EQ(none, std::vector<float>(n, 0.0f));
  empty.init_scores = {0.1f, 0.7f, 0.7f};
  empty.predict(X, none);
  EXPECT_EQ(none, std::vector<float>(n, 1.0f));  // the first of the tied highest
  EXPECT_EQ(empty.raw_scores(FeatureMatrix(X.data_handle(), 0, 2), 0).size(), 0u);
}

// Rows in several blocks, with NaN features, on dense and oblivious trees:
// every raw score is the reference sum on any thread count, and a model of
// the most classes scores its rows all the same.
TEST(MulticlassInference, RawScoresOfEveryBlockOnAnyThreadCount) {
  auto f = test::make_fixture(three_classes(700));
  const FeatureMatrix X = f->matrix();
  const std::size_t n = X.extent(0);
  DenseBooster dense(softmax_config());
  dense.trees = stump_model(9);
  dense.init_scores = {0.5f, -0.25f, 0.1f};
  LevelBooster level(softmax_config());
  for (int round = 0; round < 5; ++round) level.update_one_iter(f->dataset);
  const auto expect_reference = [&](const auto& b) {
    for (const std::int32_t threads : {1, 2, 8}) {
      SCOPED_TRACE(threads);
      test::ThreadsGuard guard(threads);
      const std::vector<float> raw = b.raw_scores(X, 0);
      ASSERT_EQ(raw.size(), n * 3);
      const std::size_t m = b.trees.size() / 3;
      for (std::size_t r = 0; r < n; ++r)
        for (std::size_t k = 0; k < 3; ++k)
          ASSERT_EQ(raw[r * 3 + k], reference_score(b.trees, 3, b.init_scores, 0.3f, X, r, k, m)) << r << " " << k;
    }
  };
  expect_reference(dense);
  expect_reference(level);

  DenseBooster widest(softmax_config(kMaxClasses));
  widest.init_scores.assign(kMaxClasses, -1.0f);
  widest.init_scores[40000] = 2.0f;
  const FeatureMatrix two(X.data_handle(), 2, 2);
  std::vector<float> classes(2);
  widest.predict(two, classes);
  EXPECT_EQ(classes, std::vector<float>(2, 40000.0f));
  const std::vector<float> raw = widest.raw_scores(two, 0);
  ASSERT_EQ(raw.size(), 2 * std::size_t{kMaxClasses});
  EXPECT_EQ(std::vector<float>(raw.begin() + kMaxClasses, raw.end()), widest.init_scores);
}

// A row's class needs only its own scores: under an address-space limit
// (ulimit -v) that a rows x K score matrix would not fit, a model of the most
// classes still predicts every row's class, and what does need such a matrix
// (raw scores, stages, a training round) is refused naming the rows x
// classes figure, before any work, instead of failing with a bare bad_alloc.
TEST(MulticlassInference, ClassIdsOfManyClassesNeedNoScoreMatrix) {
  const test::ThreadsGuard serial(1);  // no thread stacks or arenas under the limit
  constexpr std::size_t kRows = 1024;  // x 65536 classes: 256 MiB of scores
  auto f = test::make_fixture(std::vector<float>(kRows, 0.0f));
  const FeatureMatrix X = f->matrix();
  // One round: class 7 wins the rows whose feature 0 goes left, class 65535
  // the others, each over class 40000's initial score.
  DenseBooster widest(softmax_config(kMaxClasses));
  widest.init_scores.assign(kMaxClasses, -1.0f);
  widest.init_scores[40000] = 0.0f;
  for (std::size_t k = 0; k < kMaxClasses; ++k) {
    widest.trees.push_back(stump(0, 1.5f, k == 7 ? 10.0f : 0.0f, k + 1 == kMaxClasses ? 10.0f : 0.0f));
  }
  std::vector<float> expected(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    expected[r] = widest.trees[7].walk_row(X, static_cast<std::uint32_t>(r)) > 0.0f ? 7.0f : 65535.0f;
  }
  ASSERT_NE(std::count(expected.begin(), expected.end(), 7.0f), 0);
  ASSERT_NE(std::count(expected.begin(), expected.end(), 65535.0f), 0);
  DenseBooster untrained(softmax_config(kMaxClasses));
  std::vector<float> classes(kRows, -1.0f), staged(kRows, -1.0f);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  std::uint64_t mapped_pages = 0;
  std::ifstream("/proc/self/statm") >> mapped_pages;
  const std::uint64_t headroom = std::uint64_t{128} << 20;
  rlimit limited = saved;
  limited.rlim_cur = mapped_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE)) + headroom;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
  std::string predicted;
  try {
    widest.predict(X, classes);
  } catch (const std::exception& e) {
    predicted = e.what();
  }
  const std::string raw = error_of([&] { widest.raw_scores(X, 0); });
  const std::string stages = error_of([&] { widest.predict_staged(X, staged); });
  const std::string round = error_of([&] { untrained.update_one_iter(f->dataset); });
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);

  EXPECT_EQ(predicted, "");
  EXPECT_EQ(classes, expected);
  const std::pair<std::string, std::string> refusals[] = {
      {raw, "raw_scores: 1024 rows x 65536 classes need 256.0 MiB for the class scores; this process can get "},
      {stages,
       "predict_staged: 1024 rows x 65536 classes need 512.0 MiB for the running sums and class scores; this "
       "process can get "},
      {round,
       "update_one_iter: 1024 rows x 65536 classes need 512.0 MiB for the training scores and probabilities; this "
       "process can get "},
  };
  for (const auto& [message, start] : refusals) {
    EXPECT_EQ(message.rfind(start, 0), 0u) << message;
    EXPECT_TRUE(message.ends_with(" MiB more")) << message;
  }
  EXPECT_EQ(staged, std::vector<float>(kRows, -1.0f));
  EXPECT_TRUE(untrained.train_scores.empty());
}

TEST(MulticlassInference, ClassChoiceAndProbabilities) {
  struct Case {
    std::vector<float> scores;
    float cls;
    std::vector<double> proba;  // empty: every probability NaN
  };
  const double third = 1.0 / 3.0;
  const Case cases[] = {
      {{0.5f, 0.5f, 0.2f}, 0.0f, {}},
      {{0.2f, 0.5f, 0.5f}, 1.0f, {}},
      {{kNaN, 3.0f, 4.0f}, 0.0f, {}},
      {{1.0f, kNaN, 0.0f}, 0.0f, {}},
      {{0.0f, 0.0f, 0.0f}, 0.0f, {third, third, third}},
      {{0.0f, std::log(2.0f), -kInf}, 1.0f, {}},
      {{1000.0f, 0.0f, 0.0f}, 0.0f, {1.0, 0.0, 0.0}},
      {{-kInf, -kInf, -kInf}, 0.0f, {}},
      {{kInf, 0.0f, 0.0f}, 0.0f, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.scores));
    std::vector<float> cls(1);
    internal::write_class_ids(c.scores, 3, cls);
    EXPECT_EQ(cls[0], c.cls);
    std::vector<double> p(3);
    internal::write_class_probabilities(c.scores, 3, p);
    const bool any_nan = std::isnan(c.scores[0]) || std::isnan(c.scores[1]) || std::isnan(c.scores[2]) ||
                         c.scores[0] == kInf || (c.scores[0] == -kInf && c.scores[1] == -kInf);
    if (any_nan) {
      for (double v : p) EXPECT_TRUE(std::isnan(v));
    } else if (!c.proba.empty()) {
      EXPECT_EQ(p, c.proba);
    } else {
      EXPECT_NEAR(p[0] + p[1] + p[2], 1.0, 1e-15);
    }
  }
  // K = 2 with scores 0 and ln 2: 1/3 and 2/3; -inf beside finite scores is 0.
  std::vector<double> two(2);
  internal::write_class_probabilities(std::vector<float>{0.0f, std::log(2.0f)}, 2, two);
  EXPECT_NEAR(two[0], 1.0 / 3.0, 1e-7);
  EXPECT_NEAR(two[1], 2.0 / 3.0, 1e-7);
  std::vector<double> p(3);
  internal::write_class_probabilities(std::vector<float>{0.0f, std::log(2.0f), -kInf}, 3, p);
  EXPECT_EQ(p[2], 0.0);

  // predict_proba is the softmax of the raw scores; without trees and initial
  // scores every class is 1 / K.
  auto f = test::make_fixture(three_classes(11));
  DenseBooster b(softmax_config());
  std::vector<double> proba(11 * 3);
  b.predict_proba(f->matrix(), proba);
  for (double v : proba) EXPECT_EQ(v, 1.0 / 3.0);
  b.trees = stump_model(6);
  b.init_scores = {0.5f, -0.25f, 0.1f};
  b.predict_proba(f->matrix(), proba);
  std::vector<double> want(11 * 3);
  internal::write_class_probabilities(b.raw_scores(f->matrix(), 0), 3, want);
  EXPECT_EQ(proba, want);
}

TEST(MulticlassInference, LeavesDumpImportanceAndTruncation) {
  auto f = test::make_fixture(three_classes(9));
  const FeatureMatrix X = f->matrix();
  DenseBooster b(softmax_config());
  EXPECT_EQ(b.dump({}), "");
  EXPECT_TRUE(b.feature_importance(ImportanceType::split).empty());
  b.truncate(0);

  b.trees = stump_model(7);
  b.trees[6] = stump(5, 0.5f, 1.0f, 2.0f);
  EXPECT_EQ(b.n_iters(), 2u);
  EXPECT_EQ(b.n_trees(), 7u);
  const std::vector<double> split = b.feature_importance(ImportanceType::split);
  EXPECT_EQ(split, (std::vector<double>{3.0, 3.0, 0.0, 0.0, 0.0, 1.0}));
  EXPECT_EQ(b.feature_importance(ImportanceType::gain)[0], 6.0);

  // Headers name round and class; every tree, the incomplete round's too.
  const std::string text = b.dump(std::vector<std::string>{"a", "b"});
  EXPECT_EQ(text.rfind("tree 0 class 0:\na <= 1.500000 [nan->left] gain=2.000000 cover=10\n", 0), 0u);
  EXPECT_NE(text.find("tree 1 class 0:\nb <= "), std::string::npos);
  EXPECT_NE(text.find("tree 2 class 0:\nf5 <= 0.500000"), std::string::npos);

  // Leaf columns follow the trees, the incomplete round included. Feature 5
  // is beyond X, so this model is refused; without it the leaves are node ids.
  std::vector<std::uint32_t> leaves(9 * 7);
  EXPECT_EQ(error_of([&] { b.predict_leaf(X, leaves); }),
            "predict_leaf: X has 2 columns but the trees split on feature id 5");
  b.trees[6] = stump(1, 0.5f, 1.0f, 2.0f);
  b.predict_leaf(X, leaves);
  for (std::size_t r = 0; r < 9; ++r)
    for (std::size_t t = 0; t < 7; ++t)
      EXPECT_EQ(leaves[r * 7 + t], b.trees[t].leaf_for(X, static_cast<std::uint32_t>(r)));

  b.init_scores = {1, 2, 3};
  b.truncate(3);
  EXPECT_EQ(b.n_trees(), 7u);
  b.truncate(std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(b.n_trees(), 7u);
  b.truncate(2);
  EXPECT_EQ(b.n_trees(), 6u);
  b.truncate(0);
  EXPECT_EQ(b.n_trees(), 0u);
  EXPECT_EQ(b.init_scores, (std::vector<float>{1, 2, 3}));
}

TEST(MulticlassValidation, CrossEntropy) {
  struct Case {
    std::size_t K;
    std::vector<float> scores, labels;
    float loss;
  };
  const float two_labels = static_cast<float>(std::log(1.0 + std::exp(-2.0)));  // (1, 3), class 1
  const float wrong = static_cast<float>(2.0 + std::log(1.0 + std::exp(-2.0)));  // (1, 3), class 0
  const Case cases[] = {
      {3, {2, 1, 0, 0, 0, 0}, {0, 2}, 0.7531091f},
      {2, {0, 0}, {1}, static_cast<float>(std::log(2.0))},
      {2, {1, 3}, {1}, two_labels},
      {2, {1, 3, 1, 3, 1, 3, 1, 3, 1, 3}, {0, 5, -1, 2.5f, kNaN}, wrong},
      {2, {1, 3, 99, 99}, {1}, two_labels},  // scores past the labels are not read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.scores));
    EXPECT_FLOAT_EQ(internal::softmax_cross_entropy(c.scores, c.K, c.labels), c.loss);
  }
  EXPECT_TRUE(std::isnan(internal::softmax_cross_entropy({}, 3, {})));
  EXPECT_TRUE(std::isnan(internal::softmax_cross_entropy(std::vector<float>{kNaN, 0, 0}, 3, std::vector<float>{1})));
  // A class score of +inf (finite leaves can add up to one) takes the
  // limit: 0 for the label's class alone there, inf for a label's class
  // below it; several classes at +inf with the label's have none.
  const auto loss = [](std::vector<float> scores, float label) {
    return internal::softmax_cross_entropy(scores, 3, std::vector<float>{label});
  };
  EXPECT_EQ(loss({kInf, 0, 0}, 0), 0.0f);
  EXPECT_EQ(loss({0, -kInf, kInf}, 2), 0.0f);
  EXPECT_EQ(loss({kInf, 0, 0}, 1), kInf);
  EXPECT_EQ(loss({kInf, kInf, 0}, 2), kInf);
  EXPECT_TRUE(std::isnan(loss({kInf, kInf, 0}, 0)));
  EXPECT_TRUE(std::isnan(loss({kInf, kNaN, 0}, 0)));
  EXPECT_EQ(internal::softmax_cross_entropy(std::vector<float>{kInf, 0, 0, 1, 3, 2}, 3, std::vector<float>{0, 1}),
            static_cast<float>((0.0 - ((3.0 - 3.0) - std::log(std::exp(-2.0) + 1.0 + std::exp(-1.0)))) / 2.0));

  // eval of a model without trees or initial scores is log K.
  auto f = test::make_fixture(three_classes(8));
  MulticlassBooster<CpuDepthwiseGrower, GossSampler> b(softmax_config(4));
  EXPECT_FLOAT_EQ(b.eval(f->matrix(), f->labels), static_cast<float>(std::log(4.0)));
  EXPECT_TRUE(std::isnan(b.valid_loss({}, {})));
}

TEST(MulticlassValidation, SeedingAndAccumulation) {
  auto f = test::make_fixture(three_classes(13));
  const FeatureMatrix X = f->matrix();
  const std::size_t n = 13;
  DenseBooster b(softmax_config());

  // Zero rounds: the initial scores over the whole span, X unread.
  std::vector<float> seeded(7, -1.0f);
  b.seed_valid_scores(FeatureMatrix(nullptr, 0, 0), seeded, 0);
  EXPECT_EQ(seeded, std::vector<float>(7, 0.0f));
  b.init_scores = {0.5f, 1.5f, 2.5f};
  b.seed_valid_scores(FeatureMatrix(nullptr, 0, 0), seeded, 0);
  EXPECT_EQ(seeded, (std::vector<float>{0.5f, 1.5f, 2.5f, 0.5f, 1.5f, 2.5f, 0.5f}));

  // The fit loop's sequence: seed with the rounds before, add each round.
  b.trees = stump_model(3);
  std::vector<float> valid(n * 3 + 1, -9.0f);
  b.seed_valid_scores(X, valid, 0);
  b.accumulate_last_round(X, valid);
  const std::vector<float> first = b.raw_scores(X, 1);
  EXPECT_EQ(std::vector<float>(valid.begin(), valid.end() - 1), first);  // one product and one sum
  b.trees = stump_model(9);
  b.accumulate_last_round(X, valid);  // the newest round is trees 6..8
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t k = 0; k < 3; ++k)
      EXPECT_EQ(valid[r * 3 + k],
                first[r * 3 + k] + 0.3f * b.trees[6 + k].walk_row(X, static_cast<std::uint32_t>(r)));
  EXPECT_EQ(b.valid_loss(std::span<const float>(valid).first(n * 3), f->labels),
            internal::softmax_cross_entropy(std::span<const float>(valid).first(n * 3), 3, f->labels));

  // Seeding with rounds copies raw_scores to the front and leaves the rest.
  std::vector<float> longer(n * 3 + 2, -9.0f);
  b.seed_valid_scores(X, longer, 2);
  EXPECT_EQ(std::vector<float>(longer.begin(), longer.begin() + n * 3), b.raw_scores(X, 2));
  EXPECT_EQ(longer[n * 3 + 1], -9.0f);
  b.seed_valid_scores(X, longer, 99);
  EXPECT_EQ(std::vector<float>(longer.begin(), longer.begin() + n * 3), b.raw_scores(X, 0));

  // No rows: nothing read or written, even without trees.
  DenseBooster fresh(softmax_config());
  std::vector<float> none;
  fresh.accumulate_last_round(FeatureMatrix(X.data_handle(), 0, 2), none);
  EXPECT_EQ(error_of([&] { fresh.accumulate_last_round(X, longer); }),
            "accumulate_last_round: the booster holds no whole round");
}

TEST(MulticlassContributions, SlicesAddUpPerClass) {
  auto f = test::make_fixture(three_classes(17));
  const FeatureMatrix X = f->matrix();
  const std::size_t n = 17, w = 3;
  DenseBooster b(softmax_config());
  b.trees = stump_model(9);
  b.trees.pop_back();  // class 2 has one tree fewer
  b.init_scores = {0.5f, -0.25f, 0.1f};
  std::vector<double> out(n * 3 * w + 1, 42.0);
  b.pred_contribs(X, out, 2);
  EXPECT_EQ(out.back(), 42.0);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t k = 0; k < 3; ++k) {
      const double* s = &out[(r * 3 + k) * w];
      float want = 0.0f;
      for (std::size_t t = k; t < b.trees.size(); t += 3) want += b.trees[t].walk_row(X, static_cast<std::uint32_t>(r));
      EXPECT_NEAR(s[0] + s[1] + s[2], 0.3 * want + b.init_scores[k], 1e-5) << r << " " << k;
    }
  }
  // A feature no tree of a class splits on gets 0 in that class.
  DenseBooster one(softmax_config(2));
  one.trees = {stump(0, 1.5f, 1.0f, -1.0f), stump(1, 0.5f, 2.0f, 3.0f)};
  std::vector<double> two(n * 2 * w);
  one.pred_contribs(X, two, 2);
  for (std::size_t r = 0; r < n; ++r) {
    EXPECT_EQ(two[(r * 2 + 0) * w + 1], 0.0);  // class 0 has no split on feature 1
    EXPECT_EQ(two[(r * 2 + 1) * w + 0], 0.0);  // class 1 has none on feature 0
    // Without initial scores the bias is lr x the tree's expected value.
    EXPECT_DOUBLE_EQ(two[(r * 2 + 0) * w + 2], static_cast<double>(0.3f) * (1.0 * 6 + -1.0 * 4) / 10);
  }

  // Trees without covers: the dense message from the row loop's check, the
  // oblivious one from the conversion; out untouched either way.
  std::vector<double> untouched(n * 3 * w, 7.0);
  b.trees[4].covers.clear();
  EXPECT_EQ(error_of([&] { b.pred_contribs(X, untouched, 2); }),
            "tree_shap: tree carries no per-node covers (model predates format v6 or was hand-built)");
  LevelBooster level(softmax_config());
  level.trees.assign(3, ObliviousTree({{0, 1.5f, true}}, {1.0f, 2.0f}, {1.0f}, {}));
  EXPECT_EQ(error_of([&] { level.pred_contribs(FeatureMatrix(X.data_handle(), 0, 2), untouched, 2); }),
            "oblivious tree carries no covers (model predates leaf-cover recording); retrain to enable pred_contribs");
  EXPECT_EQ(untouched, std::vector<double>(n * 3 * w, 7.0));
}

// Inputs that would read past X or write past an output: std::invalid_argument
// before any work, the output left as it was.
TEST(MulticlassBooster, RefusesShortOutputsAndNarrowInputs) {
  auto f = test::make_fixture(three_classes(5));
  const FeatureMatrix X = f->matrix();
  const FeatureMatrix narrow(f->X.data(), 5, 1);  // the trees split on feature 1 too
  DenseBooster b(softmax_config());
  b.trees = stump_model(6);
  b.init_scores = {0.5f, -0.25f, 0.1f};

  std::vector<float> f4(4, -1.0f), f5(5, -1.0f), f9(9, -1.0f), f14(14, -1.0f);
  std::vector<double> d14(14, -1.0), d15(15, -1.0), d44(44, -1.0);
  std::vector<std::uint32_t> u29(29, 9u);
  const std::vector<float> labels4(4, 0.0f), labels6(6, 0.0f);
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { b.predict(X, f4); }, "predict: output holds 4 values, fewer than 5 rows"},
      {[&] { b.predict_at(narrow, f5, 1); }, "predict_at: X has 1 columns but the trees split on feature id 1"},
      {[&] { b.predict_staged(X, f9); }, "predict_staged: output holds 9 values, fewer than 2 stages x 5 rows"},
      {[&] { b.predict_proba(X, d14); }, "predict_proba: output holds 14 values, fewer than 5 rows x 3 classes"},
      {[&] { b.predict_proba(narrow, d15); }, "predict_proba: X has 1 columns but the trees split on feature id 1"},
      {[&] { b.predict_leaf(X, u29); }, "predict_leaf: output holds 29 values, fewer than 5 rows x 6 trees"},
      {[&] { b.pred_contribs(X, d44, 2); }, "pred_contribs: output holds 44 values, fewer than 5 rows x 9 columns"},
      {[&] { b.seed_valid_scores(X, f14, 1); },
       "seed_valid_scores: output holds 14 values, fewer than 5 rows x 3 classes"},
      {[&] { b.accumulate_last_round(X, f14); },
       "accumulate_last_round: output holds 14 values, fewer than 5 rows x 3 classes"},
      {[&] { b.eval(X, labels4); }, "eval: 4 labels for 5 rows"},
      {[&] { b.eval(X, labels6); }, "eval: 6 labels for 5 rows"},
      {[&] { b.valid_loss(f14, std::vector<float>(5, 0.0f)); },
       "valid_loss: scores hold 14 values, fewer than 5 labels x 3 classes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(f4, std::vector<float>(4, -1.0f));
  EXPECT_EQ(f5, std::vector<float>(5, -1.0f));
  EXPECT_EQ(f9, std::vector<float>(9, -1.0f));
  EXPECT_EQ(f14, std::vector<float>(14, -1.0f));
  EXPECT_EQ(d14, std::vector<double>(14, -1.0));
  EXPECT_EQ(d15, std::vector<double>(15, -1.0));
  EXPECT_EQ(d44, std::vector<double>(44, -1.0));
  EXPECT_EQ(u29, std::vector<std::uint32_t>(29, 9u));
  // An n_features below the trees' split features is refused too.
  std::vector<double> d20(5 * 3 * 2);
  EXPECT_EQ(error_of([&] { b.pred_contribs(X, d20, 1); }),
            "pred_contribs: n_features is 1 but the trees split on feature id 1");
}

// Every registered softmax combination: training lowers the loss, and the
// model's predictions, probabilities, validation scores, contributions and
// model file agree with each other and with any thread count.
TEST(EverySoftmaxCombination, TrainsAndAgrees) {
  std::size_t tested = 0;
  for (const auto& row : booster_registry) {
    if (row.objective != "softmax" || row.factory == nullptr) continue;
    ++tested;
    SCOPED_TRACE(std::string(row.grower) + "/" + std::string(row.sampler));
    Config c = softmax_config();
    c.dispatch.grower_name = std::string(row.grower);
    c.dispatch.sampler_name = std::string(row.sampler);
    const auto f = test::make_fixture(three_classes(60));
    const FeatureMatrix X = f->matrix();
    const std::size_t n = 60, K = 3;

    std::vector<std::string> dumps;
    std::vector<std::vector<double>> probas;
    for (const std::int32_t threads : {1, 2, 8}) {
      test::ThreadsGuard guard(threads);
      auto booster = make_booster(c);
      std::vector<float> valid(n * K);
      float loss = booster->eval(X, f->labels);
      for (int round = 0; round < 4; ++round) {
        booster->update_one_iter(f->dataset);
        if (round == 0) booster->seed_valid_scores(X, valid, booster->n_iters() - 1);
        booster->accumulate_last_round(X, valid);
        const float now = booster->eval(X, f->labels);
        EXPECT_LT(now, loss) << "round " << round;
        loss = now;
        EXPECT_NEAR(booster->valid_loss(valid, f->labels), now, 1e-5f);
      }
      ASSERT_EQ(booster->n_trees(), 12u);
      ASSERT_EQ(booster->n_iters(), 4u);

      std::vector<double> proba(n * K);
      booster->predict_proba(X, proba);
      std::vector<float> cls(n);
      booster->predict(X, cls);
      for (std::size_t r = 0; r < n; ++r) {
        const auto first = proba.begin() + static_cast<std::ptrdiff_t>(r * K);
        EXPECT_NEAR(first[0] + first[1] + first[2], 1.0, 1e-12);
        EXPECT_EQ(cls[r], static_cast<float>(std::max_element(first, first + 3) - first));
      }

      // Staged block k is predict_at(k + 1).
      std::vector<float> staged(4 * n), at(n);
      booster->predict_staged(X, staged);
      for (std::size_t k = 0; k < 4; ++k) {
        booster->predict_at(X, at, k + 1);
        EXPECT_EQ(std::vector<float>(staged.begin() + k * n, staged.begin() + (k + 1) * n), at);
      }

      // Contributions per class plus bias give the class's raw score.
      std::vector<float> raw(n * K);
      booster->seed_valid_scores(X, raw, 99);
      std::vector<double> contribs(n * K * 3);
      booster->pred_contribs(X, contribs, 2);
      for (std::size_t i = 0; i < n * K; ++i) {
        EXPECT_NEAR(contribs[i * 3] + contribs[i * 3 + 1] + contribs[i * 3 + 2], raw[i], 1e-5);
      }
      dumps.push_back(booster->dump({}));
      probas.push_back(proba);
    }
    EXPECT_EQ(dumps[1], dumps[0]);
    EXPECT_EQ(dumps[2], dumps[0]);
    EXPECT_EQ(probas[1], probas[0]);
    EXPECT_EQ(probas[2], probas[0]);
  }
  EXPECT_EQ(tested, 18u);  // the cuda rows train on the fake device
}

}  // namespace
