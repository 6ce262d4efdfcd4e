#pragma once
// Member bodies of ObliviousGrower. Included only by the units that
// instantiate a grower for an engine.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/profiler.hpp"
#include "tree/grower_common.hpp"
#include "tree/grower_steps.hpp"
#include "tree/histogram.hpp"
#include "tree/level_step.hpp"
#include "tree/levelwise_grower.hpp"

namespace tavrel {

template <class Engine, class Finder>
ObliviousGrower<Engine, Finder>::ObliviousGrower(const TreeConfig& config) : config(config), rng(config.feature_seed) {
  for (const std::int32_t c : this->config.monotone_constraints) {
    if (c != 0) throw ConfigError("monotone_constraints are not supported by the levelwise grower");
  }
  if (!this->config.interaction_constraints.empty()) {
    throw ConfigError("interaction_constraints are not supported by the levelwise grower");
  }
}

template <class Engine, class Finder>
GrowResult<ObliviousTree> ObliviousGrower<Engine, Finder>::grow(const Dataset& dataset, std::span<const float> grad,
                                                                std::span<const float> hess,
                                                                std::span<const std::uint32_t> rows) {
  using namespace grower_detail;
  using detail::GrowProfiler;
  // First, so that it ends after every histogram of the tree is given back.
  const detail::HistBlockPool::Use pool_use;
  detail::Stopwatch watch;
  const bool resident_now = resident_active;
  const std::size_t n_rows = dataset.n_rows();
  check_grow_arguments("ObliviousGrower", n_rows, rows, grad, hess, resident_now);

  // 1. The previous tree's value buffer; every entry is overwritten below.
  std::vector<float> row_values = take_recycled(recycled.row_values, n_rows, resident_now, rows.size() != n_rows);

  // 2. Features of this tree and the step bundle.
  const std::vector<std::uint32_t> features = sample_features(dataset.n_features(), config.feature_fraction, rng);
  using Step = LevelStep<Engine, Finder>;
  static_assert(LevelGrowingSteps<Step>);
  Step step(engine, dataset, config, grad, hess, features);
  if constexpr (BeginsTree<Step>) step.begin_tree();
  detail::add_lap<GrowProfiler>(watch, &GrowProfiler::setup);

  // 3. Root. Inputs stay in leaf-index order: input 2k is the left and
  // 2k + 1 the right child of the previous level's input k.
  std::vector<SplitInput> inputs;
  inputs.push_back(step.make_root(rows));
  const float root_hess = inputs.front().sum_hess;

  // 4. Levels.
  std::vector<ObliviousTree::LevelSplit> splits;
  std::vector<std::uint16_t> level_bins;
  std::vector<float> gains;
  LevelOutputs outputs;
  const std::size_t max_levels = std::min<std::size_t>(config.max_depth, kMaxObliviousLevels);
  for (std::size_t level = 0; level < max_levels;) {
    step.open_level(inputs, outputs);
    const SplitOutput s = outputs.splits.empty() ? SplitOutput{} : outputs.splits.front();
    if (!s.valid) break;
    // Every node splits, empty or not: the next level must fit as a whole.
    check_next_level(2 * inputs.size(), level + 1);
    splits.push_back(ObliviousTree::LevelSplit{s.feature, dataset.mappers()[s.feature].cuts[s.bin], s.default_left});
    level_bins.push_back(s.bin);
    gains.push_back(stored_gain(s.gain));

    // Every node splits, those without rows included; no node becomes a leaf
    // early, so the plan lists no leaves.
    LevelPlan plan;
    plan.splits.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      DeferredSplit& d = plan.splits.emplace_back();
      d.parent = std::move(inputs[i]);
      d.split = s;
      d.split.valid = true;
      d.lower_bound = 0.0;
      d.upper_bound = 0.0;
      d.input_index = static_cast<std::uint32_t>(i);
      if (!outputs.cells.empty()) d.child_totals = {outputs.cells[2 * i], outputs.cells[2 * i + 1]};
    }
    ++level;
    if constexpr (AppliesAndBuilds<Step>) {
      auto nothing = [](LevelPlan&) {};
      step.apply_and_build(plan, level >= max_levels, BetweenSteps::of(nothing));
    } else {
      step.apply_level(plan);
      step.build_children(plan, level >= max_levels);
    }

    inputs.clear();
    inputs.reserve(2 * plan.splits.size());
    for (DeferredSplit& d : plan.splits) {
      inputs.push_back(std::move(d.children.left));
      inputs.push_back(std::move(d.children.right));
    }
  }

  // 5. The leaf buffer.
  std::vector<std::uint32_t> row_leaves = take_recycled(recycled.row_leaves, n_rows, resident_now, rows.size() != n_rows);

  // 6. Leaf values from the final inputs' totals (no monotone clamp here:
  // the grower refuses constraints) and covers from their row counts.
  std::vector<float> leaf_values;
  std::vector<float> covers;
  leaf_values.reserve(inputs.size());
  covers.reserve(inputs.size());
  for (const SplitInput& input : inputs) {
    const HistCell totals = node_totals(input);
    leaf_values.push_back(static_cast<float>(node_output(totals.grad, totals.hess, config)));
    // Nodes whose rows live on a device carry only their count.
    covers.push_back(input.rows.empty() ? static_cast<float>(static_cast<std::uint32_t>(input.sum_count))
                                        : static_cast<float>(input.rows.size()));
  }

  // 7. Per-row outputs: sampled rows from the leaves' row lists, the others
  // by routing their bins through the level splits.
  watch.lap();
  if constexpr (FinalizesLevelLeaves<Step>) {
    step.finalize_leaves(inputs, leaf_values, row_values, row_leaves, rows,
                         std::span<const ObliviousTree::LevelSplit>(splits),
                         std::span<const std::uint16_t>(level_bins));
  } else if (!resident_now) {
    // Every row by its bins, in row order: the same leaves as the final
    // inputs' row lists, without scattering each list.
    route_all_levels(dataset, splits, level_bins, leaf_values, row_values, row_leaves);
  } else {
    Step::host_finalize_leaves(inputs, leaf_values, row_values, row_leaves);
  }
  row_lists().give_all(inputs);
  inputs.clear();
  if (!resident_now && FinalizesLevelLeaves<Step>) {
    route_unsampled_levels(dataset, splits, level_bins, leaf_values, rows, row_values, row_leaves);
  }
  detail::add_lap<GrowProfiler>(watch, &GrowProfiler::finalize);

  // 8. Assemble. The levelwise growers read no tree.min_data_in_leaf.
  const ShortRoot held =
      short_root(config, splits.empty(), false, max_levels > 0, rows.size(), features.size(), root_hess);
  ObliviousTree tree(std::move(splits), std::move(leaf_values), std::move(gains), std::move(covers));
  return GrowResult<ObliviousTree>{std::move(tree), std::move(row_values), std::move(row_leaves), held};
}

template <class Engine, class Finder>
void ObliviousGrower<Engine, Finder>::recycle(std::vector<float> row_values, std::vector<std::uint32_t> row_leaves) {
  grower_detail::keep_recycled(recycled, std::move(row_values), std::move(row_leaves));
}

template <class Engine, class Finder>
bool ObliviousGrower<Engine, Finder>::resident_begin(const Dataset& dataset, DeviceObjectiveKind kind,
                                                     std::span<const float> scores, float learning_rate) {
  resident_active = grower_detail::engine_resident_begin(engine, dataset, kind, scores, learning_rate);
  return resident_active;
}

template <class Engine, class Finder>
void ObliviousGrower<Engine, Finder>::resident_end(std::span<float> scores) {
  grower_detail::engine_resident_end(engine, scores);
  resident_active = false;
}

template <class Engine, class Finder>
bool ObliviousGrower<Engine, Finder>::resident_diverged() {
  return resident_active && grower_detail::engine_resident_diverged(engine);
}

}  // namespace tavrel
