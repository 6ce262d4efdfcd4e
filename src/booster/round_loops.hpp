#pragma once
// The per-row loops of a single-output boosting round. They depend on no
// template argument of the booster, so they are compiled once here and the
// booster members only forward. Every loop rounds the product to float before
// the sum (no fused multiply-add), so any thread count gives the same bits.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "common/parallel.hpp"

namespace tavrel::internal {

// scores[i] = learning_rate * contrib[i] + init_score, i < scores.size().
void seed_train_scores(std::span<float> scores, std::span<const float> contrib, float learning_rate,
                       float init_score);

// grad[i] = w[i] * grad[i]; hess[i] = w[i] * hess[i], i < grad.size().
void apply_row_weights(std::span<float> grad, std::span<float> hess, std::span<const float> weights);

// The largest training score a model's predictions keep finite: the largest
// float, or for poisson the largest score whose exponential is finite.
inline constexpr float kNoScoreCeiling = std::numeric_limits<float>::max();

// Whether an update took a finite training score to one that is not, or
// past `ceiling`: a diverged training. A score that already was infinite
// (logloss labels of one class start there) or past the ceiling is no new
// divergence. Plain comparisons, which the compiler vectorises
// (std::isfinite it does not); NaN fails them all.
inline bool turned_past(float before, float after, float ceiling) {
  constexpr float kLowest = std::numeric_limits<float>::lowest();
  return (before >= kLowest) & (before <= ceiling) & !((after >= kLowest) & (after <= ceiling));
}

// Rows one item of a score update takes.
inline constexpr std::size_t kScoreBlock = 4096;

// The one loop of the score updates here and of softmax's class columns:
// scores[i * stride] = next(i, scores[i * stride]) for every i < n; false
// when it took a finite score non-finite or past `ceiling`. The check reads
// the values the update holds anyway: per block of rows one reduction,
// which the compiler vectorises with the update, and one flag write at most.
template <class Next>
bool update_scores(float* scores, std::size_t n, std::size_t stride, Next next, float ceiling = kNoScoreCeiling) {
  std::atomic<bool> diverged{false};
  parallel::for_each_index((n + kScoreBlock - 1) / kScoreBlock, [=, &diverged](std::size_t b) {
    const std::size_t end = std::min(n, (b + 1) * kScoreBlock);
    unsigned turned = 0;
    for (std::size_t i = b * kScoreBlock; i < end; ++i) {
      const float before = scores[i * stride];
      const float after = next(i, before);
      scores[i * stride] = after;
      turned |= static_cast<unsigned>(turned_past(before, after, ceiling));
    }
    if (turned != 0) diverged.store(true, std::memory_order_relaxed);
  });
  return !diverged.load(std::memory_order_relaxed);
}

// The updates below return false when they turned a finite score non-finite
// or took one past `ceiling` (see update_scores).

// scores[i] = learning_rate * row_values[i] + scores[i], i < scores.size().
[[nodiscard]] bool update_train_scores(std::span<float> scores, std::span<const float> row_values,
                                       float learning_rate, float ceiling = kNoScoreCeiling);

// scores[i] = scores[i] - learning_rate * dropped_contrib[i], i < scores.size().
[[nodiscard]] bool subtract_dropped_scores(std::span<float> scores, std::span<const float> dropped_contrib,
                                           float learning_rate, float ceiling = kNoScoreCeiling);

// scores[i] = (new_weight * row_values[i] + dropped_weight * dropped_contrib[i]) * learning_rate + scores[i].
[[nodiscard]] bool reweight_train_scores(std::span<float> scores, std::span<const float> row_values,
                                         std::span<const float> dropped_contrib, float new_weight,
                                         float dropped_weight, float learning_rate,
                                         float ceiling = kNoScoreCeiling);

}  // namespace tavrel::internal
