// The residency attempt of the mse, logloss and poisson boosters with the
// all_rows and bernoulli samplers, driven by a stand-in grower that accepts
// residency and keeps its "device" scores in host memory.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "booster/booster_impl.hpp"
#include "booster_test_util.hpp"
#include "common/profiler.hpp"

namespace tavrel {
namespace {

using test::base_config;
using test::fixture_for;

template <class O, class Tree, class S>
using StumpBooster = Booster<O, test::StumpGrower<Tree>, S>;

template <class O, class S>
using ResidentBooster = Booster<O, test::ResidentStumpGrower, S>;

double fit_field(double detail::FitProfiler::*f) { return detail::Profiler<detail::FitProfiler>::instance().*f; }

TEST(BoosterResidency, StateMachine) {
  test::EnvGuard env("TAVREL_HOST_OBJECTIVE", std::nullopt);
  auto fx = fixture_for<MSEObjective>();
  auto copy = std::make_unique<Dataset>(fx->dataset);  // same rows, another object
  ResidentBooster<MSEObjective, AllRowsSampler> b(base_config());
  auto& g = b.grower;
  auto consistent = [&] { EXPECT_EQ(b.resident, g.resident()); EXPECT_EQ(b.resident, b.resident_dataset != nullptr); };

  // Round 1: seeded on the host, then served on the device.
  const double objective_before = fit_field(&detail::FitProfiler::objective);
  const double score_before = fit_field(&detail::FitProfiler::score);
  b.update_one_iter(fx->dataset);
  consistent();
  EXPECT_TRUE(b.resident);
  EXPECT_EQ(b.resident_dataset, &fx->dataset);
  EXPECT_EQ(g.begin_calls, 1);
  EXPECT_EQ(g.kind, DeviceObjectiveKind::squared_error);
  EXPECT_EQ(g.learning_rate, 0.3f);
  EXPECT_EQ(g.uploaded, std::vector<float>(fx->rows(), b.init_score));
  EXPECT_EQ(g.resident_grows, 1);
  EXPECT_EQ(g.recycle_calls, 0);  // a device round does not recycle
  EXPECT_EQ(b.trees.size(), 1u);
  EXPECT_EQ(b.train_scores, std::vector<float>(fx->rows(), b.init_score));  // stale while resident
  EXPECT_EQ(b.grad, std::vector<float>(fx->rows(), 0.0f));
  EXPECT_EQ(fit_field(&detail::FitProfiler::objective), objective_before);
  EXPECT_EQ(fit_field(&detail::FitProfiler::score), score_before);

  // Round 2: the same Dataset object keeps it resident.
  b.update_one_iter(fx->dataset);
  consistent();
  EXPECT_EQ(g.begin_calls, 1);
  EXPECT_EQ(g.resident_grows, 2);

  // Round 3: the variable set (even empty) brings the scores back, host round.
  env.set("");
  b.update_one_iter(fx->dataset);
  consistent();
  EXPECT_FALSE(b.resident);
  EXPECT_EQ(g.end_calls, 1);
  EXPECT_EQ(g.begin_calls, 1);
  EXPECT_EQ(g.recycle_calls, 1);
  EXPECT_EQ(b.trees.size(), 3u);
  test::expect_near_all(b.train_scores, test::model_scores(b.trees, fx->matrix(), b.init_score, 0.3f));

  // Round 4: removed again, residency restarts from the host scores.
  env.set(std::nullopt);
  const auto host_scores = b.train_scores;
  b.update_one_iter(fx->dataset);
  consistent();
  EXPECT_TRUE(b.resident);
  EXPECT_EQ(g.begin_calls, 2);
  EXPECT_EQ(g.uploaded, host_scores);

  // Round 5: another Dataset object: scores fetched, residency moves to it.
  b.update_one_iter(*copy);
  consistent();
  EXPECT_EQ(g.end_calls, 2);
  EXPECT_EQ(g.begin_calls, 3);
  EXPECT_EQ(b.resident_dataset, copy.get());
  EXPECT_EQ(b.trees.size(), 5u);
  test::expect_near_all(g.uploaded, test::model_scores(std::vector<DenseTree>(b.trees.begin(), b.trees.end() - 1),
                                                       fx->matrix(), b.init_score, 0.3f));

  // Ending residency leaves the host scores equal to the model.
  env.set("1");
  b.update_one_iter(*copy);
  consistent();
  EXPECT_FALSE(b.resident);
  test::expect_near_all(b.train_scores, test::model_scores(b.trees, fx->matrix(), b.init_score, 0.3f));
}

TEST(BoosterResidency, RefusalIsAskedAgainEveryRound) {
  test::EnvGuard env("TAVREL_HOST_OBJECTIVE", std::nullopt);
  auto fx = fixture_for<PoissonObjective>();
  ResidentBooster<PoissonObjective, BernoulliSampler> b(base_config());
  b.grower.accept = false;
  for (int round = 1; round <= 3; ++round) {
    b.update_one_iter(fx->dataset);
    EXPECT_EQ(b.grower.begin_calls, round);
    EXPECT_FALSE(b.resident);
    EXPECT_EQ(b.resident_dataset, nullptr);
  }
  EXPECT_EQ(b.grower.resident_grows, 0);
  b.grower.accept = true;
  b.update_one_iter(fx->dataset);
  EXPECT_TRUE(b.resident);
  EXPECT_EQ(b.grower.kind, DeviceObjectiveKind::poisson);
}

// Bernoulli rows in device rounds come from the same generator as on the
// host, so host and device boosters sample alike.
TEST(BoosterResidency, DeviceRoundsSampleLikeHostRounds) {
  test::EnvGuard env("TAVREL_HOST_OBJECTIVE", std::nullopt);
  auto fx = fixture_for<LogLossObjective>(37);
  ResidentBooster<LogLossObjective, BernoulliSampler> dev(base_config());
  StumpBooster<LogLossObjective, DenseTree, BernoulliSampler> host(base_config());
  for (int round = 0; round < 4; ++round) {
    dev.update_one_iter(fx->dataset);
    host.update_one_iter(fx->dataset);
    EXPECT_TRUE(dev.resident);
    EXPECT_EQ(dev.grower.last_rows, host.grower.last_rows);
    EXPECT_EQ(dev.rng, host.rng);
  }
  EXPECT_EQ(dev.grower.kind, DeviceObjectiveKind::log_loss);
}

// No attempt at all: a NaN or positive drop rate, goss, or an objective with
// leaf renewal.
TEST(BoosterResidency, IneligibleBoostersNeverAsk) {
  test::EnvGuard env("TAVREL_HOST_OBJECTIVE", std::nullopt);
  auto fx = fixture_for<MSEObjective>();
  for (const float rate : {test::kNaN, 0.2f}) {
    Config cfg = base_config();
    cfg.booster.dart_drop_rate = rate;
    ResidentBooster<MSEObjective, AllRowsSampler> b(cfg);
    for (int i = 0; i < 3; ++i) b.update_one_iter(fx->dataset);
    EXPECT_EQ(b.grower.begin_calls, 0);
    EXPECT_FALSE(b.resident);
  }
  ResidentBooster<MSEObjective, GossSampler> goss(base_config());
  ResidentBooster<MAEObjective, AllRowsSampler> mae(base_config());
  for (int i = 0; i < 2; ++i) {
    goss.update_one_iter(fx->dataset);
    mae.update_one_iter(fx->dataset);
  }
  EXPECT_EQ(goss.grower.begin_calls, 0);
  EXPECT_EQ(mae.grower.begin_calls, 0);
}

// The stump's CPU stand-in refuses like the CPU growers: the attempt costs a
// call per round and changes nothing.
TEST(BoosterResidency, CpuStyleGrowerNeverResident) {
  test::EnvGuard env("TAVREL_HOST_OBJECTIVE", std::nullopt);
  auto fx = fixture_for<MSEObjective>();
  StumpBooster<MSEObjective, ObliviousTree, AllRowsSampler> b(base_config());
  for (int i = 0; i < 3; ++i) b.update_one_iter(fx->dataset);
  EXPECT_EQ(b.grower.begin_calls, 3);
  EXPECT_EQ(b.grower.end_calls, 0);
  EXPECT_FALSE(b.resident);
}

}  // namespace
}  // namespace tavrel
