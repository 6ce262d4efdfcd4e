#pragma once
// Launch functions of the histogram engine's kernels, one per kernel (and
// cell type). Each queues its kernel on stream 0 with the given shape; the
// caller checks the runtime's last error afterwards. Kernels whose second
// grid dimension counts nodes or operations take `y0`, the first block row
// of the piece (launch_in_pieces cuts grids beyond the hardware's limit),
// and add it to their block row. CUDA-free.

#include <cstdint>

#include "cuda/device_math.hpp"
#include "cuda/engine_records.hpp"
#include "cuda/launch.hpp"
#include "cuda/rt.hpp"

namespace tavrel::cuda_detail {

// Threads per block of each kernel. A kernel is written for its count (its
// shared arrays, reductions and per-thread shares are sized by it), the host
// computes grids with it, and the kernel's launch function refuses a shape
// of another block size (an invalid configuration at the launch check).
inline constexpr std::uint32_t kWarp = 32;
inline constexpr std::uint32_t kPairThreads = 256;      // interleave_kernel, iota_kernel, gather_gh_kernel
inline constexpr std::uint32_t kSumThreads = 256;       // sum_gh_pass1_kernel
inline constexpr std::uint32_t kSumBlocks = 64;         // sum_gh_pass1_kernel's grid
inline constexpr std::uint32_t kSerialThreads = kWarp;  // sum_gh_pass2, reduce and seg_scan kernels: thread 0 works
inline constexpr std::uint32_t kHistThreads = 256;      // hist_kernel, hist_tile_kernel
inline constexpr std::uint32_t kSmallHistThreads = 128;  // hist_small_kernel
inline constexpr std::uint32_t kSubtractThreads = 256;  // subtract_kernel, subtract_inplace_kernel
inline constexpr std::uint32_t kFindThreads = kWarp;    // find_kernel, level_find_kernel: one warp per block
inline constexpr std::uint32_t kNodeSumThreads = 128;   // level_child_sums_kernel
inline constexpr std::uint32_t kStampThreads = 256;     // stamp_kernel, map_leaf_values_kernel
inline constexpr std::uint32_t kPartThreads = 256;      // route_count_kernel, scatter_kernel: 16 positions each
inline constexpr std::uint32_t kSmallNodeRows = 512;    // nodes below this go to hist_small_kernel
inline constexpr std::uint32_t kSliceRows = 32768;      // row positions per histogram slice
inline constexpr std::uint32_t kMaxSlices = 64;
inline constexpr std::uint32_t kPartBlockRows = 4096;   // row positions per partition block
inline constexpr std::uint32_t kSubtractBlocks = 256;   // most blocks per slot of a subtraction
inline constexpr std::uint32_t kNotSelected = 0xFFFFFFFFu;

// Gradient pairs and the root.
void launch_interleave_kernel(const LaunchShape& shape, const float* g, const float* h, std::uint32_t n, Float2* gh);
void launch_iota_kernel(const LaunchShape& shape, std::uint32_t* out, std::uint32_t n);
void launch_sum_gh_pass1_kernel(const LaunchShape& shape, const Float2* gh, std::uint32_t n, Double2* partials);
void launch_sum_gh_pass2_kernel(const LaunchShape& shape, const Double2* partials, std::uint32_t n, Double2* out);
void launch_gather_gh_kernel(const LaunchShape& shape, const Float2* gh, const std::uint32_t* rows, std::uint32_t n,
                             Float2* out);

// The histogram kernels' arguments after the bins. `features` is the
// selected list for hist_kernel and hist_small_kernel and the inverse map
// (position per dataset feature) for hist_tile_kernel; hist_small_kernel
// reads no bin counts. Node y of the launch has counts[y] rows from position
// begins[y] of rows and pairs and goes to slot slots[y] (y when slots is null).
struct HistArgs {
  const Float2* pairs;
  const std::uint32_t* rows;
  const std::uint32_t* begins;
  const std::uint32_t* counts;
  const std::uint32_t* features;
  const std::uint32_t* bin_counts;
  std::uint32_t n_rows;
  std::uint32_t n_features;
  std::uint32_t n_selected;
  double* hist;
  std::uint32_t hist_width;
  const std::uint32_t* slots;
};
void launch_hist_kernel(const LaunchShape& shape, const std::uint8_t* bins, const HistArgs& args, std::uint32_t y0);
void launch_hist_kernel(const LaunchShape& shape, const std::uint16_t* bins, const HistArgs& args, std::uint32_t y0);
void launch_hist_tile_kernel(const LaunchShape& shape, const std::uint8_t* bins, const HistArgs& args,
                             std::uint32_t y0);
void launch_hist_tile_kernel(const LaunchShape& shape, const std::uint16_t* bins, const HistArgs& args,
                             std::uint32_t y0);
void launch_hist_small_kernel(const LaunchShape& shape, const std::uint8_t* bins, const HistArgs& args);
void launch_hist_small_kernel(const LaunchShape& shape, const std::uint16_t* bins, const HistArgs& args);
// Lets hist_kernel of the given cell type use up to `bytes` of dynamic
// shared memory per block (the device's opt-in).
rt::Status set_hist_kernel_max_shared(bool u8_cells, int bytes);

// Level histograms by subtraction: triple y = {parent, smaller, larger}.
// Slot sizes are 64-bit: a slot of 2^32 doubles or more is subtracted whole.
void launch_subtract_kernel(const LaunchShape& shape, const double* parents, double* children,
                            const std::uint32_t* triples, std::uint64_t slot_doubles, std::uint32_t y0);

// Leaf pool: pool[dst x stride + i] -= pool[src x stride + i] for i < stride.
void launch_subtract_inplace_kernel(const LaunchShape& shape, double* pool, std::uint32_t dst_slot,
                                    std::uint32_t src_slot, std::uint64_t stride);

// The grid width of a subtraction over slots of `slot_doubles` doubles: one
// block per kSubtractThreads doubles, at least 1 and at most kSubtractBlocks
// (threads loop over the rest). Formed in 64 bits.
constexpr std::uint32_t subtract_blocks(std::uint64_t slot_doubles) {
  const std::uint64_t blocks = slot_doubles / kSubtractThreads + (slot_doubles % kSubtractThreads != 0 ? 1 : 0);
  return blocks < 1 ? 1u : (blocks > kSubtractBlocks ? kSubtractBlocks : static_cast<std::uint32_t>(blocks));
}

// Split search.
struct FindArgs {
  const double* hist;
  const std::uint32_t* selected;
  const std::uint32_t* bin_counts;
  const double* node_sums;
  const double* node_bounds;
  const char* mask;  // may be null
  const std::int32_t* monotone;
  std::uint32_t n_selected;
  std::uint32_t hist_width;
  SplitParams params;
  FeatBest* out;
  const std::uint32_t* slot_map;  // may be null
};
void launch_find_kernel(const LaunchShape& shape, const FindArgs& args, std::uint32_t y0);
void launch_reduce_kernel(const LaunchShape& shape, const FeatBest* in, std::uint32_t n, FeatBest* out);
void launch_level_find_kernel(const LaunchShape& shape, const double* hist, const std::uint32_t* selected,
                              const std::uint32_t* bin_counts, const double* node_sums, std::uint32_t n_selected,
                              std::uint32_t n_nodes, std::uint32_t hist_width, const SplitParams& params, double* gains,
                              FeatBest* out);
void launch_level_child_sums_kernel(const LaunchShape& shape, const double* hist, const double* node_sums,
                                    const FeatBest* level_best, const std::uint32_t* selected,
                                    const std::uint32_t* bin_counts, std::uint32_t n_nodes, std::uint32_t n_selected,
                                    std::uint32_t hist_width, double* child_sums);

// Partitioning and the tree epilogue.
void launch_stamp_kernel(const LaunchShape& shape, const std::uint32_t* rows, const PartOpDev* ops,
                         const std::uint32_t* values, std::uint32_t* row_node);
struct RouteArgs {
  const std::uint32_t* bin_counts;
  const std::uint32_t* rows;
  const PartOpDev* ops;
  std::uint32_t plane_rows;
  std::uint32_t plane_features;
  std::uint32_t blocks_per_op;
  std::uint8_t* go_left;
  std::uint32_t* block_counts;
};
void launch_route_count_kernel(const LaunchShape& shape, const std::uint8_t* bins, const RouteArgs& args,
                               std::uint32_t y0);
void launch_route_count_kernel(const LaunchShape& shape, const std::uint16_t* bins, const RouteArgs& args,
                               std::uint32_t y0);
void launch_seg_scan_kernel(const LaunchShape& shape, std::uint32_t* block_counts, std::uint32_t blocks_per_op,
                            std::uint32_t* left_totals);
struct ScatterArgs {
  const std::uint32_t* rows;
  const Float2* pairs;
  const std::uint8_t* go_left;
  const PartOpDev* ops;
  const std::uint32_t* block_offsets;
  const std::uint32_t* left_totals;
  std::uint32_t blocks_per_op;
  std::uint32_t* other_rows;
  Float2* other_pairs;
};
void launch_scatter_kernel(const LaunchShape& shape, const ScatterArgs& args, std::uint32_t y0);
void launch_map_leaf_values_kernel(const LaunchShape& shape, const std::uint32_t* row_node, const float* values,
                                   std::uint32_t n_values, float* out, std::uint32_t n);

// The device-resident round.
inline constexpr std::uint32_t kResidentThreads = 256;  // gh_from_scores_kernel, route_add_kernel
// gh_from_scores_kernel<kind, weighted>: out[i] = the pair of row i from its
// score, label and (when weighted) weight; kind 1, 2 or 3.
void launch_gh_from_scores_kernel(const LaunchShape& shape, std::uint32_t kind, bool weighted, const float* scores,
                                  const float* labels, const float* weights, std::uint32_t n, Float2* out);
// route_add_kernel<T>: every row r < n walks the node table over the plane,
// at most `depth` steps (the tree's depth), and scores[r] = fma(learning_rate,
// leaf value, scores[r]); a row whose finite score turns non-finite or
// passes score_ceiling (turned_past of device_math.hpp) adds 1 to
// *diverged_rows.
struct RouteAddArgs {
  const std::uint32_t* bin_counts;
  std::uint32_t plane_rows;
  std::uint32_t plane_features;
  const std::uint32_t* feature;
  const std::uint32_t* bin;
  const std::uint32_t* left;
  const std::uint32_t* right;
  const std::uint32_t* default_left;
  const std::uint32_t* is_leaf;
  const float* values;
  float learning_rate;
  float* scores;
  std::uint32_t* diverged_rows;
  std::uint32_t n;
  std::uint32_t depth;
  float score_ceiling = 3.40282347e+38f;  // kPoissonMaxFiniteScore for poisson
};
void launch_route_add_kernel(const LaunchShape& shape, const std::uint8_t* bins, const RouteAddArgs& args);
void launch_route_add_kernel(const LaunchShape& shape, const std::uint16_t* bins, const RouteAddArgs& args);

}  // namespace tavrel::cuda_detail
