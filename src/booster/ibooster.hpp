#pragma once
// The one run-time interface through which fit loops, model files, the
// command-line runners and the Python module drive a model. Every other part
// of the learning pipeline is static (templates over objective, grower and
// sampler); polymorphism lives here only.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/feature_matrix.hpp"
#include "config/config.hpp"
#include "data/dataset.hpp"
#include "tree/grow_result.hpp"

namespace tavrel {

enum class ImportanceType : std::uint8_t { split = 0, gain = 1 };

// What update_one_iter throws for a round that diverged: the message is
// "training diverged at round <n>: ...", `round` is n.
class TrainingDiverged : public std::runtime_error {
 public:
  TrainingDiverged(std::size_t diverged_round, const std::string& message)
      : std::runtime_error(message), round(diverged_round) {}
  std::size_t round;
};

// A tree whose root one gate alone held back: its rows' hessian sum, below
// 2 x tree.min_child_hess (weights that sum to far less than the row count,
// a rare class), or its rows, fewer than 2 x tree.min_data_in_leaf (a small
// table or sample). Of a softmax round, the first such tree of a class some
// training row has, else the first such tree: a class no row has comes last.
struct HeldRoot : ShortRoot {
  std::size_t tree_class = 0;  // the tree's class (softmax)

  bool held() const { return rows != 0 || !std::isnan(hess); }
};

class IBooster {
 public:
  virtual ~IBooster() = default;

  // One boosting round on the training set (the same one every round). A
  // round that makes a leaf value or a training score non-finite throws
  // TrainingDiverged "training diverged at round <n>: ..." (n counted
  // from 1, n_iters() + 1): the model keeps only the rounds before it, and
  // the training cannot go on.
  virtual void update_one_iter(const Dataset& train) = 0;
  virtual float eval(FeatureMatrix X, std::span<const float> labels) const = 0;
  virtual void predict(FeatureMatrix X, std::span<float> out) const = 0;
  virtual std::size_t n_iters() const = 0;
  virtual std::size_t n_trees() const = 0;
  // One value per feature up to the largest feature id used.
  virtual std::vector<double> feature_importance(ImportanceType type) const = 0;
  // The first n_iters rounds; 0 or more than held means all.
  virtual void predict_at(FeatureMatrix X, std::span<float> out, std::size_t n_iters) const = 0;
  // rounds x rows.
  virtual void predict_staged(FeatureMatrix X, std::span<float> out) const = 0;
  // rows x classes; only multiclass models have it.
  virtual void predict_proba(FeatureMatrix X, std::span<double> out) const;
  // rows x trees.
  virtual void predict_leaf(FeatureMatrix X, std::span<std::uint32_t> out) const = 0;
  virtual std::string dump(std::span<const std::string> feature_names) const = 0;
  // rows x (n_features + 1), bias last (multiclass: rows x classes x (n_features + 1)).
  virtual void pred_contribs(FeatureMatrix X, std::span<double> out, std::size_t n_features) const = 0;
  // Raw scores per row: 1, or the class count.
  virtual std::size_t score_width() const { return 1; }
  virtual void seed_valid_scores(FeatureMatrix X, std::span<float> scores, std::size_t n_iters) const = 0;
  virtual void accumulate_last_round(FeatureMatrix X, std::span<float> scores) const = 0;
  virtual float valid_loss(std::span<const float> scores, std::span<const float> labels) const = 0;
  virtual void truncate(std::size_t n_iters) = 0;
  // After update_one_iter: a tree of that round whose root stayed a leaf
  // only because one gate held it back (grower_detail::short_root); none
  // when every tree of the round split or was held otherwise.
  virtual HeldRoot held_root() const { return {}; }
  // Whether the root of class `tree_class`'s tree (0 for a single-output
  // model) splits in the first round of a new model of this combination
  // made with `relaxed` on `train`: the root's own split search under the
  // settings a notice would advise. The probe is a model of its own; this
  // one is not touched. False where a booster cannot tell.
  virtual bool first_root_splits(const Config& relaxed, const Dataset& train, std::size_t tree_class) const;
  // A model of 0 rounds predicts its start value: a new one takes it from
  // the training rows and weights, after their checks, as its first round
  // would; one that has its start (trained, or read from a file) keeps it.
  virtual void set_start(const Dataset& train);
};

}  // namespace tavrel
