#pragma once
// The divergence check of a single-output round in the form in which the
// model predicts: init_score + learning_rate * S, where S is the float sum,
// in tree order, of the unscaled leaf values a row reaches (see
// prediction.hpp). The training scores add learning_rate * leaf per round
// instead; the two forms round differently, and S can overflow a factor
// 1 / learning_rate before any training score does, so a round that keeps
// every training score finite can still save a model that predicts inf.
//
// Sound trainings pay a few operations per leaf: a bound of every row's
// prediction from each tree's leaf range (with the float rounding of the
// sums). Only when that bound cannot rule the overflow out are the rows'
// sums formed exactly, as predict forms them for the training rows, and
// kept from round to round.

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "data/dataset.hpp"
#include "tree/tree.hpp"

namespace tavrel::internal {

// How a model turns S into a prediction: init_score + learning_rate * S (the
// product rounded to float, then the sum), which must be finite and not above
// `ceiling` (poisson predicts exp of it).
struct PredictionForm {
  float init_score = 0.0f;
  float learning_rate = 1.0f;
  float ceiling = std::numeric_limits<float>::max();
};

// A DART round's re-weighting: the new tree's leaves times new_weight, those
// of the trees at `dropped` times dropped_weight (each product in float, as
// scale_leaves forms them). No drops: the new tree is added as it is.
struct RoundScaling {
  std::span<const std::size_t> dropped;
  float new_weight = 1.0f;
  float dropped_weight = 1.0f;
};

// A tree's largest leaf value, smallest leaf value and largest magnitude,
// or their sums, in double, over several trees.
struct LeafRange {
  double highest = 0.0;
  double lowest = 0.0;
  double magnitude = 0.0;
  LeafRange& operator+=(const LeafRange& other) {
    highest += other.highest;
    lowest += other.lowest;
    magnitude += other.magnitude;
    return *this;
  }
};

class PredictionGuard {
 public:
  // Whether the model of `trees` then `added` (re-weighted by `scaling`)
  // predicts, for every row of `train` whose prediction by `trees` alone was
  // finite and not above form.ceiling, a finite score not above it. A model
  // whose initial score is not finite (logloss labels of one class) predicts
  // that for every row from the start: it passes. On true the guard takes
  // the new model as the one it follows; on false it keeps the old one.
  // The guard knows the model it follows by its tree count: trees cut back
  // in between are taken up again from `trees`. A caller that changes trees
  // otherwise (not through an admitted round) must use a fresh guard.
  bool admits(std::span<const DenseTree> trees, const DenseTree& added, const Dataset& train,
              const PredictionForm& form, const RoundScaling& scaling = {});
  bool admits(std::span<const ObliviousTree> trees, const ObliviousTree& added, const Dataset& train,
              const PredictionForm& form, const RoundScaling& scaling = {});

  // Whether the last round was checked row by row (for tests).
  bool checked_rows() const { return checked_rows_; }

 private:
  template <class Tree>
  bool admit(std::span<const Tree> trees, const Tree& added, const Dataset& train, const PredictionForm& form,
             const RoundScaling& scaling);

  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // Over the trees followed.
  LeafRange bound_;
  std::size_t bound_trees_ = kNone;
  // Per training row, S over the first sums_trees_ trees (kNone: not held).
  std::vector<float> sums_;
  std::size_t sums_trees_ = kNone;
  bool checked_rows_ = false;
};

}  // namespace tavrel::internal
