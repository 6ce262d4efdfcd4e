#include "tree/tree.hpp"

#include <algorithm>

#include "common/parallel.hpp"
#include "tree/flat_forest.hpp"

namespace tavrel {
namespace {

// Rows in blocks, each block through the compact copy of the one tree.
void add_blocks(const FlatForest& forest, FeatureMatrix X, std::span<float> out) {
  float* dst = out.data();
  const std::size_t n = out.size();
  const std::size_t blocks = (n + FlatForest::kBlockRows - 1) / FlatForest::kBlockRows;
  parallel::for_each_index(blocks, [&](std::size_t b) {
    const std::size_t begin = b * FlatForest::kBlockRows;
    forest.add_rows(X, begin, std::min(n, begin + FlatForest::kBlockRows), dst + begin);
  });
}

}  // namespace

void DenseTree::predict(FeatureMatrix X, std::span<float> out) const {
  add_blocks(FlatForest(std::span<const DenseTree>(this, 1)), X, out);
}

void ObliviousTree::predict(FeatureMatrix X, std::span<float> out) const {
  add_blocks(FlatForest(std::span<const ObliviousTree>(this, 1)), X, out);
}

}  // namespace tavrel
