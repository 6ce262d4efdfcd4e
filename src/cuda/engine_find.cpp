// The engine's split searches on the current level's device histograms:
// one split per node (node search) or one shared split per level (level
// search). Only one record per node, or one per level with its children's
// totals, comes back to the host.

#include <stdexcept>
#include <string>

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

cuda_detail::SplitParams CudaHistogramEngine::Impl::split_params(const TreeConfig& config) {
  return {static_cast<double>(config.lambda_l1), static_cast<double>(config.lambda_l2),
          static_cast<double>(config.min_child_hess), static_cast<double>(config.min_gain_to_split)};
}

namespace {

// The split a device record stands for.
SplitOutput split_of(const cuda_detail::FeatBest& r, const std::vector<std::uint32_t>& selected) {
  // feature_pos is a position among the tree's selected features and is mapped back to a dataset
  // feature: with {2, 5, 9} selected, position 1 gives feature 5. Callers test r.valid first, as
  // it is not looked at here.
  return SplitOutput{r.gain, selected[r.feature_pos], static_cast<std::uint16_t>(r.bin & 0xFFFFu), r.default_left != 0,
                     true};
}

void check_outputs(std::size_t n, std::span<SplitOutput> out, std::span<HistCell> cells, const char* who) {
  if (out.size() < n || cells.size() < 2 * n) {
    throw std::invalid_argument(std::string(who) + ": outputs shorter than the inputs");
  }
}

}  // namespace

// Stages the nodes as interleaved pairs: node k has its gradient and hessian sums at 2k and 2k + 1
// of node_sums, and its lower and upper bounds at the same places of node_bounds. Returns whether
// some node restricts its features. The mask is uploaded only then, so on false the caller must
// not pass the device mask, which may date from an earlier call.
bool CudaHistogramEngine::Impl::upload_node_find_inputs(std::span<const SplitInput> inputs, const TreeConfig& config,
                                                        const Dataset& dataset) {
  auto& t = tree;
  const std::size_t n = inputs.size();
  t.node_sums.resize(2 * n);
  t.node_bounds.resize(2 * n);
  bool masked = false;
  for (std::size_t k = 0; k < n; ++k) {
    t.node_sums[2 * k] = static_cast<double>(inputs[k].sum_grad);
    t.node_sums[2 * k + 1] = static_cast<double>(inputs[k].sum_hess);
    t.node_bounds[2 * k] = inputs[k].lower_bound;
    t.node_bounds[2 * k + 1] = inputs[k].upper_bound;
    masked = masked || !inputs[k].allowed_features.empty();
  }
  cuda_detail::upload_list(t.node_sums_dev, t.node_sums);
  cuda_detail::upload_list(t.node_bounds_dev, t.node_bounds);
  if (masked) upload_feature_mask(inputs);
  const std::size_t n_features = dataset.n_features();
  const auto& mono = config.monotone_constraints;
  t.monotone.resize(n_features);
  // A constraint list shorter than the feature count is padded with 0, which node_candidate_gain
  // treats as unconstrained.
  for (std::size_t f = 0; f < n_features; ++f) t.monotone[f] = f < mono.size() ? mono[f] : 0;
  cuda_detail::upload_list(t.monotone_dev, t.monotone);
  return masked;
}

// Charges device work already queued to gpu_wait, so that it does not count towards the search
// that follows. Without profiling it returns at once and adds no synchronisation.
void CudaHistogramEngine::Impl::profile_wait(detail::Stopwatch& watch, bool collect) {
  if (!profile.enabled) return;
  cuda_check(rt::device_synchronize(), "profile wait");
  profile.gpu_wait += watch.lap();
  if (collect) {
    collect_events();
    // Drops the time spent reading the events, so the caller's next lap starts here.
    watch.lap();
  }
}

void CudaHistogramEngine::Impl::upload_feature_mask(std::span<const SplitInput> inputs) {
  auto& t = tree;
  const std::size_t n = inputs.size();
  t.feature_mask.assign(n * t.n_selected, 0);
  for (std::size_t k = 0; k < n; ++k) {
    const std::vector<char>& allowed = inputs[k].allowed_features;
    for (std::size_t j = 0; j < t.n_selected; ++j) {
      const std::uint32_t f = t.selected[j];
      // An empty list allows every feature, while a feature past the end of a non-empty list is
      // refused. Mask rows are nodes and columns are selected positions: with 3 selected, node 2
      // at position 1 is cell 7.
      t.feature_mask[k * t.n_selected + j] = allowed.empty() ? 1 : (f < allowed.size() ? allowed[f] : 0);
    }
  }
  cuda_detail::upload_list(t.feature_mask_dev, t.feature_mask);
}

// Searches in two stages: a grid of one block per selected feature and node fills feat_best, then
// the reduce kernel brings each node's n_selected records down to one in node_best_dev. For 10
// selected features and 4 nodes that is 40 records and 4 results. The output pointer goes into a
// copy of args, and only after the reserve that settles it.
void CudaHistogramEngine::Impl::launch_node_search(const cuda_detail::FindArgs& args, std::uint32_t n,
                                                   const char* find_label, const char* reduce_label) {
  auto& t = tree;
  t.feat_best.reserve(cuda_detail::checked_bytes(t.n_selected, n));
  t.node_best_dev.reserve(n);
  cuda_detail::FindArgs a = args;
  a.out = t.feat_best.ptr;
  LaunchShape shape;
  shape.grid.x = t.n_selected;
  shape.grid.y = n;
  shape.block.x = cuda_detail::kFindThreads;
  // y0 is the piece's offset along the node axis; the kernel needs it because block indices start
  // at 0 again in each launch.
  cuda_detail::launch_in_pieces(shape, [&](const LaunchShape& piece, std::uint32_t y0, std::uint32_t) {
    cuda_detail::launch_find_kernel(piece, a, y0);
  });
  check_launch(find_label);
  cuda_detail::launch_reduce_kernel(linear_shape(n, cuda_detail::kSerialThreads), t.feat_best.ptr, t.n_selected,
                                    t.node_best_dev.ptr);
  check_launch(reduce_label);
}

// Only the sums go up: the level search is given no bounds, feature mask or monotone constraints.
void CudaHistogramEngine::Impl::upload_level_find_inputs(std::span<const SplitInput> inputs) {
  auto& t = tree;
  t.node_sums.resize(2 * inputs.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    t.node_sums[2 * k] = static_cast<double>(inputs[k].sum_grad);
    t.node_sums[2 * k + 1] = static_cast<double>(inputs[k].sum_hess);
  }
  cuda_detail::upload_list(t.node_sums_dev, t.node_sums);
}

void CudaHistogramEngine::Impl::to_split_outputs(std::span<const SplitInput> inputs, const TreeConfig& config,
                                                 std::span<SplitOutput> out, std::span<HistCell> cells) {
  // A node with fewer than twice min_data_in_leaf rows cannot give both children enough, so its
  // record is dropped even when valid: at 20, a node of 39 rows gets no split and one of 40
  // passes.
  const std::uint64_t gate = 2u * static_cast<std::uint64_t>(config.min_data_in_leaf);
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const cuda_detail::FeatBest& r = tree.node_best[k];
    if (r.valid != 0 && inputs[k].sum_count >= gate) {
      out[k] = split_of(r, tree.selected);
      cells[2 * k] = HistCell{static_cast<float>(r.left_grad), static_cast<float>(r.left_hess)};
      cells[2 * k + 1] = HistCell{static_cast<float>(r.right_grad), static_cast<float>(r.right_hess)};
    } else {
      // Written in full, so that nothing the caller's spans held before can pass for a split.
      out[k] = SplitOutput{};
      cells[2 * k] = HistCell{};
      cells[2 * k + 1] = HistCell{};
    }
  }
}

void CudaHistogramEngine::find_node_splits(const Dataset& dataset, const TreeConfig& config,
                                           std::span<const SplitInput> inputs, std::span<SplitOutput> out,
                                           std::span<HistCell> cells) {
  Impl& s = *impl;
  auto& t = s.tree;
  const std::size_t n = inputs.size();
  check_outputs(n, out, cells, "CudaHistogramEngine::find_node_splits");
  if (n == 0) return;
  detail::Stopwatch watch;
  s.profile_wait(watch, true);
  const bool masked = s.upload_node_find_inputs(inputs, config, dataset);
  if (s.profile.enabled) s.profile.find_stage += watch.lap();
  const cuda_detail::FindArgs args{s.current_hist().ptr,
                                   t.selected_dev.ptr,
                                   s.plane_bin_counts(),
                                   t.node_sums_dev.ptr,
                                   t.node_bounds_dev.ptr,
                                   masked ? t.feature_mask_dev.ptr : nullptr,
                                   t.monotone_dev.ptr,
                                   t.n_selected,
                                   t.hist_width,
                                   s.split_params(config),
                                   nullptr,
                                   nullptr};
  s.launch_node_search(args, static_cast<std::uint32_t>(n), "find launch", "reduce launch");
  if (s.profile.enabled) {
    // Kernel launches are asynchronous; without this wait the kernel time would fall into the lap
    // of the fetch.
    cuda_check(rt::device_synchronize(), "find kernel wait");
    s.profile.find_kern += watch.lap();
  }
  t.node_best.resize(n);
  cuda_detail::fetch_list(t.node_best.data(), t.node_best_dev.ptr, n, "fetch");
  if (s.profile.enabled) {
    s.profile.launches += 1;
    s.profile.find_d2h += watch.lap();
  }
  s.to_split_outputs(inputs, config, out, cells);
  if (s.profile.enabled) s.profile.unpack += watch.lap();
}

// The find kernel leaves one record per selected feature, the reduce kernel one winner, and the
// third kernel every node's children's totals under that winner. The launches hand results on
// through feat_best and node_best_dev, so their order is fixed and the host reads nothing in
// between.
void CudaHistogramEngine::find_level_split(const Dataset& dataset, const TreeConfig& config,
                                           std::span<const SplitInput> inputs, std::span<SplitOutput> out,
                                           std::span<HistCell> cells) {
  (void)dataset;
  Impl& s = *impl;
  auto& t = s.tree;
  const std::size_t n = inputs.size();
  check_outputs(n, out, cells, "CudaHistogramEngine::find_level_split");
  if (n == 0) return;
  detail::Stopwatch watch;
  s.profile_wait(watch, true);
  s.upload_level_find_inputs(inputs);
  if (s.profile.enabled) s.profile.lfind_stage += watch.lap();
  t.level_gains_dev.reserve(cuda_detail::checked_bytes(t.n_selected, t.hist_width));
  t.feat_best.reserve(t.n_selected);
  t.node_best_dev.reserve(1);
  t.child_sums_dev.reserve(cuda_detail::checked_bytes(4, n));
  const auto n32 = static_cast<std::uint32_t>(n);
  const double* hist = s.current_hist().ptr;
  cuda_detail::launch_level_find_kernel(linear_shape(t.n_selected, cuda_detail::kFindThreads), hist, t.selected_dev.ptr,
                                        s.plane_bin_counts(), t.node_sums_dev.ptr, t.n_selected, n32, t.hist_width,
                                        s.split_params(config), t.level_gains_dev.ptr, t.feat_best.ptr);
  check_launch("level find launch");
  // A single block, because the whole level is reduced as if it were one node.
  cuda_detail::launch_reduce_kernel(linear_shape(1, cuda_detail::kSerialThreads), t.feat_best.ptr, t.n_selected,
                                    t.node_best_dev.ptr);
  check_launch("level reduce launch");
  cuda_detail::launch_level_child_sums_kernel(
      linear_shape(cuda_detail::ceil_blocks(n32, cuda_detail::kNodeSumThreads), cuda_detail::kNodeSumThreads), hist,
      t.node_sums_dev.ptr, t.node_best_dev.ptr, t.selected_dev.ptr, s.plane_bin_counts(), n32, t.n_selected,
      t.hist_width, t.child_sums_dev.ptr);
  check_launch("level child sums launch");
  t.node_best.resize(1);
  cuda_detail::fetch_list(t.node_best.data(), t.node_best_dev.ptr, 1, "fetch");
  t.child_sums.resize(4 * n);
  cuda_detail::fetch_list(t.child_sums.data(), t.child_sums_dev.ptr, 4 * n, "fetch");
  if (s.profile.enabled) {
    s.profile.launches += 3;
    s.profile.gpu += watch.lap();
  }
  const cuda_detail::FeatBest& r = t.node_best[0];
  // Without a valid winner every node gets an empty split, and the record's feature and bin are
  // not read.
  const SplitOutput level = r.valid != 0 ? split_of(r, t.selected) : SplitOutput{};
  for (std::size_t k = 0; k < n; ++k) {
    out[k] = level;
    // Each node has four sums in a row, the left gradient and hessian, then the right: node 3
    // reads 12 to 15 and fills cells 6 and 7. They are copied whether or not the winner is valid.
    cells[2 * k] = HistCell{static_cast<float>(t.child_sums[4 * k]), static_cast<float>(t.child_sums[4 * k + 1])};
    cells[2 * k + 1] =
        HistCell{static_cast<float>(t.child_sums[4 * k + 2]), static_cast<float>(t.child_sums[4 * k + 3])};
  }
  if (s.profile.enabled) s.profile.unpack += watch.lap();
}

}  // namespace tavrel
