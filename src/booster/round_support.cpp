#include "booster/round_support.hpp"

#include <cmath>
#include <cstdlib>
#include <numeric>
#include <stdexcept>
#include <string>

#include "common/numbers.hpp"

namespace tavrel::internal {

BoosterConfig checked_booster_config(const BoosterConfig& config) {
  const float lr = config.learning_rate;
  if (config.dart_drop_rate > 0.0f && !(std::isfinite(lr) && lr >= 0.0f)) {
    throw ConfigError("booster.learning_rate must be finite and >= 0 when booster.dart_drop_rate > 0 (got " +
                      format_shortest(lr) + ")");
  }
  return config;
}

namespace {

[[noreturn]] void refuse_setting(const char* key, const char* rule, float value) {
  throw ConfigError(std::string(key) + " must be " + rule + " (got " + format_shortest(value) + ")");
}

bool finite_non_negative(float v) { return std::isfinite(v) && v >= 0.0f; }

}  // namespace

void check_float_settings(const Config& config, bool reads_huber_delta, bool reads_quantile_alpha) {
  const float lr = config.booster.learning_rate;
  if (!finite_non_negative(lr)) refuse_setting("booster.learning_rate", "finite and >= 0", lr);
  const TreeConfig& tree = config.tree;
  if (!finite_non_negative(tree.lambda_l2)) refuse_setting("tree.lambda_l2", "finite and >= 0", tree.lambda_l2);
  if (!finite_non_negative(tree.lambda_l1)) refuse_setting("tree.lambda_l1", "finite and >= 0", tree.lambda_l1);
  if (!std::isfinite(tree.min_gain_to_split)) {
    refuse_setting("tree.min_gain_to_split", "finite", tree.min_gain_to_split);
  }
  const float delta = config.objective.huber_delta;
  if (reads_huber_delta && !(std::isfinite(delta) && delta > 0.0f)) {
    refuse_setting("objective.huber_delta", "finite and > 0", delta);
  }
  const float alpha = config.objective.quantile_alpha;
  if (reads_quantile_alpha && !(alpha > 0.0f && alpha < 1.0f)) {
    refuse_setting("objective.quantile_alpha", "in (0, 1)", alpha);
  }
}

void check_training_values(std::span<const float> labels, std::span<const float> weights,
                           bool probability_labels) {
  const auto refuse = [](const char* what, std::size_t row, float value, const char* rule) {
    throw std::invalid_argument("update_one_iter: the " + std::string(what) + " at row index " +
                                std::to_string(row) + " is " + format_shortest(value) + "; " + rule);
  };
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const float y = labels[i];
    if (!std::isfinite(y)) refuse("label", i, y, "labels must be finite");
    if (probability_labels && !(y >= 0.0f && y <= 1.0f)) refuse("label", i, y, "logloss labels must be in [0, 1]");
    if (i < weights.size() && !finite_non_negative(weights[i])) {
      refuse("weight", i, weights[i], "weights must be finite and >= 0");
    }
  }
}

void check_round_dataset(std::size_t trained_rows, std::size_t n_rows, std::size_t n_labels,
                         std::size_t n_weights) {
  if (trained_rows == 0 && n_rows == 0) {
    throw std::invalid_argument("update_one_iter: the training set has no rows");
  }
  if (trained_rows != 0 && n_rows != trained_rows) {
    throw std::invalid_argument("update_one_iter: the dataset has " + std::to_string(n_rows) +
                                " rows, but the booster trains on " + std::to_string(trained_rows) + " rows");
  }
  if (n_labels != n_rows) {
    throw std::invalid_argument("update_one_iter: the dataset has " + std::to_string(n_labels) + " labels for " +
                                std::to_string(n_rows) + " rows");
  }
  if (n_weights != 0 && n_weights != n_rows) {
    throw std::invalid_argument("update_one_iter: the dataset has " + std::to_string(n_weights) +
                                " weights for " + std::to_string(n_rows) + " rows");
  }
}

void fill_all_row_ids(std::vector<std::uint32_t>& ids, std::size_t n_rows) {
  if (ids.size() == n_rows) return;
  ids.resize(n_rows);
  std::iota(ids.begin(), ids.end(), std::uint32_t{0});
}

bool host_objective_forced() { return std::getenv("TAVREL_HOST_OBJECTIVE") != nullptr; }

}  // namespace tavrel::internal
