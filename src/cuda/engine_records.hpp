#pragma once
// Records the CUDA engine exchanges with its growers and its kernels: split
// requests of a level, partition operations as the kernels read them, and
// the best-split record of the device searches. Plain structs of fixed
// layout, the same in host code and device code. CUDA-free.

#include <cstdint>

namespace tavrel::cuda_detail {

// One split of a level as a grower hands it to apply_level: the splitting
// node's slot in the current level, its children's slots in the next one,
// and the accepted split's rule.
struct PartOp {
  std::uint32_t parent = 0;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t feature = 0;
  std::uint16_t bin = 0;
  std::uint8_t default_left = 0;
};

// A partition or stamp operation as the kernels read it: a range of the
// current row buffer and, for a partition, the split rule (zeros for a stamp).
struct PartOpDev {
  std::uint32_t begin;
  std::uint32_t count;
  std::uint32_t feature;
  std::uint32_t bin;
  std::uint32_t default_left;
};

// The best split of one feature of one node, of one node, or of a level,
// as the device searches write it. All zero when no split was found.
struct FeatBest {
  double gain;
  double left_grad;   // left child's totals, the missing bin included when default_left is 1
  double left_hess;
  double right_grad;
  double right_hess;
  std::uint32_t bin;           // bins 0 .. bin go left
  std::uint32_t default_left;  // 1: the missing bin goes left
  std::uint32_t valid;
  std::uint32_t feature_pos;   // position in the tree's selected features
};

}  // namespace tavrel::cuda_detail
