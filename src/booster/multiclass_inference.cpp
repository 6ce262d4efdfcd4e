#include "booster/multiclass_inference.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "booster/input_checks.hpp"
#include "booster/memory_checks.hpp"
#include "booster/softmax.hpp"
#include "common/interruption.hpp"
#include "common/parallel.hpp"
#include "tree/flat_forest.hpp"

namespace tavrel::internal {

namespace {

std::size_t whole_rounds(std::size_t n_trees, std::size_t n_classes) { return n_trees / n_classes; }

// The rounds an operation over the first n_iters rounds uses (0, or more
// than held: every round).
std::size_t rounds_used(std::size_t n_trees, std::size_t n_classes, std::size_t n_iters) {
  const std::size_t rounds = whole_rounds(n_trees, n_classes);
  return (n_iters == 0 || n_iters > rounds) ? rounds : n_iters;
}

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

// A block's scores stay within this many values, so that scoring by blocks
// needs little memory beside its output whatever the class count.
constexpr std::size_t kBlockScores = std::size_t{1} << 18;

// Rows of one block: FlatForest's block, fewer for a model of many classes.
std::size_t block_rows(std::size_t n_classes) {
  return std::clamp<std::size_t>(kBlockScores / n_classes, 1, FlatForest::kBlockRows);
}

// a x b, or the largest size_t when that does not fit.
std::size_t saturated_product(std::size_t a, std::size_t b) {
  return b != 0 && a > std::numeric_limits<std::size_t>::max() / b ? std::numeric_limits<std::size_t>::max() : a * b;
}

// The raw scores of X's rows after the first `m` rounds, block by block of
// rows in parallel: each block sums the outputs of all its classes' trees in
// place (a class's trees in round order, as tree by tree over all rows), then
// scales them, and emit(begin, end, scores) receives rows [begin, end) with
// their scores (row-major, K per row). The scores are written to
// dst + begin * K when dst is given (it holds rows(X) x K values), else to a
// buffer of the thread's own that the next block reuses. One parallel region
// for every class: a region per class would cost more than the scoring
// itself for a model of many classes. The caller checks X's rows and columns.
template <class Tree, class Emit>
void score_blocks(std::span<const Tree> trees, const ClassModel& model, FeatureMatrix X, std::size_t m, float* dst,
                  Emit&& emit) {
  const std::size_t n_classes = model.n_classes;
  const std::size_t rows = X.extent(0);
  if (rows == 0) return;
  const FlatForest forest(trees.first(m * n_classes));
  const std::size_t step = block_rows(n_classes);
  const std::size_t blocks = (rows + step - 1) / step;
  // A score per row and class, and a tree walk per row and tree; a single
  // block is scored on the calling thread.
  const std::size_t work = blocks < 2 ? 0 : saturated_product(saturated_product(rows, n_classes), m + 1);
  parallel::in_one_team(work, [&](parallel::Team& team) {
    std::vector<float> own;
    team.for_each_index(blocks, [&](std::size_t b) {
      const std::size_t begin = b * step;
      const std::size_t end = std::min(rows, begin + step);
      const std::size_t values = (end - begin) * n_classes;
      float* block = dst;
      if (block == nullptr) {
        own.assign(values, 0.0f);
        block = own.data();
      } else {
        block += begin * n_classes;
      }
      forest.add_rows(X, begin, end, block, n_classes);
      for (std::size_t r = 0; r < end - begin; ++r) {
        float* const row = block + r * n_classes;
        for (std::size_t k = 0; k < n_classes; ++k) row[k] = class_score(row[k], model, k);
      }
      emit(begin, end, static_cast<const float*>(block));
      interruption::poll();
    });
  });
}

}  // namespace

template <class Tree>
std::vector<float> class_raw_scores(std::span<const Tree> trees, const ClassModel& model, FeatureMatrix X,
                                    std::size_t n_iters, const char* who) {
  const std::size_t n_classes = model.n_classes;
  const std::size_t m = rounds_used(trees.size(), n_classes, n_iters);
  const std::size_t rows = X.extent(0);
  check_row_limit(who, rows);
  const std::size_t values = matrix_values(who, rows, n_classes);
  if (rows == 0) return {};
  check_columns(who, X, required_columns(trees.first(m * n_classes)));
  std::vector<float> scores = sized_buffer<float>(who, class_figure(rows, n_classes), values, "the class scores");
  score_blocks(trees, model, X, m, scores.data(), [](std::size_t, std::size_t, const float*) {});
  return scores;
}

template <class Tree>
void predict_classes(std::span<const Tree> trees, const ClassModel& model, FeatureMatrix X, std::span<float> out,
                     std::size_t n_iters, const char* who) {
  const std::size_t n_classes = model.n_classes;
  const std::size_t m = rounds_used(trees.size(), n_classes, n_iters);
  const std::size_t rows = X.extent(0);
  check_row_limit(who, rows);
  check_output_at_least(who, out.size(), rows, "rows");
  if (rows == 0) return;
  check_columns(who, X, required_columns(trees.first(m * n_classes)));
  // A row's class needs only its own scores: no rows x K matrix, which for a
  // model of many classes would not fit in memory.
  float* const ids = out.data();
  score_blocks(trees, model, X, m, nullptr, [=](std::size_t begin, std::size_t end, const float* scores) {
    for (std::size_t r = begin; r < end; ++r) ids[r] = class_id_of_row(scores + (r - begin) * n_classes, n_classes);
  });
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
  const std::string figure = class_figure(rows, n_classes);
  constexpr const char* kWhat = "the running sums and class scores";
  check_memory(who, figure, 2.0 * static_cast<double>(values) * sizeof(float), kWhat);
  std::vector<float> sums = sized_buffer<float>(who, figure, values, kWhat);
  std::vector<float> scores = sized_buffer<float>(who, figure, values, kWhat);
  for (std::size_t i = 0; i < rounds; ++i) {
    for (std::size_t k = 0; k < n_classes; ++k) {
      interruption::poll();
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
  const std::size_t n_classes = model.n_classes;
  const std::size_t m = whole_rounds(trees.size(), n_classes);
  const std::size_t rows = X.extent(0);
  check_row_limit(who, rows);
  matrix_values(who, rows, n_classes);
  check_output_block(who, out.size(), rows, "rows", n_classes, "classes");
  if (rows == 0) return;
  check_columns(who, X, required_columns(trees.first(m * n_classes)));
  // The output is the only rows x K matrix: the scores go by blocks.
  double* const probabilities = out.data();
  score_blocks(trees, model, X, m, nullptr, [=](std::size_t begin, std::size_t end, const float* scores) {
    for (std::size_t r = begin; r < end; ++r) {
      class_probabilities_of_row(scores + (r - begin) * n_classes, n_classes, probabilities + r * n_classes);
    }
  });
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
  const std::size_t m = rounds_used(trees.size(), n_classes, n_iters);
  const std::size_t rows = X.extent(0);
  check_row_limit(who, rows);
  check_output_block(who, scores.size(), rows, "rows", n_classes, "classes");
  if (rows == 0) return;
  check_columns(who, X, required_columns(trees.first(m * n_classes)));
  // Straight into the front of `scores`, which the blocks fill from zeros.
  std::fill_n(scores.begin(), rows * n_classes, 0.0f);
  score_blocks(trees, model, X, m, scores.data(), [](std::size_t, std::size_t, const float*) {});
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
