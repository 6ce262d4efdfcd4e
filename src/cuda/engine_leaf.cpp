// The engine's leafwise steps: a pool of histogram slots, one per open leaf
// for the whole tree, so that a leaf can be split whenever the grower picks
// it; single-leaf partitions, children's histograms by in-place subtraction,
// searches of one or two leaves, and the final stamping.

#include <algorithm>
#include <limits>
#include <stdexcept>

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

namespace {

// Doubles as the answer for a tree without a usable leaf bound and as the overflow limit of
// multiply. Taken as a capacity it makes the first product in leaf_pool_fits overflow once a slot
// holds two doubles or more, so such a tree is refused a pool.
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// Slots a tree may need: one per leaf it can have.
std::uint64_t pool_capacity_of(const TreeConfig& config) {
  // The leaf limit wins even when the depth allows fewer leaves: max_leaves 31 with max_depth 3
  // asks for 31 slots although such a tree ends with at most 8 leaves.
  if (config.max_leaves != 0) return config.max_leaves;
  // Depth 6 gives 64 slots. Stopping below 31 keeps the power within 32 bits, to which open_root
  // narrows the capacity.
  if (config.max_depth < 31) return std::uint64_t{1} << config.max_depth;
  return kUnbounded;
}

// a x b, or false when the product does not fit 64 bits.
bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  // Dividing the limit tests the product without forming it; the check for zero guards the
  // division. On failure out keeps its old value.
  if (a != 0 && b > kUnbounded / a) return false;
  out = a * b;
  return true;
}

}  // namespace

// Answers no when the query itself fails, so an unknown amount of free memory counts as too
// little.
bool CudaHistogramEngine::Impl::fits_free_memory(std::size_t bytes) {
  std::size_t free_bytes = 0, total_bytes = 0;
  if (rt::mem_get_info(free_bytes, total_bytes) != rt::kSuccess) {
    // The failed query would otherwise stay as the runtime's last error and be reported by the
    // next launch check, which has nothing to do with it.
    cuda_detail::clear_last_error();
    return false;
  }
  // A quarter of the free memory is the ceiling: with 8 GiB free the pool may take up to 2 GiB.
  // The row, pair and partition buffers are reserved after this check and need room too.
  return bytes <= free_bytes / 4;
}

bool CudaHistogramEngine::Impl::leaf_pool_fits(const TreeConfig& config, std::size_t n_features, std::size_t max_bins) {
  if (n_features == 0) return false;
  // One feature's histogram takes two doubles, 16 bytes, per bin, so 256 bins need 4096 bytes of
  // the shared budget. open_root therefore calls configure_shared_memory before it comes here.
  if (max_bins * 16 > shared_budget) return false;
  // Doubles in one slot. Ten features of 256 bins give 5120, or 40960 bytes, and 31 leaves bring
  // the pool to 1269760 bytes.
  const std::uint64_t words = std::uint64_t{n_features} * max_bins * 2;
  const std::uint64_t capacity = pool_capacity_of(config);
  std::uint64_t slots_words = 0, bytes = 0;
  // This product is formed first so that the plain words * capacity on the next line cannot wrap;
  // the second call then only has to guard the factor of 8 bytes per double.
  if (!multiply(std::max<std::uint64_t>(words, 1), capacity, slots_words)) return false;
  if (!multiply(words * capacity, 8, bytes)) return false;
  if (bytes > std::numeric_limits<std::size_t>::max()) return false;
  return fits_free_memory(static_cast<std::size_t>(bytes));
}

// Returns false before any tree or pool state is set when the pool does not fit. On success slot 0
// holds the root's rows and histogram, and root has its sums and count. The gradient spans are
// ignored: the pairs come from row_gh.
bool CudaHistogramEngine::open_root(const Dataset& dataset, const TreeConfig& config, std::span<const float> grad,
                                    std::span<const float> hess, SplitInput& root,
                                    std::span<const std::uint32_t> features) {
  (void)grad;
  (void)hess;
  Impl& s = *impl;
  auto& t = s.tree;
  auto& leaf = s.leaf;
  std::size_t max_bins = 0;
  // The widest selected feature sets the stride for the rest: features of 10 and 64 bins both get
  // 64 bins, which makes hist_width 128 doubles.
  for (const std::uint32_t f : features) max_bins = std::max(max_bins, dataset.n_bins(f));
  s.configure_shared_memory();
  // A resident start checked the pool over every feature already.
  if (!s.resident_state.resident_active && !s.leaf_pool_fits(config, features.size(), max_bins)) return false;

  t.n_selected = static_cast<std::uint32_t>(features.size());
  t.hist_width = static_cast<std::uint32_t>(2 * max_bins);
  s.select_features(features.data(), features.size(), dataset.n_features());
  const std::size_t n_features = dataset.n_features();
  const auto& mono = config.monotone_constraints;
  leaf.leaf_monotone.resize(n_features);
  // Indexed by dataset feature, not by position in the selected list. Features past the end of the
  // configured constraints get 0.
  for (std::size_t f = 0; f < n_features; ++f) leaf.leaf_monotone[f] = f < mono.size() ? mono[f] : 0;
  cuda_detail::upload_list(leaf.leaf_monotone_dev, leaf.leaf_monotone);

  detail::Stopwatch watch;
  t.buffer_side = 1;
  leaf.pool_capacity = static_cast<std::uint32_t>(pool_capacity_of(config));
  // Slot 0 is the root's. split_children hands out further slots in rising order and none is given
  // back during the tree, so this count is also the next fresh slot.
  leaf.pool_used = 1;
  leaf.leaf_begins.assign(leaf.pool_capacity, 0);
  leaf.leaf_counts.assign(leaf.pool_capacity, 0);
  // The result counts doubles despite the helper's name; the size of a double enters in the memset
  // below.
  const std::size_t pool_doubles =
      cuda_detail::checked_bytes(leaf.pool_capacity, cuda_detail::checked_bytes(t.n_selected, t.hist_width));
  leaf.leaf_pool.reserve(pool_doubles);
  // Zeroing the pool once is enough for the tree, because each slot is handed out fresh a single
  // time. A child's histogram is built straight into such a slot without clearing it again.
  cuda_check(rt::memset(leaf.leaf_pool.ptr, 0, cuda_detail::checked_bytes(pool_doubles, sizeof(double))),
             "zero leaf pool");
  // An empty row list alone could also mean a root without rows, so the count must equal the
  // number of rows in the bins as well.
  const bool all_rows = root.rows.empty() && root.sum_count == s.bins_rows;
  const std::uint32_t m = s.load_root_rows(root, all_rows);
  leaf.leaf_counts[0] = m;
  std::uint32_t* op = leaf.hist_op.prepare(3);
  // A launch of one node: begin, count and slot lie side by side, and list, list + 1 and list + 2
  // are passed below as three arrays of length one.
  op[0] = 0;
  op[1] = m;
  op[2] = 0;
  leaf.hist_op.upload(3);
  if (s.profile.enabled) s.profile.root_stage += watch.lap();

  t.gh_a.reserve(m);
  s.gather_root_gh(s.row_gh.ptr, t.rows_a.ptr, m, t.gh_a.ptr);
  t.sum_partials.reserve(cuda_detail::kSumBlocks);
  t.sum_total.reserve(1);
  // The sum takes two passes: 64 blocks each leave a partial in double precision, then a single
  // block adds the partials. The second pass relies on the first being queued ahead of it on the
  // same stream.
  cuda_detail::launch_sum_gh_pass1_kernel(linear_shape(cuda_detail::kSumBlocks, cuda_detail::kSumThreads), t.gh_a.ptr,
                                          m, t.sum_partials.ptr);
  check_launch("leaf root sum pass1 launch");
  cuda_detail::launch_sum_gh_pass2_kernel(linear_shape(1, cuda_detail::kSerialThreads), t.sum_partials.ptr,
                                          cuda_detail::kSumBlocks, t.sum_total.ptr);
  check_launch("leaf root sum pass2 launch");
  const std::uint32_t* list = leaf.hist_op.device.ptr;
  s.launch_histograms(static_cast<std::uint32_t>(dataset.n_rows()), dataset.n_features(), 1, cuda_detail::row_slices(m),
                      t.gh_a.ptr, t.rows_a.ptr, list, list + 1, leaf.leaf_pool.ptr, list + 2);
  check_launch("leaf root hist launch");
  // Reserved here because stamp_leaves writes the row-to-leaf map only at the end of the tree.
  t.row_node.reserve(dataset.n_rows());

  watch.lap();
  cuda_detail::Double2 total{};
  cuda_detail::fetch_list(&total, t.sum_total.ptr, 1, "leaf root sums fetch");
  // The total was accumulated in double and is rounded to float here. upload_find_inputs widens it
  // again, so the split search works with the rounded sum.
  root.sum_grad = static_cast<float>(total.x);
  root.sum_hess = static_cast<float>(total.y);
  root.sum_count = m;
  if (s.profile.enabled) {
    s.profile.root_sums += watch.lap();
    s.profile.launches += 1;
    s.profile.nodes += 1;
  }
  return true;
}

cuda_detail::LeafSplitResult CudaHistogramEngine::split_children(const Dataset& dataset,
                                                                 const cuda_detail::LeafSplitRequest& request) {
  (void)dataset;
  Impl& s = *impl;
  auto& t = s.tree;
  auto& leaf = s.leaf;
  detail::Stopwatch watch;
  const std::uint32_t slot = request.slot;
  const std::uint32_t begin = leaf.leaf_begins.at(slot);
  const std::uint32_t count = leaf.leaf_counts.at(slot);
  cuda_detail::PartOpDev* op = leaf.split_op.prepare(1);
  *op = cuda_detail::PartOpDev{begin, count, request.feature, request.bin, request.default_left ? 1u : 0u};
  leaf.split_op.upload(1);
  // 10000 rows take 3 blocks of 4096. The minimum of 1 keeps the grid valid for a leaf without
  // rows.
  const std::uint32_t nb = std::max(1u, cuda_detail::ceil_blocks(count, cuda_detail::kPartBlockRows));
  t.go_left.reserve(s.bins_rows);
  t.block_counts.reserve(nb);
  t.left_counts_dev.reserve(1);
  if (s.profile.enabled) s.profile.part_stage += watch.lap();

  const cuda_detail::RouteArgs route{s.plane_bin_counts(),
                                     t.rows_a.ptr,
                                     leaf.split_op.device.ptr,
                                     static_cast<std::uint32_t>(s.bins_rows),
                                     static_cast<std::uint32_t>(s.bins_features),
                                     nb,
                                     t.go_left.ptr,
                                     t.block_counts.ptr};
  LaunchShape shape = linear_shape(nb, cuda_detail::kPartThreads);
  if (s.u8_bins) {
    cuda_detail::launch_route_count_kernel(shape, s.plane_u8(), route, 0);
  } else {
    cuda_detail::launch_route_count_kernel(shape, s.plane_u16(), route, 0);
  }
  check_launch("leaf route launch");
  // Works in place: block_counts goes in as left counts per block, and the scatter below reads the
  // same buffer as its block offsets. Scattering before this scan would place rows by raw counts.
  cuda_detail::launch_seg_scan_kernel(linear_shape(1, cuda_detail::kSerialThreads), t.block_counts.ptr, nb,
                                      t.left_counts_dev.ptr);
  check_launch("leaf seg scan launch");
  t.rows_b.reserve(s.bins_rows);
  t.gh_b.reserve(s.bins_rows);
  const cuda_detail::ScatterArgs scatter{
      t.rows_a.ptr, t.gh_a.ptr,   t.go_left.ptr, leaf.split_op.device.ptr, t.block_counts.ptr, t.left_counts_dev.ptr,
      nb,           t.rows_b.ptr, t.gh_b.ptr};
  cuda_detail::launch_scatter_kernel(shape, scatter, 0);
  check_launch("leaf scatter launch");
  // Only the leaf's range comes back; rows_a stays the current buffer.
  if (count != 0) {
    // Leaves are split one at a time, so the other leaves' rows are current only in rows_a.
    // Swapping the buffers, as the level steps do, would lose them; copying back this range keeps
    // each leaf's range valid in one buffer.
    cuda_check(rt::memcpy_async(t.rows_a.ptr + begin, t.rows_b.ptr + begin, std::size_t{count} * sizeof(std::uint32_t),
                                rt::CopyKind::device_to_device),
               "leaf rows copy-back");
    cuda_check(rt::memcpy_async(t.gh_a.ptr + begin, t.gh_b.ptr + begin,
                                std::size_t{count} * sizeof(cuda_detail::Float2), rt::CopyKind::device_to_device),
               "leaf gh copy-back");
  }
  t.left_counts.resize(1);
  cuda_detail::fetch_list(t.left_counts.data(), t.left_counts_dev.ptr, 1, "fetch");
  if (s.profile.enabled) {
    s.profile.launches += 1;
    s.profile.gpu += watch.lap();
  }
  const std::uint32_t left = t.left_counts[0];
  const std::uint32_t right = count - left;
  // A one-sided split takes no slot and leaves the parent's range and histogram in place. The
  // caller has to look at the counts first, since the zeros returned as slots also name the root's
  // slot.
  if (left == 0 || right == 0) return {0, 0, left, right};
  // The root holds one slot and each real split takes one more, so a tree of pool_capacity leaves
  // just fits. One split beyond that ends here.
  if (leaf.pool_used >= leaf.pool_capacity) throw std::runtime_error("cuda: leaf histogram pool exhausted");
  // The built child takes the fresh, all-zero slot; the other keeps the
  // parent's slot and histogram.
  const std::uint32_t fresh = leaf.pool_used;
  leaf.pool_used += 1;
  const bool left_built = built_child(left, right) == 0;
  const std::uint32_t left_slot = left_built ? fresh : slot;
  const std::uint32_t right_slot = left_built ? slot : fresh;
  // One child overwrites the parent's entries, which is why begin and count were copied out at the
  // start. A parent at 200 with 1000 rows and 300 going left gives ranges 200 with 300 rows and
  // 500 with 700.
  leaf.leaf_begins[left_slot] = begin;
  leaf.leaf_counts[left_slot] = left;
  leaf.leaf_begins[right_slot] = begin + left;
  leaf.leaf_counts[right_slot] = right;
  return {left_slot, right_slot, left, right};
}

void CudaHistogramEngine::build_leaf_children(const Dataset& dataset, std::uint32_t small_slot,
                                              std::uint32_t large_slot) {
  Impl& s = *impl;
  auto& t = s.tree;
  auto& leaf = s.leaf;
  detail::Stopwatch watch;
  const std::uint32_t begin = leaf.leaf_begins.at(small_slot);
  const std::uint32_t count = leaf.leaf_counts.at(small_slot);
  // The small slot is checked by the at() calls above, but the large one goes straight to the
  // device, where a bad index would write outside the pool.
  if (large_slot >= leaf.pool_capacity) {
    throw std::invalid_argument("CudaHistogramEngine::build_leaf_children: slot beyond the pool");
  }
  std::uint32_t* op = leaf.hist_op.prepare(3);
  op[0] = begin;
  op[1] = count;
  op[2] = small_slot;
  leaf.hist_op.upload(3);
  if (s.profile.enabled) s.profile.adv_stage += watch.lap();
  const std::uint32_t* list = leaf.hist_op.device.ptr;
  // A child of 512 rows is built in slices by launch_histograms; one of 511 goes to a single block
  // of the small-node kernel.
  if (count >= cuda_detail::kSmallNodeRows) {
    s.launch_histograms(static_cast<std::uint32_t>(dataset.n_rows()), dataset.n_features(), 1,
                        cuda_detail::row_slices(count), t.gh_a.ptr, t.rows_a.ptr, list, list + 1, leaf.leaf_pool.ptr,
                        list + 2);
  } else {
    const cuda_detail::HistArgs args{t.gh_a.ptr,
                                     t.rows_a.ptr,
                                     list,
                                     list + 1,
                                     t.selected_dev.ptr,
                                     s.plane_bin_counts(),
                                     static_cast<std::uint32_t>(dataset.n_rows()),
                                     static_cast<std::uint32_t>(dataset.n_features()),
                                     t.n_selected,
                                     leaf.leaf_pool.ptr,
                                     t.hist_width,
                                     list + 2};
    const LaunchShape shape = linear_shape(1, cuda_detail::kSmallHistThreads);
    if (s.u8_bins) {
      cuda_detail::launch_hist_small_kernel(shape, s.plane_u8(), args);
    } else {
      cuda_detail::launch_hist_small_kernel(shape, s.plane_u16(), args);
    }
  }
  check_launch("leaf hist launch");
  const std::uint64_t w = std::uint64_t{t.hist_width} * t.n_selected;
  // The large slot still holds the parent's histogram, so taking away the small child's leaves the
  // larger child's. It must be queued after the build and run once per split; a second call would
  // subtract the small child twice.
  cuda_detail::launch_subtract_inplace_kernel(
      linear_shape(cuda_detail::subtract_blocks(w), cuda_detail::kSubtractThreads), leaf.leaf_pool.ptr, large_slot,
      small_slot, w);
  check_launch("leaf subtract launch");
  if (s.profile.enabled) {
    s.profile.launches += 1;
    s.profile.nodes += 2;
    s.profile.gpu += watch.lap();
  }
}

bool CudaHistogramEngine::Impl::upload_find_inputs(std::span<const SplitInput> leaves, const std::uint32_t* slots) {
  const std::size_t n = leaves.size();
  // One buffer carries two tables: 2n sums, then 2n bounds. For two leaves the sums fill places 0
  // to 3 and the bounds 4 to 7, which is why the caller passes sums + 2 * n as the bounds.
  double* sums = leaf.find_sums.prepare(4 * n);
  std::uint32_t* slot_list = leaf.find_slots.prepare(n);
  bool masked = false;
  for (std::size_t k = 0; k < n; ++k) {
    sums[2 * k] = static_cast<double>(leaves[k].sum_grad);
    sums[2 * k + 1] = static_cast<double>(leaves[k].sum_hess);
    sums[2 * n + 2 * k] = leaves[k].lower_bound;
    sums[2 * n + 2 * k + 1] = leaves[k].upper_bound;
    slot_list[k] = slots[k];
    // One restricted leaf is enough to need the mask for the whole launch. The result tells the
    // caller whether to pass the mask buffer or null.
    masked = masked || !leaves[k].allowed_features.empty();
  }
  leaf.find_sums.upload(4 * n);
  leaf.find_slots.upload(n);
  if (masked) upload_feature_mask(leaves);
  return masked;
}

void CudaHistogramEngine::find_leaf_splits(const Dataset& dataset, const TreeConfig& config,
                                           std::span<const SplitInput> leaves, std::span<const std::uint32_t> slots,
                                           std::span<SplitOutput> out, std::span<HistCell> cells) {
  (void)dataset;
  Impl& s = *impl;
  auto& t = s.tree;
  auto& leaf = s.leaf;
  const std::size_t n = leaves.size();
  // Each leaf has one output and two cells. Checking ahead of the uploads means a bad call queues
  // nothing.
  if (slots.size() < n || out.size() < n || cells.size() < 2 * n) {
    throw std::invalid_argument("CudaHistogramEngine::find_leaf_splits: slots or outputs shorter than the leaves");
  }
  if (n == 0) return;
  for (std::size_t k = 0; k < n; ++k) {
    if (slots[k] >= leaf.pool_capacity) {
      throw std::invalid_argument("CudaHistogramEngine::find_leaf_splits: slot beyond the pool");
    }
  }
  detail::Stopwatch watch;
  s.profile_wait(watch, false);
  const bool masked = s.upload_find_inputs(leaves, slots.data());
  if (s.profile.enabled) s.profile.find_stage += watch.lap();
  const double* sums = leaf.find_sums.device.ptr;
  // The histogram pointer is the start of the pool, and the slot list picks each leaf's histogram.
  // The output stays null here; the results are fetched from node_best_dev after
  // launch_node_search.
  const cuda_detail::FindArgs args{leaf.leaf_pool.ptr,
                                   t.selected_dev.ptr,
                                   s.plane_bin_counts(),
                                   sums,
                                   sums + 2 * n,
                                   masked ? t.feature_mask_dev.ptr : nullptr,
                                   leaf.leaf_monotone_dev.ptr,
                                   t.n_selected,
                                   t.hist_width,
                                   Impl::split_params(config),
                                   nullptr,
                                   leaf.find_slots.device.ptr};
  s.launch_node_search(args, static_cast<std::uint32_t>(n), "leaf find launch", "leaf reduce launch");
  t.node_best.resize(n);
  cuda_detail::fetch_list(t.node_best.data(), t.node_best_dev.ptr, n, "fetch");
  if (s.profile.enabled) {
    s.profile.launches += 1;
    s.profile.gpu += watch.lap();
  }
  s.to_split_outputs(leaves, config, out, cells);
  if (s.profile.enabled) s.profile.unpack += watch.lap();
}

void CudaHistogramEngine::stamp_leaves(std::span<const std::pair<std::uint32_t, std::uint32_t>> leaves) {
  Impl& s = *impl;
  // The first of each pair is a pool slot, since the ranges are kept by slot. rows_a is the right
  // list at any point of the tree because each split copies its range back.
  s.stamp_ranges(leaves, s.leaf.leaf_begins, s.leaf.leaf_counts, s.tree.rows_a.ptr, "leaf stamp launch");
}

}  // namespace tavrel
