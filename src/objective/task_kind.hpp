#pragma once
// The kind of learning task a model (and a metric) belongs to.

#include <cstdint>
#include <string_view>

namespace tavrel {

enum class TaskKind : std::uint8_t {
  regression = 0,
  binary_classification = 1,
  multiclass_classification = 2,
};

// "regression", "binary_classification", "multiclass_classification", or
// "unknown" for any other stored value.
std::string_view task_kind_name(TaskKind kind);

}  // namespace tavrel
