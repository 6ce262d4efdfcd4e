#pragma once
// Member bodies of LeafwiseGrower. Included only by the units that
// instantiate a grower for an engine (and by tests that grow with a finder
// of their own).

#include <algorithm>
#include <array>
#include <utility>

#include "common/parallel.hpp"
#include "common/profiler.hpp"
#include "tree/grower_common.hpp"
#include "tree/histogram.hpp"
#include "tree/leaf_step.hpp"
#include "tree/leafwise_grower.hpp"

namespace tavrel {

namespace grower_detail {
// Leaf budgets up to this size get their per-tree arrays reserved up front;
// larger (or unlimited) ones grow them as needed.
inline constexpr std::size_t kReservedLeaves = 4096;
}  // namespace grower_detail

template <class Engine, class Finder>
LeafwiseGrower<Engine, Finder>::LeafwiseGrower(const TreeConfig& config)
    : config(config), rng(config.feature_seed), interaction_groups(grower_detail::parse_interaction_groups(config)) {}

template <class Engine, class Finder>
GrowResult<DenseTree> LeafwiseGrower<Engine, Finder>::grow(const Dataset& dataset, std::span<const float> grad,
                                                           std::span<const float> hess,
                                                           std::span<const std::uint32_t> rows) {
  using namespace grower_detail;
  using detail::GrowProfiler;
  // First, so that it ends after every histogram of the tree is given back.
  const detail::HistBlockPool::Use pool_use;
  detail::Stopwatch watch;
  const bool resident_now = resident_active;
  const std::size_t n_rows = dataset.n_rows();
  check_grow_arguments("LeafwiseGrower", n_rows, rows, grad, hess, resident_now);

  // 1. The previous tree's buffers; every entry is overwritten below.
  std::vector<float> row_values = take_recycled(recycled.row_values, n_rows, resident_now, rows.size() != n_rows);
  std::vector<std::uint32_t> row_leaves = take_recycled(recycled.row_leaves, n_rows, resident_now, rows.size() != n_rows);

  // 2. Tree under construction. A usual budget bounds the node count
  // (cancelled splits aside), so the arrays are sized once.
  std::vector<DenseTree::Node> nodes(1);
  std::vector<std::uint16_t> node_bins{0};
  std::vector<float> gains{0.0f};
  std::vector<float> covers{static_cast<float>(rows.size())};
  const std::size_t budget = std::min<std::size_t>(config.max_leaves, kReservedLeaves);
  if (budget != 0) {
    const std::size_t most = 2 * budget - 1;
    nodes.reserve(most);
    node_bins.reserve(most);
    gains.reserve(most);
    covers.reserve(most);
  }

  // 3. Features of this tree and the step bundle.
  const std::vector<std::uint32_t> features = sample_features(dataset.n_features(), config.feature_fraction, rng);
  using Step = LeafStep<Engine, Finder>;
  static_assert(LeafGrowingSteps<Step>);
  Step step{engine, dataset, config, grad, hess, features};
  if constexpr (BeginsTree<Step>) step.begin_tree();
  detail::add_lap<GrowProfiler>(watch, &GrowProfiler::setup);

  // 4-5. Root.
  std::vector<Candidate> heap;
  std::vector<Candidate> final_list;
  heap.reserve(budget);
  const CandidateOrder order;
  float root_hess = 0.0f;
  {
    Candidate root = step.open_root(rows);
    root_hess = root.input.sum_hess;
    if (root.split.valid && config.max_depth != 0) {
      heap.push_back(std::move(root));
    } else {
      final_list.push_back(std::move(root));
    }
  }
  std::size_t n_leaves = 0;
  // Rows of a shallow tree grown on a sample reach their leaves by one
  // routing pass over the finished tree (route_all_rows) rather than leaf by
  // leaf, unless a device keeps them.
  const bool route_all =
      !resident_now && !EndsLeafTree<Step> && route_all_after_growing(config, rows.size(), dataset.n_rows());
  const std::span<float> leaf_values_out = route_all ? std::span<float>() : std::span<float>(row_values);
  const std::span<std::uint32_t> leaf_ids_out =
      route_all ? std::span<std::uint32_t>() : std::span<std::uint32_t>(row_leaves);
  std::size_t leaf_total = 1;  // leaves of the tree so far, open ones included
  std::uint8_t depth = 0;      // deepest child of a performed split

  // With a thread team, a candidate is split together with the best one not
  // yet split, ahead of its turn, so that one team does two splits' work
  // (three or four at once gained nothing over two);
  // those children wait in `ahead` until their candidate is popped. The tree
  // is the same as when candidates are split one at a time: a split's
  // children depend only on its candidate (the search does not read their
  // node ids, which are given when the split is committed), and node ids are
  // still handed out in pop order.
  const bool split_ahead = SplitsMany<Step> && !resident_now && parallel::effective_threads() > 1;
  std::vector<std::pair<std::uint32_t, ChildPair>> ahead;  // candidate's node id, its children
  const auto is_ahead = [&](std::uint32_t id) {
    return std::any_of(ahead.begin(), ahead.end(), [id](const auto& entry) { return entry.first == id; });
  };
  const auto is_empty = [](const SplitInput& child) {
    // Children whose rows live on a device carry only their count.
    return child.rows.empty() && child.sum_count == 0;
  };
  // The children of `best`, split now (with the best candidate not yet split
  // when the leaf budget leaves room for it) or earlier, bounded and searched.
  const auto split_many = [&](Candidate& best) -> ChildPair {
    for (auto it = ahead.begin(); it != ahead.end(); ++it) {
      if (it->first != best.input.node_id) continue;
      ChildPair pair = std::move(it->second);
      ahead.erase(it);
      return pair;
    }
    std::array<Candidate*, 2> batch{&best, nullptr};
    std::size_t n_batch = 1;
    // A candidate split ahead is wasted if the budget runs out before its
    // turn: none ahead of the last few splits of a budget.
    if (config.max_leaves == 0 || config.max_leaves >= leaf_total + ahead.size() + 3) {
      Candidate* next = nullptr;
      for (Candidate& c : heap) {
        if ((next == nullptr || order(*next, c)) && !is_ahead(c.input.node_id)) next = &c;
      }
      if (next != nullptr) batch[n_batch++] = next;
    }
    std::array<ChildPair, 2> pairs;
    std::array<ChildPair*, 2> searched{};
    std::size_t n_searched = 0;
    if constexpr (SplitsMany<Step>) {
      step.split_children_many(std::span<Candidate* const>(batch.data(), n_batch),
                               std::span<ChildPair>(pairs.data(), n_batch));
      for (std::size_t i = 0; i < n_batch; ++i) {
        ChildPair& pair = pairs[i];
        const Candidate& c = *batch[i];
        // A split that sends every row one way is undone when its turn comes.
        if (is_empty(pair.left()) || is_empty(pair.right())) continue;
        propagate_monotone_bounds(c.input.lower_bound, c.input.upper_bound, c.split, config, pair.left(),
                                  pair.right());
        propagate_interaction_state(interaction_groups, c.input.path_features, c.split.feature,
                                    dataset.n_features(), pair.left(), pair.right());
        searched[n_searched++] = &pair;
      }
      step.find_children_many(std::span<ChildPair* const>(searched.data(), n_searched));
    }
    if (n_batch == 2) ahead.emplace_back(batch[1]->input.node_id, std::move(pairs[1]));
    return std::move(pairs[0]);
  };

  // 6. Best first.
  while (!heap.empty() && (config.max_leaves == 0 || leaf_total < config.max_leaves)) {
    std::pop_heap(heap.begin(), heap.end(), order);
    Candidate best = std::move(heap.back());
    heap.pop_back();

    const std::uint32_t parent_id = best.input.node_id;
    const std::uint64_t ids = commit_split_node(nodes, node_bins, gains, covers, dataset, parent_id, best.split);
    const auto left_id = static_cast<std::uint32_t>(ids);
    const auto right_id = static_cast<std::uint32_t>(ids >> 32);
    const double lower = best.input.lower_bound;
    const double upper = best.input.upper_bound;

    ChildPair pair;
    std::vector<std::uint32_t> path;
    if (split_ahead) {
      pair = split_many(best);
      pair.left().node_id = left_id;
      pair.right().node_id = right_id;
    } else {
      path = std::move(best.input.path_features);
      pair = step.split_children(best, left_id, right_id);
    }
    SplitInput& left = pair.left();
    SplitInput& right = pair.right();
    if (is_empty(left) || is_empty(right)) {
      // Every row went one way: the parent is a leaf after all, valued from
      // its own totals. Its two planned children stay as unreachable leaves
      // so that later node numbers do not move; the budget is not spent.
      // A device step that kept the parent's input hands it back; otherwise
      // the child holding all of the parent's rows stands in for it.
      SplitInput* kept = nullptr;
      if constexpr (CancelsLeaf<Step>) kept = step.cancelled_leaf(best);
      SplitInput& leaf = kept != nullptr ? *kept : (left.rows.empty() ? right : left);
      leaf.node_id = parent_id;
      leaf.lower_bound = lower;
      leaf.upper_bound = upper;
      finalize_as_leaf(nodes, leaf, config, n_leaves, leaf_values_out, leaf_ids_out);
      gains[parent_id] = 0.0f;
      for (SplitInput& child : pair.children) row_lists().give(std::move(child.rows));
      continue;
    }

    const auto count_of = [](const SplitInput& child) {
      // Children whose rows live on a device carry only their count.
      return child.rows.empty() ? static_cast<float>(child.sum_count) : static_cast<float>(child.rows.size());
    };
    covers[left_id] = count_of(left);
    covers[right_id] = count_of(right);
    if (!split_ahead) {
      propagate_monotone_bounds(lower, upper, best.split, config, left, right);
      propagate_interaction_state(interaction_groups, path, best.split.feature, dataset.n_features(), left, right);
      step.find_children(pair, pair.depth < config.max_depth);
    }
    depth = std::max(depth, pair.depth);
    ++leaf_total;

    for (std::size_t side = 0; side < 2; ++side) {
      Candidate child{std::move(pair.children[side]), pair.splits[side], pair.depth, pair.slots[side],
                      {pair.child_totals[2 * side], pair.child_totals[2 * side + 1]}};
      if (child.split.valid) {
        heap.push_back(std::move(child));
        std::push_heap(heap.begin(), heap.end(), order);
      } else {
        final_list.push_back(std::move(child));
      }
    }
  }

  // 7. Open leaves, then the leaves that could not split. A candidate split
  // ahead but never popped holds no rows now: its children's rows get its
  // value.
  if constexpr (TracksFinishedLeaves<Step>) {
    for (const Candidate& c : heap) step.leaf_finished(c);
    for (const Candidate& c : final_list) step.leaf_finished(c);
  }
  {
    std::vector<const SplitInput*> open_leaves;
    open_leaves.reserve(heap.size() + final_list.size());
    for (const Candidate& c : heap) open_leaves.push_back(&c.input);
    for (const Candidate& c : final_list) open_leaves.push_back(&c.input);
    finalize_leaves(nodes, open_leaves, config, n_leaves, leaf_values_out, leaf_ids_out);
  }
  if (!ahead.empty() && !leaf_values_out.empty()) {
    std::vector<LeafRows> rows_of_ahead;
    for (const auto& [id, pair] : ahead) {
      for (const SplitInput& child : pair.children) {
        if (!child.rows.empty()) rows_of_ahead.push_back(LeafRows{child.rows, nodes[id].threshold_or_value, id});
      }
    }
    write_leaf_rows(rows_of_ahead, leaf_values_out, leaf_ids_out);
  }
  for (auto& entry : ahead) {
    for (SplitInput& child : entry.second.children) row_lists().give(std::move(child.rows));
  }
  ahead.clear();
  for (Candidate& c : heap) row_lists().give(std::move(c.input.rows));
  for (Candidate& c : final_list) row_lists().give(std::move(c.input.rows));
  heap.clear();
  final_list.clear();
  if constexpr (EndsLeafTree<Step>) step.end_tree(nodes, row_values, row_leaves);

  // 8. Rows follow the finished tree on their bins: every row when routed,
  // else the unsampled ones.
  if (route_all) {
    route_all_rows(dataset, nodes, node_bins, row_values, row_leaves);
  } else if (!resident_now) {
    route_unsampled(dataset, nodes, node_bins, rows, row_values, row_leaves);
  }

  // 9. Assemble (every node has its gain and cover already).
  gains.resize(nodes.size(), 0.0f);
  covers.resize(nodes.size(), 0.0f);
  const bool root_gates = config.max_depth != 0 && config.max_leaves != 1;
  const ShortRoot held =
      short_root(config, nodes.front().is_leaf(), true, root_gates, rows.size(), features.size(), root_hess);
  DenseTree tree(std::move(nodes), DenseTree::Params{depth, n_leaves}, std::move(gains), std::move(covers));
  return GrowResult<DenseTree>{std::move(tree), std::move(row_values), std::move(row_leaves), held};
}

template <class Engine, class Finder>
void LeafwiseGrower<Engine, Finder>::recycle(std::vector<float> row_values, std::vector<std::uint32_t> row_leaves) {
  grower_detail::keep_recycled(recycled, std::move(row_values), std::move(row_leaves));
}

template <class Engine, class Finder>
bool LeafwiseGrower<Engine, Finder>::resident_begin(const Dataset& dataset, DeviceObjectiveKind kind,
                                                    std::span<const float> scores, float learning_rate) {
  if constexpr (grower_detail::LeafwiseResidentEngine<Engine>) {
    resident_active = engine.resident_begin_leafwise(dataset, config, kind, scores, learning_rate);
  } else {
    resident_active = false;
  }
  return resident_active;
}

template <class Engine, class Finder>
void LeafwiseGrower<Engine, Finder>::resident_end(std::span<float> scores) {
  grower_detail::engine_resident_end(engine, scores);
  resident_active = false;
}

template <class Engine, class Finder>
bool LeafwiseGrower<Engine, Finder>::resident_diverged() {
  return resident_active && grower_detail::engine_resident_diverged(engine);
}

}  // namespace tavrel
