#pragma once
// Member bodies of DepthwiseGrower. Included only by the units that
// instantiate a grower for an engine.

#include <utility>

#include "common/profiler.hpp"
#include "tree/depthwise_grower.hpp"
#include "tree/grower_common.hpp"
#include "tree/histogram.hpp"
#include "tree/level_step.hpp"

namespace tavrel {

template <class Engine, class Finder>
DepthwiseGrower<Engine, Finder>::DepthwiseGrower(const TreeConfig& config)
    : config(config), rng(config.feature_seed), interaction_groups(grower_detail::parse_interaction_groups(config)) {}

template <class Engine, class Finder>
GrowResult<DenseTree> DepthwiseGrower<Engine, Finder>::grow(const Dataset& dataset, std::span<const float> grad,
                                                            std::span<const float> hess,
                                                            std::span<const std::uint32_t> rows) {
  using namespace grower_detail;
  using detail::GrowProfiler;
  // First, so that it ends after every histogram of the tree is given back.
  const detail::HistBlockPool::Use pool_use;
  detail::Stopwatch watch;
  const bool resident_now = resident_active;
  const std::size_t n_rows = dataset.n_rows();
  check_grow_arguments("DepthwiseGrower", n_rows, rows, grad, hess, resident_now);

  // 1. The previous tree's buffers; every entry is overwritten below.
  std::vector<float> row_values = take_recycled(recycled.row_values, n_rows, resident_now, rows.size() != n_rows);
  std::vector<std::uint32_t> row_leaves = take_recycled(recycled.row_leaves, n_rows, resident_now, rows.size() != n_rows);

  // 2. Tree under construction.
  std::vector<std::uint16_t> node_bins{0};
  std::vector<float> gains{0.0f};
  std::vector<float> covers{static_cast<float>(rows.size())};

  // 3-4. Features of this tree and the step bundle.
  const std::vector<std::uint32_t> features = sample_features(dataset.n_features(), config.feature_fraction, rng);
  using Step = LevelStep<Engine, Finder>;
  static_assert(LevelGrowingSteps<Step>);
  Step step(engine, dataset, config, grad, hess, features);
  if constexpr (BeginsTree<Step>) step.begin_tree();
  detail::add_lap<GrowProfiler>(watch, &GrowProfiler::setup);

  // 5. Root.
  std::vector<SplitInput> level;
  std::vector<SplitInput> scratch;
  level.push_back(step.make_root(rows));
  const float root_hess = level.front().sum_hess;
  std::vector<DenseTree::Node> nodes(1);
  std::size_t n_leaves = 0;
  std::size_t depth = 0;
  LevelOutputs outputs;

  // Rows of a shallow tree grown on a sample reach their leaves by one
  // routing pass over the finished tree (route_all_rows) rather than leaf by
  // leaf, unless a device keeps them.
  const bool route_all =
      !resident_now && !EndsLevelTree<Step> && route_all_after_growing(config, rows.size(), dataset.n_rows());
  const std::span<float> leaf_values_out = route_all ? std::span<float>() : std::span<float>(row_values);
  const std::span<std::uint32_t> leaf_ids_out =
      route_all ? std::span<std::uint32_t>() : std::span<std::uint32_t>(row_leaves);

  // 6. Levels.
  std::vector<SplitInput> cancelled;
  std::vector<const SplitInput*> cancelled_leaves;
  for (std::size_t lvl = 0;; ++lvl) {
    if (level.empty()) break;
    depth = lvl;
    if (lvl >= config.max_depth) break;
    step.open_level(level, outputs);
    LevelPlan plan = plan_level(dataset, config, level, outputs.splits, outputs.cells, nodes, n_leaves,
                                leaf_values_out, node_bins, gains, covers, leaf_ids_out);
    const bool last_level = lvl + 1 >= config.max_depth;
    if constexpr (AppliesAndBuilds<Step>) {
      // Between the partition and the children's histograms, in the same
      // thread team: the parents of one-sided splits become leaves, their
      // rows written once the team is done.
      cancelled.clear();
      auto cancel = [&](LevelPlan& p) {
        cancel_one_sided_splits(config, p, nodes, gains, n_leaves, leaf_values_out, leaf_ids_out, &cancelled);
      };
      step.apply_and_build(plan, last_level, BetweenSteps::of(cancel));
      if (!cancelled.empty()) {
        cancelled_leaves.clear();
        for (const SplitInput& leaf : cancelled) cancelled_leaves.push_back(&leaf);
        finalize_leaves(nodes, cancelled_leaves, config, n_leaves, leaf_values_out, leaf_ids_out);
        row_lists().give_all(cancelled);
      }
    } else {
      step.apply_level(plan);
      watch.lap();
      cancel_one_sided_splits(config, plan, nodes, gains, n_leaves, leaf_values_out, leaf_ids_out);
      detail::add_lap<GrowProfiler>(watch, &GrowProfiler::commit);
      step.build_children(plan, last_level);
    }
    commit_children(dataset, config, interaction_groups, plan, covers, level, scratch);
  }

  // 7-8. Nodes left open at max_depth become leaves; rows follow the
  // finished tree on their bins (every row when routed, else the unsampled
  // ones).
  watch.lap();
  if constexpr (EndsLevelTree<Step>) {
    step.end_tree(level, nodes, n_leaves, row_values, row_leaves, rows);
  } else {
    std::vector<const SplitInput*> open_leaves;
    open_leaves.reserve(level.size());
    for (const SplitInput& input : level) open_leaves.push_back(&input);
    finalize_leaves(nodes, open_leaves, config, n_leaves, leaf_values_out, leaf_ids_out);
  }
  row_lists().give_all(level);
  level.clear();
  if (route_all) {
    route_all_rows(dataset, nodes, node_bins, row_values, row_leaves);
  } else if (!resident_now) {
    route_unsampled(dataset, nodes, node_bins, rows, row_values, row_leaves);
  }
  detail::add_lap<GrowProfiler>(watch, &GrowProfiler::finalize);

  // 9-10. Assemble.
  gains.resize(nodes.size(), 0.0f);
  covers.resize(nodes.size(), 0.0f);
  const ShortRoot held =
      short_root(config, nodes.front().is_leaf(), true, config.max_depth > 0, rows.size(), features.size(), root_hess);
  DenseTree tree(std::move(nodes), DenseTree::Params{depth, n_leaves}, std::move(gains), std::move(covers));
  detail::add_lap<GrowProfiler>(watch, &GrowProfiler::assemble);
  return GrowResult<DenseTree>{std::move(tree), std::move(row_values), std::move(row_leaves), held};
}

template <class Engine, class Finder>
void DepthwiseGrower<Engine, Finder>::recycle(std::vector<float> row_values, std::vector<std::uint32_t> row_leaves) {
  grower_detail::keep_recycled(recycled, std::move(row_values), std::move(row_leaves));
}

template <class Engine, class Finder>
bool DepthwiseGrower<Engine, Finder>::resident_begin(const Dataset& dataset, DeviceObjectiveKind kind,
                                                     std::span<const float> scores, float learning_rate) {
  resident_active = grower_detail::engine_resident_begin(engine, dataset, kind, scores, learning_rate);
  return resident_active;
}

template <class Engine, class Finder>
void DepthwiseGrower<Engine, Finder>::resident_end(std::span<float> scores) {
  grower_detail::engine_resident_end(engine, scores);
  resident_active = false;
}

template <class Engine, class Finder>
bool DepthwiseGrower<Engine, Finder>::resident_diverged() {
  return resident_active && grower_detail::engine_resident_diverged(engine);
}

}  // namespace tavrel
