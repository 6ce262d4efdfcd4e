#pragma once
// Growing steps shared by the growers (host and device engines) that need
// neither the dataset nor a histogram engine, and the records that carry a
// level's work from one step to the next.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "common/parallel.hpp"
#include "config/config.hpp"
#include "tree/histogram.hpp"
#include "tree/split_types.hpp"
#include "tree/tree.hpp"

namespace tavrel::grower_detail {

// Each inner list an ascending list of feature ids (duplicates kept).
using InteractionGroups = std::vector<std::vector<std::uint32_t>>;

// The two children of one split while they are being built. Member order
// makes destruction give back parent_histograms, then right, then left.
struct PendingSplit {
  SplitInput left;
  SplitInput right;
  std::vector<Histogram> parent_histograms;  // for deriving the larger child
};

// One accepted split of a level.
struct DeferredSplit {
  SplitInput parent;      // moved out of the level list, without path_features
  PendingSplit children;  // both start as new SplitInputs
  SplitOutput split;
  std::uint32_t left_id = 0;
  std::uint32_t right_id = 0;
  double lower_bound = -std::numeric_limits<double>::infinity();  // the parent's bounds
  double upper_bound = std::numeric_limits<double>::infinity();
  std::vector<std::uint32_t> path_features;  // the parent's, moved out of it
  std::uint32_t input_index = 0;             // the parent's position in the level list
  std::array<HistCell, 2> child_totals{};    // left, right; zero unless a device found them
};

struct LevelPlan {
  std::vector<DeferredSplit> splits;  // accepted splits in level-list order
  std::vector<std::uint64_t> leaves;  // (node_id << 32) | level position per new leaf
};

struct LevelOutputs {
  std::vector<SplitOutput> splits;  // one per node of the level
  std::vector<HistCell> cells;      // two per node (child totals) from a device; else empty
};

// The features one tree may use, ascending. All of them when n_features is 1
// or fraction >= 1 (drawing nothing); otherwise max(1, ceil(fraction * n))
// in float, chosen by selection sampling. Throws ConfigError for a NaN
// fraction, and for one whose count would be negative.
std::vector<std::uint32_t> sample_features(std::size_t n_features, float fraction, std::mt19937& rng);

// Interaction groups from tree.interaction_constraints: each string cut at
// ',' and '+', empty tokens skipped, tokens read as base-10 unsigned numbers
// (strtoul rules, truncated to 32 bits), each group sorted, empty strings
// giving no group. A token without digits throws std::invalid_argument, one
// beyond 64 bits std::out_of_range.
InteractionGroups parse_interaction_groups(const TreeConfig& config);

// Turns `input` into a leaf: nodes[input.node_id] gets its clamped output,
// every row of input.rows gets the value and the node id, n_leaves += 1.
void finalize_as_leaf(std::vector<DenseTree::Node>& nodes, const SplitInput& input, const TreeConfig& config,
                      std::size_t& n_leaves, std::span<float> row_values, std::span<std::uint32_t> row_leaves);

// Children inherit [lower, upper]; under a monotone constraint on the split
// feature they are also kept on their side of the mid-point of their clamped
// outputs.
void propagate_monotone_bounds(double lower, double upper, const SplitOutput& split, const TreeConfig& config,
                               SplitInput& left, SplitInput& right);

// With interaction groups, both children get the parent's path plus
// `feature` and a mask allowing every feature of each group that holds the
// whole path (and the path's single feature when it has one). Group ids at
// or beyond n_features have no mask entry and are ignored.
void propagate_interaction_state(const InteractionGroups& groups, const std::vector<std::uint32_t>& parent_path,
                                 std::uint32_t feature, std::size_t n_features, SplitInput& left,
                                 SplitInput& right);

// The rows below n_rows missing from `sampled` (ascending, distinct), in
// ascending order. The list is per-thread scratch, valid until the next call
// on the same thread.
const std::vector<std::uint32_t>& unsampled_rows(std::size_t n_rows, std::span<const std::uint32_t> sampled);

// Calls f(row) for every row below n_rows not in `sampled`, in one parallel
// loop; nothing when every row is sampled.
template <class F>
void for_each_unsampled(std::size_t n_rows, std::span<const std::uint32_t> sampled, F f) {
  if (n_rows == sampled.size()) return;
  const std::vector<std::uint32_t>& rows = unsampled_rows(n_rows, sampled);
  const std::uint32_t* r = rows.data();
  parallel::for_each_index(rows.size(), [&](std::size_t i) { f(r[i]); });
}

}  // namespace tavrel::grower_detail
