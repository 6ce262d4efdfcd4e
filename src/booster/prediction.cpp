#include "booster/prediction.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/interruption.hpp"
#include "common/parallel.hpp"
#include "tree/flat_forest.hpp"

namespace tavrel::internal {

template <class Tree>
void predict_raw(std::span<const Tree> trees, float init_score, float learning_rate, FeatureMatrix X,
                 std::span<float> out, std::size_t n_iters, const char* who) {
  const std::size_t k = (n_iters != 0 && n_iters < trees.size()) ? n_iters : trees.size();
  const std::span<const Tree> used = trees.first(k);
  const std::size_t n = out.size();
  if (n == 0) return;
  check_output_rows(who, n, X);
  check_row_limit(who, n);
  check_columns(who, X, required_columns(used));

  std::fill(out.begin(), out.end(), 0.0f);
  // One pass over the rows: each block of rows goes through every tree in
  // tree order, so each row's sum is added up in the same order as tree by
  // tree over all rows.
  const FlatForest forest(used);
  float* const sums = out.data();
  const std::size_t blocks = (n + FlatForest::kBlockRows - 1) / FlatForest::kBlockRows;
  parallel::for_each_index(blocks, [&](std::size_t b) {
    const std::size_t begin = b * FlatForest::kBlockRows;
    forest.add_rows(X, begin, std::min(n, begin + FlatForest::kBlockRows), sums + begin);
    interruption::poll();
  });
  // Scale once, on the calling thread: product rounded to float, then the sum.
  float* dst = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    const float scaled = dst[i] * learning_rate;
    dst[i] = scaled + init_score;
  }
}

template <class Tree>
void predict_staged_raw(std::span<const Tree> trees, float init_score, float learning_rate, FeatureMatrix X,
                        std::span<float> out) {
  const std::size_t rows = X.extent(0);
  const std::size_t n_stages = trees.size();
  check_row_limit("predict_staged", rows);
  check_output_block("predict_staged", out.size(), n_stages, "stages", rows, "rows");
  if (rows != 0) check_columns("predict_staged", X, required_columns(trees));

  // Unscaled running sums; never reset, so each tree is walked once per row.
  std::vector<float> sums(rows, 0.0f);
  const std::span<float> sum_span(sums);
  for (std::size_t t = 0; t < n_stages; ++t) {
    interruption::poll();
    trees[t].predict(X, sum_span);
    const auto write_stage_scores = [&out, &t, &rows, &sums, &learning_rate, &init_score](std::size_t r) {
      const float scaled = sums[r] * learning_rate;
      out[static_cast<std::uint64_t>(t) * rows + r] = scaled + init_score;
    };
    parallel::for_each_index(rows, write_stage_scores);
  }
}

template void predict_raw<DenseTree>(std::span<const DenseTree>, float, float, FeatureMatrix, std::span<float>,
                                     std::size_t, const char*);
template void predict_raw<ObliviousTree>(std::span<const ObliviousTree>, float, float, FeatureMatrix,
                                         std::span<float>, std::size_t, const char*);
template void predict_staged_raw<DenseTree>(std::span<const DenseTree>, float, float, FeatureMatrix,
                                            std::span<float>);
template void predict_staged_raw<ObliviousTree>(std::span<const ObliviousTree>, float, float, FeatureMatrix,
                                                std::span<float>);

}  // namespace tavrel::internal
