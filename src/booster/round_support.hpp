#pragma once
// Non-template helpers of the boosting rounds: configuration and dataset
// checks, the refusal of a diverged round, the all-rows id fill and the
// residency switch.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "data/column_batch.hpp"
#include "tree/tree.hpp"

namespace tavrel::internal {

// The booster's copy of its section. A drop rate above 0 re-weights trees by
// 1 / (learning_rate + k), which needs a finite learning rate of at least 0:
// anything else throws ConfigError.
BoosterConfig checked_booster_config(const BoosterConfig& config);

// The grower's copy of the tree section: a poisson booster's leaves bound
// their steps in log space (poisson_steps).
TreeConfig grower_tree_config(const TreeConfig& tree, bool poisson);

// Float settings that can only train to NaN are refused with a ConfigError
// naming the key ("tree.lambda_l2 must be finite and >= 0 (got -1)"):
// booster.learning_rate, tree.lambda_l2 and tree.lambda_l1 not finite or
// negative, tree.min_gain_to_split not finite, and for the objectives that
// read them objective.huber_delta not finite or <= 0 and
// objective.quantile_alpha outside (0, 1).
void check_float_settings(const Config& config, bool reads_huber_delta, bool reads_quantile_alpha);

// The labels an objective learns from and is measured on: any finite value,
// a probability (logloss), a class id 0 .. n_classes - 1 (softmax) or a
// count from 0 to max_count (poisson, whose gradient cannot reach a mean
// above the exponential of its score bound).
struct LabelDomain {
  enum class Kind { finite, probability, class_id, count };
  Kind kind = Kind::finite;
  std::size_t n_classes = 0;  // for class_id
  float max_count = 0.0f;     // for count
  // The class count is objective.n_classes of a new model (not a trained
  // model's own), so a refused class id names the setting that raises it.
  bool classes_from_setting = false;
};

// Refuses the first label outside `domain` with std::invalid_argument
// "<who>: the label at row index <i> is <value>; <rule>" (rows counted from
// 0), or, for rows read from a file (`lines` not empty; `who` names the
// file), "<who>: the label at line <n> is ...": a label that is not finite,
// a probability outside [0, 1], a class id that is not a whole number below
// the class count, a count below 0 or above max_count.
void check_label_values(std::string_view who, std::span<const float> labels, LabelDomain domain,
                        const detail::RowLines& lines = {});

// Poisson's initial score refuses labels below 0 or NaN with
// "poisson objective requires non-negative labels"; a new model's round
// refuses them first, so that the message goes on to name the first such
// row as check_training_values does (": the label at line <n> of '<file>' is
// -1").
void check_non_negative_labels(std::span<const float> labels, const detail::RowLines& lines);

// Training values that can only give a wrong or NaN model are refused with
// std::invalid_argument naming the first bad row as check_label_values
// does ("update_one_iter: ...", a file's row as "line <n> of '<file>'"): a
// label outside `domain`, a weight that is not finite or is negative; then
// weights that are all 0 (nothing to learn from), and weights whose sum
// exceeds the largest float, which the float sums of the histograms could
// not hold.
void check_training_values(std::span<const float> labels, std::span<const float> weights, LabelDomain domain,
                           const detail::RowLines& lines = {});

// Refuses, with std::invalid_argument and before any state changes, a round
// whose dataset cannot be the one the booster trains on: no rows at the first
// round (trained_rows 0), another row count than the first round's, or labels
// or weights (when present) of another length than the rows.
void check_round_dataset(std::size_t trained_rows, std::size_t n_rows, std::size_t n_labels,
                         std::size_t n_weights);

// A continued model whose initial score is infinite (a logloss model whose
// first training's mean label rounded to 1 or 0 in float starts at +inf or
// -inf) holds every row at that score whatever its trees add: refuses, with
// std::invalid_argument and before any state changes, labels it cannot fit
// (the first label other than 1 under +inf, other than 0 under -inf, on a
// row whose weight, when there are weights, is not 0). A finite initial
// score passes.
void check_continued_start(float init_score, std::span<const float> labels, std::span<const float> weights,
                           const detail::RowLines& lines = {});

// What a round made non-finite, which stops the training: nothing after it
// could be finite again, and a model file refuses such leaves. A poisson
// round also stops at a training score whose exponential, the prediction, is
// not finite (training_prediction). `gradients` is a leaf value made
// non-finite in a new model's first round, whose scores no learning rate has
// moved yet, where the round's gradients, hessians or residuals overflow
// float arithmetic (gradients_overflow, residuals_overflow): the labels or
// weights are too large. `prediction` is a training row the model, as it
// predicts (prediction_guard.hpp), would give a score that is not finite.
enum class Divergence { leaf_value, training_score, training_prediction, gradients, prediction };

// Throws TrainingDiverged "training diverged at round <round>: a leaf value
// is not finite; lower booster.learning_rate" (or "a training score", "a
// training score or prediction", "a prediction for a training row"; for
// `gradients` the labels or weights are named instead). Rounds count from 1, as a model's rounds do: round n adds
// the model's n-th round.
[[noreturn]] void refuse_divergence(std::size_t round, Divergence what);

// Whether float sums over the rows could overflow, for the failure path of a
// round, in one pass: a gradient or hessian that is not finite, or
// magnitudes adding up (in double) past the largest float; for leaf renewal
// the same of the residuals label - score (formed in float, as renewal does).
bool gradients_overflow(std::span<const float> grad, std::span<const float> hess);
bool residuals_overflow(std::span<const float> labels, std::span<const float> scores);

// Whether every leaf value of the tree is finite.
bool leaves_finite(const DenseTree& tree);
bool leaves_finite(const ObliviousTree& tree);

// Makes ids hold 0 .. n_rows - 1, writing only when its size differs.
void fill_all_row_ids(std::vector<std::uint32_t>& ids, std::size_t n_rows);

// True when TAVREL_HOST_OBJECTIVE is present (any value), read on every call.
bool host_objective_forced();

}  // namespace tavrel::internal
