#pragma once
// What every grower hands to the booster, and the per-row buffers it takes
// back so that each tree reuses the previous tree's allocations.

#include <cstdint>
#include <vector>

namespace tavrel {

// The objective a device-resident round computes gradients for.
enum class DeviceObjectiveKind : std::uint8_t { squared_error = 1, log_loss = 2, poisson = 3 };

template <class Tree>
struct GrowResult {
  Tree tree;                             // leaf values without the learning rate
  std::vector<float> row_values;         // the new tree's output for every dataset row
  std::vector<std::uint32_t> row_leaves; // the leaf every dataset row reaches
};

struct RecycledOutputs {
  std::vector<float> row_values;
  std::vector<std::uint32_t> row_leaves;
};

}  // namespace tavrel
