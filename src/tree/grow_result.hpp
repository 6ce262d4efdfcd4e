#pragma once
// What every grower hands to the booster, and the per-row buffers it takes
// back so that each tree reuses the previous tree's allocations.

#include <cstdint>
#include <limits>
#include <vector>

namespace tavrel {

// The objective a device-resident round computes gradients for.
enum class DeviceObjectiveKind : std::uint8_t { squared_error = 1, log_loss = 2, poisson = 3 };

// The monotone bounds a node's value was clamped to. Under a split on a
// constrained feature the children's intervals lie on either side of one
// point, and nested splits only narrow them, so any leaf values inside their
// leaves' bounds keep the tree monotone (float rounding, being monotone
// itself, keeps that order).
struct LeafBounds {
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();
};

template <class Tree>
struct GrowResult {
  Tree tree;                             // leaf values without the learning rate
  std::vector<float> row_values;         // the new tree's output for every dataset row
  std::vector<std::uint32_t> row_leaves; // the leaf every dataset row reaches
  // By node id, for a tree grown under a non-zero monotone constraint; empty
  // otherwise (no per-node work for unconstrained trees).
  std::vector<LeafBounds> node_bounds;
};

struct RecycledOutputs {
  std::vector<float> row_values;
  std::vector<std::uint32_t> row_leaves;
};

}  // namespace tavrel
