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

// What held back the root of a tree that stayed one leaf, when one gate
// alone did (see grower_detail::short_root): the root's hessian sum, below
// 2 x tree.min_child_hess, or its row count, below
// 2 x tree.min_data_in_leaf. NaN and 0 otherwise.
struct ShortRoot {
  float hess = std::numeric_limits<float>::quiet_NaN();  // the sum, when the hessian gate alone held it
  std::size_t rows = 0;                                  // the rows, when the row gate alone held it
};

template <class Tree>
struct GrowResult {
  Tree tree;                             // leaf values without the learning rate
  std::vector<float> row_values;         // the new tree's output for every dataset row
  std::vector<std::uint32_t> row_leaves; // the leaf every dataset row reaches
  ShortRoot short_root;                  // the gate that alone held the root, if one did
};

struct RecycledOutputs {
  std::vector<float> row_values;
  std::vector<std::uint32_t> row_leaves;
};

}  // namespace tavrel
