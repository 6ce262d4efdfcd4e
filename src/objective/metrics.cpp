#include "objective/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "common/text.hpp"
#include "objective/objectives.hpp"

namespace tavrel {

float compute_rmse(std::span<const float> preds, std::span<const float> labels) {
  // The root of the double mean, rounded once: a mean square beyond the
  // float range can have a root within it.
  return static_cast<float>(std::sqrt(internal::squared_error_mean(preds, labels)));
}

float compute_mae(std::span<const float> preds, std::span<const float> labels) {
  return MAEObjective::eval(preds, labels);
}

float compute_r2(std::span<const float> preds, std::span<const float> labels) {
  const std::size_t n = preds.size();
  double label_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) label_sum += static_cast<double>(labels[i]);
  const double mean = label_sum / static_cast<double>(n);
  double ss_res = 0.0;
  double ss_tot = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double p = static_cast<double>(preds[i]);
    const double y = static_cast<double>(labels[i]);
    ss_res += (p - y) * (p - y);
    ss_tot += (y - mean) * (y - mean);
  }
  if (ss_tot == 0.0) return std::numeric_limits<float>::quiet_NaN();
  return static_cast<float>(1.0 - ss_res / ss_tot);
}

float compute_logloss(std::span<const float> preds, std::span<const float> labels) {
  return LogLossObjective::eval(preds, labels);
}

float compute_accuracy(std::span<const float> preds, std::span<const float> labels) {
  const std::size_t n = preds.size();
  std::size_t hits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if ((preds[i] >= 0.5f) == (labels[i] >= 0.5f)) ++hits;
  }
  return static_cast<float>(static_cast<double>(hits) / static_cast<double>(n));
}

float compute_auc(std::span<const float> preds, std::span<const float> labels) {
  const std::size_t n = preds.size();
  if (n == 0) return 1.0f;

  // Ascending by prediction, NaN after every number. Only a row's label
  // matters within a tie group (the group shares one rank), so rows are
  // sorted as (prediction, positive) pairs. NaN equals nothing, so each NaN is
  // a group of its own; NaN rows keep their row order behind the numbers.
  struct Row {
    float pred;
    bool positive;
  };
  std::vector<Row> rows(n);
  std::size_t n_numbers = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isnan(preds[i])) rows[n_numbers++] = Row{preds[i], labels[i] >= 0.5f};
  }
  std::size_t tail = n_numbers;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(preds[i])) rows[tail++] = Row{preds[i], labels[i] >= 0.5f};
  }
  std::sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n_numbers),
            [](const Row& a, const Row& b) { return a.pred < b.pred; });

  // Tied predictions share the average of their 1-based ranks.
  std::size_t positives = 0;
  double rank_sum = 0.0;
  std::size_t i = 0;
  while (i < n) {
    const float first = rows[i].pred;
    std::size_t j = i + 1;
    while (j < n && rows[j].pred == first) ++j;
    const double rank = static_cast<double>(i + 1 + j) / 2.0;
    for (std::size_t k = i; k < j; ++k) {
      if (rows[k].positive) {
        ++positives;
        rank_sum += rank;
      }
    }
    i = j;
  }

  const std::size_t negatives = n - positives;
  if (positives == 0 || negatives == 0) return 1.0f;
  const double p = static_cast<double>(positives);
  const double q = static_cast<double>(negatives);
  return static_cast<float>((rank_sum - p * (p + 1.0) / 2.0) / (q * p));
}

namespace {

// Nearest integer, halves away from zero, or nothing for a value lroundf
// cannot represent (NaN, infinities, beyond the range of long): such a value
// names no class and must not match another unrepresentable one.
inline bool class_of(float v, long& out) {
  constexpr float kLimit = 0x1p63f;
  if (!(std::abs(v) < kLimit)) return false;
  out = std::lroundf(v);
  return true;
}

}  // namespace

float compute_mc_accuracy(std::span<const float> preds, std::span<const float> labels) {
  const std::size_t n = preds.size();
  std::size_t hits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    long p = 0;
    long y = 0;
    if (class_of(preds[i], p) && class_of(labels[i], y) && p == y) ++hits;
  }
  return static_cast<float>(hits) / static_cast<float>(n);
}

BuiltinMetric find_metric(std::string_view name) {
  for (const BuiltinMetric& m : builtin_metrics) {
    if (m.name == name) return m;
  }
  std::string message = "metric '";
  message.append(printable_text(name));
  message += "' is not a built-in metric";
  throw MetricNotFoundError(message);
}

BuiltinMetric resolve_metric_for_task(std::string_view name, TaskKind task) {
  const BuiltinMetric m = find_metric(name);
  if (m.task != task) {
    std::string message = "metric '";
    message.append(name);
    message += "' is a ";
    message.append(task_kind_name(m.task));
    message += " metric but the model is for ";
    message.append(task_kind_name(task));
    throw MetricTaskMismatchError(message);
  }
  return m;
}

}  // namespace tavrel
