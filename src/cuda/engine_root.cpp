// The engine's tree start: gradient pairs on the device, the root's rows,
// totals and histogram; and the histogram machinery every build shares
// (shared-memory budget, feature selection, the launch policy).

#include <algorithm>
#include <cstdio>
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

namespace cuda_detail {

// Guards the casts to 32 bits made throughout the engine: 4294967295 passes, while 4294967296
// would wrap to 0 and throws instead. Zero is accepted for either count.
void check_device_extent(std::size_t n_rows, std::size_t n_features) {
  constexpr std::size_t kLimit = 0xFFFFFFFFu;
  if (n_rows > kLimit) {
    throw std::invalid_argument("cuda: " + std::to_string(n_rows) +
                                " rows exceed the device limit of 4294967295 rows (32-bit row ids)");
  }
  if (n_features > kLimit) {
    throw std::invalid_argument("cuda: " + std::to_string(n_features) +
                                " features exceed the device limit of 4294967295 features (32-bit feature ids)");
  }
}

}  // namespace cuda_detail

// ---------------------------------------------------------------------------
// Histogram machinery.

void CudaHistogramEngine::Impl::configure_shared_memory() {
  if (shared_configured) return;
  // Set before the device is queried, so the setup is tried once per engine; if a query fails,
  // shared_budget keeps its value for good.
  shared_configured = true;
  int device = 0;
  if (rt::get_device(device) != rt::kSuccess) {
    // The failure is handled by keeping the budget, so the runtime's stored error is cleared;
    // otherwise a later error check could report it against an unrelated launch.
    cuda_detail::clear_last_error();
    return;
  }
  int optin = 0;
  if (rt::device_get_attribute(optin, rt::Attribute::max_shared_memory_per_block_optin, device) != rt::kSuccess) {
    cuda_detail::clear_last_error();
    return;
  }
  // 49152 bytes is 48 KiB, which a CUDA kernel may use without opting in, so a maximum no larger
  // than that gains nothing.
  if (optin <= 49152) return;
  // Both kernels are set up, whatever the current cell type, and the budget grows only if both
  // accept. It is then valid for u8 and u16 bins alike, should a later dataset switch between
  // them.
  const bool u8_ok = cuda_detail::set_hist_kernel_max_shared(true, optin) == rt::kSuccess;
  const bool u16_ok = cuda_detail::set_hist_kernel_max_shared(false, optin) == rt::kSuccess;
  if (u8_ok && u16_ok) shared_budget = static_cast<std::size_t>(optin);
  cuda_detail::clear_last_error();  // a refused setting only keeps the budget
}

// Builds the two maps between features and their positions in the tree. Selecting features 4 and 1
// out of 5 gives selected = {4, 1} and selected_pos = {none, 1, none, none, 0}, where none is
// kNotSelected. Each id must be below n_features, as it indexes selected_pos directly.
void CudaHistogramEngine::Impl::select_features(const std::uint32_t* features, std::size_t n_selected,
                                                std::size_t n_features) {
  tree.selected.assign(features, features + n_selected);
  cuda_detail::upload_list(tree.selected_dev, tree.selected);
  tree.selected_pos.assign(n_features, cuda_detail::kNotSelected);
  for (std::size_t i = 0; i < n_selected; ++i) tree.selected_pos[features[i]] = static_cast<std::uint32_t>(i);
  cuda_detail::upload_list(tree.selected_pos_dev, tree.selected_pos);
}

// Builds the histograms of n_nodes nodes, each given by a begin and a count in rows and a slot in
// hist. It reads hist_width, n_selected and the selection maps from tree, so make_root must have
// set them for this tree.
void CudaHistogramEngine::Impl::launch_histograms(std::uint32_t n_rows, std::size_t n_features, std::uint32_t n_nodes,
                                                  std::uint32_t z, const Float2* pairs, const std::uint32_t* rows,
                                                  const std::uint32_t* begins, const std::uint32_t* counts,
                                                  double* hist, const std::uint32_t* slots) {
  // Eight per-lane float histograms fit 48 KiB up to 768 bins per feature
  // (the tiled kernel has no static shared memory besides them).
  const bool tiled = tree.hist_width <= 1536;
  // hist_width counts values, two per bin. Tiled blocks keep eight lanes of 4-byte floats, 32
  // bytes per value; the others keep one feature in doubles, 8 bytes per value. With 256 bins the
  // width is 512 and a tiled block takes 16384 bytes; with 1024 bins it is 2048 and a one-feature
  // block takes 16384 as well.
  const std::uint32_t shared_bytes = tiled ? 32 * tree.hist_width : 8 * tree.hist_width;
  // Printed once per engine, so the line describes the first build; a later tree with another
  // hist_width may take the other path.
  if (profile.enabled && !layout_printed) {
    layout_printed = true;
    std::string line = "tavrel: bin plane is tile-blocked, width 8, ";
    line += u8_bins ? "u8" : "u16";
    line += " cells; histogram build is ";
    line += tiled ? "tiled" : "one feature per block";
    line += " at " + std::to_string(shared_bytes) + " shared bytes per block\n";
    std::fputs(line.c_str(), stderr);
  }
  LaunchShape shape;
  // Tiles cover neighbouring columns of the whole dataset, so the tiled grid spans all features,
  // selected or not: 20 features in tiles of 8 need 3 blocks. The other kernel gets one block per
  // selected feature.
  shape.grid.x = tiled ? cuda_detail::ceil_blocks(static_cast<std::uint32_t>(n_features), cuda_detail::kTileWidth)
                       : tree.n_selected;
  shape.grid.y = n_nodes;
  shape.grid.z = z;
  shape.block.x = cuda_detail::kHistThreads;
  shape.shared_bytes = shared_bytes;
  // One argument carries either map. Tiled blocks start from dataset columns and need each
  // feature's position, or kNotSelected; one-feature blocks start from a position and need its
  // feature.
  const cuda_detail::HistArgs args{pairs,
                                   rows,
                                   begins,
                                   counts,
                                   tiled ? tree.selected_pos_dev.ptr : tree.selected_dev.ptr,
                                   plane_bin_counts(),
                                   n_rows,
                                   static_cast<std::uint32_t>(n_features),
                                   tree.n_selected,
                                   hist,
                                   tree.hist_width,
                                   slots};
  // A large grid may go out in several launches. y0 tells the kernel where a piece starts along
  // the node axis, so that it picks the right begins, counts and slots.
  cuda_detail::launch_in_pieces(shape, [&](const LaunchShape& piece, std::uint32_t y0, std::uint32_t) {
    if (tiled) {
      if (u8_bins) {
        cuda_detail::launch_hist_tile_kernel(piece, plane_u8(), args, y0);
      } else {
        cuda_detail::launch_hist_tile_kernel(piece, plane_u16(), args, y0);
      }
    } else if (u8_bins) {
      cuda_detail::launch_hist_kernel(piece, plane_u8(), args, y0);
    } else {
      cuda_detail::launch_hist_kernel(piece, plane_u16(), args, y0);
    }
  });
}

// ---------------------------------------------------------------------------
// Gradient pairs and the root.

void CudaHistogramEngine::begin_tree(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess) {
  // In both modes the result is row_gh, one pair per dataset row in row order. make_root gathers
  // the root's pairs from it, so this call has to come first.
  Impl& s = *impl;
  cuda_detail::check_device_extent(dataset.n_rows(), dataset.n_features());
  const bool resident = s.resident_state.resident_active;
  if (!resident && grad.size() != hess.size()) {
    throw std::invalid_argument("CudaHistogramEngine::begin_tree: grad and hess differ in length");
  }
  // The resident scores belong to one row count: a dataset of another is
  // refused before any device work.
  if (resident && dataset.n_rows() != s.resident_state.resident_rows) {
    throw std::invalid_argument("CudaHistogramEngine::begin_tree: the dataset has " +
                                std::to_string(dataset.n_rows()) + " rows, the device-resident scores " +
                                std::to_string(s.resident_state.resident_rows));
  }
  s.ensure_device_bins(dataset);
  if (resident) {
    // Resident mode: the pairs come from the device scores, labels and
    // weights; the host spans are empty and ignored.
    s.resident_gradients();
    return;
  }
  detail::Stopwatch watch;
  // The cast below depends on the length of grad itself, so that is checked too; the 0 merely
  // fills the feature argument.
  cuda_detail::check_device_extent(grad.size(), 0);
  const auto n = static_cast<std::uint32_t>(grad.size());
  cuda_detail::upload_list(s.grad_dev, grad.data(), grad.size());
  cuda_detail::upload_list(s.hess_dev, hess.data(), hess.size());
  s.row_gh.reserve(n);
  cuda_detail::launch_interleave_kernel(
      linear_shape(cuda_detail::strided_blocks(n, cuda_detail::kPairThreads, 1024), cuda_detail::kPairThreads),
      s.grad_dev.ptr, s.hess_dev.ptr, n, s.row_gh.ptr);
  check_launch("interleave launch");
  if (s.profile.enabled) s.profile.gh += watch.lap();
}

// Fills tree.rows_a with the root's row ids and returns their number. They come from the cached
// copy, from a kernel that writes 0 .. n-1, or from the caller's list.
std::uint32_t CudaHistogramEngine::Impl::load_root_rows(const SplitInput& root, bool all_rows) {
  const auto n = static_cast<std::uint32_t>(all_rows ? root.sum_count : root.rows.size());
  tree.rows_a.reserve(n);
  // The match is by row count, since the ids 0 .. n-1 are the same for every dataset of that
  // length. Testing n against 0 keeps an empty root from matching an empty cache.
  if (n == bins_rows && tree.root_rows_cached == bins_rows && n != 0) {
    cuda_check(rt::memcpy(tree.rows_a.ptr, tree.root_rows_cache.ptr, std::size_t{n} * sizeof(std::uint32_t),
                          rt::CopyKind::device_to_device),
               "root rows restore");
    return n;
  }
  if (all_rows) {
    cuda_detail::launch_in_pieces(
        linear_shape(cuda_detail::ceil_blocks(n, cuda_detail::kPairThreads), cuda_detail::kPairThreads),
        [&](const LaunchShape& shape, std::uint32_t, std::uint32_t) {
          cuda_detail::launch_iota_kernel(shape, tree.rows_a.ptr, n);
        });
    check_launch("iota launch");
  } else {
    cuda_detail::upload_list(tree.rows_a, root.rows);
  }
  // Only a root as long as the dataset is kept; a sampled subset changes between trees. rows_a is
  // the tree's working buffer, hence the separate copy.
  if (n == bins_rows && n != 0) {
    tree.root_rows_cache.reserve(n);
    cuda_check(rt::memcpy(tree.root_rows_cache.ptr, tree.rows_a.ptr, std::size_t{n} * sizeof(std::uint32_t),
                          rt::CopyKind::device_to_device),
               "root rows cache");
    // Recorded after the copy, so a copy that throws does not mark the cache as filled for this
    // row count.
    tree.root_rows_cached = bins_rows;
  }
  return n;
}

// Puts the pairs into the order of the row list, so that out and rows match position by position
// and the histogram launch can take them side by side.
void CudaHistogramEngine::Impl::gather_root_gh(const Float2* pairs, const std::uint32_t* rows, std::uint32_t n,
                                               Float2* out) {
  cuda_detail::launch_gather_gh_kernel(
      linear_shape(cuda_detail::strided_blocks(n, cuda_detail::kPairThreads, 512), cuda_detail::kPairThreads), pairs,
      rows, n, out);
  check_launch("gather launch");
}

namespace {

// The two fixed-order passes of the root sums over the first n pairs.
void launch_root_sums(CudaHistogramEngine::Impl& s, const cuda_detail::Float2* pairs, std::uint32_t n,
                      const char* pass1_label, const char* pass2_label) {
  // Pass 1 writes kSumBlocks partial sums and pass 2 adds them up in a single block. The number of
  // parts does not depend on n or on the device; this matters because floating-point sums change
  // with the order of addition.
  s.tree.sum_partials.reserve(cuda_detail::kSumBlocks);
  s.tree.sum_total.reserve(1);
  cuda_detail::launch_sum_gh_pass1_kernel(linear_shape(cuda_detail::kSumBlocks, cuda_detail::kSumThreads), pairs, n,
                                          s.tree.sum_partials.ptr);
  check_launch(pass1_label);
  cuda_detail::launch_sum_gh_pass2_kernel(linear_shape(1, cuda_detail::kSerialThreads), s.tree.sum_partials.ptr,
                                          cuda_detail::kSumBlocks, s.tree.sum_total.ptr);
  check_launch(pass2_label);
}

}  // namespace

// Starts a tree after begin_tree: selects its features, loads the root's rows, builds their
// histogram in slot 0 of level_hist[0] and fills in the root's totals. It returns false, with root
// and the tree state unchanged, when there are no features or a histogram exceeds the shared
// budget.
bool CudaHistogramEngine::make_root(const Dataset& dataset, std::span<const float> grad, std::span<const float> hess,
                                    SplitInput& root, std::span<const std::uint32_t> features) {
  Impl& s = *impl;
  if (features.empty()) {
    s.configure_shared_memory();
    return false;
  }
  std::size_t max_bins = 0;
  for (const std::uint32_t f : features) max_bins = std::max(max_bins, dataset.n_bins(f));
  s.configure_shared_memory();
  // Only this tree's features count here, so a dataset with one very wide feature can still be
  // used for trees that leave it out.
  if (max_bins * 16 > s.shared_budget) return false;

  auto& t = s.tree;
  t.n_selected = static_cast<std::uint32_t>(features.size());
  // Every selected feature gets the room of the widest one. Features of 100 and 256 bins both take
  // 512 doubles, so the root slot holds 1024 doubles, or 8192 bytes.
  t.hist_width = static_cast<std::uint32_t>(2 * max_bins);
  s.select_features(features.data(), features.size(), dataset.n_features());
  // An empty row list means every row only if sum_count agrees with the bins; with any other count
  // it is a root without rows, and n becomes 0.
  const bool all_rows = root.rows.empty() && root.sum_count == s.bins_rows;
  const auto n = static_cast<std::uint32_t>(all_rows ? root.sum_count : root.rows.size());

  detail::Stopwatch watch;
  t.buffer_side = 1;
  const std::size_t slot_doubles = std::size_t{t.n_selected} * t.hist_width;
  t.level_hist[0].reserve(slot_doubles);
  // The buffer is kept from tree to tree and would otherwise still hold earlier sums.
  cuda_check(rt::memset(t.level_hist[0].ptr, 0, slot_doubles * sizeof(double)), "zero root slot");
  s.load_root_rows(root, all_rows);
  // The root is passed as a level of one node: its rows begin at 0, number n, and its histogram
  // goes to slot 0.
  t.large_begins.assign(1, 0);
  t.large_counts.assign(1, n);
  t.large_slots.assign(1, 0);
  cuda_detail::upload_list(t.large_begins_dev, t.large_begins);
  cuda_detail::upload_list(t.large_counts_dev, t.large_counts);
  cuda_detail::upload_list(t.large_slots_dev, t.large_slots);
  if (s.profile.enabled) s.profile.root_stage += watch.lap();

  // Row order equals root order when the root holds every row.
  if (all_rows) launch_root_sums(s, s.row_gh.ptr, n, "root sum pass1 launch", "root sum pass2 launch");
  t.gh_a.reserve(n);
  s.gather_root_gh(s.row_gh.ptr, t.rows_a.ptr, n, t.gh_a.ptr);
  const std::uint32_t z = cuda_detail::row_slices(n);
  if (s.profile.enabled) {
    // Events 1 and 2 bracket the histogram launch on the device. They are only recorded here;
    // events_pending notes that their times are still to be read.
    s.record_event(1);
    cuda_check(rt::event_record(t.events[1]), "profile event record");
  }
  s.launch_histograms(static_cast<std::uint32_t>(dataset.n_rows()), dataset.n_features(), 1, z, t.gh_a.ptr,
                      t.rows_a.ptr, t.large_begins_dev.ptr, t.large_counts_dev.ptr, t.level_hist[0].ptr,
                      t.large_slots_dev.ptr);
  check_launch("root hist launch");
  if (s.profile.enabled) {
    cuda_check(rt::event_record(t.events[2]), "profile event record");
    t.events_pending = true;
  }
  t.node_begins.assign(1, 0);
  t.node_counts.assign(1, n);
  // Sized for all dataset rows, not just the root's n.
  t.row_node.reserve(dataset.n_rows());

  // Discards the time since root_stage, so that root_sums covers only the work below and not the
  // gather and histogram launches.
  watch.lap();
  double G = 0.0, H = 0.0;
  // A full root had its sums launched earlier, so only the fetch is left. A partial root in
  // resident mode is summed on the device from its gathered pairs, because the host spans are
  // empty then.
  if (all_rows || s.resident_state.resident_active) {
    if (!all_rows) {
      launch_root_sums(s, t.gh_a.ptr, n, "resident root sum pass1 launch", "resident root sum pass2 launch");
    }
    cuda_detail::Double2 total{};
    cuda_detail::fetch_list(&total, t.sum_total.ptr, 1, all_rows ? "root sums fetch" : "resident root sums fetch");
    G = total.x;
    H = total.y;
  } else {
    // The remaining case, a row list with host gradients, is summed here in list order. Doubles
    // keep small terms that a float total would drop: in float, 16777216 + 1 stays 16777216.
    for (const std::uint32_t r : root.rows) {
      G += static_cast<double>(grad[r]);
      H += static_cast<double>(hess[r]);
    }
  }
  if (s.profile.enabled) s.profile.root_sums += watch.lap();
  // Narrowed to float once, after all additions are done.
  root.sum_grad = static_cast<float>(G);
  root.sum_hess = static_cast<float>(H);
  // For a listed root this replaces the caller's count with the length of the list.
  root.sum_count = n;
  if (s.profile.enabled) {
    s.profile.launches += 1;
    s.profile.nodes += 1;
  }
  return true;
}

}  // namespace tavrel
