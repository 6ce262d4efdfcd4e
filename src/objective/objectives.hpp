#pragma once
// The training objectives: per-row gradients and hessians from raw scores, the
// constant raw score a new model starts from, the mean loss, and (mae, huber,
// quantile) the leaf value recomputed from a leaf's residuals.
//
// Plain value classes without virtual operations: the booster templates call
// them directly. Every class can be built from the Config so that a booster can
// construct its objective the same way whatever the class.

#include <cstddef>
#include <span>
#include <string_view>

#include "config/config.hpp"
#include "objective/task_kind.hpp"

namespace tavrel {

// Bound of the Poisson raw score (both directions), so exp() stays finite.
inline constexpr float k_poisson_max_log = 30.0f;

// The largest raw score whose exponential, a poisson prediction, is a finite
// float (log of the largest float is 88.7228391...; exp of the next float up
// overflows).
inline constexpr float k_poisson_max_finite_score = 0x1.62e42ep+6f;

// A value with its row's weight, for the weighted order statistics of the
// start values and the renewed leaves.
struct WeightedValue {
  float value;
  float weight;
};

namespace internal {

// The mean squared error in double: each residual formed and squared in
// double, summed in row order, divided by the row count (NaN for none).
double squared_error_mean(std::span<const float> scores, std::span<const float> labels);

// The unit weights count in, in the weighted order statistics and the
// softmax start values: the smallest positive weight of the training rows,
// a weight itself, so that a power of two on every weight changes nothing
// (another factor only where the rounding of the scaled weights settles a
// tie). 1 when no weight is positive.
float weight_unit(std::span<const float> weights);

}  // namespace internal

// Start values and renewed leaves take the row weights when there are any
// (an empty weights span is unweighted): the loss the model minimises is the
// weighted one. The weighted order statistic of rank q counts weights in
// units of u = internal::weight_unit of the training rows' weights (for a
// leaf too: not its own rows'): with the values in ascending order, C(i) the
// running weight in units up to and including the i-th and A the units of
// all, it takes the value whose interval [C(i-1), C(i)) holds
// q * (A - 1) + 1/2. So unit weights (and any equal weights) select the
// unweighted rank llround(q * (n - 1)), whole-number weights whose smallest
// is 1 act as repeated rows, a power of two on every weight changes nothing
// (another factor only where the rounding of the scaled weights moves a
// running weight across the target: an exact tie), at q = 1/2 the value is
// a weighted median (a minimiser of the weighted absolute loss), and a row
// of weight 0, whose interval is empty, is never chosen. A set without
// positive weight has none: NaN.

// Squared error ("mse").
class MSEObjective {
 public:
  MSEObjective() = default;
  explicit MSEObjective(const Config&) {}

  static void compute(std::span<const float> scores, std::span<const float> labels, std::span<float> grad,
                      std::span<float> hess);
  static float eval(std::span<const float> scores, std::span<const float> labels);
  // The (weighted) mean label.
  static float init_score(std::span<const float> labels, std::span<const float> weights = {});
};

// Logistic loss on log-odds ("logloss").
class LogLossObjective {
 public:
  LogLossObjective() = default;
  explicit LogLossObjective(const Config&) {}

  static void compute(std::span<const float> scores, std::span<const float> labels, std::span<float> grad,
                      std::span<float> hess);
  static float eval(std::span<const float> scores, std::span<const float> labels);
  // The log-odds of the (weighted) mean label.
  static float init_score(std::span<const float> labels, std::span<const float> weights = {});
};

// Absolute error ("mae").
class MAEObjective {
 public:
  MAEObjective() = default;
  explicit MAEObjective(const Config&) {}

  static void compute(std::span<const float> scores, std::span<const float> labels, std::span<float> grad,
                      std::span<float> hess);
  static float eval(std::span<const float> scores, std::span<const float> labels);
  // Upper (weighted) median of the labels (taken on a copy); NaN when there
  // is none.
  static float init_score(std::span<const float> labels, std::span<const float> weights = {});
  // Upper (weighted) median of the residuals; reorders the span. NaN for an
  // empty span or one without positive weight. `unit` is the training rows'
  // weight_unit (one that is not positive, or above every positive weight of
  // the span, counts as the span's smallest positive weight).
  static float renew_leaf(std::span<float> residuals);
  static float renew_leaf(std::span<WeightedValue> residuals, float unit);
};

// Huber loss ("huber"): quadratic within delta, linear beyond.
class HuberObjective {
 public:
  HuberObjective() = default;
  explicit HuberObjective(float delta_value) : delta(delta_value) {}
  explicit HuberObjective(const Config& config) : delta(config.objective.huber_delta) {}

  void compute(std::span<const float> scores, std::span<const float> labels, std::span<float> grad,
               std::span<float> hess) const;
  float eval(std::span<const float> scores, std::span<const float> labels) const;
  static float init_score(std::span<const float> labels, std::span<const float> weights = {});
  // Median plus the mean deviation from it clipped to [-delta, delta], both
  // weighted in the second form; reorders the span. NaN for an empty span or
  // one without positive weight.
  float renew_leaf(std::span<float> residuals) const;
  float renew_leaf(std::span<WeightedValue> residuals, float unit) const;

  float delta = 1.0f;
};

// Pinball loss ("quantile") at level alpha.
class QuantileObjective {
 public:
  QuantileObjective() = default;
  explicit QuantileObjective(float alpha_value) : alpha(alpha_value) {}
  explicit QuantileObjective(const Config& config) : alpha(config.objective.quantile_alpha) {}

  void compute(std::span<const float> scores, std::span<const float> labels, std::span<float> grad,
               std::span<float> hess) const;
  float eval(std::span<const float> scores, std::span<const float> labels) const;
  // The alpha (weighted) order statistic of the labels (on a copy); NaN when
  // there is none.
  float init_score(std::span<const float> labels, std::span<const float> weights = {}) const;
  // The alpha (weighted) order statistic of the residuals; reorders the span.
  // `unit` as for MAEObjective.
  float renew_leaf(std::span<float> residuals) const;
  float renew_leaf(std::span<WeightedValue> residuals, float unit) const;

  float alpha = 0.5f;
};

// Poisson deviance on log-means ("poisson").
class PoissonObjective {
 public:
  PoissonObjective() = default;
  explicit PoissonObjective(const Config&) {}

  static void compute(std::span<const float> scores, std::span<const float> labels, std::span<float> grad,
                      std::span<float> hess);
  static float eval(std::span<const float> scores, std::span<const float> labels);
  // The log of the (weighted) mean label, at least log(1e-9). Throws
  // std::invalid_argument at the first label that is negative or NaN.
  static float init_score(std::span<const float> labels, std::span<const float> weights = {});
  // The largest label the gradient can fit: exp(k_poisson_max_log), as
  // compute() forms it. Above it the gradient never reaches 0 and every
  // round raises the score.
  static float max_label();
};

// Name holder for "softmax": multiclass training and evaluation live in the
// multiclass booster, so every operation throws std::logic_error.
class SoftmaxObjective {
 public:
  SoftmaxObjective() = default;
  explicit SoftmaxObjective(const Config&) {}

  [[noreturn]] static void compute(std::span<const float> scores, std::span<const float> labels,
                                   std::span<float> grad, std::span<float> hess);
  [[noreturn]] static float eval(std::span<const float> scores, std::span<const float> labels);
  [[noreturn]] static float init_score(std::span<const float> labels, std::span<const float> weights = {});
};

// Raw score -> prediction, in place, serially. Only logloss and poisson have
// one; for the others the primary template is empty (their raw score is the
// prediction), so callers can test for `apply` at compile time.
template <class Objective>
struct link_inverse_of {};

template <>
struct link_inverse_of<LogLossObjective> {
  static void apply(std::span<float> scores);  // 1 / (1 + exp(-s))
};

template <>
struct link_inverse_of<PoissonObjective> {
  static void apply(std::span<float> scores);  // exp(s), unclamped
};

// Built-in metric names printed when the user names none, one list per objective.
template <class Objective>
struct default_metrics_of;

#define TAVREL_DECLARE_DEFAULT_METRICS(Objective)           \
  template <>                                               \
  struct default_metrics_of<Objective> {                    \
    static std::span<const std::string_view> value();       \
  };
TAVREL_DECLARE_DEFAULT_METRICS(MSEObjective)
TAVREL_DECLARE_DEFAULT_METRICS(LogLossObjective)
TAVREL_DECLARE_DEFAULT_METRICS(MAEObjective)
TAVREL_DECLARE_DEFAULT_METRICS(HuberObjective)
TAVREL_DECLARE_DEFAULT_METRICS(QuantileObjective)
TAVREL_DECLARE_DEFAULT_METRICS(PoissonObjective)
TAVREL_DECLARE_DEFAULT_METRICS(SoftmaxObjective)
#undef TAVREL_DECLARE_DEFAULT_METRICS

}  // namespace tavrel
