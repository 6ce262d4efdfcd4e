#include "tree/split_finder.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "common/parallel.hpp"

namespace tavrel {

HistCell node_totals(const SplitInput& input) {
  if (input.sum_count != 0) return {input.sum_grad, input.sum_hess};
  for (const Histogram& h : input.histograms) {
    if (h.empty()) continue;
    double g = 0.0, s = 0.0;
    for (const HistCell& c : h) {
      g += static_cast<double>(c.grad);
      s += static_cast<double>(c.hess);
    }
    return {static_cast<float>(g), static_cast<float>(s)};
  }
  return {0.0f, 0.0f};
}

float node_leaf_value(const SplitInput& input, const TreeConfig& config) {
  const HistCell t = node_totals(input);
  const double v = node_output(t.grad, t.hess, config);
  return static_cast<float>(clamp_output(v, input.lower_bound, input.upper_bound));
}

namespace {

constexpr double kRejected = -std::numeric_limits<double>::infinity();

// Candidate arithmetic is written once over T = double (one candidate) or
// v2d (two candidates at once). GCC does not vectorise the plain loops by
// itself because it may not speculate comparisons under its default
// trapping-math rules; the explicit vectors compute, lane by lane, exactly
// the IEEE operations of the scalar code, so both give the same bits.
using v2d = double __attribute__((vector_size(16)));

template <class T>
inline T bcast(double x) {
  if constexpr (std::is_same_v<T, double>) {
    return x;
  } else {
    return T{x, x};
  }
}

template <class T>
inline T load(const double* p) {
  if constexpr (std::is_same_v<T, double>) {
    return *p;
  } else {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
  }
}

template <class T>
inline void store(double* p, T v) {
  if constexpr (std::is_same_v<T, double>) {
    *p = v;
  } else {
    std::memcpy(p, &v, sizeof(T));
  }
}

// The shared split arithmetic (soft_threshold, lacks_curvature, split_score,
// leaf_output, clamp_output), lane-wise.
template <class T>
inline T soft_t(T g, T l1) {
  const T above = g - l1;
  const T below = g + l1;
  const T t = g < -l1 ? below : bcast<T>(0.0);
  return g > l1 ? above : t;
}

template <class T>
inline auto lacks_curvature_t(T h, T l2) {
  return h + l2 <= bcast<T>(0.0);
}

template <class T>
inline T score_t(T g, T h, T l1, T l2) {
  const T t = soft_t(g, l1);
  const T s = t * t / (h + l2);
  return lacks_curvature_t(h, l2) ? bcast<T>(0.0) : s;
}

template <class T>
inline T output_t(T g, T h, T l1, T l2) {
  const T t = soft_t(g, l1);
  const T denom = h + l2;
  const T v = -t / denom;
  const T zero = bcast<T>(0.0);
  return ((t == zero) & (denom == zero)) ? zero : v;
}

template <class T>
inline T clamp_t(T v, T lower, T upper) {
  const T hi = upper < v ? upper : v;
  return v < lower ? lower : hi;
}

// Per-node constants of a scan, broadcast to T.
template <class T>
struct ScanConsts {
  T gm, hm, gnm, hnm, parent, l1, l2, mch;
  ScanConsts(double gm_, double hm_, double gnm_, double hnm_, double parent_, double l1_, double l2_,
             double mch_)
      : gm(bcast<T>(gm_)),
        hm(bcast<T>(hm_)),
        gnm(bcast<T>(gnm_)),
        hnm(bcast<T>(hnm_)),
        parent(bcast<T>(parent_)),
        l1(bcast<T>(l1_)),
        l2(bcast<T>(l2_)),
        mch(bcast<T>(mch_)) {}
};

// A node scan's constants add the monotone bounds and constraint and the
// value of a rejected candidate.
template <class T>
struct NodeConsts : ScanConsts<T> {
  T lower, upper, c, rejected;
  NodeConsts(double gm_, double hm_, double gnm_, double hnm_, double parent_, double l1_, double l2_,
             double mch_, double lower_, double upper_, double c_)
      : ScanConsts<T>(gm_, hm_, gnm_, hnm_, parent_, l1_, l2_, mch_),
        lower(bcast<T>(lower_)),
        upper(bcast<T>(upper_)),
        c(bcast<T>(c_)),
        rejected(bcast<T>(kRejected)) {}
};

// Whether children of hessians lh and rh fail the hessian test: one is
// under min_child_hess or lacks curvature.
template <class T>
inline auto refused_t(T lh, T rh, const ScanConsts<T>& k) {
  return (k.mch > lh) | (k.mch > rh) | lacks_curvature_t(lh, k.l2) | lacks_curvature_t(rh, k.l2);
}

// The gain of one candidate with children (lg, lh) and (rg, rh); -inf, which
// no acceptance test passes, when it fails the hessian or monotone test.
template <bool kMonotone, class T>
inline T node_gain(T lg, T lh, T rg, T rh, const NodeConsts<T>& k) {
  auto bad = refused_t(lh, rh, k);
  if constexpr (kMonotone) {
    const T vl = clamp_t(output_t(lg, lh, k.l1, k.l2), k.lower, k.upper);
    const T vr = clamp_t(output_t(rg, rh, k.l1, k.l2), k.lower, k.upper);
    bad = bad | ((vr - vl) * k.c < bcast<T>(0.0));
  }
  const T gain = score_t(rg, rh, k.l1, k.l2) + score_t(lg, lh, k.l1, k.l2) - k.parent;
  return bad ? k.rejected : gain;
}

// Gains of the missing-left and missing-right candidates at running sums
// (gl, hl).
template <bool kMonotone, class T>
inline void node_candidates(T gl, T hl, const NodeConsts<T>& k, T& gain_left, T& gain_right) {
  gain_left = node_gain<kMonotone>(gl + k.gm, hl + k.hm, k.gnm - gl, k.hnm - hl, k);
  gain_right = node_gain<kMonotone>(gl, hl, k.gnm - gl + k.gm, k.hnm - hl + k.hm, k);
}

template <bool kMonotone>
void node_gains(const double* gl, const double* hl, std::size_t m, const NodeConsts<double>& ks,
                const NodeConsts<v2d>& kv, double* gain_left, double* gain_right) {
  std::size_t j = 0;
  for (; j + 2 <= m; j += 2) {
    v2d a, b;
    node_candidates<kMonotone>(load<v2d>(gl + j), load<v2d>(hl + j), kv, a, b);
    store(gain_left + j, a);
    store(gain_right + j, b);
  }
  for (; j < m; ++j) node_candidates<kMonotone>(gl[j], hl[j], ks, gain_left[j], gain_right[j]);
}

// One node's term of one candidate with children (lg, lh) and (rg, rh): the
// split's scores, or the node's own score when a child fails the hessian
// test.
template <class T>
inline T level_term(T lg, T lh, T rg, T rh, const ScanConsts<T>& k) {
  const T split = score_t(rg, rh, k.l1, k.l2) + score_t(lg, lh, k.l1, k.l2);
  return refused_t(lh, rh, k) ? k.parent : split;
}

// One node's terms of both candidates at prefix (gl, hl), added to the
// running per-candidate sums.
template <class T>
inline void level_terms(T gl, T hl, const ScanConsts<T>& k, T& sum_left, T& sum_right) {
  sum_left = sum_left + level_term(gl + k.gm, hl + k.hm, k.gnm - gl, k.hnm - hl, k);
  sum_right = sum_right + level_term(gl, hl, k.gnm - gl + k.gm, k.hnm - hl + k.hm, k);
}

void level_accumulate(const double* gl, const double* hl, std::size_t m, const ScanConsts<double>& ks,
                      const ScanConsts<v2d>& kv, double* sum_left, double* sum_right) {
  std::size_t j = 0;
  for (; j + 2 <= m; j += 2) {
    v2d a = load<v2d>(sum_left + j), b = load<v2d>(sum_right + j);
    level_terms(load<v2d>(gl + j), load<v2d>(hl + j), kv, a, b);
    store(sum_left + j, a);
    store(sum_right + j, b);
  }
  for (; j < m; ++j) level_terms(gl[j], hl[j], ks, sum_left[j], sum_right[j]);
}

// Per-thread scan buffers, one entry per candidate bin; they only grow.
struct ScanScratch {
  std::vector<double> a, b, c, d;
  void reserve(std::size_t m) {
    if (a.size() < m) {
      a.resize(m);
      b.resize(m);
      c.resize(m);
      d.resize(m);
    }
  }
};

ScanScratch& scan_scratch() {
  thread_local ScanScratch s;
  return s;
}

// Split parameters widened once per call.
struct Arith {
  double l1, l2, min_child_hess, min_gain;
  explicit Arith(const TreeConfig& c)
      : l1(static_cast<double>(c.lambda_l1)),
        l2(static_cast<double>(c.lambda_l2)),
        min_child_hess(static_cast<double>(c.min_child_hess)),
        min_gain(static_cast<double>(c.min_gain_to_split)) {}
};

// Picks the best candidate of one feature from its two gain arrays: strictly
// above the best so far (starting at 0) and at least min_gain; the lower bin
// and, at one bin, missing-left win ties. A NaN gain never wins.
void pick_best(const double* gain_left, const double* gain_right, std::size_t m, double min_gain,
               std::uint32_t feature, SplitOutput& slot) {
  double best = slot.gain;
  std::size_t best_bin = 0;
  int found = 0;  // 0 none, 1 missing-left, 2 missing-right
  for (std::size_t j = 0; j < m; ++j) {
    const double gl = gain_left[j];
    if (gl > best && gl >= min_gain) {
      best = gl;
      best_bin = j;
      found = 1;
    }
    const double gr = gain_right[j];
    if (gr > best && gr >= min_gain) {
      best = gr;
      best_bin = j;
      found = 2;
    }
  }
  if (found != 0) {
    slot = SplitOutput{best, feature, static_cast<std::uint16_t>(best_bin), found == 1, true};
  }
}

std::vector<SplitOutput>& result_slots() {
  thread_local std::vector<SplitOutput> slots;
  return slots;
}

// Serial reduction in feature order: a strictly greater gain wins, so the
// lower feature keeps a tie.
SplitOutput reduce_slots(const SplitOutput* first, const SplitOutput* last) {
  SplitOutput best;
  double best_gain = 0.0;
  for (const SplitOutput* p = first; p != last; ++p) {
    const SplitOutput& s = *p;
    if (s.valid && s.gain > best_gain) {
      best = s;
      best_gain = s.gain;
    }
  }
  return best;
}

}  // namespace

namespace {

// What one node's scan needs besides its histograms: whether it may split
// at all, its totals and its own score.
struct NodeScan {
  bool eligible = false;
  HistCell totals{};
  double parent = 0.0;
};

NodeScan prepare_node(const SplitInput& input, const TreeConfig& config, const Arith& ar) {
  NodeScan scan;
  if (input.histograms.empty() || input.rows.size() < 2u * static_cast<std::size_t>(config.min_data_in_leaf)) {
    return scan;
  }
  scan.eligible = true;
  scan.totals = node_totals(input);
  scan.parent = split_score(scan.totals.grad, scan.totals.hess, ar.l1, ar.l2);
  return scan;
}

// The best candidate of feature f of one node into `slot` (left as it is
// when the feature cannot split).
void scan_node_feature(const SplitInput& input, const NodeScan& scan, const TreeConfig& config, const Arith& ar,
                       std::size_t f, SplitOutput& slot) {
  const Histogram& hist = input.histograms[f];
  if (hist.size() < 3) return;  // unsampled, or a single value bin
  if (!input.allowed_features.empty() && input.allowed_features[f] == 0) return;
  const auto& mono = config.monotone_constraints;
  const std::int32_t c = f < mono.size() ? mono[f] : 0;

  const std::size_t n = hist.size();
  const std::size_t m = n - 2;
  const HistCell* cells = hist.data();
  const HistCell miss = cells[n - 1];
  const double gm = miss.grad, hm = miss.hess;
  // Totals of the non-missing rows, differenced in float.
  const double gnm = static_cast<float>(scan.totals.grad - miss.grad);
  const double hnm = static_cast<float>(scan.totals.hess - miss.hess);

  ScanScratch& s = scan_scratch();
  s.reserve(m);
  double* gl = s.a.data();
  double* hl = s.b.data();
  double gsum = 0.0, hsum = 0.0;
  for (std::size_t j = 0; j < m; ++j) {
    gsum += static_cast<double>(cells[j].grad);
    hsum += static_cast<double>(cells[j].hess);
    gl[j] = gsum;
    hl[j] = hsum;
  }
  const double lower = input.lower_bound, upper = input.upper_bound, cd = static_cast<double>(c);
  const NodeConsts<double> ks(gm, hm, gnm, hnm, scan.parent, ar.l1, ar.l2, ar.min_child_hess, lower, upper, cd);
  const NodeConsts<v2d> kv(gm, hm, gnm, hnm, scan.parent, ar.l1, ar.l2, ar.min_child_hess, lower, upper, cd);
  if (c != 0) {
    node_gains<true>(gl, hl, m, ks, kv, s.c.data(), s.d.data());
  } else {
    node_gains<false>(gl, hl, m, ks, kv, s.c.data(), s.d.data());
  }
  pick_best(s.c.data(), s.d.data(), m, ar.min_gain, static_cast<std::uint32_t>(f), slot);
}

// Below this many (node, feature) scans a team costs more than it saves.
constexpr std::size_t kSerialScans = 4;

}  // namespace

SplitOutput HistogramNodeSplitFinder::find(const SplitInput& input, const TreeConfig& config) {
  SplitOutput out;
  find_each(std::span<const SplitInput>(&input, 1), config, std::span<SplitOutput>(&out, 1));
  return out;
}

void HistogramNodeSplitFinder::find_each(std::span<const SplitInput> inputs, const TreeConfig& config,
                                         std::span<SplitOutput> out) {
  const Arith ar(config);
  const std::size_t n_nodes = inputs.size();
  // Totals and parent scores once per node, on the calling thread.
  thread_local std::vector<NodeScan> tl_scans;
  thread_local std::vector<std::size_t> tl_offsets;
  std::vector<NodeScan>& scans = tl_scans;
  std::vector<std::size_t>& offsets = tl_offsets;  // first slot of each node
  scans.resize(n_nodes);
  offsets.resize(n_nodes + 1);
  std::size_t total = 0;
  for (std::size_t k = 0; k < n_nodes; ++k) {
    scans[k] = prepare_node(inputs[k], config, ar);
    offsets[k] = total;
    if (scans[k].eligible) total += inputs[k].histograms.size();
  }
  offsets[n_nodes] = total;

  // One slot per (eligible node, feature), written by its loop item only.
  std::vector<SplitOutput>& slots = result_slots();
  slots.assign(total, SplitOutput{});
  // Item u belongs to the node whose slot range holds it.
  const auto item = [&](std::size_t u) {
    const std::size_t k =
        static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), u) - offsets.begin()) - 1;
    scan_node_feature(inputs[k], scans[k], config, ar, u - offsets[k], slots[u]);
  };
  if (total < kSerialScans) {
    for (std::size_t u = 0; u < total; ++u) item(u);
  } else {
    parallel::for_each_index(total, item);
  }

  for (std::size_t k = 0; k < n_nodes; ++k) {
    out[k] = scans[k].eligible ? reduce_slots(slots.data() + offsets[k], slots.data() + offsets[k + 1])
                               : SplitOutput{};
  }
}

SplitOutput HistogramLevelSplitFinder::find(std::span<const SplitInput> level, const TreeConfig& config) {
  if (level.empty()) return SplitOutput{};
  const Arith ar(config);
  const std::size_t n_nodes = level.size();

  // Per-node totals and parent scores, computed once on the calling thread.
  thread_local std::vector<HistCell> tl_totals;
  thread_local std::vector<double> tl_parents;
  std::vector<HistCell>& totals = tl_totals;
  std::vector<double>& parents = tl_parents;
  totals.resize(n_nodes);
  parents.resize(n_nodes);
  double parent_sum = 0.0;
  for (std::size_t k = 0; k < n_nodes; ++k) {
    totals[k] = node_totals(level[k]);
    parents[k] = split_score(totals[k].grad, totals[k].hess, ar.l1, ar.l2);
    parent_sum += parents[k];
  }

  // Nodes without rows hold no histograms (their cells would all be zero):
  // their own score is 0, and so is each of their candidate terms (their own
  // score, or the zero scores of two children without rows); adding +0.0 to
  // a sum that starts at +0.0 changes nothing, so they are left out of the
  // candidate sums.
  thread_local std::vector<std::uint32_t> tl_filled;
  std::vector<std::uint32_t>& filled = tl_filled;
  filled.clear();
  for (std::size_t k = 0; k < n_nodes; ++k) {
    if (!level[k].histograms.empty()) filled.push_back(static_cast<std::uint32_t>(k));
  }
  if (filled.empty()) return SplitOutput{};
  const SplitInput& first = level[filled.front()];
  const std::size_t n_features = first.histograms.size();
  std::vector<SplitOutput>& slots = result_slots();
  slots.assign(n_features, SplitOutput{});

  parallel::for_each_index(n_features, [&](std::size_t f) {
    const std::size_t n = first.histograms[f].size();
    if (n < 3) return;
    const std::size_t m = n - 2;

    ScanScratch& s = scan_scratch();
    s.reserve(m);
    double* gl = s.a.data();
    double* hl = s.b.data();
    double* sum_left = s.c.data();
    double* sum_right = s.d.data();
    std::fill_n(sum_left, m, 0.0);
    std::fill_n(sum_right, m, 0.0);

    // Node-outer, so each candidate's terms are added in node order while
    // the inner loop runs over contiguous candidates.
    for (const std::uint32_t k : filled) {
      const HistCell* cells = level[k].histograms[f].data();
      const HistCell miss = cells[n - 1];
      const double gm = miss.grad, hm = miss.hess;
      const double gnm = static_cast<float>(totals[k].grad - miss.grad);
      const double hnm = static_cast<float>(totals[k].hess - miss.hess);
      // Prefix sums run in double and are kept rounded to float.
      double gsum = 0.0, hsum = 0.0;
      for (std::size_t j = 0; j < m; ++j) {
        gsum += static_cast<double>(cells[j].grad);
        hsum += static_cast<double>(cells[j].hess);
        gl[j] = static_cast<float>(gsum);
        hl[j] = static_cast<float>(hsum);
      }
      const ScanConsts<double> ks(gm, hm, gnm, hnm, parents[k], ar.l1, ar.l2, ar.min_child_hess);
      const ScanConsts<v2d> kv(gm, hm, gnm, hnm, parents[k], ar.l1, ar.l2, ar.min_child_hess);
      level_accumulate(gl, hl, m, ks, kv, sum_left, sum_right);
    }
    for (std::size_t j = 0; j < m; ++j) {
      sum_left[j] -= parent_sum;
      sum_right[j] -= parent_sum;
    }
    pick_best(sum_left, sum_right, m, ar.min_gain, static_cast<std::uint32_t>(f), slots[f]);
  });

  return reduce_slots(slots.data(), slots.data() + slots.size());
}

}  // namespace tavrel
