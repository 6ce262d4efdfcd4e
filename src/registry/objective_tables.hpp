#pragma once
// Objective facts by name, for code that knows a model only by its
// configured objective: inverse link, loss, task kind, default metrics.

#include <span>
#include <string_view>

#include "config/config.hpp"
#include "objective/task_kind.hpp"

namespace tavrel {

// Raw scores -> predictions in place (logloss: sigmoid, poisson: exp; others unchanged).
void apply_link_inverse_by_name(std::string_view objective, std::span<float> scores);
// The objective's mean loss; huber and quantile read their parameter from config.
float eval_objective_by_name(std::string_view objective, const Config& config, std::span<const float> scores,
                             std::span<const float> labels);
TaskKind task_kind_by_name(std::string_view objective);
std::span<const std::string_view> default_metric_names_by_name(std::string_view objective);

}  // namespace tavrel
