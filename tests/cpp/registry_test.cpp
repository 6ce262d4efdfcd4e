#include "registry/registry.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "booster/combinations.hpp"
#include "booster_test_util.hpp"
#include "data_test_util.hpp"
#include "fake_cuda/fake_cuda.hpp"
#include "registry/objective_tables.hpp"

namespace {

using namespace tavrel;

Config with_names(std::string objective, std::string grower, std::string sampler) {
  Config c;
  c.dispatch.objective_name = std::move(objective);
  c.dispatch.grower_name = std::move(grower);
  c.dispatch.sampler_name = std::move(sampler);
  return c;
}

using test::error_of;

TEST(Registry, TableOrder) {
  const auto combos = available_combos();
  ASSERT_EQ(combos.size(), 126u);
  struct Row {
    std::size_t index;
    const char *o, *g, *s;
  };
  for (const Row& r : std::vector<Row>{{0, "mse", "depthwise", "all_rows"},
                                       {1, "mse", "depthwise", "bernoulli"},
                                       {3, "mse", "levelwise", "all_rows"},
                                       {17, "mse", "cuda_leafwise", "goss"},
                                       {90, "softmax", "depthwise", "all_rows"},
                                       {125, "poisson", "cuda_leafwise", "goss"}}) {
    EXPECT_EQ(combos[r.index].objective, r.o);
    EXPECT_EQ(combos[r.index].grower, r.g);
    EXPECT_EQ(combos[r.index].sampler, r.s);
  }
  // Every triple exactly once.
  for (std::size_t i = 0; i < combos.size(); ++i)
    for (std::size_t j = i + 1; j < combos.size(); ++j)
      EXPECT_FALSE(combos[i].objective == combos[j].objective && combos[i].grower == combos[j].grower &&
                   combos[i].sampler == combos[j].sampler);
}

TEST(Registry, UnknownTriples) {
  struct Case {
    Config config;
    std::string message;
  };
  // Each wrong name is told with its key and the names that are right.
  const std::string objectives =
      " in dispatch.objective_name (valid: mse, logloss, mae, huber, quantile, softmax, poisson)";
  const std::string growers =
      " in dispatch.grower_name (valid: depthwise, levelwise, leafwise, cuda_depthwise, cuda_levelwise, "
      "cuda_leafwise)";
  const std::string samplers = " in dispatch.sampler_name (valid: all_rows, bernoulli, goss)";
  const std::vector<Case> cases = {
      {with_names("MSE", "depthwise", "all_rows"),
       "make_booster: no impl for (MSE, depthwise, all_rows): no objective 'MSE'" + objectives},
      {with_names("mse ", "depthwise", "all_rows"),
       "make_booster: no impl for (mse , depthwise, all_rows): no objective 'mse '" + objectives},
      {with_names("mse", "cuda", "all_rows"),
       "make_booster: no impl for (mse, cuda, all_rows): no grower 'cuda'" + growers},
      {with_names("mse", "", "all_rows"), "make_booster: no impl for (mse, , all_rows): no grower ''" + growers},
      {with_names("mse", "depthwise", "random"),
       "make_booster: no impl for (mse, depthwise, random): no sampler 'random'" + samplers},
      {with_names("binary", "tree", "goss"),
       "make_booster: no impl for (binary, tree, goss): no objective 'binary'" + objectives + "; no grower 'tree'" +
           growers},
      {with_names("softmax", "leafwise", "\x1b[2J"),
       "make_booster: no impl for (softmax, leafwise, \\x1b[2J): no sampler '\\x1b[2J'" + samplers},
  };
  for (const auto& c : cases) {
    try {
      make_booster(c.config);
      ADD_FAILURE() << c.message;
    } catch (const UnknownImplError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// Every one of the 126 rows is carried and builds its combination's booster
// (building touches no device).
TEST(Registry, EveryRowBuilds) {
  for (const auto& row : booster_registry) {
    SCOPED_TRACE(std::string(row.objective) + "/" + std::string(row.grower) + "/" + std::string(row.sampler));
    ASSERT_NE(row.factory, nullptr);
    Config c = with_names(std::string(row.objective), std::string(row.grower), std::string(row.sampler));
    c.objective.n_classes = 3;
    EXPECT_NE(make_booster(c), nullptr);
  }
}

TEST(Registry, RowsNotInThisBuildAreRefusedByName) {
  for (const auto& row : booster_registry) {
    if (row.factory != nullptr) continue;
    const Config c = with_names(std::string(row.objective), std::string(row.grower), std::string(row.sampler));
    const std::string expected = "make_booster: no impl for (" + std::string(row.objective) + ", " +
                                 std::string(row.grower) + ", " + std::string(row.sampler) + ")";
    EXPECT_EQ(error_of([&] { make_booster(c); }), expected);
  }
}

TEST(Registry, EveryCpuSingleOutputComboBuildsAndTrains) {
  std::size_t built = 0;
  for (const auto& row : booster_registry) {
    // The softmax rows and the cuda growers' rows have tests of their own
    // (booster_multiclass_test, cuda_growers_test).
    if (row.factory == nullptr || row.objective == "softmax" || row.grower.starts_with("cuda")) continue;
    SCOPED_TRACE(std::string(row.objective) + "/" + std::string(row.grower) + "/" + std::string(row.sampler));
    ++built;
    Config c = with_names(std::string(row.objective), std::string(row.grower), std::string(row.sampler));
    c.tree.min_data_in_leaf = 2;
    c.sampler.subsample = 0.8f;
    auto fixture = test::make_fixture(test::labels_for(row.objective == "logloss", 60));
    auto booster = make_booster(c);
    ASSERT_NE(booster, nullptr);
    EXPECT_EQ(booster->n_trees(), 0u);
    EXPECT_EQ(booster->score_width(), 1u);
    for (int round = 0; round < 3; ++round) booster->update_one_iter(fixture->dataset);
    ASSERT_EQ(booster->n_trees(), 3u);

    // Stage k of the staged prediction is predict_at(k + 1), bit for bit; the
    // full prediction is the last stage and does not depend on the threads.
    const FeatureMatrix X = fixture->matrix();
    const std::size_t n = X.extent(0);
    std::vector<float> staged(3 * n), at(n), full(n);
    booster->predict_staged(X, staged);
    for (std::size_t k = 0; k < 3; ++k) {
      booster->predict_at(X, at, k + 1);
      EXPECT_EQ(std::vector<float>(staged.begin() + k * n, staged.begin() + (k + 1) * n), at) << "stage " << k;
    }
    for (int32_t threads : {1, 2, 8}) {
      test::ThreadsGuard guard(threads);
      std::vector<float> again(n);
      booster->predict(X, again);
      if (threads == 1) full = again;
      EXPECT_EQ(again, full) << threads << " threads";
    }
    booster->predict_at(X, at, 0);
    EXPECT_EQ(at, full);
    booster->predict_at(X, at, 99);
    EXPECT_EQ(at, full);
  }
  EXPECT_EQ(built, 54u);
}

TEST(Registry, DynamicTypeAndCopiedParameters) {
  using Row0 = Booster<MSEObjective, CpuDepthwiseGrower, AllRowsSampler>;
  auto booster = make_booster(Config{});
  EXPECT_NE(dynamic_cast<Row0*>(booster.get()), nullptr);

  Config c = with_names("huber", "leafwise", "goss");
  c.objective.huber_delta = 2.5f;
  auto huber = make_booster(c);
  c.objective.huber_delta = 7.0f;
  auto* typed = dynamic_cast<Booster<HuberObjective, CpuLeafwiseGrower, GossSampler>*>(huber.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->objective.delta, 2.5f);

  // The largest seed uses all 32 bits.
  Config seeded;
  seeded.booster.random_seed = 4294967295u;
  auto seeded_booster = make_booster(seeded);
  auto* mse = dynamic_cast<Row0*>(seeded_booster.get());
  ASSERT_NE(mse, nullptr);
  EXPECT_EQ(mse->rng, std::mt19937(4294967295u));
}

TEST(Registry, ConstructionErrorsPassThrough) {
  Config mono = with_names("mse", "levelwise", "goss");
  mono.tree.monotone_constraints = {1};
  mono.sampler.top_rate = 0.0f;  // the grower is built first and refuses first
  EXPECT_EQ(error_of([&] { make_booster(mono); }), "monotone_constraints are not supported by the levelwise grower");

  Config goss = with_names("mse", "depthwise", "goss");
  goss.sampler.top_rate = 0.0f;
  EXPECT_EQ(error_of([&] { make_booster(goss); }), "sampler.top_rate must be in (0, 1] (got 0.000000)");

  // Float settings that can only train to NaN, after the members' own checks.
  goss.tree.lambda_l1 = -1.0f;
  EXPECT_EQ(error_of([&] { make_booster(goss); }), "sampler.top_rate must be in (0, 1] (got 0.000000)");
  goss.sampler.top_rate = 0.2f;
  EXPECT_EQ(error_of([&] { make_booster(goss); }), "tree.lambda_l1 must be finite and >= 0 (got -1)");
  Config quantile = with_names("quantile", "leafwise", "all_rows");
  quantile.objective.quantile_alpha = 1.0f;
  EXPECT_EQ(error_of([&] { make_booster(quantile); }), "objective.quantile_alpha must be in (0, 1) (got 1)");
}

// ---------------------------------------------------------------- by name

class RegistryOnDevice : public fake_cuda::FakeDeviceTest {};

// A root whose rows' hessian sum is below 2 x tree.min_child_hess cannot
// split: every split leaves a child under it. Weights that sum to far less
// than the row count hold every root there, on every row of the registry (the
// cuda growers on the fake device, resident rounds included; a tree per class
// for softmax; sampled rows, GOSS's amplified ones among them; DART): the
// booster tells the sum after each round. A root of fewer rows than
// 2 x tree.min_data_in_leaf cannot split either, in the growers that read
// that gate (not the levelwise ones): the booster tells the rows the tree
// had, sampled or not. It tells nothing where the trees split, nor where
// both gates held the root, nor where the sum allows a split that brings no
// gain.
TEST_F(RegistryOnDevice, EveryRowTellsOfARootOneGateHeldBack) {
  // 64 rows of weight 1/256: poisson's hessian is the weight times the
  // prediction, here 2.5 at the start.
  constexpr std::size_t n = 64;
  const std::vector<float> normalised(n, 1.0f / 256);
  enum Held { nothing, hessian, rows };
  struct Case {
    const char* name;
    std::vector<float> weights;
    float min_child_hess;
    std::uint8_t min_data_in_leaf;
    float min_gain_to_split;
    float dart_drop_rate;
    Held held, held_levelwise;
  };
  const Case cases[] = {
      {"normalised weights", normalised, 1.0f, 2, 0.0f, 0.0f, hessian, hessian},
      {"normalised weights, DART", normalised, 1.0f, 2, 0.0f, 0.5f, hessian, hessian},
      {"unit weights", {}, 1.0f, 2, 0.0f, 0.0f, nothing, nothing},
      {"min_child_hess scaled with the weights", normalised, 1.0f / 256, 2, 0.0f, 0.0f, nothing, nothing},
      {"no split gains enough", normalised, 1.0f / 256, 2, 1e30f, 0.0f, nothing, nothing},
      {"both gates", normalised, 1.0f, 33, 0.0f, 0.0f, nothing, hessian},
      {"rows under the row gate", {}, 1.0f, 33, 0.0f, 0.0f, rows, nothing},
      {"rows under the row gate, DART", {}, 1.0f, 33, 0.0f, 0.5f, rows, nothing},
  };
  std::size_t rows_run = 0;
  for (const Case& c : cases) {
    for (const auto& row : booster_registry) {
      if (row.factory == nullptr) continue;
      SCOPED_TRACE(std::string(c.name) + ": " + std::string(row.objective) + "/" + std::string(row.grower) + "/" +
                   std::string(row.sampler));
      ++rows_run;
      Config config = with_names(std::string(row.objective), std::string(row.grower), std::string(row.sampler));
      config.tree.min_child_hess = c.min_child_hess;
      config.tree.min_data_in_leaf = c.min_data_in_leaf;
      config.tree.min_gain_to_split = c.min_gain_to_split;
      config.booster.dart_drop_rate = c.dart_drop_rate;
      config.sampler.subsample = 0.5f;
      const bool softmax = row.objective == "softmax";
      const auto fixture = test::make_fixture(
          softmax ? test::three_classes(n) : test::labels_for(row.objective == "logloss", n), c.weights);
      auto booster = make_booster(config);
      EXPECT_FALSE(booster->held_root().held());  // no round yet
      const Held held = row.grower.ends_with("levelwise") ? c.held_levelwise : c.held;
      for (int round = 1; round <= 2; ++round) {
        booster->update_one_iter(fixture->dataset);
        const HeldRoot told = booster->held_root();
        EXPECT_EQ(told.held(), held != nothing) << "round " << round;
        EXPECT_EQ(told.tree_class, 0u);  // every class is held alike here
        if (held == hessian) {
          EXPECT_EQ(told.rows, 0u);
          EXPECT_GT(told.hess, 0.0f) << "round " << round;
          EXPECT_LT(told.hess, 2.0f * c.min_child_hess) << "round " << round;
          // mse's hessian is the weight: all rows weigh 1/4 together.
          if (row.objective == "mse" && row.sampler == "all_rows") {
            EXPECT_EQ(told.hess, 0.25f);
          }
        } else if (held == rows) {
          EXPECT_TRUE(std::isnan(told.hess));
          // All rows, or a sample of them: some, at least two.
          if (row.sampler == "all_rows") {
            EXPECT_EQ(told.rows, n);
          } else {
            EXPECT_GE(told.rows, 2u);
            EXPECT_LT(told.rows, n);
          }
        }
      }
      // A held root is a leaf: no tree of the fit split.
      if (held != nothing) {
        EXPECT_EQ(booster->dump({}).find("<="), std::string::npos) << booster->dump({});
      }
    }
  }
  EXPECT_EQ(rows_run, std::size(cases) * 126u);
}

TEST(ObjectiveTables, LinksTasksAndMetrics) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> s = {0.0f, 100.0f, -inf};
  apply_link_inverse_by_name("logloss", s);
  EXPECT_EQ(s, (std::vector<float>{0.5f, 1.0f, 0.0f}));
  std::vector<float> p = {0.0f, 100.0f};
  apply_link_inverse_by_name("poisson", p);
  EXPECT_EQ(p[0], 1.0f);
  EXPECT_TRUE(std::isinf(p[1]));
  for (const char* name : {"mse", "mae", "huber", "quantile", "softmax"}) {
    std::vector<float> v = {1.5f, std::numeric_limits<float>::quiet_NaN()};
    apply_link_inverse_by_name(name, v);
    EXPECT_EQ(v[0], 1.5f);
    EXPECT_TRUE(std::isnan(v[1]));
  }
  apply_link_inverse_by_name("logloss", {});

  EXPECT_EQ(task_kind_by_name("logloss"), TaskKind::binary_classification);
  EXPECT_EQ(task_kind_by_name("softmax"), TaskKind::multiclass_classification);
  for (const char* name : {"mse", "mae", "huber", "quantile", "poisson"})
    EXPECT_EQ(task_kind_by_name(name), TaskKind::regression);

  auto names = [](std::string_view o) {
    auto span = default_metric_names_by_name(o);
    return std::vector<std::string_view>(span.begin(), span.end());
  };
  EXPECT_EQ(names("poisson"), (std::vector<std::string_view>{"rmse", "mae"}));
  EXPECT_EQ(names("huber"), (std::vector<std::string_view>{"mae", "rmse"}));
  EXPECT_EQ(names("softmax"), (std::vector<std::string_view>{"mc_accuracy"}));
}

TEST(ObjectiveTables, EvalAndErrors) {
  const std::vector<float> scores = {1.0f, 2.0f}, labels = {1.0f, 4.0f};
  EXPECT_EQ(eval_objective_by_name("mse", Config{}, scores, labels), 2.0f);
  Config a, b;
  a.objective.huber_delta = 0.5f;
  b.objective.huber_delta = 3.0f;
  EXPECT_NE(eval_objective_by_name("huber", a, scores, labels), eval_objective_by_name("huber", b, scores, labels));
  EXPECT_TRUE(std::isnan(eval_objective_by_name("quantile", Config{}, {}, {})));
  EXPECT_THROW(eval_objective_by_name("softmax", Config{}, scores, labels), std::logic_error);
  EXPECT_EQ(error_of([&] { eval_objective_by_name("mse", Config{}, scores, std::span(labels).first(1)); }),
            "eval_objective_by_name: 1 labels for 2 scores");

  std::vector<float> untouched = {3.0f};
  const std::string valid = " in dispatch.objective_name (valid: mse, logloss, mae, huber, quantile, softmax, poisson)";
  EXPECT_EQ(error_of([&] { apply_link_inverse_by_name("LogLoss", untouched); }),
            "apply_link_inverse_by_name: no objective 'LogLoss'" + valid);
  EXPECT_EQ(untouched[0], 3.0f);
  EXPECT_EQ(error_of([] { eval_objective_by_name("LogLoss", Config{}, {}, {}); }),
            "eval_objective_by_name: no objective 'LogLoss'" + valid);
  EXPECT_EQ(error_of([] { task_kind_by_name(""); }), "task_kind_by_name: no objective ''" + valid);
  EXPECT_EQ(error_of([] { task_kind_by_name("binary"); }), "task_kind_by_name: no objective 'binary'" + valid);
  EXPECT_EQ(error_of([] { default_metric_names_by_name("x"); }),
            "default_metric_names_by_name: no objective 'x'" + valid);
  EXPECT_THROW(task_kind_by_name("LogLoss"), UnknownImplError);
}

}  // namespace
