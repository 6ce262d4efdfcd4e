#pragma once
// The per-row loops of a single-output boosting round. They depend on no
// template argument of the booster, so they are compiled once here and the
// booster members only forward. Every loop rounds the product to float before
// the sum (no fused multiply-add), so any thread count gives the same bits.

#include <cstddef>
#include <span>

namespace tavrel::internal {

// scores[i] = learning_rate * contrib[i] + init_score, i < scores.size().
void seed_train_scores(std::span<float> scores, std::span<const float> contrib, float learning_rate,
                       float init_score);

// grad[i] = w[i] * grad[i]; hess[i] = w[i] * hess[i], i < grad.size().
void apply_row_weights(std::span<float> grad, std::span<float> hess, std::span<const float> weights);

// scores[i] = learning_rate * row_values[i] + scores[i], i < scores.size().
void update_train_scores(std::span<float> scores, std::span<const float> row_values, float learning_rate);

// scores[i] = scores[i] - learning_rate * dropped_contrib[i], i < scores.size().
void subtract_dropped_scores(std::span<float> scores, std::span<const float> dropped_contrib,
                             float learning_rate);

// scores[i] = (new_weight * row_values[i] + dropped_weight * dropped_contrib[i]) * learning_rate + scores[i].
void reweight_train_scores(std::span<float> scores, std::span<const float> row_values,
                           std::span<const float> dropped_contrib, float new_weight, float dropped_weight,
                           float learning_rate);

}  // namespace tavrel::internal
