#pragma once
// The leafwise grower's step record on the CUDA engine. Each tree decides
// once, at its root, where it is grown: when the engine accepts the root
// (`device` true) every open leaf keeps its histogram in a slot of the
// engine's leaf pool and every split, build and search runs on the device;
// when it declines, every step is the host step the CPU grower uses, with
// the engine's host histograms. The best-first loop is shared with the CPU
// grower; this record only supplies the steps.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "cuda/cuda_steps.hpp"
#include "cuda/engine.hpp"
#include "data/dataset.hpp"
#include "tree/grower_common.hpp"
#include "tree/leaf_step.hpp"
#include "tree/split_finder.hpp"
#include "tree/tree.hpp"

namespace tavrel::grower_detail {

template <>
struct LeafStep<CudaHistogramEngine, HistogramNodeSplitFinder> : CudaStepCommon {
  using HostSteps = LeafStep<CpuHistogramEngine, HistogramNodeSplitFinder>;

  // (pool slot, node id) of every leaf finalised on the device path.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stamp_pairs;
  bool resident = false;  // the engine's residency when the step was built

  LeafStep(CudaHistogramEngine& engine, const Dataset& dataset, const TreeConfig& config, std::span<const float> grad,
           std::span<const float> hess, std::span<const std::uint32_t> features)
      : CudaStepCommon{engine, dataset, config, grad, hess, features}, resident(engine.resident()) {}

  // The root with its best split: on the device when the engine accepts it
  // (pool slot 0), else on the host from a copy of `rows`.
  Candidate open_root(std::span<const std::uint32_t> rows);

  // Device: the leaf's rows partitioned in its slot's range; the children
  // carry their totals from the parent's search, their counts and slots.
  // Host: split_node with the engine's host histograms.
  ChildPair split_children(Candidate& best, std::uint32_t left_id, std::uint32_t right_id);

  // Below max_depth both children's best splits (on the device after the
  // smaller child's histogram is built and the larger one's derived);
  // otherwise both keep the no-split answer.
  void find_children(ChildPair& pair, bool below_max_depth);

  // A one-sided split: on the device the parent's own input becomes the
  // leaf (recorded for stamping); on the host null (the child holding the
  // rows stands in).
  SplitInput* cancelled_leaf(Candidate& best);

  // Records a device leaf for stamping.
  void leaf_finished(const Candidate& leaf);

  // Device: the leaves stamped and every dataset row's leaf id and value
  // fetched from the row map. Host: nothing (the leaves wrote their rows).
  void end_tree(const std::vector<DenseTree::Node>& nodes, std::vector<float>& row_values,
                std::vector<std::uint32_t>& row_leaves);
};

static_assert(LeafwiseResidentEngine<CudaHistogramEngine>);
static_assert(LeafGrowingSteps<LeafStep<CudaHistogramEngine, HistogramNodeSplitFinder>> &&
              BeginsTree<LeafStep<CudaHistogramEngine, HistogramNodeSplitFinder>> &&
              CancelsLeaf<LeafStep<CudaHistogramEngine, HistogramNodeSplitFinder>> &&
              TracksFinishedLeaves<LeafStep<CudaHistogramEngine, HistogramNodeSplitFinder>> &&
              EndsLeafTree<LeafStep<CudaHistogramEngine, HistogramNodeSplitFinder>>);

}  // namespace tavrel::grower_detail
