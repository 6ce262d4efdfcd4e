#pragma once
// ObliviousGrower<Engine, Finder>: grows one ObliviousTree (a symmetric tree)
// level by level. One split, found over all nodes of a level at once, splits
// every node of that level, so a tree of depth d has exactly 2^d leaves.
// Growth stops at tree.max_depth levels (at most kMaxObliviousLevels) or at
// the first level without a valid split. The member bodies live in
// levelwise_grower_impl.hpp and are instantiated once per engine.

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "common/random.hpp"
#include "config/config.hpp"
#include "data/dataset.hpp"
#include "tree/cpu_engine.hpp"
#include "tree/grow_result.hpp"
#include "tree/split_finder.hpp"
#include "tree/tree.hpp"

namespace tavrel {

// The deepest oblivious tree grown, whatever tree.max_depth says: leaf
// indices and leaf counts are 32-bit, and 2^31 leaves is the most they hold;
// a model file holds no more either. Training refuses a deeper max_depth up
// front (check_levelwise_depth); a model stored with one still loads, and
// its grower stops there.
inline constexpr std::size_t kMaxObliviousLevels = 31;

// Throws ConfigError naming tree.max_depth when it exceeds
// kMaxObliviousLevels: "tree.max_depth: the levelwise growers grow at most
// 31 levels, the most a model file holds (got 40)". For the training entries,
// before any work.
void check_levelwise_depth(const TreeConfig& config);

template <class Engine, class Finder>
class ObliviousGrower {
 public:
  // Copies the configuration and seeds the feature-sampling generator with
  // feature_seed. Throws ConfigError when a monotone constraint is non-zero
  // (a list of zeros is accepted), then when interaction_constraints holds
  // anything: neither can be honoured by one split per level.
  explicit ObliviousGrower(const TreeConfig& config);

  // Seeds the feature-sampling generator for a model that already holds
  // `rounds` rounds, so that its continuation samples afresh (none: as
  // constructed).
  void seed_after_rounds(std::uint64_t rounds) { random::seed_after_rounds(rng, config.feature_seed, rounds); }

  // One tree from the gradients and hessians of every dataset row, grown on
  // the sampled `rows` (ascending, distinct, below n_rows). row_values and
  // row_leaves of the result cover every dataset row, sampled or not, unless
  // the grower is device-resident; row_leaves holds leaf indices (level 0 the
  // most significant bit, 1 = right). Leaf values carry no learning rate.
  // Throws std::invalid_argument for rows that are not ascending, distinct
  // and below n_rows, or gradient spans shorter than the dataset (outside
  // residency), before anything is taken or drawn.
  GrowResult<ObliviousTree> grow(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess,
                                 std::span<const std::uint32_t> rows);

  // Keeps the buffers of the last result for the next grow (frees those held).
  void recycle(std::vector<float> row_values, std::vector<std::uint32_t> row_leaves);

  bool resident() const { return resident_active; }
  // Device-resident training scores: only an engine that offers residency
  // can accept; the host engine refuses (false).
  bool resident_begin(const Dataset& dataset, DeviceObjectiveKind kind, std::span<const float> scores,
                      float learning_rate);
  void resident_end(std::span<float> scores);
  // Whether a tree added to the resident scores since resident_begin turned
  // a finite score non-finite (false without residency).
  bool resident_diverged();

  // Member order fixes the teardown order: recycled buffers, engine, then
  // the configuration's lists.
  TreeConfig config;
  std::mt19937 rng;
  Engine engine{};
  RecycledOutputs recycled;
  bool resident_active = false;
};

extern template class ObliviousGrower<CpuHistogramEngine, HistogramLevelSplitFinder>;

namespace grower_detail {

// Memory a symmetric tree's level holds per node while it is grown: the
// node's record, half its parent's split record and its leaf value and cover.
std::size_t level_bytes_per_node();

// Throws ConfigError naming tree.max_depth when a level of `nodes` nodes
// (level `levels` of the tree) would need more than `memory_bytes` (0: not
// known, nothing is checked). Empty nodes hold no histograms, but every node
// still has its record, so the node count alone can outgrow the memory.
void check_level_fits(std::size_t nodes, std::size_t levels, std::uint64_t memory_bytes);

// Levels needing less than this are not checked.
inline constexpr std::uint64_t kLevelCheckFloorBytes = std::uint64_t{64} << 20;

// check_level_fits against the memory this process can still get
// (available_memory_bytes), for a level of at least kLevelCheckFloorBytes.
void check_next_level(std::size_t nodes, std::size_t levels);

// Gives every dataset row not in `sampled` (ascending, distinct) the leaf its
// bins lead to through the level splits (`level_bins` the splits' threshold
// bins) and that leaf's value: per level, the missing-value bin follows
// default_left and any other bin goes left when at most the level's bin. With
// no levels every such row gets leaf 0. Shared by every engine's levelwise
// grower.
void route_unsampled_levels(const Dataset& dataset, std::span<const ObliviousTree::LevelSplit> splits,
                            std::span<const std::uint16_t> level_bins, std::span<const float> leaf_values,
                            std::span<const std::uint32_t> sampled, std::span<float> row_values,
                            std::span<std::uint32_t> row_leaves);

// Every dataset row routed the same way: for a grown tree the leaf whose row
// list holds a sampled row is the one its bins lead to, so this replaces
// writing the leaves' row lists (and runs over the rows in order).
void route_all_levels(const Dataset& dataset, std::span<const ObliviousTree::LevelSplit> splits,
                      std::span<const std::uint16_t> level_bins, std::span<const float> leaf_values,
                      std::span<float> row_values, std::span<std::uint32_t> row_leaves);

}  // namespace grower_detail

}  // namespace tavrel
