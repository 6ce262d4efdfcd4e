#pragma once
// Leaf indices: for every row of X and every tree, the leaf the row reaches,
// row-major with the trees inner (out[r * n_trees + t]), the trees in the
// model's own order (round-major for softmax models). A dense tree gives the
// leaf's index in its node array, an oblivious tree its leaf ordinal.

#include <cstdint>
#include <span>

#include "booster/input_checks.hpp"
#include "common/feature_matrix.hpp"
#include "tree/tree.hpp"

namespace tavrel::internal {

// Writes the rows x trees block at the front of out, nothing else, one row
// per loop index on the thread team. Refuses, with std::invalid_argument and
// before writing, X with more than kMaxPredictRows rows, an out shorter than
// the block, and (with rows and trees) an X narrower than the split features.
template <class Tree>
void predict_leaf(std::span<const Tree> trees, FeatureMatrix X, std::span<std::uint32_t> out);

extern template void predict_leaf<DenseTree>(std::span<const DenseTree>, FeatureMatrix, std::span<std::uint32_t>);
extern template void predict_leaf<ObliviousTree>(std::span<const ObliviousTree>, FeatureMatrix,
                                                 std::span<std::uint32_t>);

}  // namespace tavrel::internal
