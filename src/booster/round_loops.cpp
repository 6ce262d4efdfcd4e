/*
 * Moves the training scores and gradients of a round row by row through bare pointers, each index
 * touching its own row alone. The first span sets the row count, so the others must be at least as
 * long. The three score updates pass their formula to update_scores, which has written every new
 * score even when it returns false.
 */
#include "booster/round_loops.hpp"

#include "common/parallel.hpp"

namespace tavrel::internal {

void seed_train_scores(std::span<float> scores, std::span<const float> contrib, float learning_rate,
                       float init_score) {
  float* s = scores.data();
  const float* c = contrib.data();
  parallel::for_each_index(scores.size(), [=](std::size_t i) {
    const float p = learning_rate * c[i];
    s[i] = p + init_score;
  });
}

void apply_row_weights(std::span<float> grad, std::span<float> hess, std::span<const float> weights) {
  float* g = grad.data();
  float* h = hess.data();
  const float* w = weights.data();
  parallel::for_each_index(grad.size(), [=](std::size_t i) {
    g[i] = w[i] * g[i];
    h[i] = w[i] * h[i];
  });
}

bool update_train_scores(std::span<float> scores, std::span<const float> row_values, float learning_rate,
                         float ceiling) {
  const float* v = row_values.data();
  return update_scores(scores.data(), scores.size(), 1, [=](std::size_t i, float s) {
    const float p = learning_rate * v[i];
    return s + p;
  }, ceiling);
}

bool subtract_dropped_scores(std::span<float> scores, std::span<const float> dropped_contrib,
                             float learning_rate, float ceiling) {
  const float* c = dropped_contrib.data();
  return update_scores(scores.data(), scores.size(), 1, [=](std::size_t i, float s) {
    const float p = learning_rate * c[i];
    return s - p;
  }, ceiling);
}

// Adds the dropped trees at dropped_weight in full, not as a change, so subtract_dropped_scores
// must have taken them out of the scores before. With v = 4, c = 2, both weights 0.5 and a rate of
// 0.1, sum is 3 and the score rises by 0.3.
bool reweight_train_scores(std::span<float> scores, std::span<const float> row_values,
                           std::span<const float> dropped_contrib, float new_weight, float dropped_weight,
                           float learning_rate, float ceiling) {
  const float* v = row_values.data();
  const float* c = dropped_contrib.data();
  return update_scores(scores.data(), scores.size(), 1, [=](std::size_t i, float s) {
    const float a = new_weight * v[i];
    const float b = dropped_weight * c[i];
    const float sum = a + b;
    const float p = sum * learning_rate;
    return p + s;
  }, ceiling);
}

}  // namespace tavrel::internal
