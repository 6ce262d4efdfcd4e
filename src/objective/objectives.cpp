#include "objective/objectives.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/parallel.hpp"
#include "objective/float_order.hpp"

namespace tavrel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// lo when x < lo, hi when hi < x, else x (NaN passes through).
inline float clamp_float(float x, float lo, float hi) {
  if (x < lo) return lo;
  if (hi < x) return hi;
  return x;
}

// Value of rank round(q * (n - 1)) (halves away from zero, limited to n - 1)
// in ascending order, selected in place. NaN values rank after every number.
// An empty set has no order statistic: NaN, like the mean of nothing. A rank
// position that is negative or NaN (alpha < 0 or NaN) selects the smallest.
float order_statistic(std::span<float> values, double q) {
  const std::size_t n = values.size();
  if (n == 0) return kNaN;
  const double last = static_cast<double>(n - 1);
  const double pos = q * last;
  std::size_t k;
  if (!(pos > 0.0)) {
    k = 0;
  } else if (pos >= last) {
    k = n - 1;
  } else {
    k = static_cast<std::size_t>(std::llround(pos));
  }
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end(),
                   internal::nan_last_less);
  return values[k];
}

float order_statistic_of_copy(std::span<const float> labels, double q) {
  std::vector<float> copy(labels.begin(), labels.end());
  return order_statistic(copy, q);
}

// Mean of term(score, label) over the rows (term written for float and
// double alike), summed in double in row order.
template <class Term>
double wide_mean_of(std::span<const float> scores, std::span<const float> labels, Term term) {
  double sum = 0.0;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    sum += term(static_cast<double>(scores[i]), static_cast<double>(labels[i]));
  }
  return sum / static_cast<double>(scores.size());
}

// Mean of term(score, label) over the rows: the float sum in row order
// divided by float(n), whose bits are kept wherever it is finite; where
// finite rows overflow it, the same terms in double, rounded once.
template <class Term>
float mean_of(std::span<const float> scores, std::span<const float> labels, Term term) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < scores.size(); ++i) sum += term(scores[i], labels[i]);
  if (internal::overflowed(sum, scores, labels)) return static_cast<float>(wide_mean_of(scores, labels, term));
  return sum / static_cast<float>(scores.size());
}

float mean_label(std::span<const float> labels) {
  return mean_of(labels, labels, [](auto y, auto) { return y; });
}

// Log loss of raw score p for label y. An infinite score (a model whose
// first labels had a float mean of 1 or 0 starts at +-inf) takes the
// formula's limit: 0 for a label of its own class (1 for +inf, 0 for -inf),
// inf for a label short of it, NaN for a NaN label.
template <class T>
T logloss_term(T p, T y) {
  if (std::isinf(p)) {
    const T other = p > T(0) ? T(1) - y : y;  // the label's share of the other class
    return other == T(0) ? T(0) : other * std::numeric_limits<T>::infinity();
  }
  // Cross-entropy of sigmoid(p) in a form that cannot overflow.
  return (std::log1p(std::exp(-std::abs(p))) + std::max(p, T(0))) - p * y;
}

}  // namespace

std::string_view task_kind_name(TaskKind kind) {
  switch (kind) {
    case TaskKind::regression:
      return "regression";
    case TaskKind::binary_classification:
      return "binary_classification";
    case TaskKind::multiclass_classification:
      return "multiclass_classification";
  }
  return "unknown";
}

// ---- mse ----

void MSEObjective::compute(std::span<const float> scores, std::span<const float> labels, std::span<float> grad,
                           std::span<float> hess) {
  parallel::for_each_index(scores.size(), [&](std::size_t i) {
    grad[i] = scores[i] - labels[i];
    hess[i] = 1.0f;
  });
}

float MSEObjective::eval(std::span<const float> scores, std::span<const float> labels) {
  const float sum = internal::squared_error_sum(scores, labels);
  if (internal::overflowed(sum, scores, labels)) return static_cast<float>(internal::squared_error_mean(scores, labels));
  return sum / static_cast<float>(scores.size());
}

float MSEObjective::init_score(std::span<const float> labels) { return mean_label(labels); }

// ---- logloss ----

void LogLossObjective::compute(std::span<const float> scores, std::span<const float> labels,
                               std::span<float> grad, std::span<float> hess) {
  parallel::for_each_index(scores.size(), [&](std::size_t i) {
    const float s = 1.0f / (1.0f + std::exp(-scores[i]));
    grad[i] = s - labels[i];
    hess[i] = (1.0f - s) * s;
  });
}

float LogLossObjective::eval(std::span<const float> scores, std::span<const float> labels) {
  return mean_of(scores, labels, [](auto p, auto y) { return logloss_term(p, y); });
}

float LogLossObjective::init_score(std::span<const float> labels) {
  const float m = mean_label(labels);
  return std::log(m / (1.0f - m));
}

// ---- mae ----

void MAEObjective::compute(std::span<const float> scores, std::span<const float> labels, std::span<float> grad,
                           std::span<float> hess) {
  parallel::for_each_index(scores.size(), [&](std::size_t i) {
    const float d = scores[i] - labels[i];
    grad[i] = d > 0.0f ? 1.0f : (d < 0.0f ? -1.0f : 0.0f);
    hess[i] = 1.0f;
  });
}

float MAEObjective::eval(std::span<const float> scores, std::span<const float> labels) {
  return mean_of(scores, labels, [](auto p, auto y) { return std::abs(p - y); });
}

float MAEObjective::init_score(std::span<const float> labels) { return order_statistic_of_copy(labels, 0.5); }

float MAEObjective::renew_leaf(std::span<float> residuals) { return order_statistic(residuals, 0.5); }

// ---- huber ----

void HuberObjective::compute(std::span<const float> scores, std::span<const float> labels,
                             std::span<float> grad, std::span<float> hess) const {
  const float d_max = delta;
  parallel::for_each_index(scores.size(), [&](std::size_t i) {
    grad[i] = clamp_float(scores[i] - labels[i], -d_max, d_max);
    hess[i] = 1.0f;
  });
}

float HuberObjective::eval(std::span<const float> scores, std::span<const float> labels) const {
  return mean_of(scores, labels, [d_max = delta](auto p, auto y) {
    using T = decltype(p);
    const T d = d_max;
    const T r = std::abs(p - y);
    return r <= d ? (T(0.5) * r) * r : (r - T(0.5) * d) * d;
  });
}

float HuberObjective::init_score(std::span<const float> labels) { return order_statistic_of_copy(labels, 0.5); }

float HuberObjective::renew_leaf(std::span<float> residuals) const {
  const std::size_t n = residuals.size();
  if (n == 0) return kNaN;
  const float m = order_statistic(residuals, 0.5);
  double t = 0.0;
  for (const float r : residuals) t += static_cast<double>(clamp_float(r - m, -delta, delta));
  return m + static_cast<float>(t / static_cast<double>(n));
}

// ---- quantile ----

void QuantileObjective::compute(std::span<const float> scores, std::span<const float> labels,
                                std::span<float> grad, std::span<float> hess) const {
  const float above = 1.0f - alpha;
  const float below = -alpha;
  parallel::for_each_index(scores.size(), [&](std::size_t i) {
    grad[i] = labels[i] < scores[i] ? above : below;
    hess[i] = 1.0f;
  });
}

float QuantileObjective::eval(std::span<const float> scores, std::span<const float> labels) const {
  return mean_of(scores, labels, [q = alpha](auto p, auto y) {
    using T = decltype(p);
    const T a = q;
    return p <= y ? (y - p) * a : (p - y) * (T(1) - a);
  });
}

float QuantileObjective::init_score(std::span<const float> labels) const {
  return order_statistic_of_copy(labels, static_cast<double>(alpha));
}

float QuantileObjective::renew_leaf(std::span<float> residuals) const {
  return order_statistic(residuals, static_cast<double>(alpha));
}

// ---- poisson ----

void PoissonObjective::compute(std::span<const float> scores, std::span<const float> labels,
                               std::span<float> grad, std::span<float> hess) {
  parallel::for_each_index(scores.size(), [&](std::size_t i) {
    const float c = clamp_float(scores[i], -k_poisson_max_log, k_poisson_max_log);
    const float e = std::exp(c);
    grad[i] = e - labels[i];
    hess[i] = e;
  });
}

float PoissonObjective::eval(std::span<const float> scores, std::span<const float> labels) {
  const std::size_t n = scores.size();
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const float c = clamp_float(scores[i], -k_poisson_max_log, k_poisson_max_log);
    const double e = static_cast<double>(std::exp(c));
    sum += e - static_cast<double>(c) * static_cast<double>(labels[i]);
  }
  return static_cast<float>(sum / static_cast<double>(n));
}

float PoissonObjective::init_score(std::span<const float> labels) {
  double sum = 0.0;
  for (const float y : labels) {
    if (!(y >= 0.0f)) throw std::invalid_argument("poisson objective requires non-negative labels");
    sum += static_cast<double>(y);
  }
  const std::size_t n = std::max<std::size_t>(labels.size(), 1);
  const double mean = sum / static_cast<double>(n);
  return static_cast<float>(std::log(std::max(mean, 1e-9)));
}

float PoissonObjective::max_label() { return std::exp(k_poisson_max_log); }

// ---- softmax ----

void SoftmaxObjective::compute(std::span<const float>, std::span<const float>, std::span<float>,
                               std::span<float>) {
  throw std::logic_error("softmax objective is handled by MulticlassBooster");
}

float SoftmaxObjective::eval(std::span<const float>, std::span<const float>) {
  throw std::logic_error("softmax eval needs K columns; use MulticlassBooster::eval");
}

float SoftmaxObjective::init_score(std::span<const float>) {
  throw std::logic_error("softmax init is handled by MulticlassBooster");
}

// ---- float sums and wide means ----

namespace {
bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}
}  // namespace

bool internal::overflowed(float sum, std::span<const float> scores, std::span<const float> labels) {
  return !std::isfinite(sum) && !scores.empty() && all_finite(scores) && all_finite(labels.first(scores.size()));
}

float internal::squared_error_sum(std::span<const float> scores, std::span<const float> labels) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const float d = scores[i] - labels[i];
    const double dd = static_cast<double>(d);
    sum = static_cast<float>(static_cast<double>(sum) + dd * dd);
  }
  return sum;
}

double internal::squared_error_mean(std::span<const float> scores, std::span<const float> labels) {
  return wide_mean_of(scores, labels, [](double p, double y) { return (p - y) * (p - y); });
}

// ---- inverse links ----

void link_inverse_of<LogLossObjective>::apply(std::span<float> scores) {
  for (float& s : scores) s = 1.0f / (1.0f + std::exp(-s));
}

void link_inverse_of<PoissonObjective>::apply(std::span<float> scores) {
  for (float& s : scores) s = std::exp(s);
}

// ---- default metrics ----

namespace {
constexpr std::array<std::string_view, 1> kMetricsRmse{"rmse"};
constexpr std::array<std::string_view, 2> kMetricsLogloss{"logloss", "accuracy"};
constexpr std::array<std::string_view, 2> kMetricsMaeRmse{"mae", "rmse"};
constexpr std::array<std::string_view, 2> kMetricsRmseMae{"rmse", "mae"};
constexpr std::array<std::string_view, 1> kMetricsSoftmax{"mc_accuracy"};
}  // namespace

std::span<const std::string_view> default_metrics_of<MSEObjective>::value() { return kMetricsRmse; }
std::span<const std::string_view> default_metrics_of<LogLossObjective>::value() { return kMetricsLogloss; }
std::span<const std::string_view> default_metrics_of<MAEObjective>::value() { return kMetricsMaeRmse; }
std::span<const std::string_view> default_metrics_of<HuberObjective>::value() { return kMetricsMaeRmse; }
std::span<const std::string_view> default_metrics_of<QuantileObjective>::value() { return kMetricsMaeRmse; }
std::span<const std::string_view> default_metrics_of<PoissonObjective>::value() { return kMetricsRmseMae; }
std::span<const std::string_view> default_metrics_of<SoftmaxObjective>::value() { return kMetricsSoftmax; }

}  // namespace tavrel
