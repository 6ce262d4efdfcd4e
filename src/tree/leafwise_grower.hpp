#pragma once
// LeafwiseGrower<Engine, Finder>: grows one DenseTree best-first. Every open
// leaf waits in a max-heap keyed by the gain of its best split; the leaf with
// the largest gain (the older node on a tie) is split next, until
// tree.max_leaves leaves exist (0: no limit) or no open leaf can split.
// tree.max_depth bounds the depth. The member bodies live in
// leafwise_grower_impl.hpp and are instantiated once per engine.

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "common/random.hpp"
#include "config/config.hpp"
#include "data/dataset.hpp"
#include "tree/cpu_engine.hpp"
#include "tree/grow_result.hpp"
#include "tree/grower_steps.hpp"
#include "tree/split_finder.hpp"
#include "tree/tree.hpp"

namespace tavrel {

template <class Engine, class Finder>
class LeafwiseGrower {
 public:
  // Copies the configuration, seeds the feature-sampling generator with
  // feature_seed and parses the interaction groups (a bad token throws
  // std::invalid_argument or std::out_of_range).
  explicit LeafwiseGrower(const TreeConfig& config);

  // Seeds the feature-sampling generator for a model that already holds
  // `rounds` rounds, so that its continuation samples afresh (none: as
  // constructed).
  void seed_after_rounds(std::uint64_t rounds) { random::seed_after_rounds(rng, config.feature_seed, rounds); }

  // One tree from the gradients and hessians of every dataset row, grown on
  // the sampled `rows` (ascending, distinct, below n_rows). row_values and
  // row_leaves of the result cover every dataset row, sampled or not, unless
  // the grower is device-resident. Leaf values carry no learning rate.
  // Throws std::invalid_argument for rows that are not ascending and below
  // n_rows, or gradient spans shorter than the dataset (outside residency),
  // before anything is taken or drawn.
  GrowResult<DenseTree> grow(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess,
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

  // Member order fixes the teardown order: recycled buffers, engine, groups,
  // then the configuration's lists.
  TreeConfig config;
  std::mt19937 rng;
  grower_detail::InteractionGroups interaction_groups;
  Engine engine{};
  RecycledOutputs recycled;
  bool resident_active = false;
};

extern template class LeafwiseGrower<CpuHistogramEngine, HistogramNodeSplitFinder>;

}  // namespace tavrel
