/*
 * Refuses settings, labels, weights and dataset shapes that training cannot use, and detects or
 * reports a round whose arithmetic left the float range. Bad settings end in ConfigError, bad data
 * in std::invalid_argument and a diverged round in TrainingDiverged, while the overflow and leaf
 * tests only return a bool for the caller to act on. The label checks share label_fault, which
 * picks the rule by the domain's kind, and row_text, which names the row. check_training_values
 * tolerates a weight array of another length, so the counts need check_round_dataset as well.
 */
#include "booster/round_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "booster/ibooster.hpp"
#include "common/numbers.hpp"
#include "objective/objectives.hpp"

namespace tavrel::internal {

// Hands the config back unchanged, so the check can wrap it where it is passed on. The rate is
// looked at only when trees can be dropped; without that, check_float_settings is what tests it.
BoosterConfig checked_booster_config(const BoosterConfig& config) {
  const float lr = config.learning_rate;
  if (config.dart_drop_rate > 0.0f && !(std::isfinite(lr) && lr >= 0.0f)) {
    throw ConfigError("booster.learning_rate must be finite and >= 0 when booster.dart_drop_rate > 0 (got " +
                      format_shortest(lr) + ")");
  }
  return config;
}

// Works on a copy: the caller's config stays as it was, and whatever poisson_steps held in it is
// overruled by the argument.
TreeConfig grower_tree_config(const TreeConfig& tree, bool poisson) {
  TreeConfig out = tree;
  out.poisson_steps = poisson;
  return out;
}

namespace {

[[noreturn]] void refuse_setting(const char* key, const char* rule, float value) {
  throw ConfigError(std::string(key) + " must be " + rule + " (got " + format_shortest(value) + ")");
}

bool finite_non_negative(float v) { return std::isfinite(v) && v >= 0.0f; }

}  // namespace

// Throws at the first setting that breaks its rule. The huber and quantile parameters count only
// when the caller says the objective reads them, so an odd value in an unread one does not stop a
// training. min_gain_to_split may be negative, unlike the lambdas.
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
  // NaN fails both comparisons and is refused without an isfinite test; 0 and 1 themselves are
  // outside the range.
  if (reads_quantile_alpha && !(alpha > 0.0f && alpha < 1.0f)) {
    refuse_setting("objective.quantile_alpha", "in (0, 1)", alpha);
  }
}

namespace {

// The rule `y` breaks, or null when it is a label of the domain.
const char* label_fault(float y, const LabelDomain& domain, std::string& text) {
  // Comes before the kinds so that NaN and the infinities get this message in every domain, and
  // the cases below see finite labels only.
  if (!std::isfinite(y)) return "labels must be finite";
  switch (domain.kind) {
    case LabelDomain::Kind::finite:
      return nullptr;
    case LabelDomain::Kind::probability:
      return y >= 0.0f && y <= 1.0f ? nullptr : "logloss labels must be in [0, 1]";
    case LabelDomain::Kind::count:
      if (y >= 0.0f && y <= domain.max_count) return nullptr;
      text = "poisson labels must be from 0 to " + format_shortest(domain.max_count) +
             " (exp(" + format_shortest(k_poisson_max_log) +
             "), the largest mean the gradient can fit: it clamps the score to " +
             format_shortest(k_poisson_max_log) + ")";
      // Points into the caller's text, so the result is valid only while that string lives and is
      // not changed.
      return text.c_str();
    case LabelDomain::Kind::class_id:
      // The count is compared in double because a float cannot hold every whole number above 2^24.
      // With 3 classes, 2 passes, 2.5 fails the floor test and 3 fails the bound.
      if (y >= 0.0f && y == std::floor(y) && static_cast<double>(y) < static_cast<double>(domain.n_classes)) {
        return nullptr;
      }
      // With 0 classes the upper end is given as 0, which avoids subtracting 1 from 0.
      text = "softmax labels must be whole numbers from 0 to " +
             std::to_string(domain.n_classes == 0 ? 0 : domain.n_classes - 1) + " (" +
             std::to_string(domain.n_classes) + " classes)";
      // A whole id beyond the count: the setting most likely counts too few.
      if (domain.classes_from_setting && y == std::floor(y) && y > 0.0f && y < static_cast<float>(kMaxClasses)) {
        // With 3 classes from the setting, label 5 gets this advice, but 1.5 and -1 do not, since
        // no class count would make them valid.
        text += "; set objective.n_classes to the number of classes";
      }
      return text.c_str();
  }
  return nullptr;
}

// "row index 3" for rows of an array; for rows of a file the user's count,
// "line 5", and " of '<file>'" where the message names no file otherwise.
std::string row_text(std::size_t row, const detail::RowLines& lines, bool name_file) {
  if (lines.empty()) return "row index " + std::to_string(row);
  std::string text = "line " + std::to_string(lines.line_of(row));
  if (name_file) text.append(" of '").append(lines.source).append("'");
  return text;
}

[[noreturn]] void refuse_value(std::string_view who, const char* what, const std::string& row, float value,
                               const char* rule) {
  throw std::invalid_argument(std::string(who) + ": the " + what + " at " + row + " is " + format_shortest(value) +
                              "; " + rule);
}

}  // namespace

void check_label_values(std::string_view who, std::span<const float> labels, LabelDomain domain,
                        const detail::RowLines& lines) {
  // Declared outside the loop because label_fault may return a pointer into it that refuse_value
  // still reads.
  std::string text;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (const char* rule = label_fault(labels[i], domain, text)) {
      refuse_value(who, "label", row_text(i, lines, false), labels[i], rule);
    }
  }
}

void check_non_negative_labels(std::span<const float> labels, const detail::RowLines& lines) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Written as a pass condition so that NaN, which fails it, is refused like a negative label.
    // Positive infinity passes here.
    if (labels[i] >= 0.0f) continue;
    throw std::invalid_argument("poisson objective requires non-negative labels: the label at " +
                                row_text(i, lines, true) + " is " + format_shortest(labels[i]));
  }
}

// One pass over the rows tests each label, then its weight, so the first bad row is the one
// reported; the weight total is judged only once every row has passed. Empty weights mean an
// unweighted training, for which both tests of the total have no effect.
void check_training_values(std::span<const float> labels, std::span<const float> weights, LabelDomain domain,
                           const detail::RowLines& lines) {
  constexpr std::string_view who = "update_one_iter";
  std::string text;
  double sum = 0.0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (const char* rule = label_fault(labels[i], domain, text)) {
      refuse_value(who, "label", row_text(i, lines, true), labels[i], rule);
    }
    if (i < weights.size()) {
      if (!finite_non_negative(weights[i])) {
        refuse_value(who, "weight", row_text(i, lines, true), weights[i], "weights must be finite and >= 0");
      }
      // Summed in double, where float weights cannot overflow at any possible row count. Two
      // weights of 3e38 are each valid, but their sum of 6e38 is above the largest float, about
      // 3.4e38, and is refused below.
      sum += static_cast<double>(weights[i]);
    }
  }
  // Nothing to learn from: every start value and leaf would be 0 / 0.
  if (!weights.empty() && sum == 0.0) {
    throw std::invalid_argument("update_one_iter: every weight is 0; give some rows a positive weight");
  }
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  if (sum > kFloatMax) {
    throw std::invalid_argument("update_one_iter: the weights sum to more than the largest float (" +
                                format_shortest(std::numeric_limits<float>::max()) + "); scale them down");
  }
}

void check_round_dataset(std::size_t trained_rows, std::size_t n_rows, std::size_t n_labels,
                         std::size_t n_weights) {
  // trained_rows of 0 means no row count is fixed yet, so any dataset with rows will do; otherwise
  // the count must match exactly.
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
  // No weights at all is allowed; a partly filled array is not.
  if (n_weights != 0 && n_weights != n_rows) {
    throw std::invalid_argument("update_one_iter: the dataset has " + std::to_string(n_weights) +
                                " weights for " + std::to_string(n_rows) + " rows");
  }
}

void check_continued_start(float init_score, std::span<const float> labels, std::span<const float> weights,
                           const detail::RowLines& lines) {
  // Only an infinite start restricts the labels. A finite one can be moved by trees, and NaN is
  // let through here.
  if (std::isfinite(init_score) || std::isnan(init_score)) return;
  // Positive infinity is the log-odds of a mean of 1, negative infinity that of 0, so only that
  // label agrees with the start. Starting from positive infinity, labels 1, 1, 0 are refused at
  // row index 2 unless that row has weight 0.
  const float fits = init_score > 0.0f ? 1.0f : 0.0f;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // A row of weight 0 takes no part in training.
    if (labels[i] == fits || (i < weights.size() && weights[i] == 0.0f)) continue;
    // The first training's labels need not all have been of one class: their
    // mean rounds to 0 or 1 in float as well when nearly all were.
    throw std::invalid_argument(
        "update_one_iter: the model's initial score is " + format_shortest(init_score) +
        " (the mean of its first training's labels, weighted where it had weights, rounded to " +
        format_shortest(fits) + " in float), which no tree can move, so it cannot learn the label at " +
        row_text(i, lines, true) + ", " + format_shortest(labels[i]) +
        "; train a new model on these labels instead of continuing this one");
  }
}

// Never returns normally. Overflowing gradients get a message of their own because they arise
// before the learning rate is applied, so lowering it, the advice for the other kinds, would not
// help.
void refuse_divergence(std::size_t round, Divergence what) {
  const std::string head = "training diverged at round " + std::to_string(round) + ": ";
  if (what == Divergence::gradients) {
    throw TrainingDiverged(round, head +
                                      "a leaf value is not finite, as the gradients, hessians or residuals overflow "
                                      "float arithmetic before any learning rate is applied: the labels or weights "
                                      "are too large; scale them down");
  }
  const char* value = what == Divergence::leaf_value            ? "a leaf value"
                      : what == Divergence::training_prediction ? "a training score or prediction"
                      : what == Divergence::prediction          ? "a prediction for a training row"
                                                                : "a training score";
  throw TrainingDiverged(round, head + value + " is not finite; lower booster.learning_rate");
}

namespace {

constexpr double kLargestFloat = std::numeric_limits<float>::max();

// Adds |v| to sum, in double: a value that is not finite makes it so.
inline void add_magnitude(double& sum, float v) { sum += std::fabs(static_cast<double>(v)); }

}  // namespace

// Sums magnitudes rather than signed values, so the result bounds the sum over any subset of rows.
// Gradients 2e38, 2e38 and -2e38 total only 2e38, yet the first two together make 4e38, which no
// float holds; their magnitudes sum to 6e38 and report it.
bool gradients_overflow(std::span<const float> grad, std::span<const float> hess) {
  double g = 0.0;
  double h = 0.0;
  for (std::size_t i = 0; i < grad.size() && i < hess.size(); ++i) {
    add_magnitude(g, grad[i]);
    add_magnitude(h, hess[i]);
  }
  // Negated so that a NaN sum, which fails every comparison, counts as an overflow.
  return !(g <= kLargestFloat) || !(h <= kLargestFloat);
}

// Applies the same bound to label minus score. A difference that already overflows float turns the
// sum infinite and is reported too.
bool residuals_overflow(std::span<const float> labels, std::span<const float> scores) {
  double r = 0.0;
  for (std::size_t i = 0; i < labels.size() && i < scores.size(); ++i) add_magnitude(r, labels[i] - scores[i]);
  return !(r <= kLargestFloat);
}

bool leaves_finite(const DenseTree& tree) {
  // Inner nodes keep their split threshold in the same field, so they are skipped: only a leaf's
  // value reaches a prediction.
  return std::all_of(tree.nodes.begin(), tree.nodes.end(), [](const DenseTree::Node& node) {
    return !node.is_leaf() || std::isfinite(node.threshold_or_value);
  });
}

bool leaves_finite(const ObliviousTree& tree) {
  return std::all_of(tree.leaves.begin(), tree.leaves.end(), [](float v) { return std::isfinite(v); });
}

void fill_all_row_ids(std::vector<std::uint32_t>& ids, std::size_t n_rows) {
  // A matching size is taken to mean the ids already run from 0 to n_rows - 1, so callers must not
  // reorder or edit the vector between calls. On any other size all ids are written afresh.
  if (ids.size() == n_rows) return;
  ids.resize(n_rows);
  std::iota(ids.begin(), ids.end(), std::uint32_t{0});
}

// Only the variable's presence counts: setting it to 0 forces this as well. It is read again at
// each call.
bool host_objective_forced() { return std::getenv("TAVREL_HOST_OBJECTIVE") != nullptr; }

}  // namespace tavrel::internal
