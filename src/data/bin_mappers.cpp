/*
 * Builds one BinMapper per feature, from explicit edges or by fitting a sample of the column. Both
 * fit overloads check the table's shape, then pass an accessor to fit_features, so columnar and
 * row-major input share one path. That path picks the row ids once for all features, fills the
 * slots of listed columns, and fits those still empty. Bad edges therefore fail before any
 * fitting, while the bin limit is checked on the finished set.
 */
#include "data/bin_mappers.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>

#include "common/parallel.hpp"
#include "common/profiler.hpp"

namespace tavrel {
namespace detail {
namespace {

using Slots = std::vector<std::optional<BinMapper>>;

// Fills the slots of explicitly listed columns; the first bad pair decides.
void apply_bin_edges(const BinEdges& edges, Slots& slots) {
  const std::size_t n_features = slots.size();
  for (const auto& [column, list] : edges) {
    if (column >= n_features) {
      throw ConfigError("bin_edges: column " + std::to_string(column) + " is out of range for " +
                        std::to_string(n_features) + " features");
    }
    // Slots start empty, so a filled one can only come from an earlier pair for the same column.
    if (slots[column]) throw ConfigError("bin_edges: column " + std::to_string(column) + " listed twice");
    slots[column] = BinMapper::from_edges(list);
  }
}

// `value(r, f)` reads row r of feature f.
template <class ValueAt>
std::vector<BinMapper> fit_features(std::size_t n_rows, std::size_t n_features, const BinMapperConfig& config,
                                    const BinEdges& edges, ValueAt&& value) {
  // Rows are drawn before NaNs are dropped, so a feature with gaps is fitted on fewer than
  // n_samples values. An empty list means every row is used.
  const std::vector<std::uint32_t> rows = bin_sample_rows(n_rows, config);
  Slots slots(n_features);
  apply_bin_edges(edges, slots);
  // Each call writes only its own slot and just reads the shared rows, so no lock is needed.
  parallel::for_each_index(n_features, [&](std::size_t f) {
    if (slots[f]) return;
    std::vector<float> sample;
    if (rows.empty()) {
      sample.reserve(n_rows);
      for (std::size_t r = 0; r < n_rows; ++r) {
        const float v = value(r, f);
        if (!std::isnan(v)) sample.push_back(v);
      }
    } else {
      sample.reserve(rows.size());
      for (std::uint32_t r : rows) {
        const float v = value(r, f);
        if (!std::isnan(v)) sample.push_back(v);
      }
    }
    // An all-NaN column passes an empty sample and still gets two cuts, FLT_MAX and +infinity.
    slots[f] = BinMapper::from_sample(std::move(sample), config);
  });
  std::vector<BinMapper> mappers;
  mappers.reserve(n_features);
  // Every slot is filled by now, from edges or by the loop above, so the dereference is valid.
  for (auto& slot : slots) mappers.push_back(std::move(*slot));
  return mappers;
}

}  // namespace

void check_bin_width(const BinMappers& mappers) {
  for (std::size_t f = 0; f < mappers.size(); ++f) {
    const std::size_t bins = mappers[f].cuts.size();
    // 65536 bins use indices 0 to 65535. Explicit edges gain two cuts, so a list of 65534 is the
    // longest that passes.
    if (bins > kMaxBinsPerFeature) {
      throw ConfigError("bin_mapper.max_bin: feature " + std::to_string(f) + " has " + std::to_string(bins) +
                        " bins; 16-bit bins hold at most " + std::to_string(kMaxBinsPerFeature));
    }
  }
}

}  // namespace detail

BinMappers BinMappers::fit(const detail::ColumnBatch& batch, const BinMapperConfig& config, const BinEdges& edges) {
  detail::Stopwatch watch;
  const std::size_t n_features = batch.columns.size();
  // Column 0 sets the row count; surplus values in longer columns are not read.
  const std::size_t n_rows = n_features == 0 ? 0 : batch.columns.front().size();
  for (std::size_t f = 1; f < n_features; ++f) {
    if (batch.columns[f].size() < n_rows) {
      throw std::invalid_argument("BinMappers::fit: column " + std::to_string(f) + " holds " +
                                  std::to_string(batch.columns[f].size()) + " values, fewer than the " +
                                  std::to_string(n_rows) + " rows of column 0");
    }
  }
  if (batch.feature_names.size() < n_features) {
    throw std::invalid_argument("BinMappers::fit: " + std::to_string(batch.feature_names.size()) +
                                " feature names for " + std::to_string(n_features) + " columns");
  }
  BinMappers out(detail::fit_features(n_rows, n_features, config, edges,
                                      [&](std::size_t r, std::size_t f) { return batch.columns[f][r]; }),
                 batch.feature_names);
  detail::check_bin_width(out);
  detail::add_lap<detail::IngestProfiler>(watch, &detail::IngestProfiler::mapper_fit);
  return out;
}

BinMappers BinMappers::fit(FeatureMatrix X, std::vector<std::string> names, const BinMapperConfig& config,
                           const BinEdges& edges) {
  detail::Stopwatch watch;
  const std::size_t n_rows = X.extent(0);
  const std::size_t n_features = X.extent(1);
  if (names.size() < n_features) {
    throw std::invalid_argument("BinMappers::fit: " + std::to_string(names.size()) + " feature names for " +
                                std::to_string(n_features) + " columns");
  }
  const float* data = X.data_handle();
  // Row-major lookup: with 3 features, row 2 of feature 1 is data[2 * 3 + 1], element 7.
  BinMappers out(detail::fit_features(n_rows, n_features, config, edges,
                                      [&](std::size_t r, std::size_t f) { return data[r * n_features + f]; }),
                 std::move(names));
  detail::check_bin_width(out);
  detail::add_lap<detail::IngestProfiler>(watch, &detail::IngestProfiler::mapper_fit);
  return out;
}

}  // namespace tavrel
