#pragma once
// The bin mappers of all features of a table, with their names.

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/feature_matrix.hpp"
#include "config/config.hpp"
#include "data/bin_mapper.hpp"
#include "data/column_batch.hpp"

namespace tavrel {

// Column position and its explicit, ascending edges.
using BinEdges = std::vector<std::pair<std::size_t, std::vector<float>>>;

class BinMappers {
 public:
  BinMappers() = default;
  // Assembles a set as stored elsewhere (a model file); nothing is checked.
  BinMappers(std::vector<BinMapper> mappers, std::vector<std::string> feature_names)
      : mappers_(std::move(mappers)), feature_names_(std::move(feature_names)) {}

  // One mapper per column of the batch; every column must hold as many values
  // as the first (std::invalid_argument otherwise). Listed columns take their
  // explicit edges, the rest are fitted on one shared row sample in parallel.
  // ConfigError for bad edges or for a feature needing more than 16-bit bins.
  static BinMappers fit(const detail::ColumnBatch& batch, const BinMapperConfig& config, const BinEdges& edges);
  // The same from a row-major matrix. `names` is kept as given; fewer names
  // than columns is std::invalid_argument.
  static BinMappers fit(FeatureMatrix X, std::vector<std::string> names, const BinMapperConfig& config,
                        const BinEdges& edges);

  const BinMapper& operator[](std::size_t feature) const { return mappers_[feature]; }
  std::size_t size() const { return mappers_.size(); }
  std::span<const std::string> feature_names() const { return feature_names_; }

 private:
  std::vector<BinMapper> mappers_;
  std::vector<std::string> feature_names_;
};

namespace detail {

// Bins are stored in at most 16 bits, so a feature may have at most this many.
inline constexpr std::size_t kMaxBinsPerFeature = 65536;

// Throws ConfigError when some mapper of the set has more than
// kMaxBinsPerFeature cuts.
void check_bin_width(const BinMappers& mappers);

}  // namespace detail
}  // namespace tavrel
