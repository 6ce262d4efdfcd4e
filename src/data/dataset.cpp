/*
 * Turns float features into one bin column per feature and serves those bins row-major on request.
 * Every factory checks sizes first, then adopt stores the metadata and picks the bin width, which
 * bin_on_host needs before it can fill a column set. With a plane nothing is binned here: the
 * dataset keeps the plane and an empty host copy that the first reader fills. Copies share that
 * host copy and the row-major cache, each filled under its own once flag.
 */
#include "data/dataset.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/parallel.hpp"
#include "common/profiler.hpp"

namespace tavrel {
namespace {

constexpr std::size_t kRowBlock = 64;        // rows per index of the binning and transpose loops
constexpr std::size_t kFeatureBlock = 2048;  // features per row-major block
constexpr std::size_t kTile = 64;            // features per transpose tile

// Looks at every mapper, also those beyond the feature count, so one spare mapper with 257 cuts
// makes the whole dataset 16-bit. 256 cuts still fit because bins count from 0 to 255.
bool fits_u8(const BinMappers& mappers) {
  for (std::size_t f = 0; f < mappers.size(); ++f) {
    if (mappers[f].cuts.size() > 256) return false;
  }
  return true;
}

// Rounds up without forming a + b - 1, which could overflow: 130 rows in blocks of 64 give 2 + 1 =
// 3.
std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0 ? 1 : 0); }

void check_sizes(std::size_t n_rows, std::size_t n_features, const BinMappers& mappers,
                 std::span<const float> weights) {
  if (mappers.size() < n_features) {
    throw std::invalid_argument("Dataset::bin: " + std::to_string(mappers.size()) + " bin mappers for " +
                                std::to_string(n_features) + " features");
  }
  if (!weights.empty() && weights.size() != n_rows) {
    throw std::invalid_argument("Dataset::bin: " + std::to_string(weights.size()) + " weights for " +
                                std::to_string(n_rows) + " rows");
  }
  detail::check_bin_width(mappers);
}

// Bins every feature in blocks of 64 rows. `column_of(f)` gives the feature's
// first value and the distance between consecutive rows.
template <class T, class ColumnOf>
void bin_columns(std::vector<std::vector<T>>& columns, std::size_t n_rows, const BinMappers& mappers,
                 const ColumnOf& column_of) {
  const std::size_t n_features = columns.size();
  // Columns get their full length before the row loop, so parallel blocks write disjoint ranges
  // and no vector reallocates under them.
  parallel::for_each_index(n_features, [&](std::size_t f) { columns[f].assign(n_rows, T{0}); });
  parallel::for_each_index(ceil_div(n_rows, kRowBlock), [&](std::size_t block) {
    const std::size_t r0 = block * kRowBlock;
    const std::size_t r1 = std::min(r0 + kRowBlock, n_rows);
    for (std::size_t f = 0; f < n_features; ++f) {
      // Locals, so that stores through T* (a character type for 8 bits) do not
      // force the cut array to be reloaded for every row.
      const float* const cuts = mappers[f].cuts.data();
      const std::size_t n_cuts = mappers[f].cuts.size();
      const auto [src, stride] = column_of(f);
      T* const out = columns[f].data();
      std::size_t r = r0;
      // The search reads *base[k] even when no step is taken, so it needs at least one cut; a
      // feature without cuts goes wholly to the scalar loop.
      if (n_cuts > 0) {
        // Eight independent searches side by side, so their loads overlap.
        constexpr std::size_t kLanes = 8;
        for (; r + kLanes <= r1; r += kLanes) {
          float x[kLanes];
          const float* base[kLanes];
          for (std::size_t k = 0; k < kLanes; ++k) {
            x[k] = src[(r + k) * stride];
            base[k] = cuts;
          }
          // The lanes share len because it depends on n_cuts alone. For cuts {1, 2, 3, 4, 5} and x
          // = 3.5, len runs 5, 3, 2, 1 and base stops at index 2; since 3 < 3.5 the next line adds
          // 1, giving index 3, the first cut not below x.
          for (std::size_t len = n_cuts; len > 1; len -= len / 2) {
            const std::size_t half = len / 2;
            for (std::size_t k = 0; k < kLanes; ++k) base[k] = base[k][half] < x[k] ? base[k] + half : base[k];
          }
          for (std::size_t k = 0; k < kLanes; ++k) {
            // NaN fails every comparison and arrives as 0, while a value above all cuts arrives as
            // n_cuts, one past the last index. That is why settle also gets n_cuts and x before
            // the result is narrowed to T.
            const auto first = static_cast<std::uint32_t>((base[k] - cuts) + (*base[k] < x[k] ? 1 : 0));
            out[r + k] = static_cast<T>(BinMapper::settle(first, n_cuts, x[k]));
          }
        }
      }
      // Takes the rows left over from the groups of eight: a last block of 2 rows is binned
      // entirely here.
      for (; r < r1; ++r) out[r] = static_cast<T>(BinMapper::transform_in(cuts, n_cuts, src[r * stride]));
    }
  });
}

// Row r of a feature is first[r * stride], which lets one binning loop read both separate columns
// and a row-major matrix.
struct Column {
  const float* first;
  std::size_t stride;
};

}  // namespace

// Copies labels, weights and mappers, so the caller's spans need not outlive the call. It checks
// nothing itself and relies on check_sizes having run.
void Dataset::adopt(std::size_t n_rows, std::size_t n_features, std::span<const float> labels,
                    std::span<const float> weights, const BinMappers& mappers) {
  n_rows_ = n_rows;
  n_features_ = n_features;
  mappers_ = mappers;
  labels_.assign(labels.begin(), labels.end());
  weights_.assign(weights.begin(), weights.end());
  is_categorical_.assign(n_features, false);
  u8_bins = fits_u8(mappers);
}

// Sizes only the set that matches u8_bins; bin_columns takes its feature count from that set's
// size.
template <class ColumnOf>
void Dataset::bin_on_host(const BinMappers& mappers, const ColumnOf& column_of) {
  if (u8_bins) {
    u8_columns.resize(n_features_);
    bin_columns(u8_columns, n_rows_, mappers, column_of);
  } else {
    u16_columns.resize(n_features_);
    bin_columns(u16_columns, n_rows_, mappers, column_of);
  }
}

Dataset Dataset::bin(const detail::ColumnBatch& table, const BinMappers& mappers, const DataConfig& data,
                     std::shared_ptr<const IngestPlane> plane) {
  detail::Stopwatch watch;
  const std::size_t n_rows = table.labels.size();
  const std::size_t n_features = table.columns.size();
  check_sizes(n_rows, n_features, mappers, table.weights);
  for (std::size_t f = 0; f < n_features; ++f) {
    // A column longer than the label count is accepted and its surplus ignored; a shorter one
    // would be read past its end.
    if (table.columns[f].size() < n_rows) {
      throw std::invalid_argument("Dataset::bin: column " + std::to_string(f) + " holds " +
                                  std::to_string(table.columns[f].size()) + " values for " +
                                  std::to_string(n_rows) + " rows");
    }
  }
  if (plane) {
    // The callee adds the profiler lap, so this branch adds none. It takes no table, hence the row
    // lines are attached afterwards.
    Dataset out = bin(n_rows, n_features, table.labels, mappers, data, std::move(plane), table.weights);
    out.row_lines_ = table.row_lines;
    return out;
  }
  Dataset out;
  out.adopt(n_rows, n_features, table.labels, table.weights, mappers);
  out.row_lines_ = table.row_lines;
  out.bin_on_host(mappers, [&](std::size_t f) { return Column{table.columns[f].data(), 1}; });
  detail::add_lap<detail::IngestProfiler>(watch, &detail::IngestProfiler::bin);
  return out;
}

Dataset Dataset::bin(FeatureMatrix X, std::span<const float> labels, const BinMappers& mappers,
                     const DataConfig& data, std::shared_ptr<const IngestPlane> plane,
                     std::span<const float> weights) {
  // Checked for a plane too: its bins cover X's rows, and reads of the host
  // copy run to the label count.
  if (X.extent(0) < labels.size()) {
    throw std::invalid_argument("Dataset::bin: X has " + std::to_string(X.extent(0)) + " rows for " +
                                std::to_string(labels.size()) + " labels");
  }
  if (plane) return bin(labels.size(), X.extent(1), labels, mappers, data, std::move(plane), weights);
  detail::Stopwatch watch;
  const std::size_t n_rows = labels.size();
  const std::size_t n_features = X.extent(1);
  check_sizes(n_rows, n_features, mappers, weights);
  Dataset out;
  out.adopt(n_rows, n_features, labels, weights, mappers);
  const float* x = X.data_handle();
  // With 3 features, feature 1 starts at x + 1 and its row 2 is x[1 + 2 * 3] = x[7].
  out.bin_on_host(mappers, [x, n_features](std::size_t f) { return Column{x + f, n_features}; });
  detail::add_lap<detail::IngestProfiler>(watch, &detail::IngestProfiler::bin);
  return out;
}

Dataset Dataset::bin(std::size_t n_rows, std::size_t n_features, std::span<const float> labels,
                     const BinMappers& mappers, const DataConfig& /*data*/, std::shared_ptr<const IngestPlane> plane,
                     std::span<const float> weights) {
  detail::Stopwatch watch;
  if (!plane) throw std::invalid_argument("Dataset::bin: binning from sizes needs an ingest plane");
  if (labels.size() != n_rows) {
    throw std::invalid_argument("Dataset::bin: " + std::to_string(labels.size()) + " labels for " +
                                std::to_string(n_rows) + " rows");
  }
  check_sizes(n_rows, n_features, mappers, weights);
  Dataset out;
  out.adopt(n_rows, n_features, labels, weights, mappers);
  out.plane = std::move(plane);
  out.host_bins = std::make_shared<HostBins>();
  detail::add_lap<detail::IngestProfiler>(watch, &detail::IngestProfiler::bin);
  return out;
}

void Dataset::ensure_host_bins() const {
  if (!plane) return;
  // Threads arriving during the first download wait for it to finish, so none sees half-filled
  // columns.
  std::call_once(host_bins->once, [this] { plane->materialize(host_bins->u8_columns, host_bins->u16_columns); });
}

std::span<const std::uint8_t> Dataset::row_major_bins() const {
  // The cache pointer is null in a dataset that has been moved from.
  if (!u8_bins || !row_major_cache) return {};
  ensure_host_bins();
  const auto& cols = plane ? host_bins->u8_columns : u8_columns;
  RowMajorCache& cache = *row_major_cache;
  std::call_once(cache.once, [&] {
    const std::size_t n_features = cols.size();
    const std::size_t n_rows = n_rows_;
    std::vector<std::uint8_t> bytes(n_features * n_rows, 0);
    std::uint8_t* dst = bytes.data();
    // Each index writes only the bytes of its own rows, so the blocks need no locking.
    parallel::for_each_index(ceil_div(n_rows, kRowBlock), [&](std::size_t block) {
      const std::size_t r0 = block * kRowBlock;
      const std::size_t rows = std::min(kRowBlock, n_rows - r0);
      // Gathering 64 x 64 bins here lets columns be read in short runs and each row be written
      // with one copy per tile.
      alignas(64) std::uint8_t tile[kRowBlock][kTile];
      for (std::size_t base = 0; base < n_features; base += kFeatureBlock) {
        const std::size_t width = std::min(kFeatureBlock, n_features - base);
        // Every earlier block is full width, so base * n_rows bytes precede this one. With 3000
        // features and 10 rows, the second block starts at 20480 with width 952, and row 3 of
        // feature 2050 lies at 20480 + 3 * 952 + 2 = 23338.
        std::uint8_t* block_dst = dst + base * n_rows;  // block g starts at g * n_rows * 2048
        for (std::size_t t0 = 0; t0 < width; t0 += kTile) {
          const std::size_t tw = std::min(kTile, width - t0);
          for (std::size_t k = 0; k < tw; ++k) {
            const std::uint8_t* src = cols[base + t0 + k].data() + r0;
            for (std::size_t i = 0; i < rows; ++i) tile[i][k] = src[i];
          }
          for (std::size_t i = 0; i < rows; ++i) std::memcpy(block_dst + (r0 + i) * width + t0, tile[i], tw);
        }
      }
    });
    // Stored only once complete: an exception before this leaves the cache empty and the flag
    // unset, so a later call builds again.
    cache.bytes = std::move(bytes);
  });
  // The span points into the shared cache and stays valid while this dataset or a copy holds it.
  return cache.bytes;
}

}  // namespace tavrel
