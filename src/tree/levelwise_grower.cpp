// The host engine's levelwise grower ("levelwise"), instantiated once here,
// and the routing of unsampled rows that every engine's levelwise grower uses.
#include "tree/levelwise_grower_impl.hpp"

#include <algorithm>
#include <string>
#include <type_traits>

#include "common/memory.hpp"
#include "common/numbers.hpp"

namespace tavrel {

// Instantiates the host grower, and supplies the depth and memory checks around its level loop and
// the bin-based routing that turns finished level splits into per-row outputs. The depth check
// looks only at the configuration, while the memory check runs inside growth, before a level's
// nodes are doubled. Routing first picks the bin width from the dataset, then resolves one table
// entry per level, then walks each row through that table to a leaf index. That index must agree
// with the grower's input order, because leaf values are looked up by it.
template class ObliviousGrower<CpuHistogramEngine, HistogramLevelSplitFinder>;

void check_levelwise_depth(const TreeConfig& config) {
  if (config.max_depth > kMaxObliviousLevels) {
    throw ConfigError("tree.max_depth: the levelwise growers grow at most " + std::to_string(kMaxObliviousLevels) +
                      " levels, the most a model file holds (got " + std::to_string(config.max_depth) + ")");
  }
}

namespace grower_detail {

std::size_t level_bytes_per_node() { return sizeof(SplitInput) + sizeof(DeferredSplit) / 2 + 2 * sizeof(float); }

void check_level_fits(std::size_t nodes, std::size_t levels, std::uint64_t memory_bytes) {
  if (memory_bytes == 0) return;
  const std::uint64_t per_node = level_bytes_per_node();
  // Dividing the memory instead of multiplying the nodes avoids integer overflow. With 1000 bytes
  // and 300 per node, 3 nodes pass and 4 are refused.
  if (nodes <= memory_bytes / per_node) return;
  const double gib = static_cast<double>(std::uint64_t{1} << 30);
  throw ConfigError("tree.max_depth: a symmetric tree of " + std::to_string(levels) + " levels has " +
                    std::to_string(nodes) + " leaves, which need " +
                    format_fixed(static_cast<double>(nodes) * static_cast<double>(per_node) / gib, 1) +
                    " GiB; this process can get " + format_fixed(static_cast<double>(memory_bytes) / gib, 1) +
                    " GiB more (lower tree.max_depth)");
}

void check_next_level(std::size_t nodes, std::size_t levels) {
  // Asking the system costs a few file reads; a level this small fits.
  if (nodes < kLevelCheckFloorBytes / level_bytes_per_node()) return;
  check_level_fits(nodes, levels, available_memory_bytes());
}


namespace {

// One level of the routing, with its feature's column resolved once.
template <class Bin>
struct RouteLevel {
  const Bin* column = nullptr;
  std::uint32_t bin = 0;      // threshold bin
  std::uint32_t missing = 0;  // the feature's missing-value bin
  bool default_left = false;
};

template <class Bin>
void route_levels_with(const Dataset& dataset, std::span<const ObliviousTree::LevelSplit> splits,
                       std::span<const std::uint16_t> level_bins, std::span<const float> leaf_values,
                       std::span<const std::uint32_t> sampled, bool every_row, std::span<float> row_values,
                       std::span<std::uint32_t> row_leaves) {
  std::vector<RouteLevel<Bin>> table(splits.size());
  for (std::size_t j = 0; j < splits.size(); ++j) {
    const std::uint32_t f = splits[j].feature_id;
    RouteLevel<Bin>& t = table[j];
    // Only the branch matching Bin assigns the pointer. A column stored in the other width would
    // leave it null, so callers must choose Bin to match the dataset's storage.
    dataset.visit_bins(f, [&](auto bins) {
      if constexpr (std::is_same_v<typename decltype(bins)::value_type, Bin>) t.column = bins.data();
    });
    t.bin = level_bins[j];
    // The missing-value bin is the feature's last one: with 5 bins it is bin 4.
    t.missing = static_cast<std::uint32_t>(dataset.n_bins(f)) - 1u;
    t.default_left = splits[j].default_left;
  }
  // The lambda below captures by value, so it takes raw pointers and copies no table.
  const RouteLevel<Bin>* const levels = table.data();
  const std::size_t depth = table.size();
  const float* const values = leaf_values.data();
  float* const out_values = row_values.data();
  std::uint32_t* const out_leaves = row_leaves.data();
  const auto route = [=](std::uint32_t row) {
    std::uint32_t leaf = 0;
    for (std::size_t j = 0; j < depth; ++j) {
      const RouteLevel<Bin>& t = levels[j];
      const std::uint32_t b = t.column[row];
      // Missing is tested first because its bin number is the highest and would otherwise compare
      // as a large value. With threshold 2 and missing bin 4, bin 2 goes left, bin 3 right, and
      // bin 4 follows default_left.
      const bool left = b == t.missing ? t.default_left : b <= t.bin;
      // Going left, right, right gives 0, 1, 3, matching the grower's children 2k and 2k + 1. At
      // most 31 levels keep the index within 32 bits.
      leaf = 2u * leaf + (left ? 0u : 1u);
    }
    out_values[row] = values[leaf];
    out_leaves[row] = leaf;
  };
  if (!every_row) {
    for_each_unsampled(dataset.n_rows(), sampled, route);
    return;
  }
  constexpr std::size_t kBlock = 4096;
  const std::size_t n_rows = dataset.n_rows();
  // The block count rounds up: 10000 rows make 3 blocks, the last covering rows 8192 to 9999.
  // Blocks share no row, so their writes never overlap.
  parallel::for_each_index_sized((n_rows + kBlock - 1) / kBlock, n_rows * (depth + 1), [&](std::size_t k) {
    const std::size_t end = std::min(n_rows, (k + 1) * kBlock);
    for (std::size_t r = k * kBlock; r < end; ++r) route(static_cast<std::uint32_t>(r));
  });
}

}  // namespace

void route_unsampled_levels(const Dataset& dataset, std::span<const ObliviousTree::LevelSplit> splits,
                            std::span<const std::uint16_t> level_bins, std::span<const float> leaf_values,
                            std::span<const std::uint32_t> sampled, std::span<float> row_values,
                            std::span<std::uint32_t> row_leaves) {
  // Sampled rows are distinct and in range, so equal counts mean that no row is left to route.
  if (dataset.n_rows() == sampled.size()) return;
  if (dataset.u8_bins) {
    route_levels_with<std::uint8_t>(dataset, splits, level_bins, leaf_values, sampled, false, row_values,
                                    row_leaves);
  } else {
    route_levels_with<std::uint16_t>(dataset, splits, level_bins, leaf_values, sampled, false, row_values,
                                     row_leaves);
  }
}

void route_all_levels(const Dataset& dataset, std::span<const ObliviousTree::LevelSplit> splits,
                      std::span<const std::uint16_t> level_bins, std::span<const float> leaf_values,
                      std::span<float> row_values, std::span<std::uint32_t> row_leaves) {
  if (dataset.n_rows() == 0) return;
  // Must come before the column pointers are taken, since routing reads the bins from host memory.
  dataset.ensure_host_bins();
  if (dataset.u8_bins) {
    // The empty list is not consulted here, because every_row selects the block loop.
    route_levels_with<std::uint8_t>(dataset, splits, level_bins, leaf_values, {}, true, row_values, row_leaves);
  } else {
    route_levels_with<std::uint16_t>(dataset, splits, level_bins, leaf_values, {}, true, row_values, row_leaves);
  }
}

}  // namespace grower_detail
}  // namespace tavrel
