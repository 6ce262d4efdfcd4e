// The engine side of the device-resident round: entering and
// leaving resident mode, the gradient pairs of a resident tree from the
// device scores, the finished tree added to those scores on the device, and
// whether that turned any of them non-finite.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/profiler.hpp"
#include "cuda/engine_kernels.hpp"
#include "cuda/engine_state.hpp"
#include "cuda/engine_support.hpp"

namespace tavrel {

namespace rt = cuda_detail::rt;
using cuda_detail::check_launch;
using cuda_detail::cuda_check;
using cuda_detail::LaunchShape;
using cuda_detail::linear_shape;

void CudaHistogramEngine::Impl::upload_weights(DeviceBuffer<float>& dst, const float* weights, std::size_t n) {
  cuda_detail::upload_list(dst, weights, n, "upload");
}

// Names the bins now on the device by two addresses and their row and feature counts; contents are
// not compared. resident_begin checks it against labels_identity to decide whether the labels on
// the device can stay.
std::array<std::uintptr_t, 4> CudaHistogramEngine::Impl::bins_identity() const noexcept {
  return {reinterpret_cast<std::uintptr_t>(bins_dataset), reinterpret_cast<std::uintptr_t>(bins_source),
          static_cast<std::uintptr_t>(bins_rows), static_cast<std::uintptr_t>(bins_features)};
}

// Fills row_gh with one gradient pair per row, in row order, from what resident_begin put on the
// device. begin_tree calls it in place of uploading host gradients.
void CudaHistogramEngine::Impl::resident_gradients() {
  ResidentState& r = resident_state;
  detail::Stopwatch watch;
  const auto n = static_cast<std::uint32_t>(r.resident_rows);
  row_gh.reserve(n);
  // The weights pointer is null unless this dataset is weighted, because weights_dev is refilled
  // only for weighted data and may still hold the weights of an earlier dataset.
  cuda_detail::launch_gh_from_scores_kernel(
      linear_shape(cuda_detail::strided_blocks(n, cuda_detail::kResidentThreads, 1024),
                   cuda_detail::kResidentThreads),
      static_cast<std::uint32_t>(r.objective_kind), r.weighted, r.scores_dev.ptr, r.labels_dev.ptr,
      r.weighted ? r.weights_dev.ptr : nullptr, n, row_gh.ptr);
  check_launch("gh_from_scores launch");
  if (profile.enabled) profile.obj_kernel += watch.lap();
}

namespace {

// The tree's depth (splits on its longest path from node 0), which bounds
// every row's walk on the device. A table that leads outside itself or to a
// node twice is no tree and has none.
std::uint32_t tree_depth(std::span<const CudaHistogramEngine::ResidentNode> nodes) {
  // Walks the table breadth first, one level per pass. A lone leaf gives 0; a root with two leaves
  // collects both children in the first pass, finds no more in the second and gives 1.
  std::vector<std::uint32_t> level{0}, next;
  std::vector<char> reached(nodes.size(), 0);
  // Needs at least one node, which resident_apply_tree ensures by returning early on an empty
  // table. Marking the root as reached also refuses a child link that leads back to it.
  reached[0] = 1;
  std::uint32_t depth = 0;
  for (;;) {
    next.clear();
    for (const std::uint32_t i : level) {
      if (nodes[i].is_leaf != 0) continue;
      for (const std::uint32_t child : {nodes[i].left, nodes[i].right}) {
        // The range test must come first, since it guards the index into reached. As a node can be
        // entered once at most, the outer loop ends even for a table with cycles.
        if (child >= nodes.size() || reached[child] != 0) {
          throw std::invalid_argument("CudaHistogramEngine::resident_apply_tree: the node table is not a tree");
        }
        reached[child] = 1;
        next.push_back(child);
      }
    }
    if (next.empty()) return depth;
    depth += 1;
    level.swap(next);
  }
}

// Gives 0 for a dataset without features.
std::size_t largest_bin_count(const Dataset& dataset) {
  std::size_t m = 0;
  for (std::size_t f = 0; f < dataset.n_features(); ++f) m = std::max(m, dataset.n_bins(f));
  return m;
}

}  // namespace

// Starts resident mode: afterwards begin_tree takes its pairs from the device scores,
// resident_apply_tree adds each finished tree to them and resident_end copies them back. A false
// return leaves resident_state as it was, though the bins may already have been put on the device.
bool CudaHistogramEngine::resident_begin(const Dataset& dataset, DeviceObjectiveKind kind,
                                         std::span<const float> scores, float learning_rate) {
  Impl& s = *impl;
  const auto k = static_cast<std::uint8_t>(kind);
  if (k < 1 || k > 3) return false;
  cuda_detail::check_device_extent(dataset.n_rows(), dataset.n_features());
  // The bins come before bins_identity is read below, because that identity describes the bins the
  // engine currently holds.
  s.ensure_device_bins(dataset);
  s.configure_shared_memory();
  if (dataset.n_features() == 0 || scores.size() != dataset.n_rows()) return false;
  // One feature's histogram takes 16 bytes per bin, two doubles, so a budget of 49152 bytes holds
  // 3072 bins and refuses 3073. Taking the widest of all features here means make_root's own test
  // cannot fail later for a subset of them.
  if (largest_bin_count(dataset) * 16 > s.shared_budget) return false;

  Impl::ResidentState& r = s.resident_state;
  const std::array<std::uintptr_t, 4> identity = s.bins_identity();
  // Labels and weights stay on the device while the same bins are in use; the scores below are
  // uploaded on every call.
  if (identity != r.labels_identity) {
    const std::span<const float> labels = dataset.labels();
    cuda_detail::upload_list(r.labels_dev, labels.data(), labels.size(), "upload");
    const std::span<const float> weights = dataset.weights();
    if (!weights.empty()) s.upload_weights(r.weights_dev, weights.data(), weights.size());
    r.labels_identity = identity;
  }
  cuda_detail::upload_list(r.scores_dev, scores.data(), scores.size(), "upload");
  // Starts the count that resident_diverged reads at zero. The host does not reset it between
  // trees, only here.
  const std::uint32_t none = 0;
  cuda_detail::upload_list(r.diverged_rows_dev, &none, 1, "upload");
  r.objective_kind = kind;
  r.weighted = !dataset.weights().empty();
  r.resident_rows = dataset.n_rows();
  r.resident_learning_rate = learning_rate;
  // Set last, so a call that throws or returns false earlier does not switch the mode on.
  r.resident_active = true;
  return true;
}

// Adds one condition to resident_begin: the leaf pool must fit. The bins and the shared-memory
// budget are settled first for that test; resident_begin then goes through the same steps, where
// configure_shared_memory returns at once.
bool CudaHistogramEngine::resident_begin_leafwise(const Dataset& dataset, const TreeConfig& config,
                                                  DeviceObjectiveKind kind, std::span<const float> scores,
                                                  float learning_rate) {
  Impl& s = *impl;
  cuda_detail::check_device_extent(dataset.n_rows(), dataset.n_features());
  s.ensure_device_bins(dataset);
  s.configure_shared_memory();
  if (!s.leaf_pool_fits(config, dataset.n_features(), largest_bin_count(dataset))) return false;
  return resident_begin(dataset, kind, scores, learning_rate);
}

void CudaHistogramEngine::resident_apply_tree(std::span<const ResidentNode> nodes) {
  Impl& s = *impl;
  Impl::ResidentState& r = s.resident_state;
  if (!r.resident_active) {
    throw std::logic_error("CudaHistogramEngine::resident_apply_tree: the engine is not resident");
  }
  if (nodes.empty()) return;  // no tree, nothing to add
  detail::Stopwatch watch;
  // Checked before any upload or launch, so a malformed table throws while the device scores are
  // still unchanged.
  const std::uint32_t depth = tree_depth(nodes);
  const std::size_t n = nodes.size();
  // The node records are split into one array per field, the form in which the kernel takes them.
  // The host copies live in resident_state, so their storage is reused from tree to tree.
  r.node_feature.resize(n);
  r.node_bin.resize(n);
  r.node_left.resize(n);
  r.node_right.resize(n);
  r.node_default_left.resize(n);
  r.node_is_leaf.resize(n);
  r.node_value.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ResidentNode& node = nodes[i];
    r.node_feature[i] = node.feature;
    r.node_bin[i] = node.bin;
    r.node_left[i] = node.left;
    r.node_right[i] = node.right;
    r.node_default_left[i] = node.default_left;
    r.node_is_leaf[i] = node.is_leaf;
    r.node_value[i] = node.value;
  }
  cuda_detail::upload_list(r.node_feature_dev, r.node_feature);
  cuda_detail::upload_list(r.node_bin_dev, r.node_bin);
  cuda_detail::upload_list(r.node_left_dev, r.node_left);
  cuda_detail::upload_list(r.node_right_dev, r.node_right);
  cuda_detail::upload_list(r.node_default_left_dev, r.node_default_left);
  cuda_detail::upload_list(r.node_is_leaf_dev, r.node_is_leaf);
  cuda_detail::upload_list(r.node_value_dev, r.node_value);

  const auto rows = static_cast<std::uint32_t>(s.bins_rows);
  // Depth limits how many splits a row follows. The last entry is the score limit: Poisson has its
  // own constant, the other objectives use the largest finite float.
  const cuda_detail::RouteAddArgs args{s.plane_bin_counts(),
                                       rows,
                                       static_cast<std::uint32_t>(s.bins_features),
                                       r.node_feature_dev.ptr,
                                       r.node_bin_dev.ptr,
                                       r.node_left_dev.ptr,
                                       r.node_right_dev.ptr,
                                       r.node_default_left_dev.ptr,
                                       r.node_is_leaf_dev.ptr,
                                       r.node_value_dev.ptr,
                                       r.resident_learning_rate,
                                       r.scores_dev.ptr,
                                       r.diverged_rows_dev.ptr,
                                       static_cast<std::uint32_t>(r.resident_rows),
                                       depth,
                                       r.objective_kind == DeviceObjectiveKind::poisson
                                           ? cuda_detail::kPoissonMaxFiniteScore
                                           : std::numeric_limits<float>::max()};
  // A launch of no blocks (no rows) is skipped.
  cuda_detail::launch_in_pieces(
      linear_shape(cuda_detail::ceil_blocks(rows, cuda_detail::kResidentThreads), cuda_detail::kResidentThreads),
      [&](const LaunchShape& shape, std::uint32_t, std::uint32_t) {
        // The cell type of the bin plane selects the kernel; the arguments are the same for both.
        if (s.u8_bins) {
          cuda_detail::launch_route_add_kernel(shape, s.plane_u8(), args);
        } else {
          cuda_detail::launch_route_add_kernel(shape, s.plane_u16(), args);
        }
      });
  check_launch("resident route+add launch");
  if (s.profile.enabled) s.profile.score_kernel += watch.lap();
}

// Must be asked before resident_end, since outside resident mode the answer is false whatever the
// device count holds.
bool CudaHistogramEngine::resident_diverged() {
  Impl::ResidentState& r = impl->resident_state;
  if (!r.resident_active) return false;
  std::uint32_t rows = 0;
  cuda_detail::fetch_list(&rows, r.diverged_rows_dev.ptr, 1, "resident divergence fetch");
  return rows != 0;
}

// Outside resident mode this does nothing and leaves the span untouched. A span of the wrong
// length throws with the mode still on, so the scores can be fetched again with a correct one.
void CudaHistogramEngine::resident_end(std::span<float> scores) {
  Impl::ResidentState& r = impl->resident_state;
  if (!r.resident_active) return;
  if (scores.size() != r.resident_rows) {
    throw std::invalid_argument("CudaHistogramEngine::resident_end: " + std::to_string(scores.size()) +
                                " scores asked for, " + std::to_string(r.resident_rows) + " held on the device");
  }
  cuda_detail::fetch_list(scores.data(), r.scores_dev.ptr, scores.size(), "resident scores fetch");
  // Only the flag is cleared. Labels, weights and their identity remain, which lets the next
  // resident_begin on the same bins skip those uploads.
  r.resident_active = false;
}

}  // namespace tavrel
