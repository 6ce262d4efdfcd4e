#pragma once
// Split finders: the best split of one node (depthwise and leafwise growers)
// and the one split shared by every node of a level (levelwise grower). Both
// read only histograms, node totals and the tree section of the
// configuration; candidates are every value bin but the last, each tried
// with the missing-value bin on the left first, then on the right. Ties go
// to the lower feature, then the lower bin, then missing-left.

#include <span>

#include "config/config.hpp"
#include "tree/split_types.hpp"

namespace tavrel {

struct HistogramNodeSplitFinder {
  // Best split of `input`, or the no-split answer. Parallel over features;
  // the result does not depend on the thread count.
  static SplitOutput find(const SplitInput& input, const TreeConfig& config);
  // out[k] = find(inputs[k]) for every k, in one parallel loop over the
  // (node, feature) pairs, so a level pays for one thread team, not one per
  // node. out must hold inputs.size() entries.
  static void find_each(std::span<const SplitInput> inputs, const TreeConfig& config, std::span<SplitOutput> out);
};

// A node finder that also answers a list of nodes in one call.
template <class Finder>
concept FindsEach = requires(std::span<const SplitInput> inputs, const TreeConfig& config, std::span<SplitOutput> out) {
  Finder::find_each(inputs, config, out);
};
static_assert(FindsEach<HistogramNodeSplitFinder>);

struct HistogramLevelSplitFinder {
  // The split whose summed gain over all nodes of `level` is best. Every
  // node must hold, per feature, a histogram of as many cells as node 0's.
  static SplitOutput find(std::span<const SplitInput> level, const TreeConfig& config);
};

}  // namespace tavrel
