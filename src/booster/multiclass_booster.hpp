#pragma once
// MulticlassBooster<G, S>: the booster of the objective "softmax", a model of
// K classes that grows one tree per class in every round and keeps K raw
// scores per row. It has no objective member: the softmax round and its loss
// are its own. Declared here; the member bodies live in
// multiclass_booster_impl.hpp and are instantiated only by the units listed
// in combinations.hpp.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "booster/booster.hpp"
#include "booster/ibooster.hpp"
#include "config/config.hpp"
#include "data/dataset.hpp"
#include "objective/samplers.hpp"
#include "tree/tree.hpp"

namespace tavrel {

template <class G, class S>
class MulticlassBooster final : public IBooster {
 public:
  using Tree = internal::grown_tree_t<G>;

  // Builds config, n_classes, grower, sampler and rng in this order (the
  // grower's and sampler's ConfigErrors pass through), then throws
  // ConfigError "objective.n_classes must be >= 2 for softmax" for fewer
  // than two classes, and one naming kMaxClasses for more than that.
  explicit MulticlassBooster(const Config& cfg);
  ~MulticlassBooster() override;

  // --- IBooster ---
  // Appends K trees, one per class in class order, each fitted to the
  // softmax gradients of the scores as they stood at the start of the round.
  void update_one_iter(const Dataset& train) override;
  float eval(FeatureMatrix X, std::span<const float> labels) const override;
  // Class indices (as floats), never raw scores.
  void predict(FeatureMatrix X, std::span<float> out) const override;
  std::size_t n_iters() const override { return trees.size() / n_classes; }
  std::size_t n_trees() const override { return trees.size(); }
  std::vector<double> feature_importance(ImportanceType type) const override;
  void predict_at(FeatureMatrix X, std::span<float> out, std::size_t n_iters) const override;
  void predict_staged(FeatureMatrix X, std::span<float> out) const override;
  void predict_proba(FeatureMatrix X, std::span<double> out) const override;
  void predict_leaf(FeatureMatrix X, std::span<std::uint32_t> out) const override;
  std::string dump(std::span<const std::string> feature_names) const override;
  void pred_contribs(FeatureMatrix X, std::span<double> out, std::size_t n_features) const override;
  std::size_t score_width() const override { return n_classes; }
  void seed_valid_scores(FeatureMatrix X, std::span<float> scores, std::size_t n_iters) const override;
  void accumulate_last_round(FeatureMatrix X, std::span<float> scores) const override;
  float valid_loss(std::span<const float> scores, std::span<const float> labels) const override;
  void truncate(std::size_t n_iters) override;
  HeldRoot held_root() const override { return held; }
  bool first_root_splits(const Config& relaxed, const Dataset& train, std::size_t tree_class) const override;
  void set_start(const Dataset& train) override;

  // The first round's work: the training rows checked, the state sized and
  // the scores seeded from the start values (a new model's from the class
  // frequencies of the rows), then from the trees.
  void begin_training(const Dataset& train);
  // The rows(X) x K raw scores, row-major, after the first n_iters rounds
  // (0, or more than held: every whole round).
  std::vector<float> raw_scores(FeatureMatrix X, std::size_t n_iters) const;
  // Mean softmax cross-entropy of labels.size() rows of K scores.
  float logloss_from_scores(std::span<const float> scores, std::span<const float> labels) const;

  BoosterConfig config;
  std::size_t n_classes;
  G grower;
  S sampler;
  std::mt19937 rng;
  std::vector<Tree> trees;  // round-major: round r, class k at r * n_classes + k
  std::vector<float> train_scores;  // rows x n_classes, row-major
  std::vector<float> init_scores;   // n_classes values, or none
  bool has_start = false;           // init_scores are the model's: set by its first round, or read
  std::vector<float> grad;
  std::vector<float> hess;
  std::vector<std::uint32_t> row_indices;
  HeldRoot held;  // the latest round's (see HeldRoot)
};

}  // namespace tavrel
