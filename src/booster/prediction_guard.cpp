#include "booster/prediction_guard.hpp"

#include <algorithm>
#include <cmath>

#include "booster/dart.hpp"
#include "booster/round_loops.hpp"
#include "booster/train_contribution.hpp"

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

// The drops come in ascending order, as they are drawn.
bool is_dropped(const RoundScaling& scaling, std::size_t t) {
  return std::binary_search(scaling.dropped.begin(), scaling.dropped.end(), t);
}

}  // namespace

template <class Tree>
bool PredictionGuard::admit(std::span<const Tree> trees, const Tree& added, const Dataset& train,
                            const PredictionForm& form, const RoundScaling& scaling) {
  checked_rows_ = false;
  const std::size_t n_trees = trees.size();
  const bool reweights = !scaling.dropped.empty();
  // The trees as the guard last saw them, or taken up again.
  if (bound_trees_ != n_trees) {
    bound_ = {};
    for (const Tree& tree : trees) bound_ += leaf_range(tree, 1.0f);
    bound_trees_ = n_trees;
  }
  if (sums_trees_ != n_trees) sums_trees_ = kNone;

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
  const auto take = [&] {
    bound_ = next;
    bound_trees_ = n_trees + 1;
  };

  if (!std::isfinite(form.init_score) || bound_rules_out_overflow(next, n_trees + 1, form)) {
    take();
    sums_trees_ = kNone;  // not followed while the bound suffices
    return true;
  }

  // Row by row, with the sums predict forms for these rows: the trees in
  // order, each row routed by its bins as the trees route its values.
  checked_rows_ = true;
  const std::size_t n = train.n_rows();
  if (sums_trees_ == kNone) {
    sums_.assign(n, 0.0f);
    for (const Tree& tree : trees) accumulate_train_contribution(tree, train, sums_);
    sums_trees_ = n_trees;
  }
  std::vector<float> after;
  if (!reweights) {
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
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (turned_past(predicted(sums_[i], form), predicted(after[i], form), form.ceiling)) return false;
  }
  take();
  sums_ = std::move(after);
  sums_trees_ = n_trees + 1;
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
