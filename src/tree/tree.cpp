#include "tree/tree.hpp"

#include "common/parallel.hpp"

namespace tavrel {

void DenseTree::predict(FeatureMatrix X, std::span<float> out) const {
  float* dst = out.data();
  parallel::for_each_index(out.size(), [&](std::size_t r) {
    dst[r] += walk_row(X, static_cast<std::uint32_t>(r));
  });
}

void ObliviousTree::predict(FeatureMatrix X, std::span<float> out) const {
  float* dst = out.data();
  parallel::for_each_index(out.size(), [&](std::size_t r) {
    dst[r] += walk_row(X, static_cast<std::uint32_t>(r));
  });
}

}  // namespace tavrel
