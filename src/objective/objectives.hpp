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

namespace internal {

// The losses and the mean label are float sums, whose bits are kept
// wherever they are finite. Finite rows can still overflow a float sum whose
// mean fits (large labels or residuals over many rows): then the mean is
// taken again in double and rounded once, so that a finite loss or initial
// score is not reported as inf. True when `sum`, over the rows of `scores`,
// is such a sum: not finite although every score and label is.
bool overflowed(float sum, std::span<const float> scores, std::span<const float> labels);

// The squared error's float sum: each row's float residual squared in
// double, added in double and rounded to float.
float squared_error_sum(std::span<const float> scores, std::span<const float> labels);

// The mean squared error in double (no rounding to float on the way), for
// a root taken from it when the float sum overflows.
double squared_error_mean(std::span<const float> scores, std::span<const float> labels);

}  // namespace internal

// Squared error ("mse").
class MSEObjective {
 public:
  MSEObjective() = default;
  explicit MSEObjective(const Config&) {}

  static void compute(std::span<const float> scores, std::span<const float> labels, std::span<float> grad,
                      std::span<float> hess);
  static float eval(std::span<const float> scores, std::span<const float> labels);
  static float init_score(std::span<const float> labels);
};

// Logistic loss on log-odds ("logloss").
class LogLossObjective {
 public:
  LogLossObjective() = default;
  explicit LogLossObjective(const Config&) {}

  static void compute(std::span<const float> scores, std::span<const float> labels, std::span<float> grad,
                      std::span<float> hess);
  static float eval(std::span<const float> scores, std::span<const float> labels);
  static float init_score(std::span<const float> labels);
};

// Absolute error ("mae").
class MAEObjective {
 public:
  MAEObjective() = default;
  explicit MAEObjective(const Config&) {}

  static void compute(std::span<const float> scores, std::span<const float> labels, std::span<float> grad,
                      std::span<float> hess);
  static float eval(std::span<const float> scores, std::span<const float> labels);
  // Upper median of the labels (taken on a copy); NaN when there is none.
  static float init_score(std::span<const float> labels);
  // Upper median of the residuals; reorders the span. NaN for an empty span.
  static float renew_leaf(std::span<float> residuals);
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
  static float init_score(std::span<const float> labels);
  // Median plus the mean deviation from it clipped to [-delta, delta];
  // reorders the span. NaN for an empty span.
  float renew_leaf(std::span<float> residuals) const;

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
  // The alpha order statistic of the labels (on a copy); NaN when there is none.
  float init_score(std::span<const float> labels) const;
  // The alpha order statistic of the residuals; reorders the span.
  float renew_leaf(std::span<float> residuals) const;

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
  // Throws std::invalid_argument at the first label that is negative or NaN.
  static float init_score(std::span<const float> labels);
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
  [[noreturn]] static float init_score(std::span<const float> labels);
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
