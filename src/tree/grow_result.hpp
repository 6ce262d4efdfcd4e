#pragma once
// What every grower hands to the booster, and the per-row buffers it takes
// back so that each tree reuses the previous tree's allocations.

#include <cstddef>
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
  // When the tree stayed one leaf only because of one gate at its root (see
  // grower_detail::short_root): the root's hessian sum, below
  // 2 x tree.min_child_hess, or its row count, below
  // 2 x tree.min_data_in_leaf. NaN and 0 otherwise.
  float short_root_hess = std::numeric_limits<float>::quiet_NaN();
  std::size_t short_root_rows = 0;
};

struct RecycledOutputs {
  std::vector<float> row_values;
  std::vector<std::uint32_t> row_leaves;
};

}  // namespace tavrel
