/*
 * Pins the table of built-in metrics, the two lookups over it and the numbers the metrics compute.
 * The value tests take a function from the table or call it directly, with predictions first and
 * labels second, and compare against hand-worked cases, large sums, empty input and a slow pair
 * count for AUC. The lookups must fail with exact messages, and an unknown name is told apart from
 * a known metric used for the wrong task.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "objective/metrics.hpp"
#include "objective/objectives.hpp"

namespace tavrel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A handler for std::runtime_error must catch both lookup errors.
static_assert(std::is_base_of_v<std::runtime_error, MetricNotFoundError>);
static_assert(std::is_base_of_v<std::runtime_error, MetricTaskMismatchError>);

TEST(MetricTable, RowsInOrder) {
  struct Row {
    const char* name;
    TaskKind task;
    MetricFn fn;
    bool takes_raw;
  };
  const Row expected[] = {
      {"rmse", TaskKind::regression, &compute_rmse, false},
      {"mae", TaskKind::regression, &compute_mae, false},
      {"r2", TaskKind::regression, &compute_r2, false},
      {"logloss", TaskKind::binary_classification, &compute_logloss, true},
      {"accuracy", TaskKind::binary_classification, &compute_accuracy, false},
      {"auc", TaskKind::binary_classification, &compute_auc, false},
      {"mc_accuracy", TaskKind::multiclass_classification, &compute_mc_accuracy, false},
  };
  // Fatal on purpose: the loop indexes expected by the size of builtin_metrics, so a longer table
  // would read past its end.
  ASSERT_EQ(std::size(expected), builtin_metrics.size());
  for (std::size_t i = 0; i < builtin_metrics.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(expected[i].name, builtin_metrics[i].name);
    EXPECT_EQ(expected[i].task, builtin_metrics[i].task);
    EXPECT_EQ(expected[i].fn, builtin_metrics[i].fn);
    EXPECT_EQ(expected[i].takes_raw, builtin_metrics[i].takes_raw);
    const BuiltinMetric found = find_metric(expected[i].name);
    EXPECT_EQ(expected[i].fn, found.fn);
  }
}

TEST(MetricLookup, UnknownNamesAndTaskMismatch) {
  // Near misses in case, trailing space, emptiness, a prefix and a longer name: only the exact
  // whole name may match.
  for (const char* name : {"RMSE", "rmse ", "", "rms", "auc2"}) {
    try {
      find_metric(name);
      // FAIL leaves the test body, so a name that is wrongly found also ends the loop.
      FAIL() << name;
    } catch (const MetricNotFoundError& e) {
      EXPECT_EQ("metric '" + std::string(name) + "' is not a built-in metric", e.what());
    }
  }
  try {
    resolve_metric_for_task("auc", TaskKind::regression);
    FAIL();
  } catch (const MetricTaskMismatchError& e) {
    EXPECT_STREQ("metric 'auc' is a binary_classification metric but the model is for regression", e.what());
  }
  try {
    resolve_metric_for_task("rmse", TaskKind::multiclass_classification);
    FAIL();
  } catch (const MetricTaskMismatchError& e) {
    EXPECT_STREQ("metric 'rmse' is a regression metric but the model is for multiclass_classification",
                 e.what());
  }
  // An unknown name is reported as unknown, whatever the task.
  EXPECT_THROW(resolve_metric_for_task("RMSE", TaskKind::regression), MetricNotFoundError);
  EXPECT_EQ(&compute_auc, resolve_metric_for_task("auc", TaskKind::binary_classification).fn);
  EXPECT_EQ(&compute_mc_accuracy,
            resolve_metric_for_task("mc_accuracy", TaskKind::multiclass_classification).fn);
}

struct MetricCase {
  const char* what;
  const char* metric;
  std::vector<float> preds;
  std::vector<float> labels;
  float value;
};

TEST(MetricValues, Table) {
  // Some rows worked out: for "r2 half" the labels have mean 2 and total square sum 2, the
  // residual square sum is 1, so 1 - 1/2 = 0.5. In "mc_accuracy rounding" 1.6, 0.4 and -0.6 round
  // to their labels, but 2.5 goes away from zero to 3 and misses 2, giving 3/4; rounding half to
  // even would give 1. In "auc worked example" the positives 0.35 and 0.8 beat the negatives 0.1
  // and 0.4 in three of four pairs. With a single class there are no pairs, and AUC is 1.
  const std::vector<MetricCase> cases = {
      {"rmse", "rmse", {3.0f, -3.0f}, {0.0f, 0.0f}, 3.0f},
      {"mae", "mae", {1.0f, -2.0f}, {0.0f, 0.0f}, 1.5f},
      {"r2 perfect", "r2", {1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f}, 1.0f},
      {"r2 half", "r2", {1.0f, 2.0f, 4.0f}, {1.0f, 2.0f, 3.0f}, 0.5f},
      {"r2 constant labels", "r2", {1.0f, 2.0f}, {5.0f, 5.0f}, kNaN},
      {"logloss on raw scores", "logloss", {0.0f}, {1.0f}, std::log1p(1.0f)},
      {"accuracy 0.5 is positive, NaN is not", "accuracy", {0.5f, 0.49f, kNaN}, {1.0f, 1.0f, 0.0f},
       static_cast<float>(2.0 / 3.0)},
      {"mc_accuracy rounding", "mc_accuracy", {1.6f, 2.5f, 0.4f, -0.6f}, {2.0f, 2.0f, 0.0f, -1.0f}, 0.75f},
      {"mc_accuracy NaN never matches", "mc_accuracy", {kNaN, kNaN, 1.0f}, {kNaN, 1.0f, 1.0f},
       1.0f / 3.0f},
      {"mc_accuracy out of range never matches", "mc_accuracy", {1e30f, -1e30f}, {2e30f, -2e30f}, 0.0f},
      {"auc worked example", "auc", {0.1f, 0.4f, 0.35f, 0.8f}, {0.0f, 0.0f, 1.0f, 1.0f}, 0.75f},
      {"auc all tied", "auc", {0.3f, 0.3f, 0.3f, 0.3f}, {0.0f, 1.0f, 1.0f, 0.0f}, 0.5f},
      {"auc pair tie", "auc", {0.2f, 0.2f}, {1.0f, 0.0f}, 0.5f},
      {"auc all positive", "auc", {0.1f, 0.9f}, {1.0f, 1.0f}, 1.0f},
      {"auc all negative", "auc", {0.1f, 0.9f}, {0.0f, 0.0f}, 1.0f},
      {"auc reversed", "auc", {0.9f, 0.1f}, {0.0f, 1.0f}, 0.0f},
      {"auc NaN label is negative", "auc", {0.1f, 0.9f}, {kNaN, 1.0f}, 1.0f},
      // NaN predictions rank after every number.
      {"auc NaN prediction last", "auc", {kNaN, 0.1f, 0.9f}, {1.0f, 0.0f, 1.0f}, 1.0f},
      {"auc NaN prediction negative last", "auc", {kNaN, 0.1f, 0.9f}, {0.0f, 1.0f, 1.0f}, 0.0f},
  };
  for (const MetricCase& c : cases) {
    SCOPED_TRACE(c.what);
    const float got = find_metric(c.metric).fn(c.preds, c.labels);
    // NaN compares unequal to itself, so an expected NaN needs its own check.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      EXPECT_FLOAT_EQ(c.value, got);
    }
  }
}

// The root comes from the double mean, rounded once: a mean square beyond
// the float range can have a root within it.
TEST(MetricValues, RmseOfSquaresBeyondTheFloatRange) {
  const float half = 1.5e19f;  // squared 2.25e38: two rows overflow the float sum
  const float two = 2e19f;     // squared 4e38: even the mean is beyond a float
  const std::vector<float> zeros = {0.0f, 0.0f};
  // Exact equality is fair here: the square of a float fits a double without rounding, so the mean
  // of two equal squares has exactly the original value as its root.
  EXPECT_EQ(half, compute_rmse(std::vector<float>{half, half}, zeros));
  EXPECT_EQ(two, compute_rmse(std::vector<float>{two, -two}, zeros));
  EXPECT_EQ(std::numeric_limits<float>::infinity(),
            compute_rmse(std::vector<float>{two, std::numeric_limits<float>::infinity()}, zeros));
  // Rounded once: the root of the mean 11 / 3 rounded to float first is one
  // bit above.
  EXPECT_EQ(static_cast<float>(std::sqrt(11.0 / 3.0)),
            compute_rmse(std::vector<float>{1.0f, 1.0f, 3.0f}, std::vector<float>(3, 0.0f)));
}

// Over millions of rows a float running sum loses most of each term once the
// sum is large (2^22 terms of 0.01 land on 0.0078 or 0.0117 each, 15% off);
// the metrics sum in double and round once.
TEST(MetricValues, ManyRowsKeepTheirMean) {
  const std::size_t n = std::size_t{1} << 22;
  const std::vector<float> zeros(n, 0.0f);
  const std::vector<float> tenth(n, 0.1f);
  EXPECT_FLOAT_EQ(0.1f, compute_rmse(zeros, tenth));
  // The arguments are swapped against the rmse line, which changes nothing as both errors are
  // symmetric.
  EXPECT_FLOAT_EQ(0.1f, compute_mae(tenth, zeros));
  // Raw score 0 against label 0.1: log 2 per row.
  EXPECT_FLOAT_EQ(static_cast<float>(std::log(2.0)), compute_logloss(zeros, tenth));
}

TEST(MetricValues, EmptyInputs) {
  for (const BuiltinMetric& m : builtin_metrics) {
    SCOPED_TRACE(std::string(m.name));
    const float v = m.fn({}, {});
    // With no rows a mean is undefined and reads as NaN, while AUC keeps the 1 it gives whenever
    // there are no pairs.
    if (m.name == "auc") {
      EXPECT_EQ(1.0f, v);
    } else {
      EXPECT_TRUE(std::isnan(v)) << v;
    }
  }
}

// AUC as the share of (positive, negative) pairs ordered correctly, ties half.
double pairwise_auc(const std::vector<float>& p, const std::vector<float>& y) {
  double good = 0.0;
  double pairs = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    // Written as a negated comparison so that a NaN label is not a positive; the test on y[j]
    // below then counts it as a negative, as compute_auc does.
    if (!(y[i] >= 0.5f)) continue;
    for (std::size_t j = 0; j < p.size(); ++j) {
      if (y[j] >= 0.5f) continue;
      pairs += 1.0;
      good += p[i] > p[j] ? 1.0 : (p[i] == p[j] ? 0.5 : 0.0);
    }
  }
  // Needs at least one label of each class, or this is 0 / 0. NaN predictions are not ranked last
  // here, so callers must pass numbers only.
  return good / pairs;
}

TEST(MetricValues, AucMatchesPairCountWithManyTies) {
  std::mt19937 gen(3);
  for (int trial = 0; trial < 30; ++trial) {
    // From 2 to 401 rows: two are needed for the fixed labels below, and the upper bound keeps the
    // quadratic reference cheap.
    const std::size_t n = 2 + gen() % 400;
    std::vector<float> p(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Multiples of 0.125 are exact in float, so equal draws are true ties.
      p[i] = static_cast<float>(gen() % 7) * 0.125f;  // few distinct values: many ties
      y[i] = (gen() % 3 == 0) ? 1.0f : 0.0f;
    }
    // One positive and one negative are forced, so that the reference has at least one pair to
    // divide by.
    y[0] = 1.0f;
    y[1] = 0.0f;
    // The tolerance covers compute_auc returning a float while the reference is a double.
    EXPECT_NEAR(pairwise_auc(p, y), compute_auc(p, y), 1e-6) << "n=" << n;
  }
}

}  // namespace
}  // namespace tavrel
