#pragma once
// Feature importance: per feature id, the number of splits that test it
// (ImportanceType::split) or the sum of their gains (any other value), over
// every split of every tree. Dense trees count every split node of the
// array, reachable or not; oblivious trees count each level once.

#include <span>
#include <vector>

#include "booster/ibooster.hpp"
#include "tree/tree.hpp"

namespace tavrel::internal {

// Adds one tree's splits to `importance`, growing it with zeros to the
// largest split feature id + 1; never shrinks it. A missing gain entry adds 0.
void accumulate_importance(const DenseTree& tree, ImportanceType type, std::vector<double>& importance);
void accumulate_importance(const ObliviousTree& tree, ImportanceType type, std::vector<double>& importance);

// The trees' importance, first tree first; empty when nothing splits.
std::vector<double> feature_importance(std::span<const DenseTree> trees, ImportanceType type);
std::vector<double> feature_importance(std::span<const ObliviousTree> trees, ImportanceType type);

}  // namespace tavrel::internal
