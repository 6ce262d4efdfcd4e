#pragma once
// What every grower hands to the booster, and the per-row buffers it takes
// back so that each tree reuses the previous tree's allocations.

#include <cstdint>
#include <limits>
#include <vector>

namespace tavrel {

// The objective a device-resident round computes gradients for.
enum class DeviceObjectiveKind : std::uint8_t { squared_error = 1, log_loss = 2, poisson = 3 };

template <class Tree>
struct GrowResult {
  Tree tree;                             // leaf values without the learning rate
  std::vector<float> row_values;         // the new tree's output for every dataset row
  std::vector<std::uint32_t> row_leaves; // the leaf every dataset row reaches
  // The root's hessian sum when the tree stayed one leaf only because that
  // sum is below 2 x tree.min_child_hess (see grower_detail::
  // short_root_hessian); NaN otherwise.
  float short_root_hess = std::numeric_limits<float>::quiet_NaN();
};

struct RecycledOutputs {
  std::vector<float> row_values;
  std::vector<std::uint32_t> row_leaves;
};

}  // namespace tavrel
