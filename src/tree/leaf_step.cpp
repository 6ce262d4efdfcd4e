#include "tree/leaf_step.hpp"

#include <span>

namespace tavrel::grower_detail {

PendingSplit partition_rows(const Dataset& dataset, SplitInput parent, const SplitOutput& split,
                            std::uint32_t left_id, std::uint32_t right_id) {
  PendingSplit pending;
  pending.left.node_id = left_id;
  pending.right.node_id = right_id;
  const RowSplitJob job{&parent.rows, &split, &pending.left.rows, &pending.right.rows};
  partition_row_lists(dataset, std::span<const RowSplitJob>(&job, 1));
  pending.parent_histograms = std::move(parent.histograms);
  return pending;
}

}  // namespace tavrel::grower_detail
