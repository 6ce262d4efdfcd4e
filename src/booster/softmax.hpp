#pragma once
// The per-row work of softmax models, over no template argument: the label
// to class rule, the three loops of the softmax round, the class predictions
// and probabilities, and the cross-entropy. Compiled once; the multiclass
// booster members only sequence these.
//
// Score matrices are row-major, K floats per row (row i, class k at
// i * K + k). Every loop rounds a product to float before the sum it feeds
// (no fused multiply-add), and every per-row loop writes only its own row, so
// any thread count gives the same bits.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrel::internal {

// The class of a softmax label: the nearest integer, halves away from zero
// (as lroundf rounds); a result outside [0, n_classes), or a label that
// cannot be rounded (NaN, infinite), is class 0.
std::size_t class_of_label(float label, std::size_t n_classes);

// classes[i] = class_of_label(labels[i], n_classes) for i < labels.size():
// the round rounds each label once, not once per class.
void label_classes(std::span<const float> labels, std::size_t n_classes, std::span<std::uint32_t> classes);

// The initial class scores of a model without trees: per class,
// log(max(unit, count) / n) in double, rounded once to float, where count is
// the weight of the labels of that class and n the weight of all labels (rows
// of weight 0 take no part), and unit the weight a row counts as
// (weight_unit of objectives.hpp). Without weights (an empty span) every row
// weighs 1: count is the number of labels of the class and n the label count.
std::vector<float> initial_class_scores(std::span<const float> labels, std::span<const float> weights,
                                        std::size_t n_classes);

// Every row of `scores` (scores.size() / n_classes rows) receives the K values
// of `init_scores`, or K zeros when it is empty (a class the list does not
// reach gets 0).
void seed_class_scores(std::span<float> scores, std::size_t n_classes, std::span<const float> init_scores);

// probabilities row i = softmax of scores row i, for the rows of `scores`:
// exponentials of the max-shifted scores in double, each stored rounded to
// float, then divided in float by their double sum rounded to float.
void compute_class_probabilities(std::span<const float> scores, std::size_t n_classes,
                                 std::span<float> probabilities);

// For class k and every row i < grad.size(), with p = probabilities[i * K + k],
// t = 1 when the row's label is of class k (classes[i] == k, from
// label_classes), else 0, and w its weight (1 when `weights` is empty):
// grad[i] = (p - t) * w and hess[i] = max(1e-6, (1 - p) * p) * w, all in
// float; a NaN product passes the floor unchanged.
void compute_class_gradients(std::span<const float> probabilities, std::size_t n_classes, std::size_t k,
                             std::span<const std::uint32_t> classes, std::span<const float> weights,
                             std::span<float> grad, std::span<float> hess);

// scores[i * K + k] = scores[i * K + k] + learning_rate * row_values[i], the
// product rounded to float, for every i < row_values.size(). False when it
// turned a finite score non-finite (turned_past of round_loops.hpp).
bool update_class_scores(std::span<float> scores, std::size_t n_classes, std::size_t k,
                         std::span<const float> row_values, float learning_rate);

// The first class of the row of K scores at `row` with the largest score, as
// a float; a NaN score never wins, and a NaN in class 0 keeps class 0.
float class_id_of_row(const float* row, std::size_t n_classes);

// out[r] = class_id_of_row(scores row r), for r < out.size().
void write_class_ids(std::span<const float> scores, std::size_t n_classes, std::span<float> out);

// out[0..K) = softmax of the row of K scores at `row`, all in double after
// widening the scores.
void class_probabilities_of_row(const float* row, std::size_t n_classes, double* out);

// out row r = class_probabilities_of_row(scores row r), for the rows of
// `scores`; out holds as many values as scores.
void write_class_probabilities(std::span<const float> scores, std::size_t n_classes, std::span<double> out);

// The mean over the labels of -log(softmax(row)[class of the label]),
// max-shifted, in double, rounded once to float; NaN for no labels. Reads
// labels.size() rows of scores, serially in row order.
float softmax_cross_entropy(std::span<const float> scores, std::size_t n_classes, std::span<const float> labels);

}  // namespace tavrel::internal
