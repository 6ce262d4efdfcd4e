#include "booster/prediction_guard.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>

#include "booster/dart.hpp"
#include "booster/round_loops.hpp"
#include "booster/train_contribution.hpp"
#include "common/parallel.hpp"

namespace tavrel::internal {
namespace {

// The range of the tree's leaf values, each times `factor` in float as
// scale_leaves forms it (a factor of 1 leaves them as they are).
template <class Visit>
LeafRange range_of(Visit visit, float factor) {
  bool any = false;
  float hi = 0.0f;
  float lo = 0.0f;
  visit([&](float value) {
    const float v = value * factor;
    hi = any ? std::max(hi, v) : v;
    lo = any ? std::min(lo, v) : v;
    any = true;
  });
  const double h = hi;
  const double l = lo;
  return {h, l, std::max(std::fabs(h), std::fabs(l))};
}

LeafRange leaf_range(const DenseTree& tree, float factor) {
  return range_of(
      [&](auto&& take) {
        for (const DenseTree::Node& node : tree.nodes) {
          if (node.is_leaf()) take(node.threshold_or_value);
        }
      },
      factor);
}

LeafRange leaf_range(const ObliviousTree& tree, float factor) {
  return range_of(
      [&](auto&& take) {
        for (const float v : tree.leaves) take(v);
      },
      factor);
}

// Whether no row can predict a non-finite score or one above the ceiling,
// whatever leaves it reaches, when every tree's leaf values lie in their
// ranges (summed over n_trees trees: highest, lowest, magnitude). The float
// sum of n terms is off the exact one by at most gamma times the sum of
// their magnitudes, gamma = n u / (1 - n u) with u = 2^-24; it is doubled
// here for the double sums of the ranges. The product and the sum with the
// initial score add a rounding each, covered by the slack.
bool bound_rules_out_overflow(const LeafRange& range, std::size_t n_trees, const PredictionForm& form) {
  const double highest = range.highest, lowest = range.lowest, magnitude = range.magnitude;
  constexpr double u = 0x1p-24;
  constexpr double largest = std::numeric_limits<float>::max();
  const double nu = 2.0 * static_cast<double>(n_trees) * u;
  if (!(nu < 0.5)) return false;
  const double gamma = nu / (1.0 - nu);
  const double lr = form.learning_rate;
  const double init = form.init_score;
  const double sum_reach = magnitude * (1.0 + gamma);  // of every partial sum
  const double reach = lr * sum_reach * (1.0 + u) + std::fabs(init);
  const double slack = 4.0 * u * reach;
  const double top = init + lr * (highest + gamma * magnitude) + slack;
  const double bottom = init + lr * (lowest - gamma * magnitude) - slack;
  return sum_reach <= largest && reach <= largest && top <= static_cast<double>(form.ceiling) &&
         bottom >= -largest;
}

// The prediction of a row whose sum is s, as predict_raw forms it.
inline float predicted(float s, const PredictionForm& form) {
  const float scaled = s * form.learning_rate;
  return scaled + form.init_score;
}

inline bool in_range(float prediction, float ceiling) {
  return (prediction >= std::numeric_limits<float>::lowest()) & (prediction <= ceiling);
}

// The drops come in ascending order, as they are drawn.
bool is_dropped(const RoundScaling& scaling, std::size_t t) {
  return std::binary_search(scaling.dropped.begin(), scaling.dropped.end(), t);
}

// ---- enclosures

constexpr double kFloatUnit = 0x1p-24;   // float rounding, relative
constexpr double kDoubleUnit = 0x1p-53;  // double rounding, relative
constexpr double kLargest = std::numeric_limits<float>::max();
// Below the smallest normal float a product is off by at most this much.
constexpr double kProductFloor = 0x1p-149;

// The relative error bound of a float sum of n terms, doubled for slack as
// in bound_rules_out_overflow; +inf where it does not hold.
double sum_error(std::size_t n) {
  const double nu = 2.0 * static_cast<double>(n) * kFloatUnit;
  return nu < 0.5 ? nu / (1.0 - nu) : std::numeric_limits<double>::infinity();
}

// A double sum of n terms raised past its rounding.
double rounded_up(double sum, std::size_t n) {
  return sum * (1.0 + 4.0 * static_cast<double>(n + 1) * kDoubleUnit);
}

// A round's verdict on a row.
enum Verdict : std::uint8_t { kOut = 0, kIn = 1, kUnsettled = 2 };

// What the float sum S of a row, whose real sum of leaf values lies within
// `drift` of `center` and whose magnitudes sum to at most `reach` over
// n_trees trees, predicts: in range, out of range, or either. With
// (1 + gamma) reach within the float range no partial sum overflows and S
// lies within gamma * reach of the real sum (gamma = sum_error(n_trees)); a
// prediction is monotone in S for a learning rate that is not negative, so
// the ends of S's enclosure, widened past the roundings of their double
// forms and of their conversion to float (2^-24 relative, 2^-150 absolute),
// bound it.
inline Verdict enclose(double center, double reach, double drift, double gamma, const PredictionForm& form) {
  const bool settles =
      std::isfinite(center) & (reach >= 0.0) & ((1.0 + 2.0 * gamma) * reach + drift <= kLargest);
  const double half = (drift + 3.0 * gamma * reach) * (1.0 + 0x1p-20) + std::fabs(center) * 0x1p-21 + 0x1p-146;
  // S is a float: clamped ends keep the conversions in range (a row whose
  // enclosure reaches past the float range does not settle anyway).
  const auto lo = static_cast<float>(std::clamp(center - half, -kLargest, kLargest));
  const auto hi = static_cast<float>(std::clamp(center + half, -kLargest, kLargest));
  const float p_lo = predicted(lo, form);
  const float p_hi = predicted(hi, form);
  const bool in = in_range(p_lo, form.ceiling) & in_range(p_hi, form.ceiling);
  const bool out = (p_hi < std::numeric_limits<float>::lowest()) | (p_lo > form.ceiling);
  return !settles ? kUnsettled : in ? kIn : out ? kOut : kUnsettled;
}

// One round's move of the enclosures (see admit_by_enclosures).
struct Carry {
  float new_weight;
  double w_minus_1;      // the dropped trees' factor less 1
  double shrink;         // of the magnitudes, per unit of |dropped outputs|
  double grow;           // of the magnitudes, per unit of the dropped ones
  double floor_terms;    // the products' absolute rounding
  double dropped_reach;  // the dropped trees' summed ranges
  double new_reach;      // the model's summed ranges after the round
  double drift;
  double gamma;
  PredictionForm form;
};

struct CarryFlags {
  bool refused = false;    // a live row's prediction surely leaves the range
  bool unsettled = false;  // some row's enclosure does not settle it
};

// Moves each row's enclosure by the round (the new tree's output `fresh`,
// and with kReweights the dropped trees' summed outputs) and gives its
// verdict on the model after the round.
template <bool kReweights>
CarryFlags carry_rows(const Carry k, std::size_t n, const float* fresh, const float* dropped, double* centers,
                      double* reaches, const std::uint8_t* live, std::uint8_t* status) {
  std::atomic<bool> refused{false};
  std::atomic<bool> unsettled{false};
  parallel::for_each_index((n + kScoreBlock - 1) / kScoreBlock, [=, &refused, &unsettled](std::size_t b) {
    const std::size_t end = std::min(n, (b + 1) * kScoreBlock);
    unsigned lost = 0;
    unsigned open = 0;
    for (std::size_t i = b * kScoreBlock; i < end; ++i) {
      // The new tree's value as the model will hold it: scaled in float, as
      // scale_leaves scales its leaves.
      const double term = kReweights ? fresh[i] * k.new_weight : fresh[i];
      double center = centers[i];
      double reach = reaches[i];
      if constexpr (kReweights) {
        const double d = dropped[i];
        center = center + k.w_minus_1 * d + term;
        // The terms that raise the bound rounded up, the one that lowers it
        // rounded down (none for an overflowed float sum of the drops).
        const double raised =
            (reach + std::fabs(term) + k.floor_terms + k.grow * std::min(reach, k.dropped_reach)) * (1.0 + 0x1p-50);
        const double lowered = std::isfinite(d) ? k.shrink * std::fabs(d) * (1.0 - 0x1p-50) : 0.0;
        reach = raised - lowered;
      } else {
        center = center + term;
        reach = reach + std::fabs(term);
      }
      reach = std::min(reach * (1.0 + 0x1p-50), k.new_reach);
      centers[i] = center;
      reaches[i] = reach;
      const Verdict verdict = enclose(center, reach, k.drift, k.gamma, k.form);
      status[i] = verdict;
      lost |= static_cast<unsigned>((live[i] != 0) & (verdict == kOut));
      open |= static_cast<unsigned>(verdict == kUnsettled);
    }
    if (lost != 0) refused.store(true, std::memory_order_relaxed);
    if (open != 0) unsettled.store(true, std::memory_order_relaxed);
  });
  return {refused.load(std::memory_order_relaxed), unsettled.load(std::memory_order_relaxed)};
}

// Per row of `rows`, the float sum of the leaf values it reaches over the
// trees in order, as predict forms it, with the double sum of those values
// and of their magnitudes.
struct RowSums {
  std::vector<float> sums;
  std::vector<double> reals;
  std::vector<double> magnitudes;
};

template <class Tree>
RowSums sum_rows(std::span<const Tree* const> trees, const Dataset& train, std::span<const std::uint32_t> rows) {
  const std::size_t m = rows.size();
  RowSums out{std::vector<float>(m, 0.0f), std::vector<double>(m, 0.0), std::vector<double>(m, 0.0)};
  std::vector<float> values(m);
  for (const Tree* tree : trees) {
    std::fill(values.begin(), values.end(), 0.0f);
    accumulate_train_contribution(*tree, train, rows, values);
    float* s = out.sums.data();
    double* r = out.reals.data();
    double* a = out.magnitudes.data();
    const float* v = values.data();
    parallel::for_each_index((m + kScoreBlock - 1) / kScoreBlock, [=](std::size_t b) {
      const std::size_t end = std::min(m, (b + 1) * kScoreBlock);
      for (std::size_t k = b * kScoreBlock; k < end; ++k) {
        s[k] += v[k];
        r[k] += static_cast<double>(v[k]);
        a[k] += std::fabs(static_cast<double>(v[k]));
      }
    });
  }
  return out;
}

}  // namespace

template <class Tree>
bool PredictionGuard::admit(std::span<const Tree> trees, const Tree& added, const Dataset& train,
                            const PredictionForm& form, const RoundScaling& scaling) {
  checked_rows_ = false;
  rows_resummed_ = 0;
  const std::size_t n_trees = trees.size();
  const bool reweights = !scaling.dropped.empty();
  // The trees as the guard last saw them, or taken up again.
  if (bound_trees_ != n_trees) {
    bound_ = {};
    for (const Tree& tree : trees) bound_ += leaf_range(tree, 1.0f);
    bound_trees_ = n_trees;
  }
  if (rows_trees_ != n_trees) rows_ = Rows::none;

  // The ranges of the model after the round: a re-weighting round changes
  // the dropped trees' leaves, so their ranges are taken again.
  LeafRange next = bound_;
  if (reweights) {
    next = {};
    for (std::size_t t = 0; t < n_trees; ++t) {
      next += leaf_range(trees[t], is_dropped(scaling, t) ? scaling.dropped_weight : 1.0f);
    }
  }
  next += leaf_range(added, reweights ? scaling.new_weight : 1.0f);

  if (!std::isfinite(form.init_score) || bound_rules_out_overflow(next, n_trees + 1, form)) {
    bound_ = next;
    bound_trees_ = n_trees + 1;
    rows_ = Rows::none;  // not followed while the bound suffices
    return true;
  }

  // Row by row. Enclosures need a prediction monotone in the sum.
  checked_rows_ = true;
  const bool monotone = form.learning_rate >= 0.0f && std::isfinite(form.learning_rate);
  const bool enclosed = monotone && (reweights || rows_ == Rows::enclosures);
  const bool admitted = enclosed ? admit_by_enclosures(trees, added, train, form, scaling, next.magnitude)
                                 : admit_by_sums(trees, added, train, form, scaling);
  if (!admitted) return false;
  bound_ = next;
  bound_trees_ = n_trees + 1;
  rows_trees_ = n_trees + 1;
  return true;
}

// Each row's S formed as predict forms it: kept from round to round while
// rounds only add trees, formed again from every tree otherwise.
template <class Tree>
bool PredictionGuard::admit_by_sums(std::span<const Tree> trees, const Tree& added, const Dataset& train,
                                    const PredictionForm& form, const RoundScaling& scaling) {
  const std::size_t n_trees = trees.size();
  const std::size_t n = train.n_rows();
  if (rows_ != Rows::sums) {
    sums_.assign(n, 0.0f);
    for (const Tree& tree : trees) accumulate_train_contribution(tree, train, sums_);
    rows_ = Rows::sums;
    rows_trees_ = n_trees;
    rows_resummed_ = n;
  }
  std::vector<float> after;
  if (scaling.dropped.empty()) {
    after = sums_;
    accumulate_train_contribution(added, train, after);
  } else {
    after.assign(n, 0.0f);
    for (std::size_t t = 0; t < n_trees; ++t) {
      if (is_dropped(scaling, t)) {
        Tree scaled = trees[t];
        scale_leaves(scaled, scaling.dropped_weight);
        accumulate_train_contribution(scaled, train, after);
      } else {
        accumulate_train_contribution(trees[t], train, after);
      }
    }
    Tree scaled = added;
    scale_leaves(scaled, scaling.new_weight);
    accumulate_train_contribution(scaled, train, after);
    rows_resummed_ = n;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (turned_past(predicted(sums_[i], form), predicted(after[i], form), form.ceiling)) return false;
  }
  sums_ = std::move(after);
  return true;
}

// Enclosures of the model of `trees` from every tree: the double sums of the
// leaf values (off by at most n u_d times the magnitudes, within the drift
// set here) and of their magnitudes.
template <class Tree>
void PredictionGuard::enclose_from_trees(std::span<const Tree> trees, const Dataset& train,
                                         const PredictionForm& form) {
  const std::size_t n = train.n_rows();
  std::vector<std::uint32_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = static_cast<std::uint32_t>(i);
  std::vector<const Tree*> order;
  order.reserve(trees.size());
  for (const Tree& tree : trees) order.push_back(&tree);
  RowSums sums = sum_rows<Tree>(order, train, all);
  live_.resize(n);
  for (std::size_t i = 0; i < n; ++i) live_[i] = in_range(predicted(sums.sums[i], form), form.ceiling) ? 1 : 0;
  centers_ = std::move(sums.reals);
  reaches_ = std::move(sums.magnitudes);
  for (double& a : reaches_) a = rounded_up(a, trees.size());
  drift_ = 4.0 * static_cast<double>(trees.size() + 1) * kDoubleUnit * rounded_up(bound_.magnitude, trees.size());
  rows_resummed_ = n;
}

// Enclosures from the exact sums S of n_trees trees: S is within
// sum_error(n_trees) times the magnitudes of the real sum, and those are at
// most the trees' summed ranges.
void PredictionGuard::enclose_from_sums(const PredictionForm& form, std::size_t n_trees) {
  const std::size_t n = sums_.size();
  const double reach = rounded_up(bound_.magnitude, n_trees);
  live_.resize(n);
  centers_.resize(n);
  reaches_.assign(n, reach);
  for (std::size_t i = 0; i < n; ++i) {
    live_[i] = in_range(predicted(sums_[i], form), form.ceiling) ? 1 : 0;
    centers_[i] = sums_[i];
  }
  drift_ = sum_error(n_trees) * reach;
  std::vector<float>().swap(sums_);
}

template <class Tree>
bool PredictionGuard::admit_by_enclosures(std::span<const Tree> trees, const Tree& added, const Dataset& train,
                                          const PredictionForm& form, const RoundScaling& scaling,
                                          double next_magnitude) {
  const std::size_t n_trees = trees.size();
  const std::size_t n = train.n_rows();
  if (rows_ == Rows::none) {
    enclose_from_trees(trees, train, form);
  } else if (rows_ == Rows::sums) {
    enclose_from_sums(form, n_trees);
  }
  rows_ = Rows::enclosures;
  rows_trees_ = n_trees;

  // The round's terms per row: the new tree's output as the model will hold
  // it (scaled in float, as scale_leaves scales its leaves) and the dropped
  // trees' unscaled outputs.
  const bool reweights = !scaling.dropped.empty();
  const float new_weight = reweights ? scaling.new_weight : 1.0f;
  const float dropped_weight = scaling.dropped_weight;
  std::vector<float> fresh(n, 0.0f);
  accumulate_train_contribution(added, train, fresh);
  std::vector<float> formed;
  std::span<const float> dropped_outputs = scaling.dropped_outputs;
  if (reweights && dropped_outputs.empty()) {
    formed.assign(n, 0.0f);
    for (const std::size_t d : scaling.dropped) accumulate_train_contribution(trees[d], train, formed);
    dropped_outputs = formed;
  }
  if (reweights && dropped_outputs.size() < n) {
    throw std::invalid_argument("PredictionGuard: " + std::to_string(dropped_outputs.size()) +
                                " dropped outputs for " + std::to_string(n) + " rows");
  }

  // How far the carried real sums may drift in this round. The dropped
  // trees' values v move by v (w - 1) in real terms; the update takes w - 1
  // times their float sum, which is off by at most sum_error(k) times their
  // magnitudes, and scale_leaves rounds each product (relative u, or an
  // absolute kProductFloor below the normal range). The double arithmetic of
  // the update rounds too (relative u_d of each of its few terms).
  const std::size_t k = scaling.dropped.size();
  double dropped_reach = 0.0;  // the dropped trees' summed ranges, unscaled
  for (const std::size_t d : scaling.dropped) dropped_reach += leaf_range(trees[d], 1.0f).magnitude;
  dropped_reach = rounded_up(dropped_reach, k);
  const double gamma_k = sum_error(k);
  const double w = dropped_weight;
  const double old_reach = rounded_up(bound_.magnitude, n_trees);
  const double new_reach = rounded_up(next_magnitude, n_trees + 1);
  const double fresh_reach = leaf_range(added, new_weight).magnitude;
  double step = 8.0 * kDoubleUnit * (old_reach + drift_ + fresh_reach);
  if (reweights) {
    step += (std::fabs(w - 1.0) * gamma_k + 2.0 * kFloatUnit * std::fabs(w)) * (1.0 + gamma_k) * dropped_reach +
            2.0 * static_cast<double>(k) * kProductFloor +
            8.0 * kDoubleUnit * (std::fabs(w) + 1.0) * (1.0 + gamma_k) * dropped_reach;
  }
  // Rows the round resums set their centers from double sums of n_trees + 1
  // values: within this much of the real sums.
  step += 4.0 * static_cast<double>(n_trees + 2) * kDoubleUnit * new_reach;
  const double drift = (drift_ + step) * (1.0 + 0x1p-40);
  const double gamma = sum_error(n_trees + 1);

  // The magnitudes: a dropped tree's |v w| in float is at most |v| a plus
  // kProductFloor, a = |w| (1 + u); with a <= 1 the sum of the dropped
  // magnitudes, at least |their float sum| / (1 + gamma_k), shrinks by 1 - a
  // times that; above 1 it grows by at most (a - 1) times the smaller of the
  // row's reach and the dropped trees' ranges. Never above the model's ranges.
  const double a = std::fabs(w) * (1.0 + kFloatUnit);
  const double shrink = a <= 1.0 ? (1.0 - a) / (1.0 + gamma_k) * (1.0 - 0x1p-50) : 0.0;
  const double grow = a > 1.0 ? (a - 1.0) : 0.0;
  const double floor_terms = static_cast<double>(k) * kProductFloor;

  const Carry carry{new_weight, w - 1.0, shrink, grow, floor_terms, dropped_reach, new_reach, drift, gamma, form};
  status_.resize(n);
  const CarryFlags flags =
      reweights ? carry_rows<true>(carry, n, fresh.data(), dropped_outputs.data(), centers_.data(), reaches_.data(),
                                   live_.data(), status_.data())
                : carry_rows<false>(carry, n, fresh.data(), nullptr, centers_.data(), reaches_.data(), live_.data(),
                                    status_.data());
  // The row state now holds neither model: a refused round drops it.
  rows_ = Rows::none;
  if (flags.refused) return false;

  if (flags.unsettled) {
    // These rows' S over the new model, formed as predict forms it.
    std::uint8_t* status = status_.data();
    std::vector<std::uint32_t> rows;
    for (std::size_t i = 0; i < n; ++i) {
      if (status[i] == kUnsettled) rows.push_back(static_cast<std::uint32_t>(i));
    }
    std::vector<Tree> scaled_trees;
    scaled_trees.reserve(k + 1);
    std::vector<const Tree*> order;
    order.reserve(n_trees + 1);
    for (std::size_t t = 0; t < n_trees; ++t) {
      if (reweights && is_dropped(scaling, t)) {
        scaled_trees.push_back(trees[t]);
        scale_leaves(scaled_trees.back(), dropped_weight);
        order.push_back(&scaled_trees.back());
      } else {
        order.push_back(&trees[t]);
      }
    }
    if (reweights) {
      scaled_trees.push_back(added);
      scale_leaves(scaled_trees.back(), new_weight);
      order.push_back(&scaled_trees.back());
    } else {
      order.push_back(&added);
    }
    const RowSums sums = sum_rows<Tree>(order, train, rows);
    for (std::size_t q = 0; q < rows.size(); ++q) {
      const std::uint32_t i = rows[q];
      const bool in = in_range(predicted(sums.sums[q], form), form.ceiling);
      if (live_[i] != 0 && !in) return false;
      status[i] = in ? kIn : kOut;
      centers_[i] = sums.reals[q];
      reaches_[i] = rounded_up(sums.magnitudes[q], n_trees + 1);
    }
    rows_resummed_ = rows.size();
  }
  for (std::size_t i = 0; i < n; ++i) live_[i] = status_[i] == kIn ? 1 : 0;
  drift_ = drift;
  rows_ = Rows::enclosures;
  return true;
}

bool PredictionGuard::admits(std::span<const DenseTree> trees, const DenseTree& added, const Dataset& train,
                             const PredictionForm& form, const RoundScaling& scaling) {
  return admit(trees, added, train, form, scaling);
}

bool PredictionGuard::admits(std::span<const ObliviousTree> trees, const ObliviousTree& added,
                             const Dataset& train, const PredictionForm& form, const RoundScaling& scaling) {
  return admit(trees, added, train, form, scaling);
}

}  // namespace tavrel::internal
