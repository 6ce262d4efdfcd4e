#pragma once
// The binned training matrix: one 8- or 16-bit bin column per feature, labels,
// optional weights and a copy of the mappers that made the bins.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/feature_matrix.hpp"
#include "config/config.hpp"
#include "data/bin_mappers.hpp"
#include "data/column_batch.hpp"
#include "data/ingest_plane.hpp"

namespace tavrel {

class Dataset {
 public:
  // Host copy of device-binned data, filled at most once and shared by copies.
  struct HostBins {
    std::vector<std::vector<std::uint8_t>> u8_columns;
    std::vector<std::vector<std::uint16_t>> u16_columns;
    std::once_flag once;
  };

  Dataset() = default;

  // The factories bin with `mappers` (one per feature, at least) unless a plane
  // is given, which then already holds the bins. Sizes that would read out of
  // bounds throw std::invalid_argument; a mapper with more than 65536 bins
  // throws ConfigError. `data` is accepted for symmetry and not read.
  //
  // From a parsed table: rows = its label count, features = its column count.
  static Dataset bin(const detail::ColumnBatch& table, const BinMappers& mappers, const DataConfig& data,
                     std::shared_ptr<const IngestPlane> plane);
  // From a row-major matrix: rows = labels.size() (X may hold more rows),
  // features = X.extent(1); empty weights = unweighted.
  static Dataset bin(FeatureMatrix X, std::span<const float> labels, const BinMappers& mappers,
                     const DataConfig& data, std::shared_ptr<const IngestPlane> plane,
                     std::span<const float> weights);
  // For rows a (non-null) plane has already binned.
  static Dataset bin(std::size_t n_rows, std::size_t n_features, std::span<const float> labels,
                     const BinMappers& mappers, const DataConfig& data, std::shared_ptr<const IngestPlane> plane,
                     std::span<const float> weights);

  std::size_t n_rows() const { return n_rows_; }
  std::size_t n_features() const { return n_features_; }
  std::span<const float> labels() const { return labels_; }
  std::span<const float> weights() const { return weights_; }  // empty = unweighted
  const BinMappers& mappers() const { return mappers_; }
  // Bin count (cut count) of a feature; the last bin holds missing values.
  std::size_t n_bins(std::size_t feature) const { return mappers_[feature].cuts.size(); }
  bool is_categorical(std::size_t feature) const { return is_categorical_[feature]; }
  std::shared_ptr<const IngestPlane> ingest_plane() const { return plane; }
  // The file line of each row, for messages; empty unless binned from a parsed file.
  const detail::RowLines& row_lines() const { return row_lines_; }

  // Calls fn once with the feature's n_rows bins, as std::span<const std::uint8_t>
  // for an 8-bit dataset or std::span<const std::uint16_t> for a 16-bit one
  // (so fn must accept both), and returns what fn returns.
  template <class F>
  decltype(auto) visit_bins(std::size_t feature, F&& fn) const {
    ensure_host_bins();
    if (u8_bins) {
      const auto& cols = plane ? host_bins->u8_columns : u8_columns;
      return fn(std::span<const std::uint8_t>(cols[feature].data(), n_rows_));
    }
    const auto& cols = plane ? host_bins->u16_columns : u16_columns;
    return fn(std::span<const std::uint16_t>(cols[feature].data(), n_rows_));
  }

  // Row-major copy of an 8-bit dataset (empty for 16-bit), built once per
  // dataset and its copies. Features are grouped in blocks of 2048: the bin of
  // row r, feature f is at n_rows * B + r * W + (f - B), B = f rounded down to
  // a multiple of 2048, W = min(n_features - B, 2048). Safe to call from
  // several threads.
  std::span<const std::uint8_t> row_major_bins() const;

  // Downloads a device-binned dataset's bins once (shared with copies); a
  // failed download is tried again on the next call. No effect without a plane.
  void ensure_host_bins() const;

 private:
  struct RowMajorCache {
    std::once_flag once;
    std::vector<std::uint8_t> bytes;
  };

  template <class ColumnOf>
  void bin_on_host(const BinMappers& mappers, const ColumnOf& column_of);
  void adopt(std::size_t n_rows, std::size_t n_features, std::span<const float> labels,
             std::span<const float> weights, const BinMappers& mappers);

  std::vector<std::vector<std::uint8_t>> u8_columns;
  std::vector<std::vector<std::uint16_t>> u16_columns;
  // Shared by copies, so two trainings on copies of one dataset build it once.
  std::shared_ptr<RowMajorCache> row_major_cache = std::make_shared<RowMajorCache>();
  std::shared_ptr<const IngestPlane> plane;
  std::shared_ptr<HostBins> host_bins;

 public:
  // True when every mapper has at most 256 cuts: all columns are then 8-bit,
  // else all are 16-bit. A set without mappers counts as 8-bit.
  bool u8_bins = true;

 private:
  std::vector<float> labels_;
  std::vector<float> weights_;
  BinMappers mappers_;
  std::vector<bool> is_categorical_;
  detail::RowLines row_lines_;
  std::size_t n_rows_ = 0;
  std::size_t n_features_ = 0;
};

}  // namespace tavrel
