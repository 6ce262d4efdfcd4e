#pragma once
// The level steps of the depthwise and levelwise growers on the CUDA engine.
// Each tree decides once, at its root, where it is grown: when the engine
// accepts the root (`device` true) every step runs on the device; when it
// declines, every step is the host step the CPU growers use, with the
// engine's host histograms. The growers' level loops are shared with the
// CPU growers; these records only supply the steps.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "cuda/cuda_steps.hpp"
#include "cuda/engine.hpp"
#include "data/dataset.hpp"
#include "tree/grower_steps.hpp"
#include "tree/level_step.hpp"
#include "tree/split_finder.hpp"
#include "tree/tree.hpp"

namespace tavrel::grower_detail {

// What both CUDA level steps share: the root, the partition of a level and
// the children's histograms.
struct CudaLevelStepBase : LevelStepHost, CudaStepCommon {
  CudaLevelStepBase(CudaHistogramEngine& engine, const Dataset& dataset, const TreeConfig& config,
                    std::span<const float> grad, std::span<const float> hess, std::span<const std::uint32_t> features)
      : CudaStepCommon{engine, dataset, config, grad, hess, features} {}

  // The root: on the device when the engine accepts it, else on the host
  // from a copy of `rows`. A root of every dataset row carries no row list
  // on the device.
  SplitInput make_root(std::span<const std::uint32_t> rows);

  // Device: the level's new leaves are stamped and the split nodes'
  // rows partitioned, the k-th split's children taking slots 2k and 2k + 1
  // with their totals from the search and their counts from the partition.
  // Host: the children's row lists.
  void apply_level(LevelPlan& plan);

  // Device: the children's histograms (smaller built, larger by
  // subtraction), or only their ranges after the last level. Host: every
  // smaller child's host histograms and finish_split.
  void build_children(LevelPlan& plan, bool last);

  // The stamp pairs (slot, value) of a level plan's leaf list.
  static std::vector<std::pair<std::uint32_t, std::uint32_t>> leaf_stamps(const LevelPlan& plan);
};

template <>
struct LevelStep<CudaHistogramEngine, HistogramNodeSplitFinder> : CudaLevelStepBase {
  using CudaLevelStepBase::CudaLevelStepBase;

  // Each node's best split; on the device also its children's totals.
  void open_level(const std::vector<SplitInput>& inputs, LevelOutputs& outputs);

  // The nodes still open become leaves; on the device they are stamped and
  // every dataset row's leaf id and value come back from the row map.
  void end_tree(const std::vector<SplitInput>& inputs, std::vector<DenseTree::Node>& nodes, std::size_t& n_leaves,
                std::vector<float>& row_values, std::vector<std::uint32_t>& row_leaves,
                std::span<const std::uint32_t> rows);
};

static_assert(LevelGrowingSteps<LevelStep<CudaHistogramEngine, HistogramNodeSplitFinder>> &&
              BeginsTree<LevelStep<CudaHistogramEngine, HistogramNodeSplitFinder>> &&
              EndsLevelTree<LevelStep<CudaHistogramEngine, HistogramNodeSplitFinder>>);

template <>
struct LevelStep<CudaHistogramEngine, HistogramLevelSplitFinder> : CudaLevelStepBase {
  using CudaLevelStepBase::CudaLevelStepBase;

  // The level's one split for every input; on the device also every
  // input's children's totals.
  void open_level(const std::vector<SplitInput>& inputs, LevelOutputs& outputs);

  // Every row's leaf and value: from the final nodes' row lists on the host,
  // from the device row map (final node i stamped with leaf index i).
  void finalize_leaves(const std::vector<SplitInput>& inputs, const std::vector<float>& leaf_values,
                       std::vector<float>& row_values, std::vector<std::uint32_t>& row_leaves,
                       std::span<const std::uint32_t> rows, std::span<const ObliviousTree::LevelSplit> splits,
                       std::span<const std::uint16_t> node_bins);
};

static_assert(LevelGrowingSteps<LevelStep<CudaHistogramEngine, HistogramLevelSplitFinder>> &&
              BeginsTree<LevelStep<CudaHistogramEngine, HistogramLevelSplitFinder>> &&
              FinalizesLevelLeaves<LevelStep<CudaHistogramEngine, HistogramLevelSplitFinder>>);

}  // namespace tavrel::grower_detail
