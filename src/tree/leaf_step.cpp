#include "tree/leaf_step.hpp"

#include <cstddef>
#include <functional>
#include <span>

#include "common/parallel.hpp"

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

std::pair<SplitInput, SplitInput> split_node_in_one_team(const Dataset& dataset, std::span<const float> grad,
                                                         std::span<const float> hess, SplitInput parent,
                                                         const SplitOutput& split, std::uint32_t left_id,
                                                         std::uint32_t right_id, std::span<const std::uint32_t> features,
                                                         const CpuHistogramEngine& engine) {
  PendingSplit pending;
  pending.left.node_id = left_id;
  pending.right.node_id = right_id;
  pending.parent_histograms = std::move(parent.histograms);
  const RowSplitJob job{&parent.rows, &split, &pending.left.rows, &pending.right.rows};
  RowPartition& partition = row_partition();
  partition.plan(dataset, std::span<const RowSplitJob>(&job, 1));
  // Made here, outside the team, when missing (each is made once per dataset).
  if (dataset.u8_bins && !features.empty()) dataset.row_major_bins();

  CpuHistogramEngine::Plan* plan = nullptr;
  SplitInput* built = nullptr;
  SplitInput* derived = nullptr;
  auto subtract = [&](std::size_t, std::uint32_t feature) {
    subtract_histogram(derived->histograms[feature], built->histograms[feature]);
  };
  const CpuHistogramEngine::FeatureDone done = CpuHistogramEngine::feature_done(subtract);
  auto copy = [&](std::size_t i) { partition.copy_block(i); };
  // On an 8-bit dataset the built child's rows are read where the first
  // pass left them, so that the copies into the children run beside the
  // filling; a 16-bit dataset's column scans read the child's own list.
  const bool beside = dataset.u8_bins;
  thread_local std::vector<CpuHistogramEngine::RowPiece> tl_pieces;
  std::vector<CpuHistogramEngine::RowPiece>& pieces = tl_pieces;
  // The built child has at most half the rows.
  const std::size_t rows = partition.rows();
  const std::size_t work = rows + rows / 2 * features.size();
  parallel::in_one_team(work, [&](parallel::Team& team) {
    team.for_each_index(partition.blocks(), [&](std::size_t i) { partition.split_block(i); });
    team.serial([&] {
      partition.place();
      derived = &hand_over_parent_histograms(pending);
      built = derived == &pending.left ? &pending.right : &pending.left;
      // A child without rows has all-zero histograms: leaving it without any
      // hands the parent's histograms over unchanged, which is the same
      // result without building and subtracting zeros. Its rows come from
      // the parent's, which were checked.
      if (!built->rows.empty()) {
        const std::reference_wrapper<SplitInput> one[1] = {std::ref(*built)};
        pieces.clear();
        if (beside) partition.pieces(0, built == &pending.left ? 0 : 1, pieces);
        plan = &engine.plan_many(dataset, grad, hess, one, features, false, false, pieces);
      }
    });
    if (plan != nullptr && beside) {
      CpuHistogramEngine::fill_planned(*plan, team, done, CpuHistogramEngine::extra_items(partition.blocks(), copy));
      return;
    }
    team.for_each_index(partition.blocks(), copy);
    if (plan != nullptr) CpuHistogramEngine::fill_planned(*plan, team, done);
  });
  settle_children(pending);
  return {std::move(pending.left), std::move(pending.right)};
}

}  // namespace tavrel::grower_detail
