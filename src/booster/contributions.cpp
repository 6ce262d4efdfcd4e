/*
 * Both public overloads end in one row loop over dense trees; oblivious trees are first converted
 * into a temporary dense vector. That loop prepares every tree and checks the shapes up front,
 * then handles rows independently, each writing its own region of the output. Within a row, each
 * class accumulates its trees' contributions in double precision, scales them, and adds its
 * initial score last. The prepared data is shared read-only by all rows.
 */
#include "booster/contributions.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "booster/input_checks.hpp"
#include "common/interruption.hpp"
#include "common/parallel.hpp"
#include "tree/tree_shap.hpp"

namespace tavrel::internal {

void contribs_over(std::span<const DenseTree> trees, std::size_t n_classes, float learning_rate,
                   std::span<const float> init_scores, FeatureMatrix X, std::span<double> out,
                   std::size_t n_features) {
  // Everything TreeSHAP would check per row is checked here once per tree,
  // so that a failure leaves out untouched and the row loop cannot throw.
  std::vector<TreeShapPrep> preps;
  // Entry t of preps belongs to trees[t]; the row loop indexes both with the same t, so no tree
  // may be skipped or reordered here.
  preps.reserve(trees.size());
  for (const DenseTree& tree : trees) preps.push_back(prepare_tree_shap(tree));

  const std::size_t rows = X.extent(0);
  check_row_limit("pred_contribs", rows);
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // The equality test comes first because n_features + 1 would wrap to 0 at the maximum, and the
  // n_classes test keeps the division from dividing by zero. Together they guarantee that width
  // and row_width below don't overflow; with 3 classes and 4 features these are 5 and 15.
  if (n_features == kMax || (n_classes != 0 && n_features + 1 > kMax / n_classes)) {
    refuse("pred_contribs", "n_features " + std::to_string(n_features) + " leaves no room for the bias");
  }
  const std::size_t width = n_features + 1;
  const std::size_t row_width = n_classes * width;
  check_output_block("pred_contribs", out.size(), rows, "rows", row_width, "columns");
  // An empty matrix returns before the column checks, so its column count and n_features may be
  // too small for the trees, while bad trees or a bad output size are still reported.
  if (rows == 0) return;
  const std::size_t required = required_columns(trees);
  check_columns("pred_contribs", X, required);
  // A required count of 0 can't enter this branch, so required - 1 doesn't underflow. A larger
  // n_features is accepted and widens every slice.
  if (n_features < required) {
    refuse("pred_contribs", "n_features is " + std::to_string(n_features) + " but the trees split on feature id " +
                                std::to_string(required - 1));
  }

  const double rate = static_cast<double>(learning_rate);
  // The lambda captures by value, so it copies these pointers and not the vectors or spans behind
  // them; preps and the caller's buffers must stay alive and unresized until the loop ends.
  const DenseTree* first = trees.data();
  const TreeShapPrep* prep = preps.data();
  const std::size_t n_trees = trees.size();
  const float* init = init_scores.data();
  const std::size_t n_init = init_scores.size();
  double* dst = out.data();
  parallel::for_each_index(rows, [=](std::size_t r) {
    const auto row = static_cast<std::uint32_t>(r);
    for (std::size_t k = 0; k < n_classes; ++k) {
      // With 3 classes and width 5, row 2 and class 1 start at 2 * 15 + 1 * 5 = 35 and cover
      // values 35 to 39. Slices of different rows don't overlap, so rows need no locking.
      const std::span<double> slice(dst + r * row_width + k * width, width);
      std::fill(slice.begin(), slice.end(), 0.0);
      // Stepping by n_classes picks one tree per round: with 7 trees and 3 classes, class 1 uses
      // trees 1 and 4, while class 0 uses 0, 3 and 6.
      for (std::size_t t = k; t < n_trees; t += n_classes) tree_shap(first[t], prep[t], X, row, slice);
      // Scaling covers the bias too and has to precede the next line, because the initial score is
      // not multiplied by the learning rate.
      for (double& v : slice) v *= rate;
      slice[n_features] += k < n_init ? static_cast<double>(init[k]) : 0.0;
    }
    // A row walks every tree's paths: far more than one look costs.
    interruption::poll();
  });
}

void pred_contribs(std::span<const DenseTree> trees, std::size_t n_classes, float learning_rate,
                   std::span<const float> init_scores, FeatureMatrix X, std::span<double> out,
                   std::size_t n_features) {
  contribs_over(trees, n_classes, learning_rate, init_scores, X, out, n_features);
}

void pred_contribs(std::span<const ObliviousTree> trees, std::size_t n_classes, float learning_rate,
                   std::span<const float> init_scores, FeatureMatrix X, std::span<double> out,
                   std::size_t n_features) {
  std::vector<DenseTree> dense;
  dense.reserve(trees.size());
  // The order must be kept, since a tree's position decides its class. The vector owns the
  // converted trees for the whole contribs_over call, which sees them through a span.
  for (const ObliviousTree& tree : trees) dense.push_back(dense_equivalent(tree));
  contribs_over(dense, n_classes, learning_rate, init_scores, X, out, n_features);
}

}  // namespace tavrel::internal
