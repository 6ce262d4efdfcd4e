/*
 * Fills a row-major table of leaf indices in parallel, after the shared size checks have passed.
 * Each row writes only its own n_trees slots, so the loop needs no locking.
 */
#include "booster/leaf_indices.hpp"

#include <cstddef>

#include "common/interruption.hpp"
#include "common/parallel.hpp"

namespace tavrel::internal {
namespace {

// Rows between two looks for an interruption (a row costs a walk per tree).
constexpr std::size_t kRowsPerCheck = 64;

}  // namespace

template <class Tree>
void predict_leaf(std::span<const Tree> trees, FeatureMatrix X, std::span<std::uint32_t> out) {
  const std::size_t rows = X.extent(0);
  const std::size_t n_trees = trees.size();
  check_row_limit("predict_leaf", rows);
  check_output_block("predict_leaf", out.size(), rows, "rows", n_trees, "trees");
  if (rows == 0 || n_trees == 0) return;
  // Comes after the early return, so an X without rows is accepted whatever its width.
  check_columns("predict_leaf", X, required_columns(trees));

  const Tree* first = trees.data();
  std::uint32_t* dst = out.data();
  const auto write_leaf_indices = [first, n_trees, dst, X](std::size_t r) {
    std::uint32_t* row_out = dst + r * n_trees;
    const auto row = static_cast<std::uint32_t>(r);
    for (std::size_t t = 0; t < n_trees; ++t) row_out[t] = first[t].leaf_for(X, row);
    // Polls after rows 63, 127 and so on; a table of fewer than 64 rows never polls here.
    if (r % kRowsPerCheck == kRowsPerCheck - 1) interruption::poll();
  };
  parallel::for_each_index(rows, write_leaf_indices);
}

template void predict_leaf<DenseTree>(std::span<const DenseTree>, FeatureMatrix, std::span<std::uint32_t>);
template void predict_leaf<ObliviousTree>(std::span<const ObliviousTree>, FeatureMatrix, std::span<std::uint32_t>);

}  // namespace tavrel::internal
