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
// sums). Only when that bound cannot rule the overflow out are the rows
// followed, from round to round, at the cost of the new tree per round:
//   - plain rounds keep each row's sum exactly as predict forms it (the float
//     sum in tree order) and add the new tree to it;
//   - a DART round scales trees in the middle of that sum, which no update of
//     the float sum can follow. From its first one on, each row holds the
//     real sum of its leaf values in double (moved by the re-weighting, which
//     scales known trees by known factors, through the dropped trees' outputs
//     the round formed anyway) and a bound of the sum of their magnitudes:
//     together they enclose the float sum predict forms, and so the
//     prediction, with every rounding counted. A row whose enclosure does not
//     settle on which side of the limits its prediction lies (rare, near the
//     limits) has its float sum formed again from every tree.
// Either way the guard decides exactly as if it formed every row's float sum
// from every tree in each round.

#include <cstddef>
#include <cstdint>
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
  // The dropped trees' unscaled outputs summed per training row in tree
  // order, as drop_dart_trees forms them; empty: the guard forms them.
  std::span<const float> dropped_outputs;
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

  // Whether the last round was checked row by row, and how many rows had
  // their sums formed from every tree in it (for tests).
  bool checked_rows() const { return checked_rows_; }
  std::size_t rows_resummed() const { return rows_resummed_; }

 private:
  template <class Tree>
  bool admit(std::span<const Tree> trees, const Tree& added, const Dataset& train, const PredictionForm& form,
             const RoundScaling& scaling);
  template <class Tree>
  bool admit_by_sums(std::span<const Tree> trees, const Tree& added, const Dataset& train, const PredictionForm& form,
                     const RoundScaling& scaling);
  template <class Tree>
  bool admit_by_enclosures(std::span<const Tree> trees, const Tree& added, const Dataset& train,
                           const PredictionForm& form, const RoundScaling& scaling, double next_magnitude);
  template <class Tree>
  void enclose_from_trees(std::span<const Tree> trees, const Dataset& train, const PredictionForm& form);
  void enclose_from_sums(const PredictionForm& form, std::size_t n_trees);

  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // Over the trees followed.
  LeafRange bound_;
  std::size_t bound_trees_ = kNone;

  // What is held per training row over the first rows_trees_ trees (kNone:
  // nothing): S itself, or (from a DART round on) its enclosure.
  enum class Rows { none, sums, enclosures };
  Rows rows_ = Rows::none;
  std::size_t rows_trees_ = kNone;
  std::vector<float> sums_;
  // Enclosures: the real sum of the row's leaf values is within drift_ of
  // centers_[i], and the sum of their magnitudes is at most reaches_[i];
  // live_[i] says whether the row's prediction is finite and not above the
  // ceiling (the rows a round must keep so).
  std::vector<double> centers_;
  std::vector<double> reaches_;
  std::vector<std::uint8_t> live_;
  std::vector<std::uint8_t> status_;  // a round's verdict per row
  double drift_ = 0.0;

  bool checked_rows_ = false;
  std::size_t rows_resummed_ = 0;
};

}  // namespace tavrel::internal
