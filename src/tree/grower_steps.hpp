#pragma once
// Growing steps shared by the growers (host and device engines) that need no
// histogram engine, and the records that carry a level's work from one step
// to the next.
//
// Tree under construction, owned by one grow call: `nodes` (node 0 the root;
// children appended in pairs, left first), per node `node_bins` (the split's
// threshold bin), `gains` and `covers` (sampled rows reaching the node),
// `n_leaves`, and per dataset row `row_values` and `row_leaves`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "common/parallel.hpp"
#include "config/config.hpp"
#include "data/dataset.hpp"
#include "tree/cpu_engine.hpp"
#include "tree/histogram.hpp"
#include "tree/split_types.hpp"
#include "tree/tree.hpp"

namespace tavrel::grower_detail {

// Growers call the optional hooks of their step records through concepts, and
// every step record states with a static_assert which hooks it provides: a
// hook whose signature drifts then fails to compile instead of silently
// dropping out (and its trees quietly taking another path).

// Optional hook of every grower's step record: called once before the root.
template <class Step>
concept BeginsTree = requires(Step& step) { step.begin_tree(); };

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
// How many features sample_features gives (n_features when it draws
// nothing), with the same refusals.
std::size_t sampled_feature_count(std::size_t n_features, float fraction);

// Interaction groups from tree.interaction_constraints: each string cut at
// ',' and '+', empty tokens skipped, tokens read as base-10 unsigned numbers
// (strtoul rules, truncated to 32 bits), each group sorted, empty strings
// giving no group. A token without digits throws std::invalid_argument, one
// beyond 64 bits std::out_of_range. The configuration readers take only
// whole ids joined by '+'; these rules keep reading what older model files
// hold.
InteractionGroups parse_interaction_groups(const TreeConfig& config);
// One string's group, sorted (empty for a string without tokens).
std::vector<std::uint32_t> parse_interaction_group(std::string_view text);

// Turns `input` into a leaf: nodes[input.node_id] gets its clamped output,
// every row of input.rows gets the value and the node id, n_leaves += 1.
void finalize_as_leaf(std::vector<DenseTree::Node>& nodes, const SplitInput& input, const TreeConfig& config,
                      std::size_t& n_leaves, std::span<float> row_values, std::span<std::uint32_t> row_leaves);

// After a node's histograms were built from its row list: unless its totals
// are already set (sum_count != 0) they become node_totals' sums over its
// histograms; then sum_count is the length of its row list.
void settle_row_totals(SplitInput& node);

// One leaf's rows (ascending) and what each of them receives.
struct LeafRows {
  std::span<const std::uint32_t> rows;
  float value;
  std::uint32_t id;
};

// row_values[r] = value and row_leaves[r] = id for every row r of every
// leaf, in one parallel loop; the leaves' rows must be disjoint.
void write_leaf_rows(std::span<const LeafRows> leaves, std::span<float> row_values,
                     std::span<std::uint32_t> row_leaves);

// finalize_as_leaf of every input, in order, with the rows of all of them
// written in one parallel loop (write_leaf_rows). With row_values empty only
// the nodes and n_leaves are set: the caller gives every row its leaf
// afterwards (route_all_rows).
void finalize_leaves(std::vector<DenseTree::Node>& nodes, std::span<const SplitInput* const> inputs,
                     const TreeConfig& config, std::size_t& n_leaves, std::span<float> row_values,
                     std::span<std::uint32_t> row_leaves);

// One parent's row list to split by a split rule (see partition_rows).
struct RowSplitJob {
  RowList* rows;   // the parent's rows, ascending; left empty
  const SplitOutput* split;
  RowList* left;   // receives the rows going left, ascending
  RowList* right;  // receives the rows going right, ascending
};

// Stable partition of every job's rows: a row goes left when its bin is the
// feature's missing-value bin and default_left is set, or when it is another
// bin at most split.bin. One read of each row's bin, in blocks over all jobs
// at once (one parallel pass, then a parallel copy into the children, in one
// thread team); the left list takes over the parent's storage.
void partition_row_lists(const Dataset& dataset, std::span<const RowSplitJob> jobs);

// partition_row_lists in its steps, for callers that run them among loops of
// their own in one parallel::Team: plan (outside the team's loops), then a
// loop of split_block over [0, blocks()), then place (a serial step: the
// children get their sizes), then a loop of copy_block over [0, blocks()).
// The jobs' lists must stay where they are until the last step.
class RowPartition {
 public:
  // Cuts the jobs' rows into blocks; makes the dataset's host bins first.
  void plan(const Dataset& dataset, std::span<const RowSplitJob> jobs);
  std::size_t blocks() const noexcept { return blocks_.size(); }
  std::size_t rows() const noexcept { return total_; }  // rows of every job
  // Pass 1: block i's rows split into its own stretch of the scratch lists.
  void split_block(std::size_t i);
  // The write offsets of every block; each job's children sized (the left
  // one in the parent's storage).
  void place();
  // Pass 2: block i's stretches copied into the children.
  void copy_block(std::size_t i);
  // split_block, place and copy_block in order, run by every thread of a
  // caller's team.
  void run(parallel::Team& team);
  // After place() and until the next plan: appends to `out` where the rows
  // of job j's left (side 0) or right (side 1) child are, block after block,
  // also while copy_block writes them to the child's list; the pieces name
  // the child as histogram input number `input`.
  void pieces(std::size_t job, std::size_t side, std::size_t input,
              std::vector<CpuHistogramEngine::RowPiece>& out) const;

 private:
  struct Block {
    std::size_t job;
    std::size_t begin;         // positions [begin, end) of the job's parent rows
    std::size_t end;
    std::size_t scratch;       // where the block's rows sit in the scratch lists
    std::size_t n_left = 0;
    std::size_t left_offset = 0;
    std::size_t right_offset = 0;
  };
  const Dataset* dataset_ = nullptr;
  std::span<const RowSplitJob> jobs_;
  std::vector<Block> blocks_;
  std::size_t total_ = 0;
  std::unique_ptr<std::uint32_t[]> left_, right_;  // scratch, only ever grown
  std::size_t scratch_size_ = 0;
};

// The calling thread's partition state.
RowPartition& row_partition();

// Row lists of finished nodes, kept by the growing thread for later nodes.
// A fresh list of n rows costs more than writing them: a large one is mapped
// page by page on first touch. A node whose rows fit in a kept list's
// storage takes that list; sizing a row list writes nothing (RowList).
class RowListPool {
 public:
  // A list of exactly n entries (their values unspecified).
  RowList take(std::size_t n);
  // Keeps `rows` for a later take (drops the smallest kept list when full).
  void give(RowList&& rows);
  // give of every input's rows.
  void give_all(std::span<SplitInput> inputs);

 private:
  static constexpr std::size_t kMostLists = 64;
  std::vector<RowList> kept_;
};

// The calling thread's pool.
RowListPool& row_lists();

// A copy of `rows` in a list from the calling thread's pool, copied in
// parallel when long.
RowList copy_rows(std::span<const std::uint32_t> rows);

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

// Turns `node` into a split node: appends its two children as default leaves,
// grows node_bins, gains and covers to the node count (new entries 0), sets
// the node's bin, gain (as float) and threshold (the feature's cut at
// split.bin). Returns (right_id << 32) | left_id.
std::uint64_t commit_split_node(std::vector<DenseTree::Node>& nodes, std::vector<std::uint16_t>& node_bins,
                                std::vector<float>& gains, std::vector<float>& covers, const Dataset& dataset,
                                std::uint32_t node, const SplitOutput& split);

// One level's bookkeeping: every node with a valid output is committed as a
// split node and moved (with its path features) into a DeferredSplit; every
// other node is finalised as a leaf and stays in `level`. Child totals come
// from `cells` (two per node) when a device found them. Node ids are handed
// out in level order, two per accepted split.
LevelPlan plan_level(const Dataset& dataset, const TreeConfig& config, std::vector<SplitInput>& level,
                     const std::vector<SplitOutput>& outputs, const std::vector<HistCell>& cells,
                     std::vector<DenseTree::Node>& nodes, std::size_t& n_leaves, std::span<float> row_values,
                     std::vector<std::uint16_t>& node_bins, std::vector<float>& gains, std::vector<float>& covers,
                     std::span<std::uint32_t> row_leaves);

// Undoes every planned split whose partition left exactly one child without
// rows: the parent takes back its rows and histograms and becomes a leaf
// (gain 0); the split leaves the plan, the others keep their order. The two
// nodes appended for its children stay as unreachable leaves, so later node
// numbers do not move. With `later` the parents are moved there instead of
// being finalised, for a caller that may not open parallel loops yet: it
// finalises them afterwards (finalize_leaves).
void cancel_one_sided_splits(const TreeConfig& config, LevelPlan& plan, std::vector<DenseTree::Node>& nodes,
                             std::vector<float>& gains, std::size_t& n_leaves, std::span<float> row_values,
                             std::span<std::uint32_t> row_leaves, std::vector<SplitInput>* later = nullptr);

// Completes a split whose built child (built_child) already holds its
// histograms: the other child takes the parent's histograms minus the built
// child's (parallel over features), and both children get their totals and
// sum_count. A built child without histograms (no rows) subtracts nothing:
// the other keeps the parent's histograms as they are.
void finish_split(const Dataset& dataset, PendingSplit& pending);

// finish_split of every pending split, the subtractions of all of them in one
// parallel loop over (split, feature).
void finish_splits(const Dataset& dataset, std::span<PendingSplit* const> pending);

// finish_split in its steps, for callers that build the built child in a
// thread team of their own: the child not built takes the parent's
// histograms (returned), each of its histograms then loses the built child's
// of the same feature (subtract_histogram; nothing for an empty one), and
// last both children get their totals and sum_count (settle_children).
SplitInput& hand_over_parent_histograms(PendingSplit& pending);
void subtract_histogram(Histogram& derived, const Histogram& built);
void settle_children(PendingSplit& pending);

// Turns the planned splits' children into the next level: their covers,
// monotone bounds and interaction state are set, and `level` becomes
// [left, right] of every split in plan order. The old level (leaves and
// moved-out parents) is destroyed, returning its histogram blocks; `scratch`
// must be empty and ends empty.
void commit_children(const Dataset& dataset, const TreeConfig& config, const InteractionGroups& groups,
                     LevelPlan& plan, std::vector<float>& covers, std::vector<SplitInput>& level,
                     std::vector<SplitInput>& scratch);

// Gives every dataset row the value and node index of the leaf its bins lead
// to in the finished tree (the rule of route_unsampled). For a grown tree
// this is the leaf whose row list holds the row, so it may replace the
// per-leaf writes of finalize_leaves. Children of a split must be adjacent
// (right = left + 1), as commit_split_node appends them.
//
// Every row takes as many steps as the deepest leaf is deep, so the growers
// route this way only when their depth limit is at most kRouteAllMaxDepth;
// deeper trees keep writing each leaf's rows.
inline constexpr std::size_t kRouteAllMaxDepth = 8;

// Whether a host grower gives rows their leaves by route_all_rows after
// growing rather than leaf by leaf (finalize_leaves, then route_unsampled):
// only for a tree grown on a sample of the rows (the others have to be
// routed anyway, and one pass over every row beats routing them one at a
// time) whose depth limit is at most kRouteAllMaxDepth. When the tree holds
// every row, writing the leaves' rows is faster than routing them.
inline bool route_all_after_growing(const TreeConfig& config, std::size_t tree_rows, std::size_t n_rows) {
  return tree_rows < n_rows && config.max_depth <= kRouteAllMaxDepth;
}
void route_all_rows(const Dataset& dataset, const std::vector<DenseTree::Node>& nodes,
                    const std::vector<std::uint16_t>& node_bins, std::span<float> row_values,
                    std::span<std::uint32_t> row_leaves);

// Gives every dataset row that is not in `sampled` (ascending, distinct) the
// value and node index of the leaf its bins lead to: the missing-value bin
// follows default_left, any other bin goes left when at most node_bins[node].
void route_unsampled(const Dataset& dataset, const std::vector<DenseTree::Node>& nodes,
                     const std::vector<std::uint16_t>& node_bins, std::span<const std::uint32_t> sampled,
                     std::span<float> row_values, std::span<std::uint32_t> row_leaves);

}  // namespace tavrel::grower_detail
