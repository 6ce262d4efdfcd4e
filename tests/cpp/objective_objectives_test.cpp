#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/parallel.hpp"
#include "objective/objectives.hpp"

namespace tavrel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Equal value, or both NaN.
::testing::AssertionResult same_float(float expected, float actual) {
  if ((std::isnan(expected) && std::isnan(actual)) || expected == actual) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << expected << ", got " << actual;
}

using ComputeFn = std::function<void(std::span<const float>, std::span<const float>, std::span<float>,
                                     std::span<float>)>;
using EvalFn = std::function<float(std::span<const float>, std::span<const float>)>;
using InitFn = std::function<float(std::span<const float>)>;
using RenewFn = std::function<float(std::span<float>)>;

ComputeFn compute_of(const HuberObjective& o) {
  return [o](auto s, auto l, auto g, auto h) { o.compute(s, l, g, h); };
}
ComputeFn compute_of(const QuantileObjective& o) {
  return [o](auto s, auto l, auto g, auto h) { o.compute(s, l, g, h); };
}
EvalFn eval_of(const HuberObjective& o) {
  return [o](auto s, auto l) { return o.eval(s, l); };
}
EvalFn eval_of(const QuantileObjective& o) {
  return [o](auto s, auto l) { return o.eval(s, l); };
}
// The unweighted start value and renewal of an objective.
template <class O>
InitFn init_of(O o = {}) {
  return [o](std::span<const float> l) { return o.init_score(l); };
}
template <class O>
RenewFn renew_of(O o = {}) {
  return [o](std::span<float> r) { return o.renew_leaf(r); };
}

struct ComputeCase {
  const char* what;
  ComputeFn fn;
  float score;
  float label;
  float grad;
  float hess;
};

TEST(ObjectiveCompute, GradientAndHessianPerRow) {
  const float e30 = std::exp(30.0f);
  const float em30 = std::exp(-30.0f);
  const std::vector<ComputeCase> cases = {
      {"mse", MSEObjective::compute, 3.0f, 1.0f, 2.0f, 1.0f},
      {"mse negative", MSEObjective::compute, -1.5f, 0.5f, -2.0f, 1.0f},
      {"logloss p=0 y=1", LogLossObjective::compute, 0.0f, 1.0f, -0.5f, 0.25f},
      {"logloss p=0 y=0", LogLossObjective::compute, 0.0f, 0.0f, 0.5f, 0.25f},
      {"logloss saturates, no clamp", LogLossObjective::compute, 100.0f, 1.0f, 0.0f, 0.0f},
      {"mae above", MAEObjective::compute, 3.0f, 1.0f, 1.0f, 1.0f},
      {"mae below", MAEObjective::compute, 1.0f, 3.0f, -1.0f, 1.0f},
      {"mae equal", MAEObjective::compute, 2.0f, 2.0f, 0.0f, 1.0f},
      {"mae NaN", MAEObjective::compute, kNaN, 2.0f, 0.0f, 1.0f},
      {"huber inside", compute_of(HuberObjective{1.0f}), 1.5f, 1.0f, 0.5f, 1.0f},
      {"huber above", compute_of(HuberObjective{1.0f}), 4.0f, 1.0f, 1.0f, 1.0f},
      {"huber below", compute_of(HuberObjective{2.0f}), -4.0f, 1.0f, -2.0f, 1.0f},
      {"huber NaN stays", compute_of(HuberObjective{1.0f}), kNaN, 1.0f, kNaN, 1.0f},
      {"quantile y<p", compute_of(QuantileObjective{0.25f}), 2.0f, 1.0f, 0.75f, 1.0f},
      {"quantile y=p", compute_of(QuantileObjective{0.25f}), 1.0f, 1.0f, -0.25f, 1.0f},
      {"quantile y>p", compute_of(QuantileObjective{0.25f}), 0.0f, 1.0f, -0.25f, 1.0f},
      {"quantile NaN", compute_of(QuantileObjective{0.25f}), kNaN, 1.0f, -0.25f, 1.0f},
      {"poisson p=0", PoissonObjective::compute, 0.0f, 2.0f, -1.0f, 1.0f},
      {"poisson clamped high", PoissonObjective::compute, 100.0f, 3.0f, e30 - 3.0f, e30},
      {"poisson clamped low", PoissonObjective::compute, -100.0f, 0.0f, em30, em30},
      // The largest label the gradient fits is its own bound: a zero
      // gradient there, and none above it at any score.
      {"poisson largest label", PoissonObjective::compute, 100.0f, PoissonObjective::max_label(), 0.0f, e30},
  };
  for (const ComputeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const float s[] = {c.score};
    const float y[] = {c.label};
    float g[] = {-7.0f};
    float h[] = {-7.0f};
    c.fn(s, y, g, h);
    EXPECT_TRUE(same_float(c.grad, g[0]));
    EXPECT_TRUE(same_float(c.hess, h[0]));
  }
}

TEST(ObjectiveCompute, IdenticalForEveryThreadCount) {
  std::mt19937 gen(7);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  const std::size_t n = 50'001;
  std::vector<float> scores(n), labels(n);
  for (std::size_t i = 0; i < n; ++i) {
    scores[i] = dist(gen);
    labels[i] = std::abs(dist(gen));
  }
  const std::vector<std::pair<const char*, ComputeFn>> objectives = {
      {"mse", MSEObjective::compute},
      {"logloss", LogLossObjective::compute},
      {"mae", MAEObjective::compute},
      {"huber", compute_of(HuberObjective{0.7f})},
      {"quantile", compute_of(QuantileObjective{0.3f})},
      {"poisson", PoissonObjective::compute},
  };
  const std::int32_t saved = parallel::requested_threads.load();
  for (const auto& [name, fn] : objectives) {
    SCOPED_TRACE(name);
    std::vector<float> g1(n), h1(n);
    parallel::requested_threads.store(1, std::memory_order_relaxed);
    fn(scores, labels, g1, h1);
    for (const std::int32_t threads : {2, 8}) {
      std::vector<float> g(n, -1.0f), h(n, -1.0f);
      parallel::requested_threads.store(threads, std::memory_order_relaxed);
      fn(scores, labels, g, h);
      EXPECT_EQ(0, std::memcmp(g1.data(), g.data(), n * sizeof(float))) << threads << " threads";
      EXPECT_EQ(0, std::memcmp(h1.data(), h.data(), n * sizeof(float))) << threads << " threads";
    }
  }
  parallel::requested_threads.store(saved, std::memory_order_relaxed);
}

struct EvalCase {
  const char* what;
  EvalFn fn;
  std::vector<float> scores;
  std::vector<float> labels;
  float loss;
};

TEST(ObjectiveEval, MeanLoss) {
  const std::vector<EvalCase> cases = {
      {"mse", MSEObjective::eval, {1.0f, 2.0f}, {0.0f, 0.0f}, 2.5f},
      {"logloss p=0", LogLossObjective::eval, {0.0f}, {1.0f}, std::log1p(1.0f)},
      {"logloss large margin", LogLossObjective::eval, {100.0f, -100.0f}, {0.0f, 1.0f}, 100.0f},
      {"mae", MAEObjective::eval, {1.0f, -2.0f}, {0.0f, 0.0f}, 1.5f},
      {"huber both branches", eval_of(HuberObjective{1.0f}), {0.5f, 3.0f}, {0.0f, 0.0f}, (0.125f + 2.5f) / 2.0f},
      {"quantile both branches", eval_of(QuantileObjective{0.25f}), {0.0f, 4.0f}, {4.0f, 0.0f}, 2.0f},
      // c = -30 enters both terms: exp(-30) + 30 * 2, not 100 * 2.
      {"poisson clamped", PoissonObjective::eval, {-100.0f}, {2.0f},
       static_cast<float>(static_cast<double>(std::exp(-30.0f)) + 60.0)},
      {"poisson p=0", PoissonObjective::eval, {0.0f, 0.0f}, {1.0f, 3.0f}, 1.0f},
  };
  for (const EvalCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(same_float(c.loss, c.fn(c.scores, c.labels)));
  }
}

TEST(ObjectiveEval, EmptyInputIsNaNAndLabelsMayBeLonger) {
  const std::vector<EvalFn> fns = {MSEObjective::eval,   LogLossObjective::eval,
                                   MAEObjective::eval,   eval_of(HuberObjective{1.0f}),
                                   eval_of(QuantileObjective{0.5f}), PoissonObjective::eval};
  const float labels[] = {1.0f, 2.0f};
  for (const EvalFn& fn : fns) {
    EXPECT_TRUE(std::isnan(fn({}, {})));
    // Only the first scores.size() labels are read.
    const float one[] = {1.0f};
    EXPECT_FALSE(std::isnan(fn(one, labels)));
  }
}

// Losses and the mean label are summed in double over the rows and rounded
// once. A float sum stalls once a row's term falls below half its last bit:
// after a first term of 2^24, every further term of 1 is lost, as over
// 2^24 rows of 1 (a mean label of 1 read as 2^24 / n). Expected: the exact
// mean (2^24 + k) / (k + 1), rounded once; the float sum gives 2^24 / (k + 1).
TEST(ObjectiveEval, SumsOverManyRowsDoNotStall) {
  constexpr std::size_t k = 1000;
  constexpr float big = 16777216.0f;  // 2^24
  const double n = static_cast<double>(k + 1);
  const float exact = static_cast<float>((16777216.0 + static_cast<double>(k)) / n);
  std::vector<float> zeros(k + 1, 0.0f), tall(k + 1, 1.0f), root(k + 1, 1.0f);
  tall[0] = big;
  root[0] = 4096.0f;  // squared: 2^24
  const std::vector<EvalCase> cases = {
      {"mse", MSEObjective::eval, root, zeros, exact},
      {"mae", MAEObjective::eval, tall, zeros, exact},
      {"huber", eval_of(HuberObjective{1e9f}), zeros, root, static_cast<float>((0.5 * 16777216.0 + 0.5 * k) / n)},
      {"quantile", eval_of(QuantileObjective{0.5f}), zeros, tall, static_cast<float>(0.5 * (16777216.0 + k) / n)},
  };
  for (const EvalCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(same_float(c.loss, c.fn(c.scores, c.labels)));
  }
  // Logloss: a first row of loss 2^24, then rows of loss log 2.
  std::vector<float> logits(k + 1, 0.0f), ones(k + 1, 1.0f);
  logits[0] = -big;
  EXPECT_NEAR(LogLossObjective::eval(logits, ones), (16777216.0 + k * std::log(2.0)) / n, 1e-3);
  // The mean label of the mse and logloss start values.
  EXPECT_TRUE(same_float(exact, MSEObjective::init_score(tall)));
}

// Sums of finite rows that would pass the largest float while their mean
// fits: the double sum holds them, and the mean is rounded once. A sum made
// infinite by an infinite input stays so.
TEST(ObjectiveEval, FloatSumsOverflowingOnFiniteRowsAreTakenInDouble) {
  const float big = 3e38f;
  const float half = 1.5e19f;  // squared 2.25e38: two rows overflow the float sum
  const double b = static_cast<double>(big);
  const std::vector<EvalCase> cases = {
      {"mse", MSEObjective::eval, {half, half}, {0.0f, 0.0f},
       static_cast<float>(static_cast<double>(half) * static_cast<double>(half))},
      {"mse mean beyond float", MSEObjective::eval, {2e19f, 2e19f}, {0.0f, 0.0f}, kInf},
      {"mse infinite score", MSEObjective::eval, {kInf, 0.0f}, {0.0f, 0.0f}, kInf},
      {"logloss", LogLossObjective::eval, {big, big}, {0.0f, 0.0f}, big},
      {"mae", MAEObjective::eval, {big, big}, {0.0f, 0.0f}, big},
      {"mae residual beyond float", MAEObjective::eval, {big, -big}, {-big, big}, static_cast<float>(2.0 * b)},
      {"mae infinite label", MAEObjective::eval, {big, big}, {0.0f, kInf}, kInf},
      {"huber", eval_of(HuberObjective{1.0f}), {big, big}, {0.0f, 0.0f}, static_cast<float>(b - 0.5)},
      {"quantile", eval_of(QuantileObjective{0.5f}), {0.0f, 0.0f, 0.0f}, {big, big, big}, static_cast<float>(b * 0.5)},
  };
  for (const EvalCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(same_float(c.loss, c.fn(c.scores, c.labels)));
  }
}

// A model trained on one class starts at an infinite score: its loss is the
// formula's limit, not inf - inf. Finite scores beside it keep their terms.
TEST(ObjectiveEval, LoglossOfAnInfiniteScoreIsItsLimit) {
  const std::vector<EvalCase> cases = {
      {"+inf on its own class", LogLossObjective::eval, {kInf, kInf}, {1.0f, 1.0f}, 0.0f},
      {"-inf on its own class", LogLossObjective::eval, {-kInf}, {0.0f}, 0.0f},
      {"+inf on the other class", LogLossObjective::eval, {kInf}, {0.0f}, kInf},
      {"-inf on the other class", LogLossObjective::eval, {-kInf}, {1.0f}, kInf},
      {"+inf on a soft label", LogLossObjective::eval, {kInf}, {0.5f}, kInf},
      {"NaN label", LogLossObjective::eval, {kInf}, {kNaN}, kNaN},
      {"beside a finite score", LogLossObjective::eval, {0.0f, kInf}, {1.0f, 1.0f}, std::log1p(1.0f) / 2.0f},
  };
  for (const EvalCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(same_float(c.loss, c.fn(c.scores, c.labels)));
  }
}

struct InitCase {
  const char* what;
  InitFn fn;
  std::vector<float> labels;
  float score;
};

TEST(ObjectiveInitScore, FromLabels) {
  std::vector<float> zero_to_ten(11);
  for (int i = 0; i < 11; ++i) zero_to_ten[i] = static_cast<float>(i);
  const auto quantile = [](float alpha) -> InitFn {
    return init_of(QuantileObjective{alpha});
  };
  const std::vector<InitCase> cases = {
      {"mse mean", init_of<MSEObjective>(), {1.0f, 2.0f, 3.0f, 4.0f}, 2.5f},
      {"mse empty", init_of<MSEObjective>(), {}, kNaN},
      // The float sum passes the largest float; the mean does not.
      {"mse mean of labels whose sum overflows", init_of<MSEObjective>(), {3e38f, 3e38f, -1e38f},
       static_cast<float>((2.0 * static_cast<double>(3e38f) + static_cast<double>(-1e38f)) / 3.0)},
      {"logloss log-odds", init_of<LogLossObjective>(), {0.0f, 1.0f, 1.0f, 1.0f}, std::log(0.75f / 0.25f)},
      {"logloss all zero", init_of<LogLossObjective>(), {0.0f, 0.0f}, -kInf},
      {"logloss all one", init_of<LogLossObjective>(), {1.0f, 1.0f}, kInf},
      {"logloss empty", init_of<LogLossObjective>(), {}, kNaN},
      {"mae upper median even", init_of<MAEObjective>(), {1.0f, 2.0f, 3.0f, 4.0f}, 3.0f},
      {"mae median odd", init_of<MAEObjective>(), {5.0f, 1.0f, 3.0f}, 3.0f},
      {"mae single", init_of<MAEObjective>(), {-2.0f}, -2.0f},
      {"mae empty", init_of<MAEObjective>(), {}, kNaN},
      {"huber upper median", init_of<HuberObjective>(), {4.0f, 1.0f, 3.0f, 2.0f}, 3.0f},
      {"huber empty", init_of<HuberObjective>(), {}, kNaN},
      {"quantile 0.75", quantile(0.75f), zero_to_ten, 8.0f},
      {"quantile 0.9 (alpha below 0.9 as double)", quantile(0.9f), zero_to_ten, 9.0f},
      {"quantile 0", quantile(0.0f), zero_to_ten, 0.0f},
      {"quantile 1", quantile(1.0f), zero_to_ten, 10.0f},
      {"quantile above 1 limited", quantile(3.0f), zero_to_ten, 10.0f},
      {"quantile negative takes smallest", quantile(-0.5f), zero_to_ten, 0.0f},
      {"quantile NaN takes smallest", quantile(kNaN), zero_to_ten, 0.0f},
      {"quantile empty", quantile(0.5f), {}, kNaN},
      {"poisson mean", init_of<PoissonObjective>(), {1.0f, 3.0f}, static_cast<float>(std::log(2.0))},
      {"poisson zeros", init_of<PoissonObjective>(), {0.0f, 0.0f}, static_cast<float>(std::log(1e-9))},
      {"poisson empty", init_of<PoissonObjective>(), {}, static_cast<float>(std::log(1e-9))},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> before = c.labels;
    EXPECT_TRUE(same_float(c.score, c.fn(c.labels)));
    EXPECT_EQ(before, c.labels) << "labels must not be reordered";
  }
  EXPECT_NEAR(-20.7233, PoissonObjective::init_score(std::vector<float>{0.0f}), 1e-4);
}

TEST(ObjectiveInitScore, PoissonRefusesNegativeOrNaNLabels) {
  for (const float bad : {-0.5f, kNaN}) {
    const std::vector<float> labels = {1.0f, bad, 2.0f};
    try {
      PoissonObjective::init_score(labels);
      FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ("poisson objective requires non-negative labels", e.what());
    }
  }
}

struct RenewCase {
  const char* what;
  RenewFn fn;
  std::vector<float> residuals;
  float value;
};

TEST(ObjectiveRenewLeaf, LeafValueFromResiduals) {
  std::vector<float> eleven(11);
  for (int i = 0; i < 11; ++i) eleven[i] = static_cast<float>(10 - i);
  const auto huber = [](float delta) -> RenewFn {
    return renew_of(HuberObjective{delta});
  };
  const auto quantile = [](float alpha) -> RenewFn {
    return renew_of(QuantileObjective{alpha});
  };
  const std::vector<RenewCase> cases = {
      {"mae single row", renew_of<MAEObjective>(), {2.5f}, 2.5f},
      {"mae two rows", renew_of<MAEObjective>(), {1.0f, 3.0f}, 3.0f},
      {"mae four rows", renew_of<MAEObjective>(), {4.0f, 1.0f, 3.0f, 2.0f}, 3.0f},
      {"mae empty", renew_of<MAEObjective>(), {}, kNaN},
      {"huber single row", huber(1.0f), {2.5f}, 2.5f},
      {"huber clipped mean", huber(1.0f), {0.0f, 0.0f, 10.0f}, static_cast<float>(1.0 / 3.0)},
      {"huber delta 1", huber(1.0f), {1.0f, 3.0f}, 2.5f},
      {"huber delta 2", huber(2.0f), {1.0f, 3.0f}, 2.0f},
      {"huber delta 5", huber(5.0f), {1.0f, 3.0f}, 2.0f},
      {"huber empty", huber(1.0f), {}, kNaN},
      {"quantile single row", quantile(0.3f), {2.5f}, 2.5f},
      {"quantile 0.5", quantile(0.5f), {1.0f, 3.0f}, 3.0f},
      {"quantile 0 smallest", quantile(0.0f), {4.0f, -1.0f, 3.0f}, -1.0f},
      {"quantile 1 largest", quantile(1.0f), {4.0f, -1.0f, 3.0f}, 4.0f},
      {"quantile 0.9 of 11", quantile(0.9f), eleven, 9.0f},
      {"quantile empty", quantile(0.5f), {}, kNaN},
  };
  for (RenewCase c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(same_float(c.value, c.fn(c.residuals)));
  }
}

// Reference: the rank-k value of a full sort with NaN after every number.
float reference_rank(std::vector<float> v, std::size_t k) {
  std::stable_partition(v.begin(), v.end(), [](float x) { return !std::isnan(x); });
  const auto finite_end = std::find_if(v.begin(), v.end(), [](float x) { return std::isnan(x); });
  std::sort(v.begin(), finite_end);
  return v[k];
}

float mae_renew(std::vector<float> v) { return MAEObjective::renew_leaf(v); }

TEST(ObjectiveRenewLeaf, NaNRanksLast) {
  EXPECT_TRUE(same_float(2.0f, mae_renew({kNaN, 1.0f, 2.0f})));
  EXPECT_TRUE(same_float(kNaN, mae_renew({kNaN, kNaN, 1.0f})));
  EXPECT_TRUE(same_float(3.0f, mae_renew({3.0f, kNaN, 1.0f, 2.0f, kNaN})));

  // Many NaN among many values: the selection must still find the true rank.
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> value(-50.0f, 50.0f);
  std::bernoulli_distribution is_nan(0.3);
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t n = 1 + gen() % 300;
    std::vector<float> v(n);
    for (float& x : v) x = is_nan(gen) ? kNaN : std::round(value(gen));
    for (const float alpha : {0.0f, 0.1f, 0.5f, 0.77f, 1.0f}) {
      std::vector<float> work = v;
      const std::size_t k = static_cast<std::size_t>(std::llround(static_cast<double>(alpha) * (n - 1)));
      EXPECT_TRUE(same_float(reference_rank(v, k), QuantileObjective{alpha}.renew_leaf(work)))
          << "n=" << n << " alpha=" << alpha;
    }
  }
}

std::vector<WeightedValue> weighted(const std::vector<float>& values, const std::vector<float>& weights) {
  std::vector<WeightedValue> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = WeightedValue{values[i], weights[i]};
  return out;
}

struct WeightedCase {
  const char* what;
  float alpha;  // quantile level; 0.5 is also the mae and huber median
  std::vector<float> values;
  std::vector<float> weights;
  float value;
};

// The weighted order statistic counts weights in units of the smallest
// positive weight u (the training rows'; here the case's): with A the units
// of all rows, it takes the value whose running interval [C(i-1), C(i))
// holds alpha * (A - 1) + 1/2. The same value starts a model (init_score
// over the labels) and renews a leaf (over the residuals).
TEST(ObjectiveWeighted, OrderStatistic) {
  const std::vector<WeightedCase> cases = {
      {"a row of weight 0 is never chosen", 0.5f, {100.0f, 1.0f, 2.0f, 3.0f}, {0.0f, 1.0f, 1.0f, 1.0f}, 2.0f},
      {"a heavy row", 0.5f, {1.0f, 2.0f, 3.0f}, {1.0f, 1.0f, 8.0f}, 3.0f},
      // As the rows 1, 1, 1, 2: rank llround(1.5) = 2.
      {"whole weights repeat rows", 0.5f, {2.0f, 1.0f}, {1.0f, 3.0f}, 1.0f},
      {"the same weights scaled below 1", 0.5f, {2.0f, 1.0f}, {0.01f, 0.03f}, 1.0f},
      {"the same weights scaled above 1", 0.5f, {2.0f, 1.0f}, {7.0f, 21.0f}, 1.0f},
      {"equal weights below 1 act as 1", 0.5f, {5.0f, 1.0f, 4.0f, 2.0f, 3.0f}, {0.01f, 0.01f, 0.01f, 0.01f, 0.01f},
       3.0f},
      // Weighted medians, where a unit of 1 missed the minimiser: the
      // weighted absolute loss is 15 at 0 and 14 at 10.
      {"the heavier of two rows", 0.5f, {0.0f, 10.0f}, {1.4f, 1.5f}, 10.0f},
      {"the heavier of two rows, scaled", 0.5f, {0.0f, 10.0f}, {14.0f, 15.0f}, 10.0f},
      {"the heavier of two rows, first", 0.5f, {0.0f, 10.0f}, {1.5f, 1.4f}, 0.0f},
      // Loss 14.5 at 5 against 15 at 0.
      {"a median past a heavy first row", 0.5f, {0.0f, 5.0f, 10.0f}, {1.9f, 1.0f, 1.0f}, 5.0f},
      // Half the weight on either side of the boundary between 2 and 3: the
      // upper, as the unweighted rule takes the upper of two.
      {"a median on a boundary", 0.5f, {1.0f, 2.0f, 3.0f, 4.0f}, {0.5f, 1.5f, 1.0f, 1.0f}, 3.0f},
      {"NaN ranks last", 0.5f, {kNaN, 1.0f, 2.0f}, {1.0f, 1.0f, 1.0f}, 2.0f},
      {"a heavy NaN is chosen", 0.5f, {kNaN, 1.0f}, {5.0f, 1.0f}, kNaN},
      // Refused after the start value; until then they count as 0.
      {"negative and NaN weights count as 0", 0.5f, {5.0f, 1.0f, 2.0f}, {-3.0f, 1.0f, kNaN}, 1.0f},
      {"no positive weight", 0.5f, {1.0f, 2.0f}, {0.0f, 0.0f}, kNaN},
      {"alpha 0: the smallest of positive weight", 0.0f, {4.0f, -1.0f, 3.0f}, {1.0f, 0.0f, 1.0f}, 3.0f},
      {"alpha 1: the largest of positive weight", 1.0f, {4.0f, -1.0f, 3.0f}, {0.0f, 1.0f, 1.0f}, 3.0f},
      {"alpha 0.25", 0.25f, {1.0f, 2.0f, 3.0f, 4.0f}, {2.0f, 2.0f, 2.0f, 2.0f}, 2.0f},
      // As the rows 1, 1, 1, 2, 3, 3, 3: rank llround(0.9 * 6) = 5.
      {"alpha 0.9 of whole weights", 0.9f, {3.0f, 2.0f, 1.0f}, {3.0f, 1.0f, 3.0f}, 3.0f},
      {"an infinite weight", 0.5f, {1.0f, 2.0f}, {1.0f, kInf}, 2.0f},
      {"a tiny weight beside whole ones", 0.5f, {100.0f, 3.0f, 1.0f, 2.0f}, {1e-30f, 1.0f, 1.0f, 1.0f}, 2.0f},
  };
  for (const WeightedCase& c : cases) {
    SCOPED_TRACE(c.what);
    const QuantileObjective quantile{c.alpha};
    const float unit = internal::weight_unit(c.weights);
    std::vector<WeightedValue> residuals = weighted(c.values, c.weights);
    EXPECT_TRUE(same_float(c.value, quantile.renew_leaf(residuals, unit)));
    EXPECT_TRUE(same_float(c.value, quantile.init_score(c.values, c.weights)));
    if (c.alpha == 0.5f) {
      residuals = weighted(c.values, c.weights);
      EXPECT_TRUE(same_float(c.value, MAEObjective::renew_leaf(residuals, unit)));
      EXPECT_TRUE(same_float(c.value, MAEObjective::init_score(c.values, c.weights)));
      EXPECT_TRUE(same_float(c.value, HuberObjective::init_score(c.values, c.weights)));
    }
  }
}

// The unit is the training rows', not a leaf's own: a leaf whose rows all
// weigh 2 units counts them as repeated rows. A unit above the leaf's
// smallest positive weight, or none, counts in that weight.
TEST(ObjectiveWeighted, UnitOfTheTrainingRows) {
  const QuantileObjective quantile{0.25f};
  const std::vector<float> values = {20.0f, 0.0f, 10.0f};
  for (const float w : {2.0f, 0.5f, 0.015625f}) {
    SCOPED_TRACE(w);
    // As the rows 0, 0, 10, 10, 20, 20: rank llround(1.25) = 1.
    std::vector<WeightedValue> r = weighted(values, {w, w, w});
    EXPECT_EQ(0.0f, quantile.renew_leaf(r, w / 2));
    // In the leaf's own unit, as three rows: rank llround(0.5) = 1.
    for (const float own : {w, 0.0f, 2 * w, kNaN}) {
      r = weighted(values, {w, w, w});
      EXPECT_EQ(10.0f, quantile.renew_leaf(r, own));
    }
  }
}

TEST(ObjectiveWeighted, HuberAddsTheWeightedMeanClippedDeviation) {
  // Median 0 (weight 3 of 4), deviations clipped to 0 and 1: 0 + 1 / 4.
  std::vector<WeightedValue> r = weighted({10.0f, 0.0f}, {1.0f, 3.0f});
  EXPECT_EQ(0.25f, HuberObjective{1.0f}.renew_leaf(r, 1.0f));
  // A row of weight 0 moves neither the median nor the mean.
  r = weighted({10.0f, 0.0f, -50.0f}, {1.0f, 3.0f, 0.0f});
  EXPECT_EQ(0.25f, HuberObjective{1.0f}.renew_leaf(r, 1.0f));
  // The same at any scale of the weights.
  r = weighted({10.0f, 0.0f}, {768.0f, 2304.0f});
  EXPECT_EQ(0.25f, HuberObjective{1.0f}.renew_leaf(r, 768.0f));
  r = weighted({1.0f}, {0.0f});
  EXPECT_TRUE(std::isnan(HuberObjective{1.0f}.renew_leaf(r, 1.0f)));
}

// Equal weights, unit ones among them, select what the unweighted rule
// selects, by the same selection, so even huber's sum over the reordered
// residuals keeps its bits; whole-number weights select what the unweighted
// rule selects on the rows repeated.
TEST(ObjectiveWeighted, UnitWeightsAndRepeatedRows) {
  std::mt19937 gen(5);
  std::uniform_int_distribution<int> value(-20, 20);
  std::uniform_int_distribution<int> weight(0, 4);
  std::uniform_real_distribution<float> level(0.01f, 50.0f);
  std::bernoulli_distribution is_nan(0.1);
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t n = 1 + gen() % 200;
    std::vector<float> v(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
      v[i] = is_nan(gen) ? kNaN : static_cast<float>(value(gen)) * 0.37f;
      w[i] = static_cast<float>(weight(gen));
    }
    // Whole weights whose smallest positive one is 1, as their start value
    // counts them.
    if (std::find(w.begin(), w.end(), 1.0f) == w.end()) w[0] = 1.0f;
    std::vector<float> repeated;
    for (std::size_t i = 0; i < n; ++i) repeated.insert(repeated.end(), static_cast<std::size_t>(w[i]), v[i]);
    const float c = trial % 2 == 0 ? 1.0f : level(gen);
    const std::vector<float> equal(n, c);
    for (const float alpha : {0.0f, 0.1f, 0.5f, 0.77f, 0.9f, 1.0f}) {
      SCOPED_TRACE("n=" + std::to_string(n) + " alpha=" + std::to_string(alpha) + " weight=" + std::to_string(c));
      const QuantileObjective quantile{alpha};
      std::vector<float> plain = v;
      std::vector<WeightedValue> same = weighted(v, equal);
      const float a = quantile.renew_leaf(plain);
      const float b = quantile.renew_leaf(same, c);
      EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a)) << a << " " << b;
      std::vector<WeightedValue> whole = weighted(v, w);
      EXPECT_TRUE(same_float(quantile.init_score(repeated), quantile.renew_leaf(whole, 1.0f)));
      EXPECT_TRUE(same_float(quantile.init_score(repeated), quantile.init_score(v, w)));
    }
    const HuberObjective huber{0.8f};
    std::vector<float> plain = v;
    std::vector<WeightedValue> same = weighted(v, equal);
    const float a = huber.renew_leaf(plain);
    const float b = huber.renew_leaf(same, c);
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a)) << "huber n=" << n << ": " << a << " " << b;
  }
}

// One factor on every weight (and so on the unit) leaves the statistic as it
// was: every bit for a power of two, the same value for others here (a
// value can only change where the target lies within a rounding of a
// boundary). At alpha 0.5 the value minimises the weighted absolute loss.
TEST(ObjectiveWeighted, RelativeWeights) {
  std::mt19937 gen(23);
  std::uniform_real_distribution<float> value(-30.0f, 30.0f);
  std::uniform_real_distribution<float> weight(0.2f, 3.0f);
  std::bernoulli_distribution zero(0.1);
  for (int trial = 0; trial < 80; ++trial) {
    const std::size_t n = 1 + gen() % 150;
    std::vector<float> v(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
      v[i] = std::round(value(gen) * 4.0f) / 4.0f;  // ties among the values too
      w[i] = zero(gen) ? 0.0f : weight(gen);
    }
    if (std::all_of(w.begin(), w.end(), [](float x) { return x == 0.0f; })) w[0] = 1.0f;
    const float unit = internal::weight_unit(w);
    for (const float alpha : {0.1f, 0.5f, 0.77f}) {
      SCOPED_TRACE("trial " + std::to_string(trial) + " alpha=" + std::to_string(alpha));
      const QuantileObjective quantile{alpha};
      std::vector<WeightedValue> items = weighted(v, w);
      const float base = quantile.renew_leaf(items, unit);
      EXPECT_EQ(base, quantile.init_score(v, w));
      for (const float c : {1024.0f, 0x1p-7f, 3.0f, 0.1f}) {
        std::vector<float> scaled(n);
        for (std::size_t i = 0; i < n; ++i) scaled[i] = w[i] * c;
        items = weighted(v, scaled);
        EXPECT_EQ(base, quantile.renew_leaf(items, internal::weight_unit(scaled))) << "x" << c;
        EXPECT_EQ(base, quantile.init_score(v, scaled)) << "x" << c;
        const HuberObjective huber{2.0f};
        std::vector<WeightedValue> a = weighted(v, w);
        items = weighted(v, scaled);
        const float h = huber.renew_leaf(a, unit);
        const float hc = huber.renew_leaf(items, internal::weight_unit(scaled));
        if (c == 1024.0f || c == 0x1p-7f) {
          EXPECT_EQ(0, std::memcmp(&h, &hc, sizeof h)) << "huber x" << c << ": " << h << " " << hc;
        } else {
          EXPECT_NEAR(h, hc, 1e-5f) << "huber x" << c;
        }
      }
      if (alpha != 0.5f) continue;
      double at = 0.0, best = std::numeric_limits<double>::infinity();
      for (const float x : v) {
        double loss = 0.0;
        for (std::size_t i = 0; i < n; ++i) loss += static_cast<double>(w[i]) * std::abs(static_cast<double>(v[i]) - x);
        best = std::min(best, loss);
        if (x == base) at = loss;
      }
      EXPECT_LE(at, best * (1.0 + 1e-12)) << "median " << base;
    }
  }
}

TEST(ObjectiveWeighted, MeanStartValues) {
  const std::vector<float> labels = {0.0f, 10.0f, 10.0f};
  const std::vector<float> weights = {3.0f, 1.0f, 0.0f};
  EXPECT_EQ(2.5f, MSEObjective::init_score(labels, weights));
  const std::vector<float> classes = {0.0f, 1.0f, 1.0f};
  EXPECT_EQ(std::log(0.25f / 0.75f), LogLossObjective::init_score(classes, weights));
  EXPECT_EQ(static_cast<float>(std::log(2.5)), PoissonObjective::init_score(std::vector<float>{1.0f, 3.0f},
                                                                            std::vector<float>{1.0f, 3.0f}));
  // Without positive weight there is no start value; the label check of
  // poisson still comes first.
  const std::vector<float> none = {0.0f, 0.0f, 0.0f};
  EXPECT_TRUE(std::isnan(MSEObjective::init_score(labels, none)));
  EXPECT_TRUE(std::isnan(PoissonObjective::init_score(labels, none)));
  EXPECT_THROW(PoissonObjective::init_score(std::vector<float>{1.0f, -1.0f}, std::vector<float>{1.0f, 0.0f}),
               std::invalid_argument);

  // Unit weights keep the unweighted bits.
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> y(10'001), ones(y.size(), 1.0f);
  for (float& v : y) v = dist(gen);
  EXPECT_EQ(MSEObjective::init_score(y), MSEObjective::init_score(y, ones));
  EXPECT_EQ(LogLossObjective::init_score(y), LogLossObjective::init_score(y, ones));
  EXPECT_EQ(PoissonObjective::init_score(y), PoissonObjective::init_score(y, ones));
}

TEST(ObjectiveSoftmax, EveryOperationRefuses) {
  const float one[] = {1.0f};
  float out[] = {0.0f};
  try {
    SoftmaxObjective::compute(one, one, out, out);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ("softmax objective is handled by MulticlassBooster", e.what());
  }
  try {
    SoftmaxObjective::eval(one, one);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ("softmax eval needs K columns; use MulticlassBooster::eval", e.what());
  }
  try {
    SoftmaxObjective::init_score(one);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ("softmax init is handled by MulticlassBooster", e.what());
  }
}

TEST(ObjectiveLinkInverse, LogisticAndExp) {
  std::vector<float> s = {0.0f, 100.0f, -100.0f, kNaN};
  link_inverse_of<LogLossObjective>::apply(s);
  EXPECT_EQ(0.5f, s[0]);
  EXPECT_EQ(1.0f, s[1]);
  EXPECT_EQ(0.0f, s[2]);
  EXPECT_TRUE(std::isnan(s[3]));

  std::vector<float> p = {0.0f, 1.0f, 100.0f};
  link_inverse_of<PoissonObjective>::apply(p);
  EXPECT_EQ(1.0f, p[0]);
  EXPECT_EQ(std::exp(1.0f), p[1]);
  EXPECT_EQ(kInf, p[2]);  // no clamping

  link_inverse_of<LogLossObjective>::apply({});

  // The largest score whose prediction is finite.
  std::vector<float> q = {k_poisson_max_finite_score, std::nextafter(k_poisson_max_finite_score, kInf)};
  link_inverse_of<PoissonObjective>::apply(q);
  EXPECT_TRUE(std::isfinite(q[0]));
  EXPECT_EQ(kInf, q[1]);
}

template <class O>
concept HasLinkInverse = requires(std::span<float> s) { link_inverse_of<O>::apply(s); };
static_assert(HasLinkInverse<LogLossObjective> && HasLinkInverse<PoissonObjective>);
static_assert(!HasLinkInverse<MSEObjective> && !HasLinkInverse<MAEObjective> &&
              !HasLinkInverse<HuberObjective> && !HasLinkInverse<QuantileObjective> &&
              !HasLinkInverse<SoftmaxObjective>);

template <class O>
std::vector<std::string_view> metrics_of() {
  const auto v = default_metrics_of<O>::value();
  EXPECT_EQ(v.data(), default_metrics_of<O>::value().data()) << "one list for the process";
  return {v.begin(), v.end()};
}

TEST(ObjectiveDefaultMetrics, ListsInOrder) {
  using L = std::vector<std::string_view>;
  EXPECT_EQ(L({"rmse"}), metrics_of<MSEObjective>());
  EXPECT_EQ(L({"logloss", "accuracy"}), metrics_of<LogLossObjective>());
  EXPECT_EQ(L({"mae", "rmse"}), metrics_of<MAEObjective>());
  EXPECT_EQ(L({"mae", "rmse"}), metrics_of<HuberObjective>());
  EXPECT_EQ(L({"mae", "rmse"}), metrics_of<QuantileObjective>());
  EXPECT_EQ(L({"rmse", "mae"}), metrics_of<PoissonObjective>());
  EXPECT_EQ(L({"mc_accuracy"}), metrics_of<SoftmaxObjective>());
}

TEST(ObjectiveTaskKind, NamesAndLayout) {
  static_assert(sizeof(TaskKind) == 1);
  static_assert(static_cast<int>(TaskKind::regression) == 0 &&
                static_cast<int>(TaskKind::binary_classification) == 1 &&
                static_cast<int>(TaskKind::multiclass_classification) == 2);
  EXPECT_EQ("regression", task_kind_name(TaskKind::regression));
  EXPECT_EQ("binary_classification", task_kind_name(TaskKind::binary_classification));
  EXPECT_EQ("multiclass_classification", task_kind_name(TaskKind::multiclass_classification));
  EXPECT_EQ("unknown", task_kind_name(static_cast<TaskKind>(3)));
}

TEST(ObjectiveConstruction, ParametersCopiedFromConfig) {
  Config config;
  EXPECT_EQ(1.0f, HuberObjective(config).delta);
  EXPECT_EQ(0.5f, QuantileObjective(config).alpha);
  config.objective.huber_delta = -3.0f;  // not range-checked
  config.objective.quantile_alpha = 1.7f;
  EXPECT_EQ(-3.0f, HuberObjective(config).delta);
  EXPECT_EQ(1.7f, QuantileObjective(config).alpha);
}

}  // namespace
}  // namespace tavrel
