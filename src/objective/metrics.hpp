#pragma once
// Built-in quality measures printed by the command-line runners, gathered in
// one constant table searched by exact name. Each metric belongs to one task.

#include <array>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "objective/task_kind.hpp"

namespace tavrel {

// A metric function: predictions (or raw scores, see takes_raw) and labels of
// equal length -> value.
using MetricFn = float (*)(std::span<const float> preds, std::span<const float> labels);

struct BuiltinMetric {
  std::string_view name;
  TaskKind task;
  MetricFn fn;
  // True when fn expects raw scores; false when it expects scores after the
  // objective's inverse link (probabilities for logloss models).
  bool takes_raw;
};

class MetricNotFoundError : public std::runtime_error {
 public:
  explicit MetricNotFoundError(const std::string& message) : std::runtime_error(message) {}
};

class MetricTaskMismatchError : public std::runtime_error {
 public:
  explicit MetricTaskMismatchError(const std::string& message) : std::runtime_error(message) {}
};

float compute_rmse(std::span<const float> preds, std::span<const float> labels);
float compute_mae(std::span<const float> preds, std::span<const float> labels);
float compute_r2(std::span<const float> preds, std::span<const float> labels);
float compute_logloss(std::span<const float> preds, std::span<const float> labels);  // raw scores
float compute_accuracy(std::span<const float> preds, std::span<const float> labels);
float compute_auc(std::span<const float> preds, std::span<const float> labels);
float compute_mc_accuracy(std::span<const float> preds, std::span<const float> labels);

inline constexpr std::array<BuiltinMetric, 7> builtin_metrics{{
    {"rmse", TaskKind::regression, &compute_rmse, false},
    {"mae", TaskKind::regression, &compute_mae, false},
    {"r2", TaskKind::regression, &compute_r2, false},
    {"logloss", TaskKind::binary_classification, &compute_logloss, true},
    {"accuracy", TaskKind::binary_classification, &compute_accuracy, false},
    {"auc", TaskKind::binary_classification, &compute_auc, false},
    {"mc_accuracy", TaskKind::multiclass_classification, &compute_mc_accuracy, false},
}};

// The row whose name equals `name` exactly; MetricNotFoundError otherwise.
BuiltinMetric find_metric(std::string_view name);

// find_metric, then MetricTaskMismatchError when the metric is of another task.
BuiltinMetric resolve_metric_for_task(std::string_view name, TaskKind task);

}  // namespace tavrel
