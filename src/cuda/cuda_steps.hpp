#pragma once
// What the step records of the three growers on the CUDA engine share: the
// tree's inputs and its path (decided once, at the root), and the root's
// set-up before and after the engine's answer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <algorithm>
#include <vector>

#include "common/profiler.hpp"
#include "config/config.hpp"
#include "cuda/engine.hpp"
#include "data/dataset.hpp"
#include "tree/split_types.hpp"
#include "tree/tree.hpp"

namespace tavrel::grower_detail {

// The node table the engine's resident_apply_tree takes, from a dense
// tree's nodes: a leaf carries its value, a split its feature, children,
// default direction and threshold bin (the first cut of the feature's mapper
// not below the threshold, which is the split bin of a tree grown on the
// dataset; 0 for a mapper without cuts). Every other field is 0.
template <class Record>
std::vector<Record> resident_node_table(const std::vector<DenseTree::Node>& nodes, const Dataset& dataset) {
  std::vector<Record> table(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const DenseTree::Node& node = nodes[i];
    Record& rec = table[i];
    if (node.feature_id == kLeafFeature) {
      rec.is_leaf = 1;
      rec.value = node.threshold_or_value;
      continue;
    }
    rec.feature = node.feature_id;
    rec.left = node.left;
    rec.right = node.right;
    rec.default_left = node.default_left ? 1 : 0;
    const std::vector<float>& cuts = dataset.mappers()[node.feature_id].cuts;
    const auto at = std::lower_bound(cuts.begin(), cuts.end(), node.threshold_or_value);
    rec.bin = static_cast<std::uint16_t>(at - cuts.begin());
  }
  return table;
}

struct CudaStepCommon {
  CudaHistogramEngine& engine;
  const Dataset& dataset;
  const TreeConfig& config;
  std::span<const float> grad;  // one entry per dataset row; empty when resident
  std::span<const float> hess;
  std::span<const std::uint32_t> features;  // the tree's sampled features, ascending
  bool device = false;                      // set by the root step for the whole tree

  // The bins and gradient pairs of the tree on the device, on both paths.
  void begin_tree();

  // The root before the engine is asked: a root of every dataset row keeps
  // no row list (the engine generates it) and carries the row count in
  // sum_count; any other root a copy of `rows`. Timed into "assign".
  SplitInput root_input(std::span<const std::uint32_t> rows, detail::Stopwatch& watch) const;

  // After the engine declined the root: its row list (copied now when it was
  // left out, timed into "assign"), the engine's host histograms and its
  // totals (timed into "populate").
  void host_root(std::span<const std::uint32_t> rows, SplitInput& root, detail::Stopwatch& watch);
};

}  // namespace tavrel::grower_detail
