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

inline bool value_less(const WeightedValue& a, const WeightedValue& b) {
  return internal::nan_last_less(a.value, b.value);
}

// The weight a row counts with: its weight when positive, else none (a
// negative or NaN weight is refused after the start value; until then it
// must not make a running weight go back).
inline double counted_weight(float w) { return w > 0.0f ? static_cast<double>(w) : 0.0; }

// The weight of [first, last), and in `top` the largest value among its rows
// of positive weight (left as it was when there is none).
double counted_weight_of(const WeightedValue* first, const WeightedValue* last, float& top) {
  double sum = 0.0;
  bool any = false;
  for (; first != last; ++first) {
    const double w = counted_weight(first->weight);
    if (w == 0.0) continue;
    sum += w;
    if (!any || !internal::nan_last_less(first->value, top)) top = first->value;
    any = true;
  }
  return sum;
}

// The weighted order statistic of rank q (the rule in objectives.hpp) with
// weights counted in units of `unit`, selected in place; NaN values rank
// after every number, and NaN when no weight is positive. A unit that is not
// positive, or above the smallest positive weight here, is taken as that
// weight, so that every row counts at least one unit.
//
// Running weights are double sums of the float weights, turned into units by
// one division each, so that equal weights count whole units exactly and one
// power-of-two factor on every weight and on the unit changes no bit.
//
// Selection by repeated nth_element: a guessed rank splits the values, the
// weight below it tells which side holds the one sought. The guess assumes
// the range's mean weight, so with equal weights the first guess is the
// answer, reached by the very nth_element call the unweighted rule makes
// (same comparisons, same order left behind); every other guess halves the
// range, so the work stays linear on average whatever the weights.
float weighted_order_statistic(std::span<WeightedValue> items, double q, float unit) {
  double total = 0.0;
  float smallest = 0.0f;
  float largest = kNaN;
  bool any = false;
  for (const WeightedValue& item : items) {
    if (!(item.weight > 0.0f)) continue;
    total += static_cast<double>(item.weight);
    smallest = any ? std::min(smallest, item.weight) : item.weight;
    if (!any || !internal::nan_last_less(item.value, largest)) largest = item.value;
    any = true;
  }
  if (!any) return kNaN;

  // The row sought is the first in ascending order whose running weight C,
  // in units, passes the target q * (A - 1) + 1/2 (A the units of all rows):
  // C - 1/2 > pos. A NaN or negative rank position takes the smallest value,
  // one past the last the largest, as the unweighted rule does.
  const double u = static_cast<double>(unit > 0.0f && unit <= smallest ? unit : smallest);
  const double last = total / u - 1.0;
  double pos = q * last;
  if (!(pos > 0.0)) pos = 0.0;
  if (pos > last) pos = last;
  const auto passes = [&](double running) { return running / u - 0.5 > pos; };

  WeightedValue* lo = items.data();
  WeightedValue* hi = lo + items.size();
  double below = 0.0;     // weight ranked before lo
  double range = total;   // weight in [lo, hi)
  // The answer should the sums, taken in other orders on the way down,
  // disagree by a rounding: the largest value of the last range known to
  // hold it.
  float fallback = largest;
  bool guess = true;
  while (lo < hi) {
    const std::size_t m = static_cast<std::size_t>(hi - lo);
    std::size_t k = m / 2;
    if (guess) {
      const double at = (pos - below / u) / (range / u / static_cast<double>(m));
      k = !(at > 0.0) ? 0 : (at >= static_cast<double>(m - 1) ? m - 1 : static_cast<std::size_t>(std::llround(at)));
    }
    guess = !guess;
    WeightedValue* mid = lo + k;
    std::nth_element(lo, mid, hi, value_less);
    float top = fallback;
    const double left = counted_weight_of(lo, mid, top);
    const double before = below + left;
    const double through = before + counted_weight(mid->weight);
    if (passes(before)) {
      hi = mid;
      range = left;
      fallback = top;
    } else if (passes(through)) {
      return mid->value;
    } else {
      below = through;
      range -= through - before;
      lo = mid + 1;
    }
  }
  return fallback;
}

std::vector<WeightedValue> weighted_copy(std::span<const float> values, std::span<const float> weights) {
  std::vector<WeightedValue> copy(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) copy[i] = WeightedValue{values[i], weights[i]};
  return copy;
}

// The order statistic of the labels, weighted when there are weights, on a
// copy.
float label_order_statistic(std::span<const float> labels, std::span<const float> weights, double q) {
  if (weights.empty()) return order_statistic_of_copy(labels, q);
  std::vector<WeightedValue> copy = weighted_copy(labels, weights);
  return weighted_order_statistic(copy, q, internal::weight_unit(weights));
}

// Mean of term(score, label) over the rows, both widened to double: the
// terms summed in double in row order and rounded once, so that the sum
// neither drifts nor stalls over many rows nor overflows on finite rows
// whose mean fits. NaN for no rows.
template <class Term>
float mean_of(std::span<const float> scores, std::span<const float> labels, Term term) {
  double sum = 0.0;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    sum += term(static_cast<double>(scores[i]), static_cast<double>(labels[i]));
  }
  return static_cast<float>(sum / static_cast<double>(scores.size()));
}

// The mean label, or with weights the weighted mean over the rows of
// positive weight, summed in double in row order. NaN when no row counts.
double label_mean(std::span<const float> labels, std::span<const float> weights) {
  double sum = 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const double w = weights.empty() ? 1.0 : counted_weight(weights[i]);
    if (w == 0.0) continue;
    sum += w * static_cast<double>(labels[i]);
    total += w;
  }
  return sum / total;
}

float mean_label(std::span<const float> labels, std::span<const float> weights) {
  return static_cast<float>(label_mean(labels, weights));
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
  return static_cast<float>(internal::squared_error_mean(scores, labels));
}

float MSEObjective::init_score(std::span<const float> labels, std::span<const float> weights) {
  return mean_label(labels, weights);
}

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

float LogLossObjective::init_score(std::span<const float> labels, std::span<const float> weights) {
  const float m = mean_label(labels, weights);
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

float MAEObjective::init_score(std::span<const float> labels, std::span<const float> weights) {
  return label_order_statistic(labels, weights, 0.5);
}

float MAEObjective::renew_leaf(std::span<float> residuals) { return order_statistic(residuals, 0.5); }

float MAEObjective::renew_leaf(std::span<WeightedValue> residuals, float unit) {
  return weighted_order_statistic(residuals, 0.5, unit);
}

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

float HuberObjective::init_score(std::span<const float> labels, std::span<const float> weights) {
  return label_order_statistic(labels, weights, 0.5);
}

float HuberObjective::renew_leaf(std::span<float> residuals) const {
  const std::size_t n = residuals.size();
  if (n == 0) return kNaN;
  const float m = order_statistic(residuals, 0.5);
  double t = 0.0;
  for (const float r : residuals) t += static_cast<double>(clamp_float(r - m, -delta, delta));
  return m + static_cast<float>(t / static_cast<double>(n));
}

float HuberObjective::renew_leaf(std::span<WeightedValue> residuals, float unit) const {
  const float m = weighted_order_statistic(residuals, 0.5, unit);
  double t = 0.0;
  double total = 0.0;
  for (const WeightedValue& r : residuals) {
    const double w = counted_weight(r.weight);
    if (w == 0.0) continue;
    t += w * static_cast<double>(clamp_float(r.value - m, -delta, delta));
    total += w;
  }
  return m + static_cast<float>(t / total);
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

float QuantileObjective::init_score(std::span<const float> labels, std::span<const float> weights) const {
  return label_order_statistic(labels, weights, static_cast<double>(alpha));
}

float QuantileObjective::renew_leaf(std::span<float> residuals) const {
  return order_statistic(residuals, static_cast<double>(alpha));
}

float QuantileObjective::renew_leaf(std::span<WeightedValue> residuals, float unit) const {
  return weighted_order_statistic(residuals, static_cast<double>(alpha), unit);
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

float PoissonObjective::init_score(std::span<const float> labels, std::span<const float> weights) {
  for (const float y : labels) {
    if (!(y >= 0.0f)) throw std::invalid_argument("poisson objective requires non-negative labels");
  }
  // No labels: 0; no positive weight: NaN.
  const double mean = labels.empty() ? 0.0 : label_mean(labels, weights);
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

float SoftmaxObjective::init_score(std::span<const float>, std::span<const float>) {
  throw std::logic_error("softmax init is handled by MulticlassBooster");
}

// ---- means and weights ----

double internal::squared_error_mean(std::span<const float> scores, std::span<const float> labels) {
  double sum = 0.0;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const double d = static_cast<double>(scores[i]) - static_cast<double>(labels[i]);
    sum += d * d;
  }
  return sum / static_cast<double>(scores.size());
}

float internal::weight_unit(std::span<const float> weights) {
  float unit = 0.0f;
  for (const float w : weights) {
    if (w > 0.0f && (unit == 0.0f || w < unit)) unit = w;
  }
  return unit > 0.0f ? unit : 1.0f;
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
