#include "booster/multiclass_inference.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "booster/input_checks.hpp"
#include "booster/softmax.hpp"
#include "common/parallel.hpp"
#include "tree/flat_forest.hpp"

namespace tavrel::internal {

namespace {

std::size_t whole_rounds(std::size_t n_trees, std::size_t n_classes) { return n_trees / n_classes; }

// rows x K, refused rather than wrapped when it does not fit a size_t.
std::size_t matrix_values(const char* who, std::size_t rows, std::size_t n_classes) {
  if (rows != 0 && n_classes > std::numeric_limits<std::size_t>::max() / rows) {
    refuse(who, std::to_string(rows) + " rows x " + std::to_string(n_classes) + " classes do not fit in memory");
  }
  return rows * n_classes;
}

// Class k's raw score from the sum of its tree outputs: the sum times the
// learning rate, plus init_scores[k] when the class has one, the product and
// the sum each rounded to float.
float class_score(float sum, const ClassModel& model, std::size_t k) {
  const float scaled = sum * model.learning_rate;
  return k < model.init_scores.size() ? scaled + model.init_scores[k] : scaled;
}

// scores[r * K + k] = class_score(sums[r], model, k) for every row r.
void write_class_column(std::span<const float> sums, const ClassModel& model, std::size_t k,
                        std::span<float> scores) {
  const std::size_t n_classes = model.n_classes;
  const float* src = sums.data();
  float* dst = scores.data() + k;
  parallel::for_each_index(sums.size(),
                           [=, &model](std::size_t r) { dst[r * n_classes] = class_score(src[r], model, k); });
}

}  // namespace

template <class Tree>
std::vector<float> class_raw_scores(std::span<const Tree> trees, const ClassModel& model, FeatureMatrix X,
                                    std::size_t n_iters, const char* who) {
  const std::size_t n_classes = model.n_classes;
  const std::size_t rounds = whole_rounds(trees.size(), n_classes);
  const std::size_t m = (n_iters == 0 || n_iters > rounds) ? rounds : n_iters;
  const std::size_t rows = X.extent(0);
  check_row_limit(who, rows);
  const std::size_t values = matrix_values(who, rows, n_classes);
  if (rows == 0) return {};
  check_columns(who, X, required_columns(trees.first(m * n_classes)));

  // One parallel region for every class: each block of rows sums the
  // outputs of all its classes' trees in place (a class's trees in round
  // order, as tree by tree over all rows), then scales them. A region per
  // class would cost more than the scoring itself for a model of many classes.
  std::vector<float> scores(values, 0.0f);
  const FlatForest forest(trees.first(m * n_classes));
  const std::size_t blocks = (rows + FlatForest::kBlockRows - 1) / FlatForest::kBlockRows;
  parallel::for_each_index(blocks, [&](std::size_t b) {
    const std::size_t begin = b * FlatForest::kBlockRows;
    const std::size_t end = std::min(rows, begin + FlatForest::kBlockRows);
    float* const block = scores.data() + begin * n_classes;
    forest.add_rows(X, begin, end, block, n_classes);
    for (std::size_t r = 0; r < end - begin; ++r) {
      float* const row = block + r * n_classes;
      for (std::size_t k = 0; k < n_classes; ++k) row[k] = class_score(row[k], model, k);
    }
  });
  return scores;
}

template <class Tree>
void predict_classes(std::span<const Tree> trees, const ClassModel& model, FeatureMatrix X, std::span<float> out,
                     std::size_t n_iters, const char* who) {
  const std::size_t rows = X.extent(0);
  check_row_limit(who, rows);
  check_output_at_least(who, out.size(), rows, "rows");
  const std::vector<float> scores = class_raw_scores(trees, model, X, n_iters, who);
  write_class_ids(scores, model.n_classes, out.first(rows));
}

template <class Tree>
void predict_staged_classes(std::span<const Tree> trees, const ClassModel& model, FeatureMatrix X,
                            std::span<float> out) {
  const char* who = "predict_staged";
  const std::size_t n_classes = model.n_classes;
  const std::size_t rounds = whole_rounds(trees.size(), n_classes);
  const std::size_t rows = X.extent(0);
  check_row_limit(who, rows);
  check_output_block(who, out.size(), rounds, "stages", rows, "rows");
  const std::size_t values = matrix_values(who, rows, n_classes);
  if (rounds == 0 || rows == 0) return;
  check_columns(who, X, required_columns(trees.first(rounds * n_classes)));

  // Unscaled running sums, one column of rows per class, never reset: every
  // tree is walked once per row whatever the number of stages.
  std::vector<float> sums(values, 0.0f);
  std::vector<float> scores(values);
  for (std::size_t i = 0; i < rounds; ++i) {
    for (std::size_t k = 0; k < n_classes; ++k) {
      const std::span<float> column(sums.data() + k * rows, rows);
      trees[i * n_classes + k].predict(X, column);
      write_class_column(column, model, k, scores);
    }
    write_class_ids(scores, n_classes, out.subspan(i * rows, rows));
  }
}

template <class Tree>
void predict_class_probabilities(std::span<const Tree> trees, const ClassModel& model, FeatureMatrix X,
                                 std::span<double> out) {
  const char* who = "predict_proba";
  const std::size_t rows = X.extent(0);
  check_row_limit(who, rows);
  const std::size_t values = matrix_values(who, rows, model.n_classes);
  check_output_block(who, out.size(), rows, "rows", model.n_classes, "classes");
  const std::vector<float> scores = class_raw_scores(trees, model, X, 0, who);
  write_class_probabilities(scores, model.n_classes, out.first(values));
}

template <class Tree>
float eval_classes(std::span<const Tree> trees, const ClassModel& model, FeatureMatrix X,
                   std::span<const float> labels) {
  const std::size_t rows = X.extent(0);
  // The loss reads one row of scores per label.
  if (labels.size() != rows) {
    refuse("eval", std::to_string(labels.size()) + " labels for " + std::to_string(rows) + " rows");
  }
  const std::vector<float> scores = class_raw_scores(trees, model, X, 0, "eval");
  return softmax_cross_entropy(scores, model.n_classes, labels);
}

template <class Tree>
void seed_class_valid_scores(std::span<const Tree> trees, const ClassModel& model, FeatureMatrix X,
                             std::span<float> scores, std::size_t n_iters) {
  const std::size_t n_classes = model.n_classes;
  if (n_iters == 0) {
    for (std::size_t i = 0; i < scores.size(); ++i) {
      const std::size_t k = i % n_classes;
      scores[i] = k < model.init_scores.size() ? model.init_scores[k] : 0.0f;
    }
    return;
  }
  const char* who = "seed_valid_scores";
  const std::size_t rows = X.extent(0);
  check_row_limit(who, rows);
  check_output_block(who, scores.size(), rows, "rows", n_classes, "classes");
  const std::vector<float> raw = class_raw_scores(trees, model, X, n_iters, who);
  std::copy(raw.begin(), raw.end(), scores.begin());
}

template <class Tree>
void accumulate_last_class_round(std::span<const Tree> trees, const ClassModel& model, FeatureMatrix X,
                                 std::span<float> scores) {
  const char* who = "accumulate_last_round";
  const std::size_t n_classes = model.n_classes;
  const std::size_t rows = X.extent(0);
  if (rows == 0) return;
  if (trees.size() < n_classes) throw std::logic_error("accumulate_last_round: the booster holds no whole round");
  check_row_limit(who, rows);
  check_output_block(who, scores.size(), rows, "rows", n_classes, "classes");
  const std::span<const Tree> newest = trees.last(n_classes);
  check_columns(who, X, required_columns(newest));

  // One buffer for every class: the class tree's unscaled outputs, then one
  // rounded product and one rounded sum per score.
  std::vector<float> outputs(rows);
  for (std::size_t k = 0; k < n_classes; ++k) {
    std::fill(outputs.begin(), outputs.end(), 0.0f);
    newest[k].predict(X, outputs);
    update_class_scores(scores, n_classes, k, outputs, model.learning_rate);
  }
}

float class_valid_loss(std::size_t n_classes, std::span<const float> scores, std::span<const float> labels) {
  if (scores.size() / n_classes < labels.size()) {
    refuse("valid_loss", "scores hold " + std::to_string(scores.size()) + " values, fewer than " +
                             std::to_string(labels.size()) + " labels x " + std::to_string(n_classes) + " classes");
  }
  return softmax_cross_entropy(scores, n_classes, labels);
}

TAVREL_MULTICLASS_INFERENCE(, DenseTree)
TAVREL_MULTICLASS_INFERENCE(, ObliviousTree)

}  // namespace tavrel::internal
