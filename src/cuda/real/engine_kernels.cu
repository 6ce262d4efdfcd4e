// Device code of the histogram engine: gradient pairs and root sums,
// histograms, level subtraction, split search, partitioning and the tree
// epilogue. Launch shapes come from the host code (cuda/engine_*.cpp); each
// kernel is written for the block size named for it in
// cuda/engine_kernels.hpp, and its launch function refuses another. The
// tests compile this file with the host compiler and run it on the fake
// device (cuda/real/kernel_support.hpp).

#include <cstdint>

#include "cuda/device_math.hpp"
#include "cuda/engine_kernels.hpp"
#include "cuda/real/kernel_support.hpp"
#include "tree/grow_result.hpp"

namespace tavrel {
namespace {

using cuda_detail::FeatBest;
using cuda_detail::FindArgs;
using cuda_detail::HistArgs;
using cuda_detail::PartOpDev;
using cuda_detail::RouteArgs;
using cuda_detail::ScatterArgs;
using cuda_detail::SplitParams;
using std::uint32_t;
using std::uint64_t;

constexpr unsigned kFullMask = 0xFFFFFFFFu;
constexpr uint32_t kSumStride = cuda_detail::kSumBlocks * cuda_detail::kSumThreads;

// ---------------------------------------------------------------------------
// Gradient pairs and the root.

__global__ void interleave_kernel(const float* g, const float* h, uint32_t n, float2* gh) {
  const uint64_t stride = uint64_t{gridDim.x} * blockDim.x;
  for (uint64_t i = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x; i < n; i += stride)
    gh[i] = make_float2(g[i], h[i]);
}

__global__ void iota_kernel(uint32_t* out, uint32_t n) {
  const uint64_t i = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  if (i < n) out[i] = static_cast<uint32_t>(i);
}

// Fixed-order partial sums: thread t of block b adds elements b x 256 + t,
// then every 16,384th, in order; the block's sums are reduced by halving.
__global__ void sum_gh_pass1_kernel(const float2* gh, uint32_t n, double2* partials) {
  TAVREL_SHARED(double, s_grad, cuda_detail::kSumThreads);
  TAVREL_SHARED(double, s_hess, cuda_detail::kSumThreads);
  const uint32_t t = threadIdx.x;
  double g = 0.0, h = 0.0;
  for (uint64_t i = uint64_t{blockIdx.x} * cuda_detail::kSumThreads + t; i < n; i += kSumStride) {
    const float2 p = gh[i];
    g += static_cast<double>(p.x);
    h += static_cast<double>(p.y);
  }
  s_grad[t] = g;
  s_hess[t] = h;
  __syncthreads();
  for (uint32_t half = cuda_detail::kSumThreads / 2; half > 0; half /= 2) {
    if (t < half) {
      s_grad[t] = s_grad[t + half] + s_grad[t];
      s_hess[t] = s_hess[t + half] + s_hess[t];
    }
    __syncthreads();
  }
  if (t == 0) partials[blockIdx.x] = make_double2(s_grad[0], s_hess[0]);
}

__global__ void sum_gh_pass2_kernel(const double2* partials, uint32_t n, double2* out) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  double g = 0.0, h = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    g += partials[i].x;
    h += partials[i].y;
  }
  out[0] = make_double2(g, h);
}

__global__ void gather_gh_kernel(const float2* gh, const uint32_t* rows, uint32_t n, float2* out) {
  const uint64_t stride = uint64_t{gridDim.x} * blockDim.x;
  for (uint64_t i = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x; i < n; i += stride) out[i] = gh[rows[i]];
}

// ---------------------------------------------------------------------------
// Histograms.

__device__ inline double* slot_run(const HistArgs& a, uint32_t node, uint32_t position) {
  const uint32_t slot = a.slots != nullptr ? a.slots[node] : node;
  return a.hist + (uint64_t{slot} * a.n_selected + position) * a.hist_width;
}

// One selected feature per block (x), node y, row slice z: per-block float
// sums in two shared copies (by warp parity), flushed into the double slot.
template <class T>
__global__ void hist_kernel(const T* bins, HistArgs a, uint32_t y0) {
  TAVREL_EXTERN_SHARED(float, shared);
  const uint32_t x = blockIdx.x;
  const uint32_t y = blockIdx.y + y0;
  const uint32_t f = a.features[x];
  const uint32_t nb = a.bin_counts[f];
  const uint32_t begin = a.begins[y];
  const uint32_t count = a.counts[y];
  for (uint32_t t = threadIdx.x; t < 4 * nb; t += blockDim.x) shared[t] = 0.0f;
  __syncthreads();
  float* copy = shared + ((threadIdx.x / cuda_detail::kWarp) % 2) * 2 * nb;
  const uint32_t w = cuda_detail::plane_tile_width(f, a.n_features);
  const T* column = bins + uint64_t{f & ~7u} * a.n_rows + (f & 7u);
  const float2* pairs = reinterpret_cast<const float2*>(a.pairs);
  const uint64_t step = uint64_t{gridDim.z} * blockDim.x;
  for (uint64_t i = uint64_t{blockIdx.z} * blockDim.x + threadIdx.x; i < count; i += step) {
    const uint64_t at = uint64_t{begin} + i;
    const uint32_t b = column[uint64_t{a.rows[at]} * w];
    const float2 p = pairs[at];
    atomicAdd(&copy[2 * b], p.x);
    atomicAdd(&copy[2 * b + 1], p.y);
  }
  __syncthreads();
  double* out = slot_run(a, y, x);
  for (uint32_t t = threadIdx.x; t < 2 * nb; t += blockDim.x) {
    const float v = shared[t] + shared[2 * nb + t];
    if (v != 0.0f) atomicAdd(&out[t], static_cast<double>(v));
  }
}

// The eight cells of one row of a full tile, read with one load.
__device__ inline void load_tile_row(const uint8_t* cells, uint32_t out[8]) {
  const uint2 v = *reinterpret_cast<const uint2*>(cells);
  for (int k = 0; k < 4; ++k) {
    out[k] = (v.x >> (8 * k)) & 0xFFu;
    out[4 + k] = (v.y >> (8 * k)) & 0xFFu;
  }
}
__device__ inline void load_tile_row(const uint16_t* cells, uint32_t out[8]) {
  const uint4 v = *reinterpret_cast<const uint4*>(cells);
  const uint32_t words[4] = {v.x, v.y, v.z, v.w};
  for (int k = 0; k < 4; ++k) {
    out[2 * k] = words[k] & 0xFFFFu;
    out[2 * k + 1] = words[k] >> 16;
  }
}

// One tile of W features per block (x), node y, row slice z: one float
// histogram per selected lane in shared memory, flushed into the slot at
// the lane's selected position. Every thread reads the tile's lane table
// itself (2 W cached loads), so that shared memory holds the lane
// histograms alone: eight lanes of 768 bins take exactly 48 KiB.
template <int W, class T>
__global__ void hist_tile_kernel(const T* bins, HistArgs a, uint32_t y0) {
  static_assert(W == static_cast<int>(cuda_detail::kTileWidth), "a tile of the bin plane");
  TAVREL_EXTERN_SHARED(float, shared);
  const uint32_t x = blockIdx.x;
  const uint32_t y = blockIdx.y + y0;
  const uint32_t f0 = x * W;
  const uint32_t w = cuda_detail::plane_tile_width(f0, a.n_features);
  uint32_t lane_pos[W];
  uint32_t lane_bins[W];
  bool any = false;
  for (uint32_t k = 0; k < static_cast<uint32_t>(W); ++k) {
    lane_pos[k] = k < w ? a.features[f0 + k] : cuda_detail::kNotSelected;
    lane_bins[k] = k < w ? a.bin_counts[f0 + k] : 0u;
    any = any || lane_pos[k] != cuda_detail::kNotSelected;
  }
  if (!any) return;
  const uint32_t width = a.hist_width;
  for (uint32_t t = threadIdx.x; t < w * width; t += blockDim.x) shared[t] = 0.0f;
  __syncthreads();
  const uint32_t begin = a.begins[y];
  const uint32_t count = a.counts[y];
  const T* tile = bins + uint64_t{f0} * a.n_rows;
  const float2* pairs = reinterpret_cast<const float2*>(a.pairs);
  const uint64_t step = uint64_t{gridDim.z} * blockDim.x;
  for (uint64_t i = uint64_t{blockIdx.z} * blockDim.x + threadIdx.x; i < count; i += step) {
    const uint64_t at = uint64_t{begin} + i;
    const uint64_t r = a.rows[at];
    uint32_t cells[W];
    if (w == W) {
      load_tile_row(tile + r * W, cells);
    } else {
      for (uint32_t k = 0; k < w; ++k) cells[k] = tile[r * w + k];
    }
    const float2 p = pairs[at];
    for (uint32_t k = 0; k < w; ++k) {
      if (lane_pos[k] == cuda_detail::kNotSelected) continue;
      float* lane = shared + k * width;
      atomicAdd(&lane[2 * cells[k]], p.x);
      atomicAdd(&lane[2 * cells[k] + 1], p.y);
    }
  }
  __syncthreads();
  for (uint32_t k = 0; k < w; ++k) {
    if (lane_pos[k] == cuda_detail::kNotSelected) continue;
    double* out = slot_run(a, y, lane_pos[k]);
    const float* lane = shared + k * width;
    for (uint32_t t = threadIdx.x; t < 2 * lane_bins[k]; t += blockDim.x) {
      const float v = lane[t];
      if (v != 0.0f) atomicAdd(&out[t], static_cast<double>(v));
    }
  }
}

// Small nodes, one block per node: consecutive threads take consecutive
// rows of one selected feature and add straight into the double slot.
template <class T>
__global__ void hist_small_kernel(const T* bins, HistArgs a) {
  const uint32_t x = blockIdx.x;
  const uint32_t count = a.counts[x];
  const uint32_t begin = a.begins[x];
  const float2* pairs = reinterpret_cast<const float2*>(a.pairs);
  const uint64_t total = uint64_t{count} * a.n_selected;
  for (uint64_t t = threadIdx.x; t < total; t += blockDim.x) {
    const uint32_t p = static_cast<uint32_t>(t / count);
    const uint64_t at = uint64_t{begin} + t % count;
    const uint32_t f = a.features[p];
    const uint64_t r = a.rows[at];
    const uint32_t b = bins[cuda_detail::plane_cell(r, f, a.n_rows, a.n_features)];
    const float2 gh = pairs[at];
    double* out = slot_run(a, x, p);
    atomicAdd(&out[2 * b], static_cast<double>(gh.x));
    atomicAdd(&out[2 * b + 1], static_cast<double>(gh.y));
  }
}

// Larger child = parent - smaller child, one row of blocks per triple.
__global__ void subtract_kernel(const double* parents, double* children, const uint32_t* triples, uint64_t slot_doubles,
                                uint32_t y0) {
  const uint32_t y = blockIdx.y + y0;
  const uint64_t p = triples[3 * uint64_t{y}];
  const uint64_t s = triples[3 * uint64_t{y} + 1];
  const uint64_t l = triples[3 * uint64_t{y} + 2];
  const uint64_t stride = uint64_t{gridDim.x} * blockDim.x;
  for (uint64_t i = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x; i < slot_doubles; i += stride) {
    children[l * slot_doubles + i] = parents[p * slot_doubles + i] - children[s * slot_doubles + i];
  }
}

// Larger leaf child = parent (in its slot) - smaller child, in place.
__global__ void subtract_inplace_kernel(double* pool, uint32_t dst_slot, uint32_t src_slot, uint64_t stride) {
  double* dst = pool + uint64_t{dst_slot} * stride;
  const double* src = pool + uint64_t{src_slot} * stride;
  const uint64_t step = uint64_t{gridDim.x} * blockDim.x;
  for (uint64_t i = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x; i < stride; i += step) dst[i] = dst[i] - src[i];
}

// ---------------------------------------------------------------------------
// Split search.

__device__ inline double warp_sum(double v) {
  for (int offset = 16; offset > 0; offset /= 2) v += __shfl_down_sync(kFullMask, v, offset);
  return __shfl_sync(kFullMask, v, 0);
}

// One warp per (selected feature x, node y): thresholds 32 at a time with a
// carried prefix, each lane keeping its best candidate, then a warp
// reduction by the shared tie rule.
__global__ void find_kernel(FindArgs a, uint32_t y0) {
  const uint32_t j = blockIdx.x;
  const uint32_t k = blockIdx.y + y0;
  const uint32_t lane = threadIdx.x;
  if (j >= a.n_selected) return;
  FeatBest* record = a.out + uint64_t{k} * a.n_selected + j;
  if (lane == 0) *record = FeatBest{};
  if (a.mask != nullptr && a.mask[uint64_t{k} * a.n_selected + j] == 0) return;
  const uint32_t f = a.selected[j];
  const uint32_t B = a.bin_counts[f];
  if (B < 2) return;
  const uint32_t slot = a.slot_map != nullptr ? a.slot_map[k] : k;
  const double* run = a.hist + (uint64_t{slot} * a.n_selected + j) * a.hist_width;
  const SplitParams p = a.params;
  const double G = a.node_sums[2 * uint64_t{k}];
  const double H = a.node_sums[2 * uint64_t{k} + 1];
  const double parent = cuda_detail::split_score_d(G, H, p.l1, p.l2);
  const double Gm = run[2 * (B - 1)];
  const double Hm = run[2 * (B - 1) + 1];
  const double Ge = G - Gm;
  const double He = H - Hm;
  const double lower = a.node_bounds[2 * uint64_t{k}];
  const double upper = a.node_bounds[2 * uint64_t{k} + 1];
  const double c = static_cast<double>(a.monotone[f]);

  bool kept = false;
  double kept_gain = 0.0, kl_g = 0.0, kl_h = 0.0, kr_g = 0.0, kr_h = 0.0;
  uint32_t kept_bin = 0, kept_left = 0;
  double carry_g = 0.0, carry_h = 0.0;
  const uint32_t n_thresholds = B - 2;
  for (uint32_t base = 0; base < n_thresholds; base += cuda_detail::kWarp) {
    const uint32_t t = base + lane;
    double g = 0.0, h = 0.0;
    if (t < n_thresholds) {
      g = run[2 * t];
      h = run[2 * t + 1];
    }
    for (uint32_t offset = 1; offset < cuda_detail::kWarp; offset *= 2) {
      const double ug = __shfl_up_sync(kFullMask, g, offset);
      const double uh = __shfl_up_sync(kFullMask, h, offset);
      if (lane >= offset) {
        g += ug;
        h += uh;
      }
    }
    const double GL = g + carry_g;
    const double HL = h + carry_h;
    carry_g += __shfl_sync(kFullMask, g, 31);
    carry_h += __shfl_sync(kFullMask, h, 31);
    if (t >= n_thresholds) continue;
    const double GR = Ge - GL;
    const double HR = He - HL;
    double gain = 0.0;
    if (cuda_detail::node_candidate_gain(GL + Gm, HL + Hm, GR, HR, parent, lower, upper, c, p, gain) &&
        cuda_detail::acceptable_gain(gain, p.min_gain) && (!kept || gain > kept_gain)) {
      kept = true;
      kept_gain = gain;
      kl_g = GL + Gm;
      kl_h = HL + Hm;
      kr_g = GR;
      kr_h = HR;
      kept_bin = t;
      kept_left = 1;
    }
    if (cuda_detail::node_candidate_gain(GL, HL, GR + Gm, HR + Hm, parent, lower, upper, c, p, gain) &&
        cuda_detail::acceptable_gain(gain, p.min_gain) && (!kept || gain > kept_gain)) {
      kept = true;
      kept_gain = gain;
      kl_g = GL;
      kl_h = HL;
      kr_g = GR + Gm;
      kr_h = HR + Hm;
      kept_bin = t;
      kept_left = 0;
    }
  }
  for (int offset = 16; offset > 0; offset /= 2) {
    const bool o_kept = __shfl_down_sync(kFullMask, static_cast<int>(kept), offset) != 0;
    const double o_gain = __shfl_down_sync(kFullMask, kept_gain, offset);
    const double o_lg = __shfl_down_sync(kFullMask, kl_g, offset);
    const double o_lh = __shfl_down_sync(kFullMask, kl_h, offset);
    const double o_rg = __shfl_down_sync(kFullMask, kr_g, offset);
    const double o_rh = __shfl_down_sync(kFullMask, kr_h, offset);
    const uint32_t o_bin = __shfl_down_sync(kFullMask, kept_bin, offset);
    const uint32_t o_left = __shfl_down_sync(kFullMask, kept_left, offset);
    if (cuda_detail::candidate_beats(o_kept, o_gain, o_bin, o_left, kept, kept_gain, kept_bin, kept_left)) {
      kept = true;
      kept_gain = o_gain;
      kl_g = o_lg;
      kl_h = o_lh;
      kr_g = o_rg;
      kr_h = o_rh;
      kept_bin = o_bin;
      kept_left = o_left;
    }
  }
  if (lane == 0 && kept) {
    *record = FeatBest{kept_gain, kl_g, kl_h, kr_g, kr_h, kept_bin, kept_left, 1u, j};
  }
}

// Best record of each group of n, strictly greater gain winning, so ties go
// to the lowest position.
__global__ void reduce_kernel(const FeatBest* in, uint32_t n, FeatBest* out) {
  if (threadIdx.x != 0) return;
  FeatBest best{};
  double best_gain = 0.0;
  const FeatBest* group = in + uint64_t{blockIdx.x} * n;
  for (uint32_t i = 0; i < n; ++i) {
    const FeatBest r = group[i];
    if (r.valid != 0 && r.gain > best_gain) {
      best = r;
      best_gain = r.gain;
    }
  }
  out[blockIdx.x] = best;
}

// One warp per selected feature: every threshold's level gain summed over
// the nodes (32 nodes per pass) into the gain table, then a serial scan.
__global__ void level_find_kernel(const double* hist, const uint32_t* selected, const uint32_t* bin_counts,
                                  const double* node_sums, uint32_t n_selected, uint32_t n_nodes, uint32_t hist_width,
                                  SplitParams p, double* gains, FeatBest* out) {
  const uint32_t j = blockIdx.x;
  const uint32_t lane = threadIdx.x;
  const uint32_t f = selected[j];
  const uint32_t B = bin_counts[f];
  if (lane == 0) out[j] = FeatBest{};
  if (B < 2) return;
  const uint32_t M = hist_width / 2;
  double* R = gains + uint64_t{j} * 2 * M;  // missing right
  double* L = R + M;                        // missing left
  for (uint32_t t = lane; t + 2 < B; t += cuda_detail::kWarp) {
    L[t] = 0.0;
    R[t] = 0.0;
  }
  __syncwarp();
  double parent_sum = 0.0;
  for (uint32_t base = 0; base < n_nodes; base += cuda_detail::kWarp) {
    const uint32_t k = base + lane;
    const bool active = k < n_nodes;
    double G = 0.0, H = 0.0, Gm = 0.0, Hm = 0.0, own = 0.0;
    const double* run = nullptr;
    if (active) {
      G = node_sums[2 * uint64_t{k}];
      H = node_sums[2 * uint64_t{k} + 1];
      run = hist + (uint64_t{k} * n_selected + j) * hist_width;
      Gm = run[2 * (B - 1)];
      Hm = run[2 * (B - 1) + 1];
      own = cuda_detail::split_score_d(G, H, p.l1, p.l2);
    }
    const double pass_parent = warp_sum(own);
    double GL = 0.0, HL = 0.0;
    for (uint32_t t = 0; t + 2 < B; ++t) {
      double cl = 0.0, cr = 0.0;
      if (active) {
        GL += run[2 * t];
        HL += run[2 * t + 1];
        const double GR = (G - Gm) - GL;
        const double HR = (H - Hm) - HL;
        cl = cuda_detail::level_candidate_term(GL + Gm, HL + Hm, GR, HR, own, p);
        cr = cuda_detail::level_candidate_term(GL, HL, GR + Gm, HR + Hm, own, p);
      }
      const double sl = warp_sum(cl);
      const double sr = warp_sum(cr);
      if (lane == 0) {
        L[t] += sl;
        R[t] += sr;
      }
    }
    parent_sum += pass_parent;
  }
  if (lane != 0) return;
  double best = 0.0;
  bool found = false;
  uint32_t best_bin = 0, best_left = 0;
  for (uint32_t t = 0; t + 2 < B; ++t) {
    const double gl = L[t] - parent_sum;
    if (gl > best && gl >= p.min_gain) {
      best = gl;
      best_bin = t;
      best_left = 1;
      found = true;
    }
    const double gr = R[t] - parent_sum;
    if (gr > best && gr >= p.min_gain) {
      best = gr;
      best_bin = t;
      best_left = 0;
      found = true;
    }
  }
  if (found) out[j] = FeatBest{best, 0.0, 0.0, 0.0, 0.0, best_bin, best_left, 1u, j};
}

// Each node's children totals under the level split, one thread per node.
__global__ void level_child_sums_kernel(const double* hist, const double* node_sums, const FeatBest* level_best,
                                        const uint32_t* selected, const uint32_t* bin_counts, uint32_t n_nodes,
                                        uint32_t n_selected, uint32_t hist_width, double* child_sums) {
  const uint64_t k = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  if (k >= n_nodes) return;
  double* out = child_sums + 4 * k;
  const FeatBest rec = level_best[0];
  if (rec.valid == 0) {
    out[0] = out[1] = out[2] = out[3] = 0.0;
    return;
  }
  const uint32_t f = selected[rec.feature_pos];
  const uint32_t B = bin_counts[f];
  const double* run = hist + (k * n_selected + rec.feature_pos) * hist_width;
  double GL = 0.0, HL = 0.0;
  for (uint32_t t = 0; t <= rec.bin; ++t) {
    GL += run[2 * t];
    HL += run[2 * t + 1];
  }
  const double G = node_sums[2 * k];
  const double H = node_sums[2 * k + 1];
  const double Gm = run[2 * (B - 1)];
  const double Hm = run[2 * (B - 1) + 1];
  const bool d = rec.default_left != 0;
  out[0] = (d ? Gm : 0.0) + GL;
  out[1] = (d ? Hm : 0.0) + HL;
  out[2] = ((G - Gm) - GL) + (d ? 0.0 : Gm);
  out[3] = ((H - Hm) - HL) + (d ? 0.0 : Hm);
}

// ---------------------------------------------------------------------------
// Partitioning and the tree epilogue.

__global__ void stamp_kernel(const uint32_t* rows, const PartOpDev* ops, const uint32_t* values, uint32_t* row_node) {
  const PartOpDev op = ops[blockIdx.x];
  const uint32_t v = values[blockIdx.x];
  for (uint32_t i = threadIdx.x; i < op.count; i += blockDim.x) row_node[rows[uint64_t{op.begin} + i]] = v;
}

constexpr uint32_t kPerThread = cuda_detail::kPartBlockRows / cuda_detail::kPartThreads;  // 16

template <class T>
__global__ void route_count_kernel(const T* bins, RouteArgs a, uint32_t y0) {
  TAVREL_SHARED(uint32_t, sums, cuda_detail::kPartThreads);
  const uint32_t o = blockIdx.y + y0;
  const uint32_t t = threadIdx.x;
  const PartOpDev op = a.ops[o];
  const uint32_t missing = a.bin_counts[op.feature] - 1u;
  const uint32_t w = cuda_detail::plane_tile_width(op.feature, a.plane_features);
  const T* column = bins + uint64_t{op.feature & ~7u} * a.plane_rows + (op.feature & 7u);
  const uint64_t first = uint64_t{blockIdx.x} * cuda_detail::kPartBlockRows + uint64_t{t} * kPerThread;
  uint32_t lefts = 0;
  for (uint32_t q = 0; q < kPerThread; ++q) {
    const uint64_t pos = first + q;
    if (pos >= op.count) break;
    const uint64_t at = op.begin + pos;
    const uint32_t v = column[uint64_t{a.rows[at]} * w];
    const bool left = cuda_detail::goes_left(v, missing, op.bin, op.default_left != 0);
    a.go_left[at] = left ? 1 : 0;
    lefts += left ? 1u : 0u;
  }
  sums[t] = lefts;
  __syncthreads();
  for (uint32_t half = cuda_detail::kPartThreads / 2; half > 0; half /= 2) {
    if (t < half) sums[t] += sums[t + half];
    __syncthreads();
  }
  if (t == 0) a.block_counts[uint64_t{o} * a.blocks_per_op + blockIdx.x] = sums[0];
}

__global__ void seg_scan_kernel(uint32_t* block_counts, uint32_t blocks_per_op, uint32_t* left_totals) {
  if (threadIdx.x != 0) return;
  uint32_t* counts = block_counts + uint64_t{blockIdx.x} * blocks_per_op;
  uint32_t running = 0;
  for (uint32_t x = 0; x < blocks_per_op; ++x) {
    const uint32_t c = counts[x];
    counts[x] = running;
    running += c;
  }
  left_totals[blockIdx.x] = running;
}

__global__ void scatter_kernel(ScatterArgs a, uint32_t y0) {
  TAVREL_SHARED(uint32_t, sh, cuda_detail::kPartThreads + 1);
  const uint32_t o = blockIdx.y + y0;
  const uint32_t t = threadIdx.x;
  const PartOpDev op = a.ops[o];
  const uint64_t first = uint64_t{blockIdx.x} * cuda_detail::kPartBlockRows + uint64_t{t} * kPerThread;
  uint32_t mine = 0;
  for (uint32_t q = 0; q < kPerThread; ++q) {
    const uint64_t pos = first + q;
    if (pos >= op.count) break;
    mine += a.go_left[op.begin + pos] != 0 ? 1u : 0u;
  }
  sh[t + 1] = mine;
  if (t == 0) sh[0] = 0;
  __syncthreads();
  for (uint32_t offset = 1; offset < cuda_detail::kPartThreads; offset *= 2) {
    const uint32_t v = t >= offset ? sh[t + 1 - offset] : 0u;
    __syncthreads();
    sh[t + 1] += v;
    __syncthreads();
  }
  const uint64_t L = a.left_totals[o];
  uint64_t lb = uint64_t{a.block_offsets[uint64_t{o} * a.blocks_per_op + blockIdx.x]} + sh[t];
  const float2* pairs = reinterpret_cast<const float2*>(a.pairs);
  float2* other_pairs = reinterpret_cast<float2*>(a.other_pairs);
  for (uint32_t q = 0; q < kPerThread; ++q) {
    const uint64_t pos = first + q;
    if (pos >= op.count) break;
    const uint64_t src = op.begin + pos;
    uint64_t dst;
    if (a.go_left[src] != 0) {
      dst = op.begin + lb;
      lb += 1;
    } else {
      dst = op.begin + L + (pos - lb);
    }
    a.other_rows[dst] = a.rows[src];
    other_pairs[dst] = pairs[src];
  }
}

__global__ void map_leaf_values_kernel(const uint32_t* row_node, const float* values, uint32_t n_values, float* out,
                                       uint32_t n) {
  const uint64_t i = uint64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const uint32_t s = row_node[i];
  out[i] = s < n_values ? values[s] : 0.0f;
}

// ---------------------------------------------------------------------------
// The device-resident round.

template <DeviceObjectiveKind K, bool weighted>
__global__ void gh_from_scores_kernel(const float* scores, const float* labels, const float* weights, uint32_t n,
                                      float2* out) {
  const uint32_t stride = gridDim.x * blockDim.x;
  for (uint32_t i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += stride) {
    const cuda_detail::Float2 p = cuda_detail::gh_from_score(static_cast<uint32_t>(K), weighted, scores[i],
                                                             labels[i], weighted ? weights[i] : 0.0f);
    out[i] = make_float2(p.x, p.y);
    if (stride > 0xFFFFFFFFu - i) break;  // i + stride would wrap in 32 bits
  }
}

template <class T>
__global__ void route_add_kernel(const T* bins, const uint32_t* bin_counts, uint32_t plane_rows,
                                 uint32_t plane_features, const uint32_t* feature, const uint32_t* bin,
                                 const uint32_t* left, const uint32_t* right, const uint32_t* default_left,
                                 const uint32_t* is_leaf, const float* values, float learning_rate, float* scores,
                                 uint32_t* diverged_rows, uint32_t n, uint32_t depth, float score_ceiling) {
  const uint32_t r = blockIdx.x * blockDim.x + threadIdx.x;
  if (r >= n) return;
  const uint32_t node = cuda_detail::resident_leaf(bins, bin_counts, r, plane_rows, plane_features, feature, bin,
                                                   left, right, default_left, is_leaf, depth);
  const float before = scores[r];
  const float after = __fmaf_rn(learning_rate, values[node], before);
  scores[r] = after;
  if (cuda_detail::turned_past(before, after, score_ceiling)) atomicAdd(diverged_rows, 1u);
}

}  // namespace

namespace cuda_detail {

void launch_interleave_kernel(const LaunchShape& s, const float* g, const float* h, std::uint32_t n, Float2* gh) {
  launch_kernel("interleave_kernel", kPairThreads, interleave_kernel, s, g, h, n, reinterpret_cast<float2*>(gh));
}
void launch_iota_kernel(const LaunchShape& s, std::uint32_t* out, std::uint32_t n) {
  launch_kernel("iota_kernel", kPairThreads, iota_kernel, s, out, n);
}
void launch_sum_gh_pass1_kernel(const LaunchShape& s, const Float2* gh, std::uint32_t n, Double2* partials) {
  launch_kernel("sum_gh_pass1_kernel", kSumThreads, sum_gh_pass1_kernel, s, reinterpret_cast<const float2*>(gh), n,
                reinterpret_cast<double2*>(partials));
}
void launch_sum_gh_pass2_kernel(const LaunchShape& s, const Double2* partials, std::uint32_t n, Double2* out) {
  launch_kernel("sum_gh_pass2_kernel", kSerialThreads, sum_gh_pass2_kernel, s,
                reinterpret_cast<const double2*>(partials), n, reinterpret_cast<double2*>(out));
}
void launch_gather_gh_kernel(const LaunchShape& s, const Float2* gh, const std::uint32_t* rows, std::uint32_t n,
                             Float2* out) {
  launch_kernel("gather_gh_kernel", kPairThreads, gather_gh_kernel, s, reinterpret_cast<const float2*>(gh), rows, n,
                reinterpret_cast<float2*>(out));
}

void launch_hist_kernel(const LaunchShape& s, const std::uint8_t* bins, const HistArgs& a, std::uint32_t y0) {
  launch_kernel("hist_kernel<uint8_t>", kHistThreads, hist_kernel<std::uint8_t>, s, bins, a, y0);
}
void launch_hist_kernel(const LaunchShape& s, const std::uint16_t* bins, const HistArgs& a, std::uint32_t y0) {
  launch_kernel("hist_kernel<uint16_t>", kHistThreads, hist_kernel<std::uint16_t>, s, bins, a, y0);
}
void launch_hist_tile_kernel(const LaunchShape& s, const std::uint8_t* bins, const HistArgs& a, std::uint32_t y0) {
  launch_kernel("hist_tile_kernel<8, uint8_t>", kHistThreads, hist_tile_kernel<kTileWidth, std::uint8_t>, s, bins, a,
                y0);
}
void launch_hist_tile_kernel(const LaunchShape& s, const std::uint16_t* bins, const HistArgs& a, std::uint32_t y0) {
  launch_kernel("hist_tile_kernel<8, uint16_t>", kHistThreads, hist_tile_kernel<kTileWidth, std::uint16_t>, s, bins,
                a, y0);
}
void launch_hist_small_kernel(const LaunchShape& s, const std::uint8_t* bins, const HistArgs& a) {
  launch_kernel("hist_small_kernel<uint8_t>", kSmallHistThreads, hist_small_kernel<std::uint8_t>, s, bins, a);
}
void launch_hist_small_kernel(const LaunchShape& s, const std::uint16_t* bins, const HistArgs& a) {
  launch_kernel("hist_small_kernel<uint16_t>", kSmallHistThreads, hist_small_kernel<std::uint16_t>, s, bins, a);
}
rt::Status set_hist_kernel_max_shared(bool u8_cells, int bytes) {
  return u8_cells ? set_max_dynamic_shared("hist_kernel<uint8_t>", hist_kernel<std::uint8_t>, bytes)
                  : set_max_dynamic_shared("hist_kernel<uint16_t>", hist_kernel<std::uint16_t>, bytes);
}

void launch_subtract_kernel(const LaunchShape& s, const double* parents, double* children, const std::uint32_t* triples,
                            std::uint64_t slot_doubles, std::uint32_t y0) {
  launch_kernel("subtract_kernel", kSubtractThreads, subtract_kernel, s, parents, children, triples, slot_doubles, y0);
}

void launch_subtract_inplace_kernel(const LaunchShape& s, double* pool, std::uint32_t dst_slot, std::uint32_t src_slot,
                                    std::uint64_t stride) {
  launch_kernel("subtract_inplace_kernel", kSubtractThreads, subtract_inplace_kernel, s, pool, dst_slot, src_slot,
                stride);
}

void launch_find_kernel(const LaunchShape& s, const FindArgs& a, std::uint32_t y0) {
  launch_kernel("find_kernel", kFindThreads, find_kernel, s, a, y0);
}
void launch_reduce_kernel(const LaunchShape& s, const FeatBest* in, std::uint32_t n, FeatBest* out) {
  launch_kernel("reduce_kernel", kSerialThreads, reduce_kernel, s, in, n, out);
}
void launch_level_find_kernel(const LaunchShape& s, const double* hist, const std::uint32_t* selected,
                              const std::uint32_t* bin_counts, const double* node_sums, std::uint32_t n_selected,
                              std::uint32_t n_nodes, std::uint32_t hist_width, const SplitParams& params, double* gains,
                              FeatBest* out) {
  launch_kernel("level_find_kernel", kFindThreads, level_find_kernel, s, hist, selected, bin_counts, node_sums,
                n_selected, n_nodes, hist_width, params, gains, out);
}
void launch_level_child_sums_kernel(const LaunchShape& s, const double* hist, const double* node_sums,
                                    const FeatBest* level_best, const std::uint32_t* selected,
                                    const std::uint32_t* bin_counts, std::uint32_t n_nodes, std::uint32_t n_selected,
                                    std::uint32_t hist_width, double* child_sums) {
  launch_kernel("level_child_sums_kernel", kNodeSumThreads, level_child_sums_kernel, s, hist, node_sums, level_best,
                selected, bin_counts, n_nodes, n_selected, hist_width, child_sums);
}

void launch_stamp_kernel(const LaunchShape& s, const std::uint32_t* rows, const PartOpDev* ops,
                         const std::uint32_t* values, std::uint32_t* row_node) {
  launch_kernel("stamp_kernel", kStampThreads, stamp_kernel, s, rows, ops, values, row_node);
}
void launch_route_count_kernel(const LaunchShape& s, const std::uint8_t* bins, const RouteArgs& a, std::uint32_t y0) {
  launch_kernel("route_count_kernel<uint8_t>", kPartThreads, route_count_kernel<std::uint8_t>, s, bins, a, y0);
}
void launch_route_count_kernel(const LaunchShape& s, const std::uint16_t* bins, const RouteArgs& a, std::uint32_t y0) {
  launch_kernel("route_count_kernel<uint16_t>", kPartThreads, route_count_kernel<std::uint16_t>, s, bins, a, y0);
}
void launch_seg_scan_kernel(const LaunchShape& s, std::uint32_t* block_counts, std::uint32_t blocks_per_op,
                            std::uint32_t* left_totals) {
  launch_kernel("seg_scan_kernel", kSerialThreads, seg_scan_kernel, s, block_counts, blocks_per_op, left_totals);
}
void launch_scatter_kernel(const LaunchShape& s, const ScatterArgs& a, std::uint32_t y0) {
  launch_kernel("scatter_kernel", kPartThreads, scatter_kernel, s, a, y0);
}
void launch_map_leaf_values_kernel(const LaunchShape& s, const std::uint32_t* row_node, const float* values,
                                   std::uint32_t n_values, float* out, std::uint32_t n) {
  launch_kernel("map_leaf_values_kernel", kStampThreads, map_leaf_values_kernel, s, row_node, values, n_values, out, n);
}

void launch_gh_from_scores_kernel(const LaunchShape& s, std::uint32_t kind, bool weighted, const float* scores,
                                  const float* labels, const float* weights, std::uint32_t n, Float2* out) {
  using Kernel = void (*)(const float*, const float*, const float*, std::uint32_t, float2*);
  constexpr auto kSquared = DeviceObjectiveKind::squared_error;
  constexpr auto kLogLoss = DeviceObjectiveKind::log_loss;
  constexpr auto kPoisson = DeviceObjectiveKind::poisson;
  Kernel kernel = nullptr;
  const char* name = nullptr;
  if (kind == 1) {
    kernel = weighted ? gh_from_scores_kernel<kSquared, true> : gh_from_scores_kernel<kSquared, false>;
    name = weighted ? "gh_from_scores_kernel<1, true>" : "gh_from_scores_kernel<1, false>";
  } else if (kind == 2) {
    kernel = weighted ? gh_from_scores_kernel<kLogLoss, true> : gh_from_scores_kernel<kLogLoss, false>;
    name = weighted ? "gh_from_scores_kernel<2, true>" : "gh_from_scores_kernel<2, false>";
  } else {
    kernel = weighted ? gh_from_scores_kernel<kPoisson, true> : gh_from_scores_kernel<kPoisson, false>;
    name = weighted ? "gh_from_scores_kernel<3, true>" : "gh_from_scores_kernel<3, false>";
  }
  launch_kernel(name, kResidentThreads, kernel, s, scores, labels, weights, n, reinterpret_cast<float2*>(out));
}
void launch_route_add_kernel(const LaunchShape& s, const std::uint8_t* bins, const RouteAddArgs& a) {
  launch_kernel("route_add_kernel<uint8_t>", kResidentThreads, route_add_kernel<std::uint8_t>, s, bins, a.bin_counts,
                a.plane_rows, a.plane_features, a.feature, a.bin, a.left, a.right, a.default_left, a.is_leaf, a.values,
                a.learning_rate, a.scores, a.diverged_rows, a.n, a.depth, a.score_ceiling);
}
void launch_route_add_kernel(const LaunchShape& s, const std::uint16_t* bins, const RouteAddArgs& a) {
  launch_kernel("route_add_kernel<uint16_t>", kResidentThreads, route_add_kernel<std::uint16_t>, s, bins, a.bin_counts,
                a.plane_rows, a.plane_features, a.feature, a.bin, a.left, a.right, a.default_left, a.is_leaf, a.values,
                a.learning_rate, a.scores, a.diverged_rows, a.n, a.depth, a.score_ceiling);
}

}  // namespace cuda_detail
}  // namespace tavrel
