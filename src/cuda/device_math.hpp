#pragma once
// Arithmetic that device kernels and host code both perform, written once so
// that the two agree bit for bit: under nvcc every function here is also a
// device function. Plain C++ otherwise; no CUDA header is needed.

#include <cstdint>

#if !defined(__CUDACC__)
#include <cmath>
#endif

#if defined(__CUDACC__)
#define TAVREL_HD __host__ __device__
#else
#define TAVREL_HD
#endif

namespace tavrel::cuda_detail {

// Host images of the device's float2 and double2 (same size and alignment).
struct alignas(8) Float2 {
  float x;
  float y;
};
struct alignas(16) Double2 {
  double x;
  double y;
};

// Features per tile of the device bin plane.
inline constexpr std::uint32_t kTileWidth = 8;

// Cells in each row of the tile holding `feature`: 8, or fewer in the last tile.
TAVREL_HD inline std::uint32_t plane_tile_width(std::uint32_t feature, std::uint32_t n_features) {
  const std::uint32_t rest = n_features - (feature & ~7u);
  return rest < kTileWidth ? rest : kTileWidth;
}

// Cell of (row, feature) in the bin plane: tiles of 8 features one after the
// other, inside a tile the rows in order with their cells side by side.
TAVREL_HD inline std::uint64_t plane_cell(std::uint64_t row, std::uint32_t feature, std::uint64_t n_rows,
                                          std::uint32_t n_features) {
  return static_cast<std::uint64_t>(feature & ~7u) * n_rows + row * plane_tile_width(feature, n_features) +
         (feature & 7u);
}

// A value's bin over a feature's `count` ascending cuts: the number of cuts
// strictly below it (the first cut not below it), single-precision compares;
// NaN takes the last bin, count - 1 formed in 16 bits. The last bin is NaN's
// alone: +inf, which would reach it, takes the bin before (BinMapper's rule).
TAVREL_HD inline std::uint32_t bin_of(const float* cuts, std::uint32_t count, float x) {
  if (x != x) return static_cast<std::uint16_t>(count - 1u);
  const std::uint32_t n = count;
  std::uint32_t first = 0;
  while (count != 0) {
    const std::uint32_t half = count / 2;
    if (cuts[first + half] < x) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  constexpr float kLargest = 3.40282347e+38f;
  return first + 1 == n && n > 1 && x > kLargest ? first - 1 : first;
}

// A row's direction at a split: the missing-value bin follows default_left,
// any other bin goes left when at most the threshold bin.
TAVREL_HD inline bool goes_left(std::uint32_t bin, std::uint32_t missing, std::uint32_t threshold, bool default_left) {
  return bin == missing ? default_left : bin <= threshold;
}

// The largest score whose exponential is a finite float: a poisson model's
// scores above it predict infinity (the host's k_poisson_max_finite_score).
inline constexpr float kPoissonMaxFiniteScore = 0x1.62e42ep+6f;

// Whether a score update took a finite score to one that is not, or past
// `ceiling` (a diverged training); a score that was infinite or past the
// ceiling stays what it was. The host's test (round_loops.hpp) alike.
TAVREL_HD inline bool turned_past(float before, float after, float ceiling) {
  constexpr float kLowest = -3.40282347e+38f;
  return before >= kLowest && before <= ceiling && !(after >= kLowest && after <= ceiling);
}

// The split arithmetic of the device searches, the same operations as the
// host finders' in double: T(g) the soft threshold by l1, the score
// T(G)^2 / (H + l2), and the leaf output -T(G) / (H + l2), which is 0 rather
// than the NaN of 0 / 0 for a node with nothing to fit and no curvature.
// Scores need curvature, H + l2 > 0, as on the host: a node without it
// scores 0 and a split child without it is refused like one under
// min_child_hess (with l2 = 0 a side without rows would otherwise score
// T(G)^2 / 0 for a rounding residue G, or 0 / 0).
TAVREL_HD inline double soft_threshold_d(double g, double l1) {
  if (g > l1) return g - l1;
  if (g < -l1) return g + l1;
  return 0.0;
}
TAVREL_HD inline bool lacks_curvature_d(double h, double l2) { return h + l2 <= 0.0; }
TAVREL_HD inline double split_score_d(double g, double h, double l1, double l2) {
  if (lacks_curvature_d(h, l2)) return 0.0;
  const double t = soft_threshold_d(g, l1);
  return t * t / (h + l2);
}
TAVREL_HD inline double leaf_output_d(double g, double h, double l1, double l2) {
  const double t = soft_threshold_d(g, l1);
  const double denom = h + l2;
  if (t == 0.0 && denom == 0.0) return 0.0;
  return -t / denom;
}
// Into [lower, upper] by two comparisons, so a NaN value stays NaN.
TAVREL_HD inline double clamp_d(double v, double lower, double upper) {
  if (v < lower) return lower;
  return upper < v ? upper : v;
}

// The tree section's split parameters, widened to double.
struct SplitParams {
  double l1;
  double l2;
  double min_child_hess;
  double min_gain;
};

// Whether children of hessians lh and rh fail the hessian test: one is
// under min_child_hess or lacks curvature.
TAVREL_HD inline bool child_refused_d(double lh, double rh, const SplitParams& p) {
  return p.min_child_hess > lh || p.min_child_hess > rh || lacks_curvature_d(lh, p.l2) ||
         lacks_curvature_d(rh, p.l2);
}

// The gain of one node candidate with children (lg, lh) and (rg, rh), or
// false when a child fails the hessian test or, under monotone constraint c,
// the clamped outputs run the wrong way.
TAVREL_HD inline bool node_candidate_gain(double lg, double lh, double rg, double rh, double parent, double lower,
                                          double upper, double c, const SplitParams& p, double& gain) {
  if (child_refused_d(lh, rh, p)) return false;
  if (c != 0.0) {
    const double wl = clamp_d(leaf_output_d(lg, lh, p.l1, p.l2), lower, upper);
    const double wr = clamp_d(leaf_output_d(rg, rh, p.l1, p.l2), lower, upper);
    if ((wr - wl) * c < 0.0) return false;
  }
  gain = split_score_d(lg, lh, p.l1, p.l2) + split_score_d(rg, rh, p.l1, p.l2) - parent;
  return true;
}

// A gain that may become a split: above 0 and not below min_gain_to_split.
TAVREL_HD inline bool acceptable_gain(double gain, double min_gain) { return gain > 0.0 && gain >= min_gain; }

// One node's term of a level candidate: the children's scores, or the
// node's own score when a child fails the hessian test.
TAVREL_HD inline double level_candidate_term(double lg, double lh, double rg, double rh, double own,
                                             const SplitParams& p) {
  if (child_refused_d(lh, rh, p)) return own;
  return split_score_d(lg, lh, p.l1, p.l2) + split_score_d(rg, rh, p.l1, p.l2);
}

// Whether a kept candidate gives way to another: a valid one beats an
// invalid one; among valid ones the greater gain, then the lower bin, then
// the missing-left one wins.
TAVREL_HD inline bool candidate_beats(bool valid, double gain, std::uint32_t bin, std::uint32_t default_left,
                                      bool kept_valid, double kept_gain, std::uint32_t kept_bin,
                                      std::uint32_t kept_default_left) {
  if (!valid) return false;
  if (!kept_valid) return true;
  if (gain != kept_gain) return gain > kept_gain;
  if (bin != kept_bin) return bin < kept_bin;
  return default_left > kept_default_left;
}

// ---------------------------------------------------------------------------
// The device-resident round.

// e + addend rounded once, formed as one fused multiply-add from e's two
// factors (a mantissa in [1, 2) and a power of two) and the addend. The
// power of two scales exactly, so this equals the plain rounded sum, which
// the host objectives form.
TAVREL_HD inline float exp_factors_add(float e, float addend) {
  if (!(e > 0.0f) || e > 3.4028234663852886e38f) return e + addend;  // 0, NaN or infinity
  int k = 0;
  const float m = frexpf(e, &k);  // e = m x 2^k, m in [0.5, 1)
  return fmaf(2.0f * m, ldexpf(1.0f, k - 1), addend);
}

// The gradient pair of one row from its score s, label y and weight w
// (read only when `weighted`), for objective kind 1 (squared error), 2 (log
// loss) or 3 (Poisson). The host objectives compute the same values: s - y;
// 1 / (1 + exp(-s)) - y and p (1 - p); exp(clamp(s, -30, 30)) - y and the
// exponential; then both times the weight.
TAVREL_HD inline Float2 gh_from_score(std::uint32_t kind, bool weighted, float s, float y, float w) {
  float g = 0.0f;
  float h = 0.0f;
  if (kind == 1) {
    g = s - y;
    if (weighted) return Float2{g * w, w};
    return Float2{g, 1.0f};
  }
  if (kind == 2) {
    const float p = 1.0f / exp_factors_add(expf(-s), 1.0f);
    g = p - y;
    h = p * (1.0f - p);
  } else {
    const float c = fminf(fmaxf(s, -30.0f), 30.0f);  // a NaN score becomes -30
    const float m = expf(c);
    g = exp_factors_add(m, -y);
    h = m;
  }
  if (weighted) return Float2{g * w, h * w};
  return Float2{g, h};
}

// The leaf a row reaches in a resident node table: from node 0, while the
// node is a split, left when the row's bin is the feature's missing bin and
// default_left is set, or is another bin at most the node's bin. At most
// `depth` steps, the tree's depth, so that no table makes the walk endless.
template <class T>
TAVREL_HD inline std::uint32_t resident_leaf(const T* bins, const std::uint32_t* bin_counts, std::uint64_t row,
                                             std::uint64_t plane_rows, std::uint32_t plane_features,
                                             const std::uint32_t* feature, const std::uint32_t* bin,
                                             const std::uint32_t* left, const std::uint32_t* right,
                                             const std::uint32_t* default_left, const std::uint32_t* is_leaf,
                                             std::uint32_t depth) {
  std::uint32_t node = 0;
  for (std::uint32_t step = 0; step < depth && is_leaf[node] == 0; ++step) {
    const std::uint32_t f = feature[node];
    const std::uint32_t b = bins[plane_cell(row, f, plane_rows, plane_features)];
    node = goes_left(b, bin_counts[f] - 1u, bin[node], default_left[node] != 0) ? left[node] : right[node];
  }
  return node;
}

}  // namespace tavrel::cuda_detail
