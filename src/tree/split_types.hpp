#pragma once
// The records passed between growers, histogram engines and split finders
// (host and device engines alike), and the split arithmetic every growing
// step shares: node totals, the L1 soft threshold, the split score and the
// leaf output. All split arithmetic is double over float histogram sums.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "config/config.hpp"
#include "tree/histogram.hpp"

namespace tavrel {

// Allocator of row lists: an entry made without a value is left unset, so
// that sizing a list writes nothing. Every list is filled before it is read,
// and zeroing it first (and, for a fresh list, touching each page on the
// growing thread while the others wait) costs more than filling it.
template <class T>
struct UnsetAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() noexcept = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  // Entries made with a value go through std::construct_at as usual.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
};

// A node's training rows (dataset row ids, ascending).
using RowList = std::vector<std::uint32_t, UnsetAllocator<std::uint32_t>>;

// One node under construction. Owns its histograms: destroying or
// move-assigning over it gives their blocks back to the pool. Moved, never
// copied.
struct SplitInput {
  // One histogram per dataset feature, in feature order; empty for features
  // not sampled; a sampled feature's last cell is its missing-value bin.
  std::vector<Histogram> histograms;
  RowList rows;                     // the node's training rows, ascending
  std::uint32_t node_id = 0;        // index in the tree's node array; root 0
  double lower_bound = -std::numeric_limits<double>::infinity();  // monotone bounds
  double upper_bound = std::numeric_limits<double>::infinity();
  std::vector<char> allowed_features;         // 0/1 per feature; empty = all allowed
  std::vector<std::uint32_t> path_features;   // distinct split features above, ascending
  float sum_grad = 0.0f;                      // node totals, valid when sum_count != 0
  float sum_hess = 0.0f;
  std::uint64_t sum_count = 0;                // rows the totals cover; 0 = not set

  SplitInput() = default;
  SplitInput(SplitInput&&) noexcept = default;
  SplitInput& operator=(SplitInput&&) noexcept = default;
  SplitInput(const SplitInput&) = delete;
  SplitInput& operator=(const SplitInput&) = delete;
};

// A finder's answer. Default-constructed it is the no-split answer
// {0.0, 0, 0, true, false}; growers test only `valid`.
struct SplitOutput {
  double gain = 0.0;
  std::uint32_t feature = 0;
  std::uint16_t bin = 0;      // bins <= bin go left; the missing bin follows default_left
  bool default_left = true;   // rows in the missing-value bin go left
  bool valid = false;
};

// Of a split's two children, the one whose histograms are built from its own
// rows (0 the left, 1 the right); the other's are derived as the parent's
// minus the built one's. The smaller child is built, as it reads fewer rows;
// on a tie the left one is built and the right one derived. The float
// subtraction makes this choice part of the trees' bits, so every engine and
// step, host and device, asks this function.
constexpr std::size_t built_child(std::uint64_t left_rows, std::uint64_t right_rows) noexcept {
  return right_rows < left_rows ? 1 : 0;
}

// Node totals (G, H): the stored sums when sum_count != 0, else the first
// histogram with cells summed in double and rounded to float, else (0, 0).
HistCell node_totals(const SplitInput& input);

// T(g): g - l1 above l1, g + l1 below -l1, else 0. Both branches are
// computed and then selected, so loops over candidates vectorise (the
// compiler may not speculate floating-point operations on its own).
inline double soft_threshold(double g, double l1) {
  const double above = g - l1;
  const double below = g + l1;
  const double t = g < -l1 ? below : 0.0;
  return g > l1 ? above : t;
}

// Scores need curvature, H + l2 > 0. With l2 = 0 a side without rows has
// H = 0 exactly while its G may be a rounding residue (a float total minus
// cells summed in double), and T(G)^2 / 0 is an infinite score (0 / 0 a NaN
// one) that would win every comparison or poison a level's sum. So a node
// without curvature scores 0, as leaf_output treats 0 / 0, and a split
// child without it is refused like one under min_child_hess (which a tiny
// positive min_child_hess would do). A NaN H is left to the NaN rules.
// The split finders apply the same rule lane-wise.
inline bool lacks_curvature(double h, double l2) { return h + l2 <= 0.0; }

// score(G, H) = T(G)^2 / (H + l2), no factor 1/2; 0 without curvature.
inline double split_score(double g, double h, double l1, double l2) {
  const double t = soft_threshold(g, l1);
  return lacks_curvature(h, l2) ? 0.0 : t * t / (h + l2);
}

// output(G, H) = -T(G) / (H + l2). A node with nothing to fit (T(G) = 0) and
// no curvature (H + l2 = 0) gets 0 rather than the NaN of 0/0.
inline double leaf_output(double g, double h, double l1, double l2) {
  const double t = soft_threshold(g, l1);
  const double denom = h + l2;
  const double v = -t / denom;
  return ((t == 0.0) & (denom == 0.0)) ? 0.0 : v;
}

// A poisson leaf (g = w (e - y), h = w e over its rows, e = exp(score))
// shifts its rows' scores by one amount, whose exact optimum is
// log(sum w y / sum w e) = log(1 - G/H). The Newton step -G/H is that ratio
// minus 1, above the optimum for every rise: a leaf of few rows far above
// its prediction would jump by hundreds. A positive output is held at the
// optimum; a negative Newton step is already smaller than the optimum's
// fall (r - 1 > log r), and is kept.
inline double poisson_step(double v, double g, double h) {
  if (!(v > 0.0) || !(h > 0.0)) return v;  // v > 0 with h > 0 means g < 0
  const double optimum = std::log1p(-g / h);
  return optimum < v ? optimum : v;
}

// A node's output from its totals under the tree section's rules:
// leaf_output, for a poisson grower bounded by poisson_step.
inline double node_output(double g, double h, const TreeConfig& config) {
  const double v =
      leaf_output(g, h, static_cast<double>(config.lambda_l1), static_cast<double>(config.lambda_l2));
  return config.poisson_steps ? poisson_step(v, g, h) : v;
}

// Clamp to [lower, upper] by two comparisons, so a NaN value stays NaN.
inline double clamp_output(double v, double lower, double upper) {
  const double hi = upper < v ? upper : v;
  return v < lower ? lower : hi;
}

// A split's gain as a tree stores it: the double rounded to float, held at
// the largest float's magnitude beyond it. Large finite labels give gains
// past the float range, and no stored gain (nor the importance summed from
// them) may be infinite; every gain that fits keeps its bits.
inline float stored_gain(double gain) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  const double below = gain > kLargest ? kLargest : gain;
  return static_cast<float>(below < -kLargest ? -kLargest : below);
}

// The leaf value of a node: node_output of its totals clamped to its
// monotone bounds, rounded to float.
float node_leaf_value(const SplitInput& input, const TreeConfig& config);

}  // namespace tavrel
