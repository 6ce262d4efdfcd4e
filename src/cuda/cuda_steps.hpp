#pragma once
// What the step records of the three growers on the CUDA engine share: the
// tree's inputs and its path (decided once, at the root), and the root's
// set-up before and after the engine's answer.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/profiler.hpp"
#include "config/config.hpp"
#include "cuda/engine.hpp"
#include "data/dataset.hpp"
#include "tree/split_types.hpp"

namespace tavrel::grower_detail {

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

// Until the device-resident round exists no engine enters residency; a tree
// that found one resident would have no score update to go to.
[[noreturn]] void no_resident_trees();

}  // namespace tavrel::grower_detail
