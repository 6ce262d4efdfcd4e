#pragma once
// The histogram engine of the cuda growers. All its state, device memory
// included, lives in one object behind a pointer, so that code using the
// engine never sees the device side. CUDA-free.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "config/config.hpp"
#include "cuda/engine_records.hpp"
#include "data/dataset.hpp"
#include "tree/grow_result.hpp"
#include "tree/cpu_engine.hpp"
#include "tree/split_types.hpp"

namespace tavrel {

class CudaHistogramEngine {
 public:
  struct Impl;

  // Reads TAVREL_CUDA_PROFILE; touches no device.
  CudaHistogramEngine();
  // Prints the timing report when enabled, then frees all device memory.
  ~CudaHistogramEngine();
  CudaHistogramEngine(CudaHistogramEngine&&) noexcept;
  CudaHistogramEngine& operator=(CudaHistogramEngine&&) noexcept;
  CudaHistogramEngine(const CudaHistogramEngine&) = delete;
  CudaHistogramEngine& operator=(const CudaHistogramEngine&) = delete;

  // First call of every tree: the dataset's bins on the device and the
  // tree's gradient pairs, one per dataset row. Throws std::invalid_argument
  // for a dataset beyond the device's 32-bit row and feature numbers.
  void begin_tree(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess);

  // The host fallback: CpuHistogramEngine::populate on the engine's own host
  // engine, counted (and timed when profiling) in the report.
  void populate(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess, SplitInput& node,
                std::span<const std::uint32_t> features);

  // The root on the device: its rows (root.rows, or every dataset row when
  // root.rows is empty and root.sum_count is the row count), totals and
  // histogram; root.sum_grad, sum_hess and sum_count are set. False, having
  // done nothing but the one-time shared-memory set-up, when `features` is
  // empty or a selected feature's bins need more shared memory than the
  // histogram kernels have: the tree is then grown on the host.
  bool make_root(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess, SplitInput& root,
                 std::span<const std::uint32_t> features);

  // Writes value v into the row-to-node map for every row of the current
  // level's node in slot k, for each pair (k, v).
  void stamp_nodes(std::span<const std::pair<std::uint32_t, std::uint32_t>> stamps);

  // Partitions the rows of every listed node of the current level into its
  // children (stable, left rows first) in the other row buffer; counts[2i]
  // and counts[2i + 1] receive op i's left and right row counts.
  void apply_level(const Dataset& dataset, std::span<const cuda_detail::PartOp> ops, std::span<std::uint32_t> counts);

  // The first out.size() entries of the row-to-node map.
  void copy_leaf_ids(std::span<std::uint32_t> out);

  // Per row r < row_values.size(): the value of its stamp (values[stamp],
  // 0 past the end of values); row_leaves receives the map itself.
  void end_tree(std::span<const float> values, std::span<float> row_values, std::span<std::uint32_t> row_leaves);

  // Histograms of the next level after apply_level: per triple {parent slot,
  // smaller child, larger child} the smaller child from its rows, the larger
  // as parent minus smaller. The children become the current level.
  void build_children(const Dataset& dataset, std::span<const std::array<std::uint32_t, 3>> triples);

  // The children become the current level without histograms (last level).
  void advance_level();

  // Best split of every input of the current level (input k in slot k) and
  // its children's totals (cells 2k, 2k + 1).
  void find_node_splits(const Dataset& dataset, const TreeConfig& config, std::span<const SplitInput> inputs,
                        std::span<SplitOutput> out, std::span<HistCell> cells);

  // The one split of an oblivious level, copied to every out[k], and every
  // input's children's totals.
  void find_level_split(const Dataset& dataset, const TreeConfig& config, std::span<const SplitInput> inputs,
                        std::span<SplitOutput> out, std::span<HistCell> cells);

  // Leafwise trees keep one histogram per open leaf in a pool of slots.
  //
  // The root of a leafwise tree (root.rows, or every dataset row when
  // root.rows is empty and root.sum_count is the row count): the pool for
  // the tree, the root's rows, totals and histogram (slot 0). False, with
  // nothing built, when no feature is sampled, a sampled feature's bins need
  // more shared memory than the histogram kernels have, or the pool would
  // take more than a quarter of the free device memory.
  bool open_root(const Dataset& dataset, const TreeConfig& config, std::span<const float> grad,
                 std::span<const float> hess, SplitInput& root, std::span<const std::uint32_t> features);

  // Partitions the leaf in request.slot (stable, left rows first, in place).
  // When both children have rows, the built child (built_child) takes a
  // fresh slot and the other keeps the leaf's slot and histogram.
  cuda_detail::LeafSplitResult split_children(const Dataset& dataset, const cuda_detail::LeafSplitRequest& request);

  // After split_children: the smaller child's histogram from its rows, and
  // the larger child's as its slot (the parent's histogram) minus that.
  void build_leaf_children(const Dataset& dataset, std::uint32_t small_slot, std::uint32_t large_slot);

  // Best split of each leaf (leaf k in pool slot slots[k]) and its
  // children's totals (cells 2k, 2k + 1).
  void find_leaf_splits(const Dataset& dataset, const TreeConfig& config, std::span<const SplitInput> leaves,
                        std::span<const std::uint32_t> slots, std::span<SplitOutput> out, std::span<HistCell> cells);

  // Writes node id v into the row-to-node map for every row of the leaf in
  // slot s, for each pair (s, v).
  void stamp_leaves(std::span<const std::pair<std::uint32_t, std::uint32_t>> leaves);

  // Device-resident training. One record per tree node, node 0
  // the root; a split sends a row left when its bin is at most `bin` (the
  // missing-value bin follows default_left).
  struct ResidentNode {
    std::uint32_t feature = 0;
    std::uint16_t bin = 0;
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    float value = 0.0f;
    std::uint8_t default_left = 0;
    std::uint8_t is_leaf = 0;
  };

  // Enters resident mode: the scores (one per dataset row) and, for a new
  // bins identity, the labels and weights go to the device; later trees
  // take their gradient pairs from them. False, touching nothing of the
  // resident state, for a kind outside 1 to 3, a dataset without features,
  // a score count other than the row count, or a feature whose bins do not
  // fit the shared-memory budget.
  bool resident_begin(const Dataset& dataset, DeviceObjectiveKind kind, std::span<const float> scores,
                      float learning_rate);
  // The same after the leaf pool rule of open_root, applied over every
  // dataset feature.
  bool resident_begin_leafwise(const Dataset& dataset, const TreeConfig& config, DeviceObjectiveKind kind,
                               std::span<const float> scores, float learning_rate);
  // The training scores live on the device.
  bool resident() const noexcept;
  // Adds learning_rate x the value of the leaf each row reaches to every
  // row's device score.
  void resident_apply_tree(std::span<const ResidentNode> nodes);
  // Whether a tree added since resident_begin turned a finite device score
  // non-finite, or for poisson took it past the largest score whose
  // exponential is finite (one word fetched from the device; false when not
  // resident).
  bool resident_diverged();
  // Leaves resident mode, copying the device scores into `scores` (nothing
  // when not resident).
  void resident_end(std::span<float> scores);

  // The engine's state, for the backend's own units and their tests.
  Impl& state() noexcept { return *impl; }
  const Impl& state() const noexcept { return *impl; }

 private:
  std::unique_ptr<Impl> impl;
};

static_assert(HistogramEngine<CudaHistogramEngine>);

}  // namespace tavrel
