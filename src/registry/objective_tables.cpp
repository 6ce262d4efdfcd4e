/*
 * Answers questions about an objective from its name alone, without a booster being built.
 * Templates turn each objective class into plain function pointers, which constant tables pair
 * with the configured name. Every public function passes its table and its own name to one shared
 * lookup, then calls or returns the value found. The tables are constant and nothing is kept
 * between calls, so there is no order of calls to respect.
 */
#include "registry/objective_tables.hpp"

#include <array>
#include <stdexcept>
#include <string>

#include "common/text.hpp"
#include "objective/objectives.hpp"
#include "registry/registry.hpp"

namespace tavrel {
namespace {

template <class Value>
struct ObjectiveEntry {
  std::string_view name;
  Value value;
};

using LinkFn = void (*)(std::span<float>);
using EvalFn = float (*)(const Config&, std::span<const float>, std::span<const float>);
using MetricsFn = std::span<const std::string_view> (*)();

// Chosen at compile time: a class whose link_inverse_of has an apply callable on a float span gets
// that function, any other gets a no-op, so callers never test for null. The requires test checks
// only that the call compiles; an apply that returned a value would pass it and then fail to
// convert to LinkFn.
template <class O>
constexpr LinkFn link_of() {
  if constexpr (requires(std::span<float> s) { link_inverse_of<O>::apply(s); }) {
    return &link_inverse_of<O>::apply;
  } else {
    return [](std::span<float>) {};
  }
}

// Constructs a fresh objective from config on every call, so the parameters are those of the
// config passed in and nothing carries over.
template <class O>
float eval_of(const Config& config, std::span<const float> scores, std::span<const float> labels) {
  return O(config).eval(scores, labels);
}

template <class O>
constexpr ObjectiveEntry<LinkFn> link_row(std::string_view name) {
  return {name, link_of<O>()};
}

// Rows are found by name, so their order is free. The size is fixed, though: with a row left out,
// the array still compiles with a value-initialized last entry, and the missing name shows up only
// when lookup throws.
constexpr std::array<ObjectiveEntry<LinkFn>, 7> link_inverse_table{
    link_row<MSEObjective>("mse"),           link_row<LogLossObjective>("logloss"),
    link_row<MAEObjective>("mae"),           link_row<HuberObjective>("huber"),
    link_row<QuantileObjective>("quantile"), link_row<SoftmaxObjective>("softmax"),
    link_row<PoissonObjective>("poisson")};

constexpr std::array<ObjectiveEntry<EvalFn>, 7> eval_table{{{"mse", &eval_of<MSEObjective>},
                                                            {"logloss", &eval_of<LogLossObjective>},
                                                            {"mae", &eval_of<MAEObjective>},
                                                            {"huber", &eval_of<HuberObjective>},
                                                            {"quantile", &eval_of<QuantileObjective>},
                                                            {"softmax", &eval_of<SoftmaxObjective>},
                                                            {"poisson", &eval_of<PoissonObjective>}}};

constexpr std::array<ObjectiveEntry<TaskKind>, 7> task_kind_table{{{"mse", TaskKind::regression},
                                                                   {"logloss", TaskKind::binary_classification},
                                                                   {"mae", TaskKind::regression},
                                                                   {"huber", TaskKind::regression},
                                                                   {"quantile", TaskKind::regression},
                                                                   {"softmax", TaskKind::multiclass_classification},
                                                                   {"poisson", TaskKind::regression}}};

constexpr std::array<ObjectiveEntry<MetricsFn>, 7> default_metrics_table{
    {{"mse", &default_metrics_of<MSEObjective>::value},
     {"logloss", &default_metrics_of<LogLossObjective>::value},
     {"mae", &default_metrics_of<MAEObjective>::value},
     {"huber", &default_metrics_of<HuberObjective>::value},
     {"quantile", &default_metrics_of<QuantileObjective>::value},
     {"softmax", &default_metrics_of<SoftmaxObjective>::value},
     {"poisson", &default_metrics_of<PoissonObjective>::value}}};

// Returns a reference into the table, so the table must outlive the result, as the namespace-level
// ones here do. A miss names the public caller, for example "task_kind_by_name: no objective 'l2'
// in dispatch.objective_name (valid: mse, logloss, ...)".
template <class Value>
const Value& lookup(const std::array<ObjectiveEntry<Value>, 7>& table, std::string_view function,
                    std::string_view objective) {
  for (const auto& row : table) {
    if (row.name == objective) return row.value;
  }
  std::string message(function);
  message.append(": no objective '").append(printable_text(objective)).append("' in dispatch.objective_name");
  message.append(valid_names_text(kObjectiveNames));
  throw UnknownImplError(message);
}

}  // namespace

// The name is resolved before the call, so an unknown objective throws with the scores untouched.
void apply_link_inverse_by_name(std::string_view objective, std::span<float> scores) {
  lookup(link_inverse_table, "apply_link_inverse_by_name", objective)(scores);
}

float eval_objective_by_name(std::string_view objective, const Config& config, std::span<const float> scores,
                             std::span<const float> labels) {
  // Looked up ahead of the size check, so an unknown name is reported first even when the labels
  // are also too few.
  const EvalFn eval = lookup(eval_table, "eval_objective_by_name", objective);
  // Label i pairs with score i: fewer labels than scores would read past them.
  if (labels.size() < scores.size()) {
    throw std::invalid_argument("eval_objective_by_name: " + std::to_string(labels.size()) + " labels for " +
                                std::to_string(scores.size()) + " scores");
  }
  return eval(config, scores, labels);
}

TaskKind task_kind_by_name(std::string_view objective) {
  return lookup(task_kind_table, "task_kind_by_name", objective);
}

// The table holds accessor functions, hence the second pair of parentheses that calls the one
// found.
std::span<const std::string_view> default_metric_names_by_name(std::string_view objective) {
  return lookup(default_metrics_table, "default_metric_names_by_name", objective)();
}

}  // namespace tavrel
