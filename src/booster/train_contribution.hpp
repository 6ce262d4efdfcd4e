#pragma once
// One tree's output, without the learning rate, added to a score per row of
// a binned Dataset. Rows are routed by their bins (the Dataset keeps no raw
// values): each split threshold becomes the bin of the first cut not below it,
// a row goes left when its bin is at most that bin, and a row in the feature's
// last (missing-value) bin follows default_left.

#include <cstdint>
#include <span>

#include "data/dataset.hpp"
#include "tree/tree.hpp"

namespace tavrel::internal {

// out[r] += the leaf value row r reaches, r < train.n_rows(); out must hold at
// least that many values. Throws std::invalid_argument for a tree that would
// read outside itself or the Dataset (a split feature the Dataset lacks, a child
// index past the nodes, too few oblivious leaves) before touching out.
void accumulate_train_contribution(const DenseTree& tree, const Dataset& train, std::span<float> out);
void accumulate_train_contribution(const ObliviousTree& tree, const Dataset& train, std::span<float> out);

// The same for some rows: out[k] += the leaf value row rows[k] reaches, for
// k < rows.size() (every id below train.n_rows(); out at least as long).
void accumulate_train_contribution(const DenseTree& tree, const Dataset& train, std::span<const std::uint32_t> rows,
                                   std::span<float> out);
void accumulate_train_contribution(const ObliviousTree& tree, const Dataset& train,
                                   std::span<const std::uint32_t> rows, std::span<float> out);

// Refuses, with std::invalid_argument, trees that rows binned as `train` is
// cannot follow: a split threshold that is neither one of the Dataset's cuts
// for its feature nor +inf, or that is the finite edge of the top band (whose
// bin +inf shares), sends the rows of one bin both ways, so routing them by
// bins would give them another tree output than prediction gives. Trees
// grown on `train`, or on rows binned with the same cuts, always pass.
void check_thresholds_on_cuts(std::span<const DenseTree> trees, const Dataset& train);
void check_thresholds_on_cuts(std::span<const ObliviousTree> trees, const Dataset& train);

}  // namespace tavrel::internal
