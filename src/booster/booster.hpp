#pragma once
// Booster<O, G, S>: the single-output booster of one combination of
// objective, grower and sampler. The class is declared here; the member
// bodies live in booster_impl.hpp (the boosting round) and booster_facets.hpp
// (the other operations) and are instantiated only by the units listed in
// combinations.hpp, so including this header never compiles a booster body.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "booster/ibooster.hpp"
#include "booster/prediction_guard.hpp"
#include "booster/round_support.hpp"
#include "config/config.hpp"
#include "data/dataset.hpp"
#include "objective/objectives.hpp"
#include "objective/samplers.hpp"
#include "tree/grow_result.hpp"
#include "tree/tree.hpp"

namespace tavrel {

namespace internal {

// The tree kind a grower grows (DenseTree or ObliviousTree).
template <class G>
using grown_tree_t = std::remove_cvref_t<decltype(std::declval<G&>()
                                                      .grow(std::declval<const Dataset&>(),
                                                            std::span<const float>{}, std::span<const float>{},
                                                            std::span<const std::uint32_t>{})
                                                      .tree)>;

// mae, huber and quantile replace the grown leaf values from the residuals.
template <class O>
inline constexpr bool renews_leaves_v = std::is_same_v<O, MAEObjective> || std::is_same_v<O, HuberObjective> ||
                                        std::is_same_v<O, QuantileObjective>;

// The monotone constraints a grower grows under (none for a grower without
// a tree configuration, such as the tests' fixed-shape growers).
template <class G>
std::span<const std::int32_t> monotone_constraints_of(const G& grower) {
  if constexpr (requires { grower.config.monotone_constraints; }) {
    return grower.config.monotone_constraints;
  } else {
    return {};
  }
}

// bernoulli and goss choose rows through the sampler; all_rows fills them.
template <class S>
inline constexpr bool samples_rows_v = std::is_same_v<S, BernoulliSampler> || std::is_same_v<S, GossSampler>;

// The objectives a device can compute gradients for, with the samplers whose
// rows a device round can take.
template <class O, class S>
inline constexpr bool may_be_resident_v =
    (std::is_same_v<O, MSEObjective> || std::is_same_v<O, LogLossObjective> ||
     std::is_same_v<O, PoissonObjective>) &&
    (std::is_same_v<S, AllRowsSampler> || std::is_same_v<S, BernoulliSampler>);

template <class O>
inline constexpr DeviceObjectiveKind device_objective_kind_v =
    std::is_same_v<O, MSEObjective>       ? DeviceObjectiveKind::squared_error
    : std::is_same_v<O, LogLossObjective> ? DeviceObjectiveKind::log_loss
                                          : DeviceObjectiveKind::poisson;

// The largest training score whose prediction is finite: poisson predicts
// exp(score), which overflows far below the largest float.
template <class O>
inline constexpr float score_ceiling_v =
    std::is_same_v<O, PoissonObjective> ? k_poisson_max_finite_score : std::numeric_limits<float>::max();

}  // namespace internal

template <class O, class G, class S>
class Booster final : public IBooster {
 public:
  using Tree = internal::grown_tree_t<G>;

  // Builds config (checked), objective, grower, sampler and rng in this
  // order; the grower's and sampler's ConfigErrors pass through.
  explicit Booster(const Config& cfg);
  ~Booster() override;

  // --- IBooster ---
  void update_one_iter(const Dataset& train) override;
  float eval(FeatureMatrix X, std::span<const float> labels) const override;
  void predict(FeatureMatrix X, std::span<float> out) const override;
  std::size_t n_iters() const override { return trees.size(); }
  std::size_t n_trees() const override { return trees.size(); }
  std::vector<double> feature_importance(ImportanceType type) const override;
  void predict_at(FeatureMatrix X, std::span<float> out, std::size_t n_iters) const override;
  void predict_staged(FeatureMatrix X, std::span<float> out) const override;
  void predict_leaf(FeatureMatrix X, std::span<std::uint32_t> out) const override;
  std::string dump(std::span<const std::string> feature_names) const override;
  void pred_contribs(FeatureMatrix X, std::span<double> out, std::size_t n_features) const override;
  void seed_valid_scores(FeatureMatrix X, std::span<float> scores, std::size_t n_iters) const override;
  void accumulate_last_round(FeatureMatrix X, std::span<float> scores) const override;
  float valid_loss(std::span<const float> scores, std::span<const float> labels) const override;
  void truncate(std::size_t n_iters) override;
  HeldRoot held_root() const override { return held; }
  bool first_root_splits(const Config& relaxed, const Dataset& train, std::size_t tree_class) const override;
  void set_start(const Dataset& train) override;

  // --- steps of the round ---
  // The first call's work: the training rows checked, the state sized and
  // the scores seeded from the start value (a new model's from the rows).
  void begin_training(const Dataset& train);
  // This round's row ids at the front of row_indices; returns their count.
  std::size_t choose_rows(const Dataset& train);
  // Sizes row_indices to the rows and lets the sampler write its choice to
  // the front; returns the count.
  std::size_t refill_row_indices(const Dataset& train)
    requires internal::samples_rows_v<S>;
  void renew_leaves(Tree& tree, const std::vector<std::uint32_t>& row_leaves, std::vector<float>& row_values,
                    std::span<const float> labels, std::span<const float> weights,
                    std::span<const std::int32_t> monotone)
    requires internal::renews_leaves_v<O>;
  // False when it turned a finite training score non-finite.
  bool drop_dart_trees(const Dataset& train, std::vector<std::size_t>& dropped,
                       std::vector<float>& dropped_contrib);
  // The residency attempt; true when the round was served on the device.
  bool try_resident_round(const Dataset& train)
    requires internal::may_be_resident_v<O, S>;
  void resident_round(const Dataset& train)
    requires internal::may_be_resident_v<O, S>;
  // Refuses round `round`, whose tree has a leaf value that is not finite:
  // in a model's first round, gradients, hessians or residuals that float
  // arithmetic cannot hold are named as the cause (grad, hess and
  // train_scores hold the round's).
  [[noreturn]] void refuse_leaf_values(std::size_t round, std::span<const float> labels);
  // Refuses round `round` when the model with `added` (re-weighted by
  // `scaling`) would predict a score that is not finite, or past
  // score_ceiling_v<O>, for a training row whose prediction was finite.
  void check_predictions(std::size_t round, const Tree& added, const Dataset& train,
                         const internal::RoundScaling& scaling = {});
  // What a score past score_ceiling_v<O> is called in the divergence error.
  static constexpr internal::Divergence score_divergence() {
    return std::is_same_v<O, PoissonObjective> ? internal::Divergence::training_prediction
                                               : internal::Divergence::training_score;
  }

  BoosterConfig config;
  O objective;
  G grower;
  S sampler;
  std::mt19937 rng;
  std::vector<Tree> trees;
  std::vector<float> train_scores;
  std::vector<float> grad;
  std::vector<float> hess;
  std::vector<std::uint32_t> row_indices;
  float init_score = 0.0f;
  bool has_start = false;  // init_score is the model's: set by its first round, or read
  internal::PredictionGuard prediction_guard;
  bool resident = false;
  const Dataset* resident_dataset = nullptr;
  HeldRoot held;  // the latest round's tree's
};

}  // namespace tavrel
