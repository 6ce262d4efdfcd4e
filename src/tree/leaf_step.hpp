#pragma once
// The records and host steps of best-first (leafwise) growing, shared by the
// leafwise growers of every engine: an open leaf waiting in the heap
// (Candidate), the two children of a performed split (ChildPair), the heap
// order, the split of one node into its two children (split_node,
// partition_rows) and the per-tree step bundle LeafStep.
//
// A device engine specialises LeafStep for itself and falls back to the
// static host steps of LeafStep<CpuHistogramEngine, HistogramNodeSplitFinder>
// (with its own engine as the template argument) for whatever it does not
// take on the device. Such a step record may also offer the hooks below,
// which the grower calls when present.

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/profiler.hpp"
#include "config/config.hpp"
#include "data/dataset.hpp"
#include "tree/cpu_engine.hpp"
#include "tree/grower_steps.hpp"
#include "tree/histogram.hpp"
#include "tree/split_finder.hpp"
#include "tree/split_types.hpp"
#include "tree/tree.hpp"

namespace tavrel::grower_detail {

// One open leaf with its best split; the split's gain is its heap key.
struct Candidate {
  SplitInput input;
  SplitOutput split;
  std::uint8_t depth = 0;                  // root 0
  std::uint32_t slot = 0;                  // device histogram pool slot; 0 on the host
  std::array<HistCell, 2> child_totals{};  // left, right totals of `split` as a device found them
};

// The two children of one performed split. One layout for every engine.
struct ChildPair {
  std::array<SplitInput, 2> children;  // left, right
  std::array<SplitOutput, 2> splits{};  // each child's best split; no-split until searched
  std::array<std::uint32_t, 2> slots{};  // device pool slots; 0 on the host
  // Per child, the left then the right totals of its best split as a device
  // found them: left child's pair first. Zero on the host.
  std::array<HistCell, 4> child_totals{};
  std::uint8_t depth = 0;  // the parent's depth + 1

  SplitInput& left() noexcept { return children[0]; }
  SplitInput& right() noexcept { return children[1]; }
  const SplitInput& left() const noexcept { return children[0]; }
  const SplitInput& right() const noexcept { return children[1]; }
};

// The steps every leafwise step record provides: the root with its best
// split, the split of a node into its two children, and the children's best
// splits.
template <class Step>
concept LeafGrowingSteps = requires(Step& step, std::span<const std::uint32_t> rows, Candidate& best,
                                    std::uint32_t id, ChildPair& pair, bool below_max_depth) {
  { step.open_root(rows) } -> std::same_as<Candidate>;
  { step.split_children(best, id, id) } -> std::same_as<ChildPair>;
  step.find_children(pair, below_max_depth);
};

// Optional hook: the input to finalise when a split sends every row one way
// (null: the child holding the rows stands in for the parent).
template <class Step>
concept CancelsLeaf = requires(Step& step, Candidate& best) {
  { step.cancelled_leaf(best) } -> std::same_as<SplitInput*>;
};

// Optional hook: told of every candidate that ends as a leaf.
template <class Step>
concept TracksFinishedLeaves = requires(Step& step, const Candidate& leaf) { step.leaf_finished(leaf); };

// Optional hook: after the last leaf, every dataset row gets its outputs
// through the step (a device keeps them).
template <class Step>
concept EndsLeafTree = requires(Step& step, std::vector<DenseTree::Node>& nodes, std::vector<float>& row_values,
                                std::vector<std::uint32_t>& row_leaves) {
  step.end_tree(nodes, row_values, row_leaves);
};

// Optional hooks: several candidates split in one go (split_children_many:
// the children of each, made as split_children makes them, pairs[i]'s depth
// set) and every pair's children then searched in one go
// (find_children_many: as find_children with the depth limit). The grower
// gives the children their bounds and interaction state in between.
template <class Step>
concept SplitsMany = requires(Step& step, std::span<Candidate* const> candidates, std::span<ChildPair> pairs,
                              std::span<ChildPair* const> searched) {
  step.split_children_many(candidates, pairs);
  step.find_children_many(searched);
};

// Heap order (strict weak, for a max-heap with the standard heap
// operations): a ranks below b when b's gain is greater, or when the gains
// are equal and b is the older node (smaller node id). The top is thus the
// largest gain, ties going to the node created first.
struct CandidateOrder {
  bool operator()(const Candidate& a, const Candidate& b) const noexcept {
    return b.split.gain > a.split.gain || (b.split.gain == a.split.gain && b.input.node_id < a.input.node_id);
  }
};

// Splits the parent's rows (ascending) into the two children by the split's
// rule: a row goes left when its bin is the feature's missing-value bin
// (n_bins - 1) and default_left is set, or when it is not that bin and at
// most split.bin. Stable, so both children's rows stay ascending.
// The children get node ids left_id / right_id and unbounded monotone
// bounds; the parent's histograms move to parent_histograms and the rest of
// the parent is dropped (its row storage is reused for the left child).
PendingSplit partition_rows(const Dataset& dataset, SplitInput parent, const SplitOutput& split,
                            std::uint32_t left_id, std::uint32_t right_id);

// One node of split_nodes_in_one_team: the parent (its rows and histograms
// are taken; its totals, bounds and path stay), its split, and the children
// being made (their node ids set by the caller).
struct NodeSplit {
  SplitInput* parent;
  const SplitOutput* split;
  PendingSplit pending;
};

// Splits several nodes on the host engine in one thread team (run on the
// calling thread when they are small): the partition of all of them, their
// built children's histograms, and the other children's subtraction. Each
// node's children are exactly what split_node makes of it alone.
void split_nodes_in_one_team(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess,
                             std::span<NodeSplit> nodes, std::span<const std::uint32_t> features,
                             const CpuHistogramEngine& engine);

// split_node on the host engine: split_nodes_in_one_team of the one node.
std::pair<SplitInput, SplitInput> split_node_in_one_team(const Dataset& dataset, std::span<const float> grad,
                                                         std::span<const float> hess, SplitInput parent,
                                                         const SplitOutput& split, std::uint32_t left_id,
                                                         std::uint32_t right_id, std::span<const std::uint32_t> features,
                                                         const CpuHistogramEngine& engine);

// Partitions the parent, histograms the built child (built_child: the one
// with fewer rows) through the engine and derives the other as parent minus
// it; both children get their totals and sum_count. Returns (left,
// right); the parent's remaining blocks go back to the pool.
template <class E>
std::pair<SplitInput, SplitInput> split_node(const Dataset& dataset, std::span<const float> grad,
                                             std::span<const float> hess, SplitInput parent, const SplitOutput& split,
                                             std::uint32_t left_id, std::uint32_t right_id,
                                             std::span<const std::uint32_t> features, E& engine) {
  if constexpr (std::same_as<E, CpuHistogramEngine>) {
    return split_node_in_one_team(dataset, grad, hess, std::move(parent), split, left_id, right_id, features,
                                  engine);
  }
  PendingSplit pending = partition_rows(dataset, std::move(parent), split, left_id, right_id);
  SplitInput& smaller =
      built_child(pending.left.rows.size(), pending.right.rows.size()) == 0 ? pending.left : pending.right;
  // A child without rows has all-zero histograms: leaving it without any
  // makes finish_split hand the parent's histograms over unchanged, which is
  // the same result without building and subtracting zeros.
  if (!smaller.rows.empty()) engine.populate(dataset, grad, hess, smaller, features);
  finish_split(dataset, pending);
  return {std::move(pending.left), std::move(pending.right)};
}

// The step bundle of one leafwise tree on a host engine. The static host
// steps serve the device engines' fallbacks as well.
template <class Engine, class Finder>
struct LeafStep {
  Engine& engine;
  const Dataset& dataset;
  const TreeConfig& config;
  std::span<const float> grad;              // one entry per dataset row
  std::span<const float> hess;
  std::span<const std::uint32_t> features;  // the tree's sampled features, ascending

  // The root over a copy of `rows`: its histograms and totals ("populate"),
  // then its best split ("find").
  template <class E>
  static Candidate host_open_root(E& engine, const Dataset& dataset, const TreeConfig& config,
                                  std::span<const float> grad, std::span<const float> hess,
                                  std::span<const std::uint32_t> features, std::span<const std::uint32_t> rows) {
    using detail::GrowProfiler;
    detail::Stopwatch watch;
    Candidate root;
    root.input.rows = copy_rows(rows);
    engine.populate(dataset, grad, hess, root.input, features);
    settle_row_totals(root.input);
    detail::add_lap<GrowProfiler>(watch, &GrowProfiler::populate);
    root.split = Finder::find(root.input, config);
    detail::add_lap<GrowProfiler>(watch, &GrowProfiler::find);
    return root;
  }

  // Splits the candidate's node (its input is moved out) into children with
  // ids left_id and right_id. Partition, histogram building and subtraction
  // all count as "partition".
  template <class E>
  static ChildPair host_split_children(E& engine, const Dataset& dataset, std::span<const float> grad,
                                       std::span<const float> hess, std::span<const std::uint32_t> features,
                                       Candidate& candidate, std::uint32_t left_id, std::uint32_t right_id) {
    using detail::GrowProfiler;
    detail::Stopwatch watch;
    ChildPair pair;
    {
      auto children = split_node<E>(dataset, grad, hess, std::move(candidate.input), candidate.split, left_id,
                                    right_id, features, engine);
      pair.children[0] = std::move(children.first);
      pair.children[1] = std::move(children.second);
    }
    pair.depth = static_cast<std::uint8_t>(candidate.depth + 1);
    detail::add_lap<GrowProfiler>(watch, &GrowProfiler::partition);
    return pair;
  }

  // Below the depth limit, the best split of the left child and of the
  // right (one search over both when the finder offers find_each);
  // otherwise both keep the no-split answer.
  static void host_find_children(const TreeConfig& config, ChildPair& pair, bool below_max_depth) {
    using detail::GrowProfiler;
    detail::Stopwatch watch;
    if (below_max_depth) {
      if constexpr (FindsEach<Finder>) {
        Finder::find_each(std::span<const SplitInput>(pair.children), config, std::span<SplitOutput>(pair.splits));
      } else {
        pair.splits[0] = Finder::find(pair.children[0], config);
        pair.splits[1] = Finder::find(pair.children[1], config);
      }
    } else {
      pair.splits[0] = SplitOutput{};
      pair.splits[1] = SplitOutput{};
    }
    detail::add_lap<GrowProfiler>(watch, &GrowProfiler::find);
  }

  // The host engine's split_children of several candidates in one thread
  // team. Each candidate keeps its totals, bounds, path and split; its rows
  // and histograms go to its children, which get node ids 0 (the caller
  // numbers them when it commits the split).
  static void host_split_children_many(const CpuHistogramEngine& engine, const Dataset& dataset,
                                       std::span<const float> grad, std::span<const float> hess,
                                       std::span<const std::uint32_t> features,
                                       std::span<Candidate* const> candidates, std::span<ChildPair> pairs) {
    using detail::GrowProfiler;
    detail::Stopwatch watch;
    thread_local std::vector<NodeSplit> tl_nodes;
    std::vector<NodeSplit>& nodes = tl_nodes;
    nodes.clear();
    for (Candidate* candidate : candidates) nodes.push_back(NodeSplit{&candidate->input, &candidate->split, {}});
    split_nodes_in_one_team(dataset, grad, hess, std::span<NodeSplit>(nodes), features, engine);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      pairs[i].children[0] = std::move(nodes[i].pending.left);
      pairs[i].children[1] = std::move(nodes[i].pending.right);
      pairs[i].depth = static_cast<std::uint8_t>(candidates[i]->depth + 1);
    }
    nodes.clear();
    detail::add_lap<GrowProfiler>(watch, &GrowProfiler::partition);
  }

  // host_find_children of several pairs, in one search (find_each) over the
  // children of those below the depth limit.
  static void host_find_children_many(const TreeConfig& config, std::span<ChildPair* const> pairs) {
    using detail::GrowProfiler;
    detail::Stopwatch watch;
    thread_local std::vector<SplitInput> tl_inputs;
    thread_local std::vector<SplitOutput> tl_outputs;
    std::vector<SplitInput>& inputs = tl_inputs;
    std::vector<SplitOutput>& outputs = tl_outputs;
    inputs.clear();
    for (ChildPair* pair : pairs) {
      pair->splits = {};
      if (pair->depth < config.max_depth) {
        for (SplitInput& child : pair->children) inputs.push_back(std::move(child));
      }
    }
    outputs.assign(inputs.size(), SplitOutput{});
    Finder::find_each(std::span<const SplitInput>(inputs), config, std::span<SplitOutput>(outputs));
    std::size_t k = 0;
    for (ChildPair* pair : pairs) {
      if (pair->depth >= config.max_depth) continue;
      for (std::size_t side = 0; side < 2; ++side, ++k) {
        pair->children[side] = std::move(inputs[k]);
        pair->splits[side] = outputs[k];
      }
    }
    inputs.clear();
    detail::add_lap<GrowProfiler>(watch, &GrowProfiler::find);
  }

  Candidate open_root(std::span<const std::uint32_t> rows) {
    return host_open_root(engine, dataset, config, grad, hess, features, rows);
  }
  ChildPair split_children(Candidate& best, std::uint32_t left_id, std::uint32_t right_id) {
    return host_split_children(engine, dataset, grad, hess, features, best, left_id, right_id);
  }
  void find_children(ChildPair& pair, bool below_max_depth) { host_find_children(config, pair, below_max_depth); }
  // Only for the host engine, and for the finder known not to read a child's
  // node id (children split ahead of their turn are numbered later).
  void split_children_many(std::span<Candidate* const> candidates, std::span<ChildPair> pairs)
    requires std::same_as<Engine, CpuHistogramEngine> && std::same_as<Finder, HistogramNodeSplitFinder>
  {
    host_split_children_many(engine, dataset, grad, hess, features, candidates, pairs);
  }
  void find_children_many(std::span<ChildPair* const> pairs)
    requires std::same_as<Engine, CpuHistogramEngine> && std::same_as<Finder, HistogramNodeSplitFinder>
  {
    host_find_children_many(config, pairs);
  }
};

// The host steps provide the growing steps and of the optional hooks only
// the splits of several candidates at once.
static_assert(LeafGrowingSteps<LeafStep<CpuHistogramEngine, HistogramNodeSplitFinder>>);
static_assert(SplitsMany<LeafStep<CpuHistogramEngine, HistogramNodeSplitFinder>>);

}  // namespace tavrel::grower_detail
