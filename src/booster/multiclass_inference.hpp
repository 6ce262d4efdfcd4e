#pragma once
// Inference of softmax models over the tree kind only: raw class scores,
// class predictions, probabilities and the validation scores of a fit. The
// multiclass booster members forward here.
//
// Trees are round-major: tree j * K + k is round j's tree for class k (K =
// n_classes). Only whole rounds count (rounds = trees.size() / K). The raw
// score of class k is init_scores[k] + learning_rate * S, S the float sum of
// the class's tree outputs in round order from 0; the product and the sum are
// each rounded to float, and the sum is skipped for a class without an
// initial score (an empty init_scores). Score matrices are row-major, K per
// row.
//
// Inputs that would make the trees read outside X or an operation write
// outside its span are refused with std::invalid_argument ("<operation>:
// ...") before any work, as for the single-output boosters. Class ids and
// probabilities are scored by blocks of rows, needing no rows x K matrix of
// their own; an operation that does hold one (raw scores, the loss, stages)
// refuses a matrix this process cannot get with OutOfMemory naming the rows
// x classes figure (memory_checks.hpp).

#include <cstddef>
#include <span>
#include <vector>

#include "common/feature_matrix.hpp"
#include "tree/tree.hpp"

namespace tavrel::internal {

struct ClassModel {
  std::size_t n_classes;
  std::span<const float> init_scores;  // K values, or none
  float learning_rate;
};

// The rows(X) x K raw scores after the first n_iters rounds (0, or more than
// held: every round). No rows: an empty vector.
template <class Tree>
std::vector<float> class_raw_scores(std::span<const Tree> trees, const ClassModel& model, FeatureMatrix X,
                                    std::size_t n_iters, const char* who = "raw_scores");

// out[r] = the class of row r after the first n_iters rounds (as
// class_raw_scores counts them), for every row of X; out holds at least
// rows(X) values and nothing past them is written.
template <class Tree>
void predict_classes(std::span<const Tree> trees, const ClassModel& model, FeatureMatrix X, std::span<float> out,
                     std::size_t n_iters, const char* who);

// Stage-major classes: out[(i - 1) * rows + r] = the class of row r after i
// rounds, for every whole round i. Each tree is walked once per row (running
// sums, scaled at every stage), and stage i equals predict_classes with
// n_iters = i bit for bit. Nothing is written without a whole round.
template <class Tree>
void predict_staged_classes(std::span<const Tree> trees, const ClassModel& model, FeatureMatrix X,
                            std::span<float> out);

// rows(X) x K probabilities after every round, in double.
template <class Tree>
void predict_class_probabilities(std::span<const Tree> trees, const ClassModel& model, FeatureMatrix X,
                                 std::span<double> out);

// The cross-entropy of the raw scores after every round against one label
// per row of X.
template <class Tree>
float eval_classes(std::span<const Tree> trees, const ClassModel& model, FeatureMatrix X,
                   std::span<const float> labels);

// n_iters 0: scores[i] = init_scores[i mod K] (0 without initial scores) over
// the whole span, X not read. Otherwise the raw scores of the first n_iters
// rounds go to the front of scores, which holds at least rows(X) x K values;
// the rest is left as it was.
template <class Tree>
void seed_class_valid_scores(std::span<const Tree> trees, const ClassModel& model, FeatureMatrix X,
                             std::span<float> scores, std::size_t n_iters);

// scores[r * K + k] += learning_rate * (output of tree T - K + k for row r),
// the product rounded to float, for every row of X and class k: the newest
// round. No rows: nothing read or written. Throws std::logic_error when the
// booster holds no whole round.
template <class Tree>
void accumulate_last_class_round(std::span<const Tree> trees, const ClassModel& model, FeatureMatrix X,
                                 std::span<float> scores);

// The cross-entropy of `scores` against `labels` (one row of K scores per
// label); refuses scores shorter than labels x K.
float class_valid_loss(std::size_t n_classes, std::span<const float> scores, std::span<const float> labels);

#define TAVREL_MULTICLASS_INFERENCE(EXTERN, Tree)                                                                \
  EXTERN template std::vector<float> class_raw_scores<Tree>(std::span<const Tree>, const ClassModel&,            \
                                                            FeatureMatrix, std::size_t, const char*);            \
  EXTERN template void predict_classes<Tree>(std::span<const Tree>, const ClassModel&, FeatureMatrix,            \
                                             std::span<float>, std::size_t, const char*);                        \
  EXTERN template void predict_staged_classes<Tree>(std::span<const Tree>, const ClassModel&, FeatureMatrix,     \
                                                    std::span<float>);                                           \
  EXTERN template void predict_class_probabilities<Tree>(std::span<const Tree>, const ClassModel&,               \
                                                         FeatureMatrix, std::span<double>);                      \
  EXTERN template float eval_classes<Tree>(std::span<const Tree>, const ClassModel&, FeatureMatrix,              \
                                           std::span<const float>);                                              \
  EXTERN template void seed_class_valid_scores<Tree>(std::span<const Tree>, const ClassModel&, FeatureMatrix,    \
                                                     std::span<float>, std::size_t);                             \
  EXTERN template void accumulate_last_class_round<Tree>(std::span<const Tree>, const ClassModel&,               \
                                                         FeatureMatrix, std::span<float>);

TAVREL_MULTICLASS_INFERENCE(extern, DenseTree)
TAVREL_MULTICLASS_INFERENCE(extern, ObliviousTree)

}  // namespace tavrel::internal
