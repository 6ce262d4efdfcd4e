/*
 * Supplies the level-by-level steps of depthwise and oblivious trees, each running on the device
 * or on the host as make_root recorded in `device`. Data passes from step to step: open_level
 * finds splits and child totals, apply_level partitions the rows and completes the children with
 * totals and counts, and build_children uses those counts to pick which child to build. On the
 * device a node is addressed by its position in the level, so inputs, slots and stamps have to
 * keep the same order. The last step either stamps rows and fetches per-row outputs or hands a
 * resident engine the whole tree as a node table.
 */
#include "cuda/cuda_level_step.hpp"

#include "common/profiler.hpp"

namespace tavrel::grower_detail {

using detail::GrowProfiler;

namespace {

// The full table of an oblivious tree of d levels: 2^d - 1 splits in
// breadth-first order (node i on level floor(log2(i + 1)), children 2i + 1
// and 2i + 2), then the 2^d leaves in leaf-index order.
std::vector<CudaHistogramEngine::ResidentNode> oblivious_node_table(
    const std::vector<float>& leaf_values, std::span<const ObliviousTree::LevelSplit> splits,
    std::span<const std::uint16_t> node_bins) {
  const std::size_t d = splits.size();
  // For d = 3 this gives 7 internal nodes and a table of 15 entries, with the leaves at 7 to 14.
  // For d = 0 there are no internal nodes and the table is a single leaf.
  const std::size_t n_internal = (std::size_t{1} << d) - 1;
  std::vector<CudaHistogramEngine::ResidentNode> table(2 * n_internal + 1);
  std::size_t level = 0;
  for (std::size_t i = 0; i < n_internal; ++i) {
    // Level L + 1 starts at node 2^(L+1) - 1, so the level steps up at i = 1, 3, 7 and so on.
    // Since i grows by one, a single increment is enough.
    if (i + 1 >= (std::size_t{1} << (level + 1))) ++level;
    CudaHistogramEngine::ResidentNode& rec = table[i];
    rec.feature = splits[level].feature_id;
    rec.bin = node_bins[level];
    rec.default_left = splits[level].default_left ? 1 : 0;
    rec.left = static_cast<std::uint32_t>(2 * i + 1);
    rec.right = static_cast<std::uint32_t>(2 * i + 2);
  }
  // The bound is inclusive because there is one more leaf than internal nodes. The offsets meet
  // the child links above: for d = 3 the last internal node, 6, points to 13 and 14, which are
  // leaves 6 and 7.
  for (std::size_t k = 0; k <= n_internal; ++k) {
    CudaHistogramEngine::ResidentNode& rec = table[n_internal + k];
    rec.is_leaf = 1;
    // A leaf index beyond the end of leaf_values adds nothing to a score.
    rec.value = k < leaf_values.size() ? leaf_values[k] : 0.0f;
  }
  return table;
}

}  // namespace

SplitInput CudaLevelStepBase::make_root(std::span<const std::uint32_t> rows) {
  detail::Stopwatch watch;
  SplitInput root = root_input(rows, watch);
  // The answer is kept for the whole tree: the later steps read `device` and do not ask the engine
  // again.
  device = engine.make_root(dataset, grad, hess, root, features);
  if (device) {
    detail::add_lap<GrowProfiler>(watch, &GrowProfiler::populate);
  } else {
    host_root(rows, root, watch);
  }
  return root;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> CudaLevelStepBase::leaf_stamps(const LevelPlan& plan) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stamps;
  stamps.reserve(plan.leaves.size());
  for (const std::uint64_t entry : plan.leaves) {
    // Each entry packs two 32-bit numbers, the slot in the low half and the value to stamp in the
    // high half. An entry of (5 << 32) | 2 becomes the pair (2, 5).
    stamps.emplace_back(static_cast<std::uint32_t>(entry), static_cast<std::uint32_t>(entry >> 32));
  }
  return stamps;
}

void CudaLevelStepBase::apply_level(LevelPlan& plan) {
  detail::Stopwatch watch;
  if (!device) {
    host_partition(dataset, plan);
    detail::add_lap<GrowProfiler>(watch, &GrowProfiler::partition);
    return;
  }
  // The leaves' rows are still in the current ranges: stamp them before the
  // partition moves the split nodes' rows away.
  engine.stamp_nodes(leaf_stamps(plan));
  const std::size_t n = plan.splits.size();
  std::vector<cuda_detail::PartOp> ops;
  ops.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const DeferredSplit& d = plan.splits[k];
    const auto slot = static_cast<std::uint32_t>(2 * k);
    // The source slot is the node's place in the current level, while the child slots count splits
    // only. If inputs 0 and 2 split and input 1 became a leaf, the ops are 0 to slots 0 and 1, and
    // 2 to slots 2 and 3.
    ops.push_back(cuda_detail::PartOp{d.input_index, slot, slot + 1, d.split.feature, d.split.bin,
                                      static_cast<std::uint8_t>(d.split.default_left ? 1 : 0)});
  }
  // Two counts per split, left then right, in the order of the child slots. They are read back
  // only after the engine has partitioned the level.
  std::vector<std::uint32_t> counts(2 * n, 0);
  engine.apply_level(dataset, ops, counts);
  for (std::size_t k = 0; k < n; ++k) {
    DeferredSplit& d = plan.splits[k];
    SplitInput& left = d.children.left;
    SplitInput& right = d.children.right;
    left.node_id = d.left_id;
    right.node_id = d.right_id;
    left.sum_grad = d.child_totals[0].grad;
    left.sum_hess = d.child_totals[0].hess;
    right.sum_grad = d.child_totals[1].grad;
    right.sum_hess = d.child_totals[1].hess;
    left.sum_count = counts[2 * k];
    right.sum_count = counts[2 * k + 1];
  }
  detail::add_lap<GrowProfiler>(watch, &GrowProfiler::partition);
}

void CudaLevelStepBase::build_children(LevelPlan& plan, bool last) {
  detail::Stopwatch watch;
  if (!device) {
    host_build_children(engine, dataset, grad, hess, features, plan);
  } else if (last) {
    // Histograms are only needed for a further search, but the children's ranges must still become
    // current so that the final stamps can address them by slot.
    engine.advance_level();
  } else {
    std::vector<std::array<std::uint32_t, 3>> triples;
    triples.reserve(plan.splits.size());
    for (std::size_t k = 0; k < plan.splits.size(); ++k) {
      const DeferredSplit& d = plan.splits[k];
      const auto left = static_cast<std::uint32_t>(2 * k);
      const bool right_smaller = built_child(d.children.left.sum_count, d.children.right.sum_count) == 1;
      // Parent slot, then the child to build, then the child to derive. For k = 1 with 80 rows
      // left and 20 right, left is 2 and the triple is {input_index, 3, 2}.
      triples.push_back({d.input_index, right_smaller ? left + 1 : left, right_smaller ? left : left + 1});
    }
    engine.build_children(dataset, triples);
  }
  detail::add_lap<GrowProfiler>(watch, &GrowProfiler::populate);
}

// ---------------------------------------------------------------------------
// Depthwise.

void LevelStep<CudaHistogramEngine, HistogramNodeSplitFinder>::open_level(const std::vector<SplitInput>& inputs,
                                                                          LevelOutputs& outputs) {
  detail::Stopwatch watch;
  if (device) {
    // Both outputs are sized up front because the engine fills them in place: one split and two
    // cells, left and right, per input.
    outputs.splits.assign(inputs.size(), SplitOutput{});
    outputs.cells.assign(2 * inputs.size(), HistCell{});
    engine.find_node_splits(dataset, config, inputs, outputs.splits, outputs.cells);
  } else {
    host_find<HistogramNodeSplitFinder>(inputs, config, outputs.splits, outputs.cells);
  }
  detail::add_lap<GrowProfiler>(watch, &GrowProfiler::find);
}

void LevelStep<CudaHistogramEngine, HistogramNodeSplitFinder>::end_tree(
    const std::vector<SplitInput>& inputs, std::vector<DenseTree::Node>& nodes, std::size_t& n_leaves,
    std::vector<float>& row_values, std::vector<std::uint32_t>& row_leaves, std::span<const std::uint32_t> rows) {
  (void)rows;
  const bool resident = engine.resident();
  if (device && !resident) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stamps;
    stamps.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      // The slot is the input's index, which holds only while inputs keep the order in which
      // apply_level placed the children. The stamped value is the node id, the index into the
      // value table below.
      stamps.emplace_back(static_cast<std::uint32_t>(i), inputs[i].node_id);
    }
    engine.stamp_nodes(stamps);
  }
  std::vector<const SplitInput*> open;
  open.reserve(inputs.size());
  for (const SplitInput& input : inputs) open.push_back(&input);
  // Runs on both paths, and before either device table is made, since both tables are read from
  // nodes and need the leaf values in place.
  finalize_leaves(nodes, open, config, n_leaves, row_values, row_leaves);
  if (!device) return;
  if (resident) {
    // The tree goes to the device scores; no per-row outputs are made.
    engine.resident_apply_tree(resident_node_table<CudaHistogramEngine::ResidentNode>(nodes, dataset));
    return;
  }
  // Every node index maps to its own value; no row is stamped with an
  // internal node, whose entry is its threshold.
  std::vector<float> table(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) table[i] = nodes[i].threshold_or_value;
  engine.end_tree(table, row_values, row_leaves);
}

// ---------------------------------------------------------------------------
// Levelwise.

void LevelStep<CudaHistogramEngine, HistogramLevelSplitFinder>::open_level(const std::vector<SplitInput>& inputs,
                                                                           LevelOutputs& outputs) {
  detail::Stopwatch watch;
  outputs.splits.clear();
  outputs.cells.clear();
  if (device) {
    outputs.splits.assign(inputs.size(), SplitOutput{});
    outputs.cells.assign(2 * inputs.size(), HistCell{});
    engine.find_level_split(dataset, config, inputs, outputs.splits, outputs.cells);
  } else {
    // The host search looks at the whole level and gives one split, copied to every input so that
    // callers can index splits by node on either path. The cells stay empty here.
    outputs.splits.assign(inputs.size(), HistogramLevelSplitFinder::find(inputs, config));
  }
  detail::add_lap<GrowProfiler>(watch, &GrowProfiler::find);
}

void LevelStep<CudaHistogramEngine, HistogramLevelSplitFinder>::finalize_leaves(
    const std::vector<SplitInput>& inputs, const std::vector<float>& leaf_values, std::vector<float>& row_values,
    std::vector<std::uint32_t>& row_leaves, std::span<const std::uint32_t> rows,
    std::span<const ObliviousTree::LevelSplit> splits, std::span<const std::uint16_t> node_bins) {
  (void)rows;
  if (!device) {
    LevelStep<CpuHistogramEngine, HistogramLevelSplitFinder>::host_finalize_leaves(inputs, leaf_values, row_values,
                                                                                   row_leaves);
    return;
  }
  if (engine.resident()) {
    // The level splits and bins are expanded into an explicit node table, because the engine
    // applies a resident tree by following child links.
    engine.resident_apply_tree(oblivious_node_table(leaf_values, splits, node_bins));
    return;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stamps;
  stamps.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // An oblivious tree's leaf index is its position in the final level, so slot and stamp are the
    // same number and leaf_values can serve directly as the lookup table below.
    stamps.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i));
  }
  engine.stamp_nodes(stamps);
  engine.end_tree(leaf_values, row_values, row_leaves);
}

}  // namespace tavrel::grower_detail
