#pragma once
// The per-tree step bundle of the level-by-level growers: root histograms,
// split search of a level, partition of a level's rows into the children,
// and the children's histograms. The host helpers are static so that a
// device engine's steps can fall back to them for whatever the device does
// not take.
//
// LevelStep<Engine, Finder> is specialised per finder: the node-finder
// instance lives here (depthwise grower); the level-finder instance derives
// from the same LevelStepBase. A device engine may specialise the whole
// LevelStep for itself; a step record may also offer the hooks below, which
// the growers call when present.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/profiler.hpp"
#include "config/config.hpp"
#include "data/dataset.hpp"
#include "tree/cpu_engine.hpp"
#include "tree/grower_steps.hpp"
#include "tree/split_finder.hpp"
#include "tree/split_types.hpp"
#include "tree/tree.hpp"

namespace tavrel::grower_detail {

// Called between a level's partition and its children's histograms, on the
// growing thread: it may take splits out of the plan, and must not open
// parallel loops.
struct BetweenSteps {
  void (*call)(void* context, LevelPlan& plan);
  void* context;
  template <class F>
  static BetweenSteps of(F& f) {
    return {[](void* c, LevelPlan& plan) { (*static_cast<F*>(c))(plan); }, &f};
  }
};

// The steps every level step record provides (depthwise and levelwise
// growers): the root, a level's splits, its partition and its children's
// histograms.
template <class Step>
concept LevelGrowingSteps = requires(Step& step, std::span<const std::uint32_t> rows, std::vector<SplitInput>& level,
                                     LevelOutputs& outputs, LevelPlan& plan, bool last_level) {
  { step.make_root(rows) } -> std::same_as<SplitInput>;
  step.open_level(level, outputs);
  step.apply_level(plan);
  step.build_children(plan, last_level);
};

// Optional: apply_level, `between` and build_children in one go (one thread
// team on the host engine).
template <class Step>
concept AppliesAndBuilds = requires(Step& step, LevelPlan& plan, bool last_level, BetweenSteps between) {
  step.apply_and_build(plan, last_level, between);
};

// Optional depthwise hook: the nodes left open at the end become leaves and
// every dataset row gets its outputs through the step (a device keeps them).
template <class Step>
concept EndsLevelTree = requires(Step& step, std::vector<SplitInput>& level, std::vector<DenseTree::Node>& nodes,
                                 std::size_t& n_leaves, std::vector<float>& row_values,
                                 std::vector<std::uint32_t>& row_leaves, std::span<const std::uint32_t> rows) {
  step.end_tree(level, nodes, n_leaves, row_values, row_leaves, rows);
};

// Optional levelwise hook: the sampled rows' outputs from the final nodes,
// through the step (a device keeps the rows).
template <class Step>
concept FinalizesLevelLeaves =
    requires(Step& step, std::vector<SplitInput>& inputs, std::vector<float>& leaf_values,
             std::vector<float>& row_values, std::vector<std::uint32_t>& row_leaves,
             std::span<const std::uint32_t> rows, std::span<const ObliviousTree::LevelSplit> splits,
             std::span<const std::uint16_t> level_bins) {
      step.finalize_leaves(inputs, leaf_values, row_values, row_leaves, rows, splits, level_bins);
    };

// Host steps that depend neither on the engine instance nor on the finder.
struct LevelStepHost {
  // One Finder::find answer per node of the level, in order; `cells` stays
  // empty. A finder with find_each answers the whole level in one call.
  template <class Finder = HistogramNodeSplitFinder>
  static void host_find(const std::vector<SplitInput>& level, const TreeConfig& config,
                        std::vector<SplitOutput>& splits, std::vector<HistCell>& cells) {
    splits.clear();
    cells.clear();
    if constexpr (FindsEach<Finder>) {
      splits.resize(level.size());
      Finder::find_each(std::span<const SplitInput>(level), config, std::span<SplitOutput>(splits));
    } else {
      splits.reserve(level.size());
      for (const SplitInput& input : level) splits.push_back(Finder::find(input, config));
    }
  }

  // Partitions every planned parent's rows into its two children (stable,
  // so both children's rows stay ascending) with partition_row_lists, the
  // blocks of all splits in the same parallel passes. Then the children take
  // their node ids, the parent's histograms move to the split's
  // parent_histograms and the parent's row list is released.
  static void host_partition(const Dataset& dataset, LevelPlan& plan);

  // host_partition, `between` and the children's histograms (the built
  // ones filled, the others subtracted) in one thread team. The times of
  // the three add to "partition", "commit" and "populate".
  static void apply_and_build_in_one_team(const CpuHistogramEngine& engine, const Dataset& dataset,
                                          std::span<const float> grad, std::span<const float> hess,
                                          std::span<const std::uint32_t> features, LevelPlan& plan, bool totals_only,
                                          BetweenSteps between);

  // Histograms of every planned split's children: the built child
  // (built_child) from its rows, the other as parent minus it (finish_split).
  // An engine with populate_many builds all smaller children of the level in
  // one call; any other engine builds them one by one with populate.
  //
  // With totals_only (children that will not be split) an engine with
  // populate_totals_many builds only the histogram the children's totals
  // come from; the children's histograms are dropped once the totals are set.
  template <class E>
  static void host_build_children(E& engine, const Dataset& dataset, std::span<const float> grad,
                                  std::span<const float> hess, std::span<const std::uint32_t> features,
                                  LevelPlan& plan, bool totals_only = false) {
    thread_local std::vector<std::reference_wrapper<SplitInput>> smaller;
    smaller.clear();
    for (DeferredSplit& d : plan.splits) {
      PendingSplit& c = d.children;
      smaller.push_back(built_child(c.left.rows.size(), c.right.rows.size()) == 0 ? std::ref(c.left)
                                                                                   : std::ref(c.right));
    }
    if constexpr (PopulatesTotalsMany<E>) {
      if (totals_only) {
        if (!smaller.empty()) {
          engine.populate_totals_many(dataset, grad, hess,
                                      std::span<const std::reference_wrapper<SplitInput>>(smaller), features);
        }
        thread_local std::vector<PendingSplit*> pending;
        pending.clear();
        for (DeferredSplit& d : plan.splits) pending.push_back(&d.children);
        finish_splits(dataset, pending);
        // Only the totals are right: the larger child's other histograms
        // are still the parent's.
        for (DeferredSplit& d : plan.splits) {
          d.children.left.histograms.clear();
          d.children.right.histograms.clear();
        }
        return;
      }
    }
    if constexpr (PopulatesMany<E>) {
      if (!smaller.empty()) {
        engine.populate_many(dataset, grad, hess, std::span<const std::reference_wrapper<SplitInput>>(smaller),
                             features);
      }
    } else {
      for (SplitInput& child : smaller) engine.populate(dataset, grad, hess, child, features);
    }
    thread_local std::vector<PendingSplit*> pending;
    pending.clear();
    for (DeferredSplit& d : plan.splits) pending.push_back(&d.children);
    finish_splits(dataset, pending);
  }
};

// What every level step needs, and the steps both finders share.
template <class Engine>
struct LevelStepBase : LevelStepHost {
  Engine& engine;
  const Dataset& dataset;
  const TreeConfig& config;
  std::span<const float> grad;              // one entry per dataset row
  std::span<const float> hess;
  std::span<const std::uint32_t> features;  // the tree's sampled features, ascending

  LevelStepBase(Engine& engine, const Dataset& dataset, const TreeConfig& config, std::span<const float> grad,
                std::span<const float> hess, std::span<const std::uint32_t> features)
      : engine(engine), dataset(dataset), config(config), grad(grad), hess(hess), features(features) {}

  // Node 0 with a copy of `rows`, its histograms and its totals.
  SplitInput make_root(std::span<const std::uint32_t> rows) {
    detail::Stopwatch watch;
    SplitInput root;
    root.rows = copy_rows(rows);
    engine.populate(dataset, grad, hess, root, features);
    settle_row_totals(root);
    detail::add_lap<detail::GrowProfiler>(watch, &detail::GrowProfiler::populate);
    return root;
  }

  void apply_level(LevelPlan& plan) {
    detail::Stopwatch watch;
    host_partition(dataset, plan);
    detail::add_lap<detail::GrowProfiler>(watch, &detail::GrowProfiler::partition);
  }

  // The last level's children are leaves: only their totals are built.
  void build_children(LevelPlan& plan, bool last_level) {
    detail::Stopwatch watch;
    host_build_children(engine, dataset, grad, hess, features, plan, last_level);
    detail::add_lap<detail::GrowProfiler>(watch, &detail::GrowProfiler::populate);
  }

  void apply_and_build(LevelPlan& plan, bool last_level, BetweenSteps between)
    requires std::same_as<Engine, CpuHistogramEngine>
  {
    apply_and_build_in_one_team(engine, dataset, grad, hess, features, plan, last_level, between);
  }
};

template <class Engine, class Finder>
struct LevelStep;

// The node-finder instance: every node of a level searches its own split.
template <class Engine>
struct LevelStep<Engine, HistogramNodeSplitFinder> : LevelStepBase<Engine> {
  using LevelStepBase<Engine>::LevelStepBase;

  // One node-finder answer per node, nodes one after another.
  void open_level(const std::vector<SplitInput>& level, LevelOutputs& out) {
    detail::Stopwatch watch;
    LevelStepHost::host_find<HistogramNodeSplitFinder>(level, this->config, out.splits, out.cells);
    detail::add_lap<detail::GrowProfiler>(watch, &detail::GrowProfiler::find);
  }
};

// ---------------------------------------------------------------------------
// The level-finder instance (levelwise grower): one split shared by every
// node of a level, so a level's inputs are in leaf-index order and, after the
// last level, input i is leaf i.
template <class Engine>
struct LevelStep<Engine, HistogramLevelSplitFinder> : LevelStepBase<Engine> {
  using LevelStepBase<Engine>::LevelStepBase;

  // One level split for all inputs (gain summed over the nodes), copied once
  // per input; `cells` stays empty on the host.
  void open_level(const std::vector<SplitInput>& inputs, LevelOutputs& out) {
    detail::Stopwatch watch;
    out.splits.clear();
    out.cells.clear();
    const SplitOutput s = HistogramLevelSplitFinder::find(inputs, this->config);
    out.splits.assign(inputs.size(), s);
    detail::add_lap<detail::GrowProfiler>(watch, &detail::GrowProfiler::find);
  }

  // Every row of final input i gets leaf i and its value. The inputs' row
  // lists are disjoint, so the parallel items write distinct entries.
  static void host_finalize_leaves(const std::vector<SplitInput>& inputs, const std::vector<float>& leaf_values,
                                   std::vector<float>& row_values, std::vector<std::uint32_t>& row_leaves) {
    thread_local std::vector<LeafRows> tl_leaves;
    std::vector<LeafRows>& leaves = tl_leaves;
    leaves.clear();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (!inputs[i].rows.empty()) {
        leaves.push_back(LeafRows{inputs[i].rows, leaf_values[i], static_cast<std::uint32_t>(i)});
      }
    }
    write_leaf_rows(leaves, row_values, row_leaves);
  }
};

// The host steps provide the growing steps and apply_and_build.
static_assert(LevelGrowingSteps<LevelStep<CpuHistogramEngine, HistogramNodeSplitFinder>> &&
              LevelGrowingSteps<LevelStep<CpuHistogramEngine, HistogramLevelSplitFinder>> &&
              AppliesAndBuilds<LevelStep<CpuHistogramEngine, HistogramNodeSplitFinder>> &&
              AppliesAndBuilds<LevelStep<CpuHistogramEngine, HistogramLevelSplitFinder>>);

}  // namespace tavrel::grower_detail
