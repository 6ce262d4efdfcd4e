/*
 * Takes a leafwise tree through its steps on the device or on the host, as the root's answer in
 * `device` decides. open_root has to run first, because the later steps branch on that flag. A
 * device split takes two calls: split_children partitions the rows and fills in counts and slots,
 * then find_children uses both to build histograms and search. Finished leaves gather in
 * stamp_pairs until end_tree turns them into per-row outputs; a resident tree gathers none.
 */
#include "cuda/cuda_leaf_step.hpp"

#include "common/profiler.hpp"

namespace tavrel::grower_detail {

using detail::GrowProfiler;
using Step = LeafStep<CudaHistogramEngine, HistogramNodeSplitFinder>;

Candidate Step::open_root(std::span<const std::uint32_t> rows) {
  detail::Stopwatch watch;
  Candidate root;
  root.input = root_input(rows, watch);
  device = engine.open_root(dataset, config, grad, hess, root.input, features);
  if (device) {
    detail::add_lap<GrowProfiler>(watch, &GrowProfiler::populate);
    const std::uint32_t slot = 0;
    engine.find_leaf_splits(dataset, config, std::span<const SplitInput>(&root.input, 1), std::span(&slot, 1),
                            std::span(&root.split, 1), root.child_totals);
  } else {
    host_root(rows, root.input, watch);
    root.split = HistogramNodeSplitFinder::find(root.input, config);
  }
  detail::add_lap<GrowProfiler>(watch, &GrowProfiler::find);
  return root;
}

ChildPair Step::split_children(Candidate& best, std::uint32_t left_id, std::uint32_t right_id) {
  if (!device) {
    return HostSteps::host_split_children(engine, dataset, grad, hess, features, best, left_id, right_id);
  }
  detail::Stopwatch watch;
  const cuda_detail::LeafSplitResult r = engine.split_children(
      dataset, cuda_detail::LeafSplitRequest{best.slot, best.split.feature, best.split.bin, best.split.default_left});
  ChildPair pair;
  SplitInput& left = pair.left();
  SplitInput& right = pair.right();
  left.node_id = left_id;
  // The search that chose this split already summed both sides, left at index 0 and right at 1, so
  // only the row counts have to come from the partition.
  left.sum_grad = best.child_totals[0].grad;
  left.sum_hess = best.child_totals[0].hess;
  left.sum_count = r.left_rows;
  right.node_id = right_id;
  right.sum_grad = best.child_totals[1].grad;
  right.sum_hess = best.child_totals[1].hess;
  right.sum_count = r.right_rows;
  pair.slots = {r.left_slot, r.right_slot};
  pair.depth = static_cast<std::uint8_t>(best.depth + 1);
  detail::add_lap<GrowProfiler>(watch, &GrowProfiler::partition);
  return pair;
}

void Step::find_children(ChildPair& pair, bool below_max_depth) {
  if (!device) {
    HostSteps::host_find_children(config, pair, below_max_depth);
    return;
  }
  if (!below_max_depth) {
    // Children at the depth limit are never split: no histogram, no search.
    pair.splits = {SplitOutput{}, SplitOutput{}};
    return;
  }
  detail::Stopwatch watch;
  // The built child took the fresh slot.
  const bool left_smaller = built_child(pair.left().sum_count, pair.right().sum_count) == 0;
  // The built child's slot goes first, the derived one's second. With 30 rows left and 70 right,
  // the left child is built and the call gets slots[0], slots[1]; with the counts swapped it gets
  // slots[1], slots[0].
  engine.build_leaf_children(dataset, pair.slots[left_smaller ? 0 : 1], pair.slots[left_smaller ? 1 : 0]);
  detail::add_lap<GrowProfiler>(watch, &GrowProfiler::populate);
  // Fills child_totals along with the splits: split_children reads them if either child is split
  // later.
  engine.find_leaf_splits(dataset, config, pair.children, pair.slots, pair.splits, pair.child_totals);
  detail::add_lap<GrowProfiler>(watch, &GrowProfiler::find);
}

SplitInput* Step::cancelled_leaf(Candidate& best) {
  if (!device) return nullptr;
  leaf_finished(best);
  return &best.input;
}

void Step::leaf_finished(const Candidate& leaf) {
  // A resident tree skips the pairs because end_tree returns before it would read them.
  if (device && !resident) stamp_pairs.emplace_back(leaf.slot, leaf.input.node_id);
}

void Step::end_tree(const std::vector<DenseTree::Node>& nodes, std::vector<float>& row_values,
                    std::vector<std::uint32_t>& row_leaves) {
  if (!device) return;
  if (resident) {
    // The tree goes to the device scores: nothing stamped, no per-row outputs.
    engine.resident_apply_tree(resident_node_table<CudaHistogramEngine::ResidentNode>(nodes, dataset));
    return;
  }
  // The stamps go in before engine.end_tree, which looks up each row's value by its stamped node
  // id. Clearing the pairs keeps them out of a later tree grown with this step.
  engine.stamp_leaves(stamp_pairs);
  stamp_pairs.clear();
  // Every node index maps to its own value; no row is stamped with an
  // internal node, whose entry is its threshold.
  std::vector<float> table(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) table[i] = nodes[i].threshold_or_value;
  engine.end_tree(table, row_values, row_leaves);
}

}  // namespace tavrel::grower_detail
