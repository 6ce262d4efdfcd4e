#pragma once
// The CUDA engine's state: every device buffer and host list of a grower,
// kept across trees and rounds (buffers only grow). Field names are unique
// across the whole state. "Host" lists are filled on the host and uploaded to
// the device buffer of the same name with the suffix _dev. CUDA-free.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/profiler.hpp"
#include "cuda/device.hpp"
#include "cuda/engine_kernels.hpp"
#include "cuda/device_math.hpp"
#include "cuda/engine.hpp"
#include "cuda/engine_records.hpp"
#include "cuda/ingest_plane.hpp"
#include "cuda/profile.hpp"
#include "cuda/rt.hpp"
#include "tree/cpu_engine.hpp"
#include "tree/grow_result.hpp"

namespace tavrel {

struct CudaHistogramEngine::Impl {
  template <class T>
  using DeviceBuffer = cuda_detail::DeviceBuffer<T>;
  template <class T>
  using PinnedUpload = cuda_detail::PinnedUpload<T>;
  using Float2 = cuda_detail::Float2;
  using Double2 = cuda_detail::Double2;

  // Device bins and the round's gradients.
  DeviceBuffer<std::uint8_t> bins_u8;    // the engine's own 8-bit plane
  DeviceBuffer<std::uint16_t> bins_u16;  // the engine's own 16-bit plane
  bool u8_bins = false;                  // the current plane has 8-bit cells
  DeviceBuffer<std::uint32_t> bin_counts;
  // An adopted plane of a device-binned dataset; when set, its bins and bin
  // counts stand in for the three buffers above.
  std::shared_ptr<const cuda_detail::CudaIngestPlane> plane;
  // Identity of the bins on the device.
  const Dataset* bins_dataset = nullptr;
  const void* bins_source = nullptr;  // feature 0's host column, or the adopted plane
  std::size_t bins_rows = 0;
  std::size_t bins_features = 0;
  DeviceBuffer<float> grad_dev;
  DeviceBuffer<float> hess_dev;
  DeviceBuffer<Float2> row_gh;  // (g, h) per dataset row

  // A depthwise or levelwise tree: rows grouped by node on one of two sides,
  // histograms per node slot of a level.
  struct TreeState {
    DeviceBuffer<std::uint32_t> rows_a;
    DeviceBuffer<Float2> gh_a;
    std::vector<std::uint32_t> large_begins;
    DeviceBuffer<std::uint32_t> large_begins_dev;
    std::vector<std::uint32_t> large_counts;
    DeviceBuffer<std::uint32_t> large_counts_dev;
    std::vector<std::uint32_t> selected;
    DeviceBuffer<std::uint32_t> selected_dev;
    std::vector<std::uint32_t> selected_pos;
    DeviceBuffer<std::uint32_t> selected_pos_dev;
    std::array<DeviceBuffer<double>, 2> level_hist;
    // 1: rows_a, gh_a and level_hist[0] are current; 0: the B side and level_hist[1].
    std::uint8_t buffer_side = 1;
    std::uint32_t n_selected = 0;
    std::uint32_t hist_width = 0;  // doubles per feature: 2 x the largest selected bin count
    std::vector<std::uint32_t> large_slots;
    DeviceBuffer<std::uint32_t> large_slots_dev;
    std::vector<std::uint32_t> split_triples;
    DeviceBuffer<std::uint32_t> split_triples_dev;
    std::vector<double> node_sums;
    DeviceBuffer<double> node_sums_dev;
    std::vector<double> node_bounds;
    DeviceBuffer<double> node_bounds_dev;
    std::vector<char> feature_mask;
    DeviceBuffer<char> feature_mask_dev;
    std::vector<std::int32_t> monotone;
    DeviceBuffer<std::int32_t> monotone_dev;
    DeviceBuffer<cuda_detail::FeatBest> feat_best;
    std::vector<cuda_detail::FeatBest> node_best;
    DeviceBuffer<cuda_detail::FeatBest> node_best_dev;
    std::vector<double> child_sums;
    DeviceBuffer<double> child_sums_dev;
    DeviceBuffer<double> level_gains_dev;
    std::vector<std::uint32_t> small_begins;
    DeviceBuffer<std::uint32_t> small_begins_dev;
    std::vector<std::uint32_t> small_counts;
    DeviceBuffer<std::uint32_t> small_counts_dev;
    std::vector<std::uint32_t> small_slots;
    DeviceBuffer<std::uint32_t> small_slots_dev;
    DeviceBuffer<std::uint32_t> rows_b;
    DeviceBuffer<Float2> gh_b;
    DeviceBuffer<std::uint8_t> go_left;
    std::vector<cuda_detail::PartOpDev> part_ops;
    DeviceBuffer<cuda_detail::PartOpDev> part_ops_dev;
    DeviceBuffer<std::uint32_t> block_counts;
    std::vector<std::uint32_t> left_counts;
    DeviceBuffer<std::uint32_t> left_counts_dev;
    std::vector<std::uint32_t> stamp_values;
    DeviceBuffer<std::uint32_t> stamp_values_dev;
    DeviceBuffer<std::uint32_t> row_node;         // node id per dataset row
    DeviceBuffer<std::uint32_t> root_rows_cache;  // 0, 1, ..., n - 1
    std::size_t root_rows_cached = 0;             // valid entries; 0 whenever the bins change
    DeviceBuffer<Double2> sum_partials;
    DeviceBuffer<Double2> sum_total;
    DeviceBuffer<float> leaf_values_dev;
    DeviceBuffer<float> row_values_dev;
    std::vector<std::uint32_t> node_begins;
    std::vector<std::uint32_t> node_counts;
    std::vector<std::uint32_t> next_begins;
    std::vector<std::uint32_t> next_counts;
    // Timing events: before a level's clearing, before its histograms, after
    // them, after the subtraction.
    std::array<cuda_detail::rt::Event, 4> events{};
    bool events_created = false;
    bool events_pending = false;
    std::uint8_t events_kind = 0;  // 0 a level build, 1 the root

    TreeState() = default;
    ~TreeState();
    TreeState(const TreeState&) = delete;
    TreeState& operator=(const TreeState&) = delete;
  };

  // A leafwise tree: one histogram slot per open leaf in a pool.
  struct LeafState {
    DeviceBuffer<double> leaf_pool;
    std::vector<std::uint32_t> leaf_begins;
    std::vector<std::uint32_t> leaf_counts;
    PinnedUpload<cuda_detail::PartOpDev> split_op;  // the partition of one leaf
    PinnedUpload<std::uint32_t> hist_op;  // begin, count and pool slot of a leaf build
    PinnedUpload<double> find_sums;       // per leaf its totals, then its bounds
    PinnedUpload<std::uint32_t> find_slots;
    std::vector<std::int32_t> leaf_monotone;
    DeviceBuffer<std::int32_t> leaf_monotone_dev;
    std::uint32_t pool_used = 0;
    std::uint32_t pool_capacity = 0;
  };

  // Training scores kept on the device between rounds.
  struct ResidentState {
    DeviceBuffer<float> labels_dev;
    DeviceBuffer<float> scores_dev;
    DeviceBuffer<float> weights_dev;
    // bins_dataset, bins_source, bins_rows, bins_features when labels and
    // weights were uploaded.
    std::array<std::uintptr_t, 4> labels_identity{};
    std::vector<std::uint32_t> node_feature;
    DeviceBuffer<std::uint32_t> node_feature_dev;
    std::vector<std::uint32_t> node_bin;
    DeviceBuffer<std::uint32_t> node_bin_dev;
    std::vector<std::uint32_t> node_left;
    DeviceBuffer<std::uint32_t> node_left_dev;
    std::vector<std::uint32_t> node_right;
    DeviceBuffer<std::uint32_t> node_right_dev;
    std::vector<std::uint32_t> node_default_left;
    DeviceBuffer<std::uint32_t> node_default_left_dev;
    std::vector<std::uint32_t> node_is_leaf;
    DeviceBuffer<std::uint32_t> node_is_leaf_dev;
    std::vector<float> node_value;
    DeviceBuffer<float> node_value_dev;
    // Rows whose finite score a tree turned non-finite since resident_begin.
    DeviceBuffer<std::uint32_t> diverged_rows_dev;
    DeviceObjectiveKind objective_kind = DeviceObjectiveKind{};
    bool weighted = false;
    bool resident_active = false;
    float resident_learning_rate = 0.0f;
    std::size_t resident_rows = 0;
  };

  TreeState tree;
  LeafState leaf;
  ResidentState resident_state;
  cuda_detail::CudaProfile profile;

  std::size_t shared_budget = 49152;  // shared-memory bytes one histogram block may use
  bool shared_configured = false;
  bool layout_printed = false;
  CpuHistogramEngine cpu;  // the host fallback of populate

  Impl() = default;
  // Prints the timing report before any member is freed.
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Makes the current plane hold the dataset's bins: adopts a device plane,
  // or packs the host columns into the plane layout and uploads them once per
  // dataset identity.
  void ensure_device_bins(const Dataset& dataset);

  // The current side's rows and pairs, and the other side's.
  DeviceBuffer<std::uint32_t>& current_rows() noexcept { return tree.buffer_side != 0 ? tree.rows_a : tree.rows_b; }
  DeviceBuffer<Float2>& current_gh() noexcept { return tree.buffer_side != 0 ? tree.gh_a : tree.gh_b; }
  DeviceBuffer<std::uint32_t>& other_rows() noexcept { return tree.buffer_side != 0 ? tree.rows_b : tree.rows_a; }
  DeviceBuffer<Float2>& other_gh() noexcept { return tree.buffer_side != 0 ? tree.gh_b : tree.gh_a; }
  // The current level's histograms.
  DeviceBuffer<double>& current_hist() noexcept { return tree.level_hist[tree.buffer_side ^ 1]; }
  // The current plane's 8- or 16-bit cells and its bin counts.
  const std::uint8_t* plane_u8() const noexcept { return plane ? plane->bins_u8.ptr : bins_u8.ptr; }
  const std::uint16_t* plane_u16() const noexcept { return plane ? plane->bins_u16.ptr : bins_u16.ptr; }
  const std::uint32_t* plane_bin_counts() const noexcept { return plane ? plane->bin_counts.ptr : bin_counts.ptr; }

  // Once per engine: raises shared_budget to the device's opt-in limit when
  // that is larger and both hist_kernel instances accept it. Never throws.
  void configure_shared_memory();
  // Installs the tree's selected features and their inverse map.
  void select_features(const std::uint32_t* features, std::size_t n_selected, std::size_t n_features);
  // Queues the histograms of n_nodes nodes into `hist` (not checked: the
  // caller checks the launch under its own label).
  void launch_histograms(std::uint32_t n_rows, std::size_t n_features, std::uint32_t n_nodes, std::uint32_t z,
                         const Float2* pairs, const std::uint32_t* rows, const std::uint32_t* begins,
                         const std::uint32_t* counts, double* hist, const std::uint32_t* slots);
  // Puts the root's rows into rows_a; returns their count.
  std::uint32_t load_root_rows(const SplitInput& root, bool all_rows);
  // out[i] = pairs[rows[i]] for i < n, on the device.
  void gather_root_gh(const Float2* pairs, const std::uint32_t* rows, std::uint32_t n, Float2* out);
  // Fills and uploads the node lists and the build triples; returns the
  // largest row count among the smaller children of 512 rows or more.
  std::uint32_t upload_level_lists(std::span<const std::array<std::uint32_t, 3>> triples);
  // With profiling: waits for the device ("profile wait", into gpu_wait)
  // and, when `collect`, collects pending events; restarts `watch`.
  void profile_wait(detail::Stopwatch& watch, bool collect);
  // One byte per (input, selected feature): whether the input may split on
  // it; built and uploaded when some input restricts its features.
  void upload_feature_mask(std::span<const SplitInput> inputs);
  // The tree section's split parameters, widened.
  static cuda_detail::SplitParams split_params(const TreeConfig& config);
  // find_kernel over n nodes (cut into pieces of the grid's limit), then
  // reduce_kernel into node_best_dev.
  void launch_node_search(const cuda_detail::FindArgs& args, std::uint32_t n, const char* find_label,
                          const char* reduce_label);
  // Node totals, bounds, the feature mask when some input restricts its
  // features, and the monotone table; true when the mask was built.
  bool upload_node_find_inputs(std::span<const SplitInput> inputs, const TreeConfig& config, const Dataset& dataset);
  void upload_level_find_inputs(std::span<const SplitInput> inputs);
  // node_best converted into split outputs and child totals.
  void to_split_outputs(std::span<const SplitInput> inputs, const TreeConfig& config, std::span<SplitOutput> out,
                        std::span<HistCell> cells);
  // For each pair (k, v): value v into the row-to-node map for the rows
  // rows[begins[k]] .. rows[begins[k] + counts[k] - 1]; checked under `label`.
  void stamp_ranges(std::span<const std::pair<std::uint32_t, std::uint32_t>> stamps,
                    const std::vector<std::uint32_t>& begins, const std::vector<std::uint32_t>& counts,
                    const std::uint32_t* rows, const char* label);
  // The children's ranges and counts from part_ops and left_counts.
  void set_child_ranges(std::span<const cuda_detail::PartOp> ops, std::span<std::uint32_t> counts);

  // Whether a leaf histogram pool for a tree over n_features features of at
  // most max_bins bins fits: the bins fit the shared-memory budget and the
  // pool (one slot per possible leaf) takes at most a quarter of the free
  // device memory. Never throws.
  bool leaf_pool_fits(const TreeConfig& config, std::size_t n_features, std::size_t max_bins);
  // bytes <= a quarter of the free device memory; false when that cannot be read.
  bool fits_free_memory(std::size_t bytes);
  // Totals, bounds and pool slots of the searched leaves through the pinned
  // blocks, and the feature mask when some leaf restricts its features;
  // true when the mask was built.
  bool upload_find_inputs(std::span<const SplitInput> leaves, const std::uint32_t* slots);

  // Creates the four events on first use, notes the kind and, for a level
  // build (kind 0), records event 0; the caller records the others and then
  // sets events_pending.
  void record_event(std::uint8_t kind);
  // Adds the times of a pending set of events to the profile.
  void collect_events();

  // Reserves `dst` to n and copies the host weights in ("upload").
  void upload_weights(DeviceBuffer<float>& dst, const float* weights, std::size_t n);
  // The four values of the current bins identity.
  std::array<std::uintptr_t, 4> bins_identity() const noexcept;
  // Resident mode's gradient pairs: row_gh from the device scores, labels
  // and weights.
  void resident_gradients();
};

}  // namespace tavrel
