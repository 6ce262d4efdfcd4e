#include "tree/leaf_step.hpp"

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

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

void split_nodes_in_one_team(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess,
                             std::span<NodeSplit> nodes, std::span<const std::uint32_t> features,
                             const CpuHistogramEngine& engine) {
  thread_local std::vector<RowSplitJob> tl_jobs;
  std::vector<RowSplitJob>& jobs = tl_jobs;
  jobs.clear();
  for (NodeSplit& node : nodes) {
    node.pending.parent_histograms = std::move(node.parent->histograms);
    node.parent->histograms.clear();
    jobs.push_back(RowSplitJob{&node.parent->rows, node.split, &node.pending.left.rows, &node.pending.right.rows});
  }
  RowPartition& partition = row_partition();
  partition.plan(dataset, jobs);
  // Made here, outside the team, when missing (each is made once per dataset).
  if (dataset.u8_bins && !features.empty()) dataset.row_major_bins();

  CpuHistogramEngine::Plan* plan = nullptr;
  thread_local std::vector<std::reference_wrapper<SplitInput>> tl_built;
  thread_local std::vector<SplitInput*> tl_derived;
  std::vector<std::reference_wrapper<SplitInput>>& built = tl_built;
  std::vector<SplitInput*>& derived = tl_derived;
  auto subtract = [&](std::size_t k, std::uint32_t feature) {
    subtract_histogram(derived[k]->histograms[feature], built[k].get().histograms[feature]);
  };
  const CpuHistogramEngine::FeatureDone done = CpuHistogramEngine::feature_done(subtract);
  auto copy = [&](std::size_t i) { partition.copy_block(i); };
  // On an 8-bit dataset the built children's rows are read where the first
  // pass left them, so that the copies into the children run beside the
  // filling; a 16-bit dataset's column scans read the children's own lists.
  const bool beside = dataset.u8_bins;
  thread_local std::vector<CpuHistogramEngine::RowPiece> tl_pieces;
  std::vector<CpuHistogramEngine::RowPiece>& pieces = tl_pieces;
  // The built children have at most half the rows.
  const std::size_t rows = partition.rows();
  const std::size_t work = rows + rows / 2 * features.size();
  parallel::in_one_team(work, [&](parallel::Team& team) {
    team.for_each_index(partition.blocks(), [&](std::size_t i) { partition.split_block(i); });
    team.serial([&] {
      partition.place();
      built.clear();
      derived.clear();
      pieces.clear();
      for (std::size_t j = 0; j < nodes.size(); ++j) {
        PendingSplit& pending = nodes[j].pending;
        SplitInput& d = hand_over_parent_histograms(pending);
        SplitInput& b = &d == &pending.left ? pending.right : pending.left;
        // A child without rows has all-zero histograms: leaving it without
        // any hands the parent's histograms over unchanged, which is the
        // same result without building and subtracting zeros.
        if (b.rows.empty()) continue;
        if (beside) partition.pieces(j, &b == &pending.left ? 0 : 1, built.size(), pieces);
        built.push_back(std::ref(b));
        derived.push_back(&d);
      }
      // The children's rows come from their parents', which were checked.
      if (!built.empty()) {
        plan = &engine.plan_many(dataset, grad, hess, std::span<const std::reference_wrapper<SplitInput>>(built),
                                 features, false, false, pieces);
      }
    });
    if (plan != nullptr && beside) {
      CpuHistogramEngine::fill_planned(*plan, team, done, CpuHistogramEngine::extra_items(partition.blocks(), copy));
      return;
    }
    team.for_each_index(partition.blocks(), copy);
    if (plan != nullptr) CpuHistogramEngine::fill_planned(*plan, team, done);
  });
  for (NodeSplit& node : nodes) settle_children(node.pending);
}

std::pair<SplitInput, SplitInput> split_node_in_one_team(const Dataset& dataset, std::span<const float> grad,
                                                         std::span<const float> hess, SplitInput parent,
                                                         const SplitOutput& split, std::uint32_t left_id,
                                                         std::uint32_t right_id, std::span<const std::uint32_t> features,
                                                         const CpuHistogramEngine& engine) {
  NodeSplit node{&parent, &split, {}};
  node.pending.left.node_id = left_id;
  node.pending.right.node_id = right_id;
  split_nodes_in_one_team(dataset, grad, hess, std::span<NodeSplit>(&node, 1), features, engine);
  return {std::move(node.pending.left), std::move(node.pending.right)};
}

}  // namespace tavrel::grower_detail
