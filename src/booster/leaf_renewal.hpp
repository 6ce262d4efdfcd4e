#pragma once
// Leaf renewal of the mae, huber and quantile boosters: every leaf that some
// training row reaches takes the objective's estimate from the residuals
// (label - score) of all rows reaching it, sampled or not, weighted by the
// rows' weights when there are any, and each row's output is rewritten to
// its leaf's new value.

#include <cstdint>
#include <span>

#include "objective/objectives.hpp"
#include "tree/tree.hpp"

namespace tavrel::internal {

// scores are the training scores before the new tree; weights are the rows'
// (empty: unweighted), counted in the unit of all of them (weight_unit of
// objectives.hpp), so that a leaf's order statistic counts as the start
// value's does. Without constraints, leaves no row of positive weight
// reaches keep their value.
//
// `monotone` holds the constraint of each feature (features past its end
// have none). When one is non-zero, the tree's monotone bounds are rebuilt
// in the units of the renewed values, as the grower builds them from its
// own Newton values (which are in gradient units): a node's value is the
// renewal of all its rows, clamped into its bounds; under a split on a
// constrained feature the mid-point of the two children's values bounds
// them on either side; each leaf's renewal is then clamped into its bounds.
// So a constrained model scales with its labels as an unconstrained one
// does. A node (leaf or not) no row of positive weight reaches has value 0
// here, as the grower gives a node without hessian; leaves not reached from
// node 0 keep their value.
//
// Throws std::invalid_argument when labels, scores, row_values or non-empty
// weights are shorter than row_leaves, when a constraint is given with an
// oblivious tree, or a constrained tree's children do not form a tree from
// node 0, and std::out_of_range for a leaf id outside the tree; all before
// any change.
template <class Objective, class Tree>
void renew_leaves(const Objective& objective, Tree& tree, std::span<const std::uint32_t> row_leaves,
                  std::span<float> row_values, std::span<const float> labels, std::span<const float> scores,
                  std::span<const float> weights = {}, std::span<const std::int32_t> monotone = {});

#define TAVREL_RENEWAL_INSTANCES(X)    \
  X(MAEObjective, DenseTree)           \
  X(MAEObjective, ObliviousTree)       \
  X(HuberObjective, DenseTree)         \
  X(HuberObjective, ObliviousTree)     \
  X(QuantileObjective, DenseTree)      \
  X(QuantileObjective, ObliviousTree)

#define TAVREL_DECLARE_RENEWAL(O, T)                                                                    \
  extern template void renew_leaves<O, T>(const O&, T&, std::span<const std::uint32_t>, std::span<float>, \
                                          std::span<const float>, std::span<const float>,               \
                                          std::span<const float>, std::span<const std::int32_t>);
TAVREL_RENEWAL_INSTANCES(TAVREL_DECLARE_RENEWAL)
#undef TAVREL_DECLARE_RENEWAL

}  // namespace tavrel::internal
