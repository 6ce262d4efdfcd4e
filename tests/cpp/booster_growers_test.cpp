// The 54 host-grower boosters (the library's own instantiations) trained on a
// small binned fixture: scores follow the model, renewal, DART, weights,
// seeds and warm start with real trees.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "booster/combinations.hpp"
#include "booster/train_contribution.hpp"
#include "booster_test_util.hpp"
#include "data_test_util.hpp"
#include "io/model_file.hpp"
#include "registry/registry.hpp"

namespace tavrel {
namespace {

// 300 rows, 3 features on explicit edges, a few NaNs; labels suit the
// objective (binary for logloss, counts for poisson, skewed otherwise).
struct RealFixture {
  // Row-major, kCols values per row. matrix() is a view of this buffer, so resizing X would leave
  // earlier views dangling.
  std::vector<float> X;
  std::vector<float> labels;
  // Stays empty for an unweighted fixture and is handed to Dataset::bin that way.
  std::vector<float> weights;
  BinMappers mappers;
  Dataset dataset;
  static constexpr std::size_t kRows = 300, kCols = 3;
  FeatureMatrix matrix() const { return FeatureMatrix(X.data(), kRows, kCols); }
};

// The generator starts from a fixed state and makes four draws per row whatever the arguments, so
// the features are identical for every objective and just the labels and weights change. A name
// other than "logloss" or "poisson" gets the skewed labels, which is how "mse", "mae" and "huber"
// are served.
std::unique_ptr<RealFixture> real_fixture(std::string_view objective, bool weighted = false) {
  auto f = std::make_unique<RealFixture>();
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    // The shift leaves 24 bits, at most 16777215, which a float holds exactly. Dividing by 2^24
    // therefore never rounds up to 1.
    return static_cast<float>(state >> 8) / 16777216.0f;  // [0, 1)
  };
  const std::size_t n = RealFixture::kRows;
  f->X.resize(n * RealFixture::kCols);
  f->labels.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    // Declarators are evaluated left to right, so the draws reach a, b and c in a fixed order.
    const float a = next() * 5.0f, b = next() * 2.0f, c = next();
    // The label below still uses the drawn a and c, so in rows such as 4, 21 and 38 the features
    // lose information that the label keeps.
    f->X[r * 3] = r % 17 == 4 ? test::kNaN : a;
    f->X[r * 3 + 1] = b;
    f->X[r * 3 + 2] = r % 23 == 7 ? test::kNaN : c;
    // The steps at 2.5 and 0.6 coincide with bin edges set below, so a binned split can separate
    // them exactly.
    const float signal = (a > 2.5f ? 1.5f : 0.0f) + b * b * 0.5f - (c > 0.6f ? 1.0f : 0.0f) + next() * 0.5f;
    if (objective == "logloss") {
      f->labels[r] = signal > 1.0f ? 1.0f : 0.0f;
    } else if (objective == "poisson") {
      // Non-negative whole counts: a signal of 1.3 gives floor(2.6) = 2, and -0.4 is clamped to 0.
      f->labels[r] = std::floor(std::max(signal, 0.0f) * 2.0f);
    } else {
      f->labels[r] = signal + (r % 29 == 0 ? 8.0f : 0.0f);  // a few outliers
    }
  }
  if (weighted) {
    f->weights.resize(n);
    // Weights cycle through 0.25, 0.75 up to 3.25 and are never 0, so each row keeps some
    // influence.
    for (std::size_t r = 0; r < n; ++r) f->weights[r] = 0.25f + static_cast<float>(r % 7) * 0.5f;
  }
  f->mappers = BinMappers({BinMapper::from_edges({0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.5f, 4.0f, 4.5f}),
                           BinMapper::from_edges({0.25f, 0.5f, 1.0f, 1.25f, 1.5f, 1.75f}),
                           BinMapper::from_edges({0.2f, 0.4f, 0.6f, 0.8f})},
                          {"a", "b", "c"});
  f->dataset = Dataset::bin(f->matrix(), f->labels, f->mappers, DataConfig{}, nullptr, f->weights);
  return f;
}

// One config serves every objective, grower and sampler here, so it fills in settings that a given
// combination may not use. Tests that recompute scores pass 0.2f as a literal, which has to change
// together with learning_rate.
Config real_config() {
  Config c;
  c.booster.learning_rate = 0.2f;
  c.booster.random_seed = 11;
  c.tree.max_depth = 3;
  c.tree.max_leaves = 6;
  c.tree.min_data_in_leaf = 5;
  c.sampler.subsample = 0.7f;
  c.sampler.top_rate = 0.3f;
  c.sampler.other_rate = 0.3f;
  c.objective.huber_delta = 0.7f;
  c.objective.quantile_alpha = 0.8f;
  return c;
}

// Trains two boosters from one config side by side. After each of five rounds the incrementally
// kept training scores are compared with a fresh evaluation of the trees, and the twin must match
// exactly, which catches state that depends on anything but the seed and the data.
template <class O, class G, class S>
void train_and_check(const char* objective, const char* name, float drop_rate) {
  SCOPED_TRACE(std::string(name) + " dart " + std::to_string(drop_rate));
  Config cfg = real_config();
  cfg.booster.dart_drop_rate = drop_rate;
  auto fx = real_fixture(objective);
  Booster<O, G, S> b(cfg), twin(cfg);
  for (int round = 1; round <= 5; ++round) {
    b.update_one_iter(fx->dataset);
    twin.update_one_iter(fx->dataset);
    if (round == 1) {
      EXPECT_EQ(b.init_score, b.objective.init_score(fx->labels));
    }
    ASSERT_EQ(b.trees.size(), static_cast<std::size_t>(round));
    // A tolerance is needed because the two sides may add floats in a different order. With DART
    // the same formula has to hold: model_scores gets nothing about dropped trees, so any
    // rescaling must already be in the trees.
    test::expect_near_all(b.train_scores, test::model_scores(b.trees, fx->matrix(), b.init_score, 0.2f), 1e-4f);
    EXPECT_EQ(b.train_scores, twin.train_scores);  // same seed, same rounds
    // Equal generator states mean the next round's draws will agree too, which equal scores alone
    // would not show.
    EXPECT_EQ(b.rng, twin.rng);
  }
  EXPECT_FALSE(b.resident);
  EXPECT_EQ(b.resident_dataset, nullptr);
  // A tree that never split would pass the score checks trivially.
  EXPECT_GT(b.trees.back().params.n_leaves, 1u);
}

TEST(BoosterGrowers, EveryHostCombinationTrains) {
// The combinations macro calls this once per booster. The names are string literals, so on "/" gn
// "/" sn joins at compile time; the unit argument is unused.
#define TAVREL_TRAIN(unit, O, G, S, on, gn, sn)          \
  train_and_check<O, G, S>(on, on "/" gn "/" sn, 0.0f); \
  train_and_check<O, G, S>(on, on "/" gn "/" sn, 0.35f);
  TAVREL_CPU_SINGLE_OUTPUT_BOOSTERS(TAVREL_TRAIN)
#undef TAVREL_TRAIN
}

// Renewed leaves hold the objective's estimate over the residuals of every
// row reaching them (sampled or not), taken before the tree was added, and
// weighted by the rows' weights when there are any.
TEST(BoosterGrowers, RenewedLeavesMatchTheirRows) {
  // Trains one round, copies the scores, trains a second, then rebuilds each leaf of that second
  // tree from the rows that reach it. The template parameters cannot be deduced from the
  // arguments, hence the explicit operator() calls below.
  auto check = [&]<class O, class G, class S>(const char* name, bool weighted) {
    SCOPED_TRACE(std::string(name) + (weighted ? " weighted" : ""));
    auto fx = real_fixture("mae", weighted);
    Booster<O, G, S> b(real_config());
    b.update_one_iter(fx->dataset);
    // Must be a copy: the next round changes train_scores, and the residuals are needed as they
    // stood before its tree.
    const std::vector<float> before = b.train_scores;
    b.update_one_iter(fx->dataset);
    const auto& tree = b.trees.back();
    std::map<std::uint32_t, std::vector<WeightedValue>> groups;
    for (std::uint32_t r = 0; r < RealFixture::kRows; ++r) {
      const float w = weighted ? fx->weights[r] : 1.0f;
      // The key is whatever leaf_for returns, a node index for a DenseTree and a position in
      // leaves otherwise. The comparison below relies on that.
      groups[tree.leaf_for(fx->matrix(), r)].push_back(WeightedValue{fx->labels[r] - before[r], w});
    }
    ASSERT_GT(groups.size(), 1u);
    // Every leaf counts in the unit of all the training rows.
    const float unit = weighted ? internal::weight_unit(fx->weights) : 1.0f;
    for (auto& [leaf, residuals] : groups) {
      // Exact equality works because the same function sees the same residuals. The learning rate
      // does not appear, since the trees store unscaled leaf values.
      const float want = b.objective.renew_leaf(std::span<WeightedValue>(residuals), unit);
      if constexpr (std::is_same_v<typename Booster<O, G, S>::Tree, DenseTree>) {
        EXPECT_EQ(tree.nodes[leaf].threshold_or_value, want) << "leaf " << leaf;
      } else {
        EXPECT_EQ(tree.leaves[leaf], want) << "leaf " << leaf;
      }
    }
  };
  for (const bool weighted : {false, true}) {
    check.operator()<MAEObjective, CpuDepthwiseGrower, BernoulliSampler>("mae/depthwise/bernoulli", weighted);
    check.operator()<QuantileObjective, CpuLevelwiseGrower, AllRowsSampler>("quantile/levelwise/all_rows", weighted);
    check.operator()<HuberObjective, CpuLeafwiseGrower, GossSampler>("huber/leafwise/goss", weighted);
  }
}

// Weights scale the gradients once per round; a warm start from real trees
// continues the model.
TEST(BoosterGrowers, WeightsAndWarmStart) {
  auto fx = real_fixture("mse", /*weighted=*/true);
  Booster<PoissonObjective, CpuLevelwiseGrower, BernoulliSampler> a(real_config());
  auto px = real_fixture("poisson", true);
  // Several rounds matter: weights multiplied into gradients left over from the round before would
  // still pass the first round and fail the second.
  for (int round = 0; round < 3; ++round) {
    std::vector<float> before = a.train_scores;
    // train_scores is empty until the first round, which starts from the weighted initial score.
    if (before.empty()) before.assign(RealFixture::kRows, PoissonObjective::init_score(px->labels, px->weights));
    a.update_one_iter(px->dataset);
    std::vector<float> g(RealFixture::kRows), h(RealFixture::kRows);
    // Recomputed without weights from the scores before the round, so the product below applies
    // each weight exactly once.
    PoissonObjective::compute(before, px->labels, g, h);
    for (std::size_t i = 0; i < RealFixture::kRows; ++i) {
      ASSERT_EQ(a.grad[i], px->weights[i] * g[i]) << i;
      ASSERT_EQ(a.hess[i], px->weights[i] * h[i]) << i;
    }
  }

  Booster<MSEObjective, CpuDepthwiseGrower, AllRowsSampler> first(real_config());
  for (int round = 0; round < 4; ++round) first.update_one_iter(fx->dataset);
  Booster<MSEObjective, CpuDepthwiseGrower, AllRowsSampler> resumed(real_config());
  // Only the trees and initial score are carried over. The training scores stay empty, so the next
  // round has to rebuild them from the four trees before adding a fifth.
  resumed.trees = first.trees;
  resumed.init_score = first.init_score;
  resumed.update_one_iter(fx->dataset);
  EXPECT_EQ(resumed.init_score, first.init_score);
  EXPECT_EQ(resumed.trees.size(), 5u);
  test::expect_near_all(resumed.train_scores,
                        test::model_scores(resumed.trees, fx->matrix(), resumed.init_score, 0.2f), 1e-4f);
}

// The grower is built before the sampler, so its error is the one reported.
TEST(BoosterGrowers, ConstructorErrorsPassThrough) {
  // Two settings are bad at once. The levelwise grower refuses monotone constraints, so its error
  // hides the sampler's; the depthwise grower accepts them, and the subsample error comes through.
  Config cfg = real_config();
  cfg.tree.monotone_constraints = {1};
  cfg.sampler.subsample = 0.0f;
  using Levelwise = Booster<MSEObjective, CpuLevelwiseGrower, BernoulliSampler>;
  using Depthwise = Booster<MSEObjective, CpuDepthwiseGrower, BernoulliSampler>;
  try {
    Levelwise b(cfg);
    FAIL() << "no throw";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("monotone"), std::string::npos) << e.what();
  }
  try {
    Depthwise b(cfg);
    FAIL() << "no throw";
  } catch (const ConfigError& e) {
    // rfind with position 0 tests for a prefix, leaving the printed number unchecked.
    EXPECT_EQ(std::string(e.what()).rfind("sampler.subsample must be > 0 (got ", 0), 0u) << e.what();
  }
}

// A whole round gives the same bits for every thread count.
TEST(BoosterGrowers, SameBitsForEveryThreadCount) {
  auto run = [&]<class O, class G, class S>(int threads) {
    // Set before the fixture is made, so binning runs under this thread count as well as training.
    test::ThreadsGuard guard(threads);
    Config cfg = real_config();
    cfg.booster.dart_drop_rate = 0.3f;
    auto fx = real_fixture(std::is_same_v<O, LogLossObjective> ? "logloss" : "huber", true);
    Booster<O, G, S> b(cfg);
    for (int round = 0; round < 4; ++round) b.update_one_iter(fx->dataset);
    // Returns 600 values: the 300 training scores followed by the trees' summed predictions, so a
    // difference in either part shows up.
    std::vector<float> out = b.train_scores;
    std::vector<float> sum(RealFixture::kRows, 0.0f);
    for (const auto& t : b.trees) t.predict(fx->matrix(), sum);
    out.insert(out.end(), sum.begin(), sum.end());
    return out;
  };
  const auto a1 = run.operator()<HuberObjective, CpuLevelwiseGrower, GossSampler>(1);
  // The extra parentheses keep the commas of the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ(a1, (run.operator()<HuberObjective, CpuLevelwiseGrower, GossSampler>(2)));
  EXPECT_EQ(a1, (run.operator()<HuberObjective, CpuLevelwiseGrower, GossSampler>(8)));
  const auto b1 = run.operator()<LogLossObjective, CpuLeafwiseGrower, BernoulliSampler>(1);
  EXPECT_EQ(b1, (run.operator()<LogLossObjective, CpuLeafwiseGrower, BernoulliSampler>(2)));
  EXPECT_EQ(b1, (run.operator()<LogLossObjective, CpuLeafwiseGrower, BernoulliSampler>(8)));
}

// A training that diverges stops with an error naming the round (counted
// from 1) that made a leaf value or a training score non-finite (poisson:
// or the exponential of a training score, its prediction), on every
// booster kind and thread count alike: the model keeps the rounds before it,
// whole, and its file loads.
TEST(BoosterGrowers, DivergedTrainingStopsAtItsRound) {
  struct Case {
    const char* objective;
    const char* grower;
    const char* sampler;
    float learning_rate;
    float dart_drop_rate;
    std::size_t round;
    const char* what;
  };
  constexpr const char* leaf = "a leaf value";
  constexpr const char* score = "a training score";
  // Poisson can fail while its scores are still finite, because exp of a score above about 88.7
  // exceeds the float range.
  constexpr const char* prediction = "a training score or prediction";
  // The rounds depend on the exact settings and data. In the first row, a leaf that fits its
  // residual r at rate 3 leaves r - 3r = -2r, so errors double each round and reach the float
  // limit, near 2^128, around round 127.
  const Case cases[] = {
      {"mse", "depthwise", "all_rows", 3.0f, 0.0f, 127, leaf},
      {"quantile", "levelwise", "bernoulli", 30.0f, 0.0f, 27, score},  // renewed leaves
      {"huber", "leafwise", "goss", 1e20f, 0.0f, 2, score},
      {"mse", "levelwise", "all_rows", 1e20f, 0.1f, 2, score},  // DART
      {"logloss", "leafwise", "all_rows", 1e33f, 0.0f, 2, leaf},  // no curvature left, no lambda_l2
      {"poisson", "depthwise", "bernoulli", 1e33f, 0.0f, 1, prediction},
      // Finite scores whose exponential, the poisson prediction, overflows.
      {"poisson", "levelwise", "all_rows", 16.0f, 0.0f, 8, prediction},
      {"poisson", "leafwise", "goss", 30.0f, 0.3f, 6, prediction},  // DART
      {"softmax", "depthwise", "all_rows", 1e35f, 0.0f, 2, score},
      {"softmax", "levelwise", "goss", 1e33f, 0.0f, 3, score},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.objective) + "/" + c.grower + "/" + c.sampler);
    const std::string objective = c.objective;
    const auto f = test::make_fixture(objective == "softmax"   ? test::three_classes(300)
                                      : objective == "logloss" ? test::labels_for(true, 300)
                                                               : test::labels_for(false, 300));
    Config config = test::base_config();
    config.dispatch = {c.objective, c.grower, c.sampler};
    config.booster.learning_rate = c.learning_rate;
    config.booster.dart_drop_rate = c.dart_drop_rate;
    config.tree.min_data_in_leaf = 5;
    // Without regularization nothing damps the leaf values, and the expected rounds count on that.
    config.tree.lambda_l2 = 0.0f;
    for (const std::int32_t threads : {1, 2, 8}) {
      SCOPED_TRACE(threads);
      test::ThreadsGuard guard(threads);
      const std::unique_ptr<IBooster> b = make_booster(config);
      std::string error;
      // The cap of 200 lies above the largest expected round, 127. A run that never diverges ends
      // with an empty error and fails the comparison below.
      for (std::size_t round = 1; round <= 200 && error.empty(); ++round) {
        error = test::error_of([&] { b->update_one_iter(f->dataset); });
      }
      EXPECT_EQ(error, "training diverged at round " + std::to_string(c.round) + ": " + c.what +
                           " is not finite; lower booster.learning_rate");
      // The failing round must leave nothing behind. A case that fails at round 1 ends with an
      // empty model, which still has to save and load.
      EXPECT_EQ(b->n_iters(), c.round - 1);
      // Softmax adds three trees per round, so failing at round 3 must leave 2 rounds and 6 trees,
      // with no partial round.
      EXPECT_EQ(b->n_trees(), b->n_iters() * b->score_width());
      const io::LoadedBooster loaded =
          io::load_booster_from_bytes(io::model_bytes(*b, f->mappers, config), "diverged");
      EXPECT_EQ(loaded.booster->n_trees(), b->n_trees());
    }
  }
}

}  // namespace
}  // namespace tavrel
