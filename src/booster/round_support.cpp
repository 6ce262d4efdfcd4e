#include "booster/round_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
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

namespace {

// The rule `y` breaks, or null when it is a label of the domain.
const char* label_fault(float y, const LabelDomain& domain, std::string& text) {
  if (!std::isfinite(y)) return "labels must be finite";
  switch (domain.kind) {
    case LabelDomain::Kind::finite:
      return nullptr;
    case LabelDomain::Kind::probability:
      return y >= 0.0f && y <= 1.0f ? nullptr : "logloss labels must be in [0, 1]";
    case LabelDomain::Kind::class_id:
      if (y >= 0.0f && y == std::floor(y) && static_cast<double>(y) < static_cast<double>(domain.n_classes)) {
        return nullptr;
      }
      text = "softmax labels must be whole numbers from 0 to " +
             std::to_string(domain.n_classes == 0 ? 0 : domain.n_classes - 1) + " (" +
             std::to_string(domain.n_classes) + " classes)";
      return text.c_str();
  }
  return nullptr;
}

[[noreturn]] void refuse_value(std::string_view who, const char* what, std::size_t row, float value,
                               const char* rule) {
  throw std::invalid_argument(std::string(who) + ": the " + what + " at row index " + std::to_string(row) +
                              " is " + format_shortest(value) + "; " + rule);
}

}  // namespace

void check_label_values(std::string_view who, std::span<const float> labels, LabelDomain domain) {
  std::string text;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (const char* rule = label_fault(labels[i], domain, text)) refuse_value(who, "label", i, labels[i], rule);
  }
}

void check_training_values(std::span<const float> labels, std::span<const float> weights, LabelDomain domain) {
  constexpr std::string_view who = "update_one_iter";
  std::string text;
  double sum = 0.0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (const char* rule = label_fault(labels[i], domain, text)) refuse_value(who, "label", i, labels[i], rule);
    if (i < weights.size()) {
      if (!finite_non_negative(weights[i])) {
        refuse_value(who, "weight", i, weights[i], "weights must be finite and >= 0");
      }
      sum += static_cast<double>(weights[i]);
    }
  }
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  if (sum > kFloatMax) {
    throw std::invalid_argument("update_one_iter: the weights sum to more than the largest float (" +
                                format_shortest(std::numeric_limits<float>::max()) + "); scale them down");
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

void refuse_divergence(std::size_t round, Divergence what) {
  const char* value = what == Divergence::leaf_value ? "a leaf value" : "a training score";
  throw std::runtime_error("training diverged at round " + std::to_string(round) + ": " + value +
                           " is not finite; lower booster.learning_rate");
}

bool leaves_finite(const DenseTree& tree) {
  return std::all_of(tree.nodes.begin(), tree.nodes.end(), [](const DenseTree::Node& node) {
    return !node.is_leaf() || std::isfinite(node.threshold_or_value);
  });
}

bool leaves_finite(const ObliviousTree& tree) {
  return std::all_of(tree.leaves.begin(), tree.leaves.end(), [](float v) { return std::isfinite(v); });
}

void fill_all_row_ids(std::vector<std::uint32_t>& ids, std::size_t n_rows) {
  if (ids.size() == n_rows) return;
  ids.resize(n_rows);
  std::iota(ids.begin(), ids.end(), std::uint32_t{0});
}

bool host_objective_forced() { return std::getenv("TAVREL_HOST_OBJECTIVE") != nullptr; }

}  // namespace tavrel::internal
