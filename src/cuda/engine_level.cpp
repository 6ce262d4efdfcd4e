// The engine's level steps: stamping nodes into the row-to-node map,
// partitioning a level's rows into the children, the children's histograms
// (smaller child built, larger by subtraction), and the tree epilogue.

#include <algorithm>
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

namespace {

// A grid of `blocks` x `rows` blocks of `threads` threads.
LaunchShape grid_shape(std::uint32_t blocks, std::uint32_t rows, std::uint32_t threads) {
  // The x dimension holds the blocks that share one node or operation, and y counts those nodes or
  // operations. launch_in_pieces relies on this when it passes a piece's first row as y0.
  LaunchShape shape;
  shape.grid.x = blocks;
  shape.grid.y = rows;
  shape.block.x = threads;
  return shape;
}

}  // namespace

// ---------------------------------------------------------------------------
// Stamping and partitioning.

void CudaHistogramEngine::Impl::stamp_ranges(std::span<const std::pair<std::uint32_t, std::uint32_t>> stamps,
                                             const std::vector<std::uint32_t>& begins,
                                             const std::vector<std::uint32_t>& counts, const std::uint32_t* rows,
                                             const char* label) {
  // An empty list would ask for a grid of zero blocks, which CUDA rejects as an invalid launch.
  if (stamps.empty()) return;
  auto& t = tree;
  detail::Stopwatch watch;
  t.part_ops.clear();
  t.stamp_values.clear();
  for (const auto& [k, value] : stamps) {
    // A stamp needs just the node's range, so the split fields stay zero. The at() calls throw for
    // a node that has no range. Operation i and value i belong together, so both lists grow in
    // step.
    t.part_ops.push_back(cuda_detail::PartOpDev{begins.at(k), counts.at(k), 0, 0, 0});
    t.stamp_values.push_back(value);
  }
  cuda_detail::upload_list(t.part_ops_dev, t.part_ops);
  cuda_detail::upload_list(t.stamp_values_dev, t.stamp_values);
  cuda_detail::launch_stamp_kernel(linear_shape(static_cast<std::uint32_t>(stamps.size()), cuda_detail::kStampThreads),
                                   rows, t.part_ops_dev.ptr, t.stamp_values_dev.ptr, t.row_node.ptr);
  check_launch(label);
  if (profile.enabled) profile.fin_stamp += watch.lap();
}

void CudaHistogramEngine::stamp_nodes(std::span<const std::pair<std::uint32_t, std::uint32_t>> stamps) {
  Impl& s = *impl;
  // The ranges and the row list both describe the current side. Nodes that end at this level must
  // be stamped before build_children or advance_level switches to the next level's ranges.
  s.stamp_ranges(stamps, s.tree.node_begins, s.tree.node_counts, s.current_rows().ptr, "stamp launch");
}

void CudaHistogramEngine::apply_level(const Dataset& dataset, std::span<const cuda_detail::PartOp> ops,
                                      std::span<std::uint32_t> counts) {
  (void)dataset;
  Impl& s = *impl;
  auto& t = s.tree;
  const std::size_t n = ops.size();
  if (n == 0) {
    // Without splits there are no children. Clearing the lists keeps a later advance_level from
    // taking over ranges left from an earlier level.
    t.next_begins.clear();
    t.next_counts.clear();
    return;
  }
  if (counts.size() < 2 * n) throw std::invalid_argument("CudaHistogramEngine::apply_level: counts too short");
  for (const cuda_detail::PartOp& op : ops) {
    // Children are numbered within 2n slots, so three splits allow 0 to 5. set_child_ranges writes
    // by these numbers without a bounds check and depends on this one.
    if (op.left >= 2 * n || op.right >= 2 * n) {
      throw std::invalid_argument("CudaHistogramEngine::apply_level: child slot beyond twice the split count");
    }
  }
  detail::Stopwatch watch;
  t.part_ops.clear();
  std::uint32_t largest = 0;
  for (const cuda_detail::PartOp& op : ops) {
    // Parents index the current level's ranges, which stay unchanged here; the children's go to
    // next_begins and next_counts until the level advances.
    const std::uint32_t count = t.node_counts.at(op.parent);
    t.part_ops.push_back(
        cuda_detail::PartOpDev{t.node_begins.at(op.parent), count, op.feature, op.bin, op.default_left != 0 ? 1u : 0u});
    largest = std::max(largest, count);
  }
  cuda_detail::upload_list(t.part_ops_dev, t.part_ops);
  t.go_left.reserve(s.bins_rows);
  // The operations share one grid width, set by the largest parent. Parents of 10000 and 300 rows
  // give 3 blocks per operation and 6 block counts, with some blocks of the smaller parent left
  // without rows.
  const std::uint32_t nb = std::max(1u, cuda_detail::ceil_blocks(largest, cuda_detail::kPartBlockRows));
  t.block_counts.reserve(cuda_detail::checked_bytes(nb, n));
  t.left_counts_dev.reserve(n);
  if (s.profile.enabled) s.profile.part_stage += watch.lap();

  const auto n32 = static_cast<std::uint32_t>(n);
  const cuda_detail::RouteArgs route{s.plane_bin_counts(),
                                     s.current_rows().ptr,
                                     t.part_ops_dev.ptr,
                                     static_cast<std::uint32_t>(s.bins_rows),
                                     static_cast<std::uint32_t>(s.bins_features),
                                     nb,
                                     t.go_left.ptr,
                                     t.block_counts.ptr};
  // A grid with more operations than the hardware allows is cut along y. Each piece gets y0, so
  // its blocks still find their own operation and their own part of block_counts.
  cuda_detail::launch_in_pieces(grid_shape(nb, n32, cuda_detail::kPartThreads),
                                [&](const LaunchShape& piece, std::uint32_t y0, std::uint32_t) {
                                  if (s.u8_bins) {
                                    cuda_detail::launch_route_count_kernel(piece, s.plane_u8(), route, y0);
                                  } else {
                                    cuda_detail::launch_route_count_kernel(piece, s.plane_u16(), route, y0);
                                  }
                                });
  check_launch("route launch");
  // One block per operation scans that operation's nb counts in place, and the scatter reads them
  // as offsets. The number of left rows per operation goes to left_counts_dev.
  cuda_detail::launch_seg_scan_kernel(linear_shape(n32, cuda_detail::kSerialThreads), t.block_counts.ptr, nb,
                                      t.left_counts_dev.ptr);
  check_launch("seg scan launch");
  // Reserved before the arguments are filled, because growing a buffer may change its pointer.
  s.other_rows().reserve(s.bins_rows);
  s.other_gh().reserve(s.bins_rows);
  const cuda_detail::ScatterArgs scatter{s.current_rows().ptr,
                                         s.current_gh().ptr,
                                         t.go_left.ptr,
                                         t.part_ops_dev.ptr,
                                         t.block_counts.ptr,
                                         t.left_counts_dev.ptr,
                                         nb,
                                         s.other_rows().ptr,
                                         s.other_gh().ptr};
  // Reads the current side and writes the other. Just the ranges of split nodes are written, so
  // the rows of a node that is not split are found only on the current side.
  cuda_detail::launch_in_pieces(grid_shape(nb, n32, cuda_detail::kPartThreads),
                                [&](const LaunchShape& piece, std::uint32_t y0, std::uint32_t) {
                                  cuda_detail::launch_scatter_kernel(piece, scatter, y0);
                                });
  check_launch("scatter launch");
  t.left_counts.resize(n);
  cuda_detail::fetch_list(t.left_counts.data(), t.left_counts_dev.ptr, n, "fetch");
  if (s.profile.enabled) {
    s.profile.launches += 1;
    s.profile.gpu += watch.lap();
  }
  // Runs after the fetch, since the ranges come from the left counts on the host. The side is not
  // switched here: build_children or advance_level does that.
  s.set_child_ranges(ops, counts);
}

void CudaHistogramEngine::Impl::set_child_ranges(std::span<const cuda_detail::PartOp> ops,
                                                 std::span<std::uint32_t> counts) {
  const std::size_t n = ops.size();
  // Slots that no operation names keep a count of 0 and read as empty nodes.
  tree.next_begins.assign(2 * n, 0);
  tree.next_counts.assign(2 * n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t L = tree.left_counts[i];
    const cuda_detail::PartOpDev& op = tree.part_ops[i];
    // The left child starts where the parent did and the right one follows directly. A parent at
    // 1000 with 600 rows, 250 of them left, gives 1000 with 250 rows and 1250 with 350.
    tree.next_begins[ops[i].left] = op.begin;
    tree.next_counts[ops[i].left] = L;
    tree.next_begins[ops[i].right] = op.begin + L;
    tree.next_counts[ops[i].right] = op.count - L;
    // The caller's counts go by operation, left then right, while the ranges above go by child
    // slot. The two orders differ when the operations number their children otherwise.
    counts[2 * i] = L;
    counts[2 * i + 1] = op.count - L;
  }
}

void CudaHistogramEngine::advance_level() {
  auto& t = impl->tree;
  // Moves to the children without building histograms. build_children ends with the same switch,
  // so a level takes one or the other; after both, the side would be back at the parents' rows.
  t.buffer_side ^= 1;
  t.node_begins = t.next_begins;
  t.node_counts = t.next_counts;
}

// ---------------------------------------------------------------------------
// The next level's histograms.

std::uint32_t CudaHistogramEngine::Impl::upload_level_lists(std::span<const std::array<std::uint32_t, 3>> triples) {
  // Sorts the smaller children into two launches by row count and returns the largest count among
  // the big ones, or 0 when there are none. It reads next_begins and next_counts, so apply_level
  // must have run for this level.
  auto& t = tree;
  t.large_begins.clear();
  t.large_counts.clear();
  t.large_slots.clear();
  t.small_begins.clear();
  t.small_counts.clear();
  t.small_slots.clear();
  t.split_triples.clear();
  std::uint32_t largest = 0;
  for (const auto& [parent, smaller, larger] : triples) {
    const std::uint32_t begin = t.next_begins.at(smaller);
    const std::uint32_t count = t.next_counts.at(smaller);
    // 512 rows count as large, 511 as small. The position in either list is not the child's slot,
    // so the slot is stored beside the range.
    if (count >= cuda_detail::kSmallNodeRows) {
      t.large_begins.push_back(begin);
      t.large_counts.push_back(count);
      t.large_slots.push_back(smaller);
      largest = std::max(largest, count);
    } else {
      t.small_begins.push_back(begin);
      t.small_counts.push_back(count);
      t.small_slots.push_back(smaller);
    }
    // Both groups enter the triples, because each larger child comes from a subtraction however
    // its sibling was built.
    t.split_triples.insert(t.split_triples.end(), {parent, smaller, larger});
  }
  if (!t.large_begins.empty()) {
    cuda_detail::upload_list(t.large_begins_dev, t.large_begins);
    cuda_detail::upload_list(t.large_counts_dev, t.large_counts);
    cuda_detail::upload_list(t.large_slots_dev, t.large_slots);
  }
  if (!t.small_begins.empty()) {
    cuda_detail::upload_list(t.small_begins_dev, t.small_begins);
    cuda_detail::upload_list(t.small_counts_dev, t.small_counts);
    cuda_detail::upload_list(t.small_slots_dev, t.small_slots);
  }
  cuda_detail::upload_list(t.split_triples_dev, t.split_triples);
  return largest;
}

void CudaHistogramEngine::build_children(const Dataset& dataset,
                                         std::span<const std::array<std::uint32_t, 3>> triples) {
  const std::size_t n = triples.size();
  if (n == 0) return;
  Impl& s = *impl;
  auto& t = s.tree;
  detail::Stopwatch watch;
  const std::uint32_t largest = s.upload_level_lists(triples);
  if (s.profile.enabled) s.profile.adv_stage += watch.lap();

  const std::uint8_t side = t.buffer_side;
  // The children's histograms go to the buffer of the current side and the parents' lie in the
  // other. After the switch at the end, this level's output is what the next call reads as
  // parents.
  cuda_detail::DeviceBuffer<double>& out = t.level_hist[side];
  const cuda_detail::DeviceBuffer<double>& parents = t.level_hist[side ^ 1];
  const std::size_t slot_doubles = std::size_t{t.n_selected} * t.hist_width;
  // Room for both children of each split: 4 splits with 10 features of 512 doubles need 8 slots of
  // 5120, or 40960 doubles.
  const std::size_t level_doubles = cuda_detail::checked_bytes(2 * n, slot_doubles);
  out.reserve(level_doubles);
  if (s.profile.enabled) s.record_event(0);
  // The buffers are reused from level to level, so old values would otherwise be mixed into the
  // new histograms. This has to come after the reserve, which may replace the memory.
  cuda_check(rt::memset(out.ptr, 0, cuda_detail::checked_bytes(level_doubles, sizeof(double))), "zero level");
  // The four events mark the borders between zeroing (0 to 1), building (1 to 2) and subtraction
  // (2 to 3).
  if (s.profile.enabled) cuda_check(rt::event_record(t.events[1]), "profile event record");
  // The children's rows and pairs: the partition wrote them into the other
  // side, which becomes current below.
  const cuda_detail::Float2* pairs = s.other_gh().ptr;
  const std::uint32_t* rows = s.other_rows().ptr;
  if (!t.large_begins.empty()) {
    // The nodes of this launch share one slice count, taken from the largest of them.
    s.launch_histograms(static_cast<std::uint32_t>(dataset.n_rows()), dataset.n_features(),
                        static_cast<std::uint32_t>(t.large_begins.size()), cuda_detail::row_slices(largest), pairs,
                        rows, t.large_begins_dev.ptr, t.large_counts_dev.ptr, out.ptr, t.large_slots_dev.ptr);
  }
  if (!t.small_begins.empty()) {
    const cuda_detail::HistArgs args{pairs,
                                     rows,
                                     t.small_begins_dev.ptr,
                                     t.small_counts_dev.ptr,
                                     t.selected_dev.ptr,
                                     s.plane_bin_counts(),
                                     static_cast<std::uint32_t>(dataset.n_rows()),
                                     static_cast<std::uint32_t>(dataset.n_features()),
                                     t.n_selected,
                                     out.ptr,
                                     t.hist_width,
                                     t.small_slots_dev.ptr};
    // One block builds one small node, so the number of blocks is the length of the list.
    const LaunchShape shape =
        linear_shape(static_cast<std::uint32_t>(t.small_begins.size()), cuda_detail::kSmallHistThreads);
    if (s.u8_bins) {
      cuda_detail::launch_hist_small_kernel(shape, s.plane_u8(), args);
    } else {
      cuda_detail::launch_hist_small_kernel(shape, s.plane_u16(), args);
    }
  }
  check_launch("level hist launch");
  if (s.profile.enabled) cuda_check(rt::event_record(t.events[2]), "profile event record");
  const std::uint32_t blocks = cuda_detail::subtract_blocks(slot_doubles);
  // One grid row per triple: the larger child is its parent less the smaller child. Both kinds of
  // build must be queued first, as the subtraction reads what they wrote.
  cuda_detail::launch_in_pieces(grid_shape(blocks, static_cast<std::uint32_t>(n), cuda_detail::kSubtractThreads),
                                [&](const LaunchShape& piece, std::uint32_t y0, std::uint32_t) {
                                  cuda_detail::launch_subtract_kernel(piece, parents.ptr, out.ptr,
                                                                      t.split_triples_dev.ptr, slot_doubles, y0);
                                });
  check_launch("subtract launch");
  if (s.profile.enabled) {
    cuda_check(rt::event_record(t.events[3]), "profile event record");
    t.events_pending = true;
  }
  // Switched last, because the launches above took their rows from the other side and their output
  // buffer from the old one. From here the children are the current nodes.
  t.buffer_side ^= 1;
  t.node_begins = t.next_begins;
  t.node_counts = t.next_counts;
  if (s.profile.enabled) {
    s.profile.launches += 1;
    // Counts both children of each split, the built one and the subtracted one.
    s.profile.nodes += 2 * n;
    s.profile.gpu += watch.lap();
  }
}

// ---------------------------------------------------------------------------
// The tree epilogue.

void CudaHistogramEngine::end_tree(std::span<const float> values, std::span<float> row_values,
                                   std::span<std::uint32_t> row_leaves) {
  Impl& s = *impl;
  auto& t = s.tree;
  detail::Stopwatch watch;
  // The values are looked up by the numbers stamped into row_node, so the leaves must have been
  // stamped before this call.
  cuda_detail::upload_list(t.leaf_values_dev, values.data(), values.size());
  t.row_values_dev.reserve(row_values.size());
  const auto b = static_cast<std::uint32_t>(row_values.size());
  // 1000 rows take 4 blocks of 256. The grid has one dimension, so the first row of a piece is not
  // passed on.
  cuda_detail::launch_in_pieces(
      linear_shape(cuda_detail::ceil_blocks(b, cuda_detail::kStampThreads), cuda_detail::kStampThreads),
      [&](const LaunchShape& piece, std::uint32_t, std::uint32_t) {
        cuda_detail::launch_map_leaf_values_kernel(piece, t.row_node.ptr, t.leaf_values_dev.ptr,
                                                   static_cast<std::uint32_t>(values.size()), t.row_values_dev.ptr, b);
      });
  check_launch("epilogue map launch");
  if (s.profile.enabled) {
    s.profile.fin_map += watch.lap();
    // Waiting here happens just when profiling, to time the kernels apart from the copies. It also
    // lets collect_events read events that have completed.
    cuda_check(rt::device_synchronize(), "epilogue wait");
    s.profile.fin_wait += watch.lap();
    s.collect_events();
    // Drops the time spent on collecting events, so that it is not counted as copying.
    watch.lap();
  }
  cuda_detail::fetch_list(row_leaves.data(), t.row_node.ptr, row_leaves.size(), "epilogue leaf ids copy");
  cuda_detail::fetch_list(row_values.data(), t.row_values_dev.ptr, row_values.size(), "epilogue values copy");
  if (s.profile.enabled) s.profile.fin_d2h += watch.lap();
}

void CudaHistogramEngine::copy_leaf_ids(std::span<std::uint32_t> out) {
  // Gives the numbers last stamped for the first out.size() rows, so it has meaning only once the
  // tree's leaves are stamped.
  cuda_detail::fetch_list(out.data(), impl->tree.row_node.ptr, out.size(), "leaf ids copy");
}

}  // namespace tavrel
