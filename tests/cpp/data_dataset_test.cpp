/*
 * Checks that a dataset holds, for each row and feature, the bin its mapper's transform gives,
 * whichever way the data came in: a column batch, a row-major matrix, bins held by an ingest
 * plane, or a CSV file. Tests build a patterned table, bin it with mappers of chosen bin counts,
 * then read the bins back by column and, for 8-bit data, through the row-major view. The later
 * tests cover the state that copies of a dataset share, namely the row-major cache and the bins
 * fetched from a plane, and the sizes that must be refused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "data/csv_io.hpp"
#include "data/dataset.hpp"
#include "data_test_util.hpp"

namespace tavrel {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using test::mappers_with_bins;

// A table whose value of row r, feature f is ((r * 7 + f * 13) % span) - 0.5,
// with NaN, +inf and an over-range value sprinkled in.
detail::ColumnBatch make_table(std::size_t rows, std::size_t cols, int span) {
  detail::ColumnBatch t;
  t.labels.resize(rows);
  // Each label is its row number, so a label that moved to another row would show up in a
  // comparison.
  for (std::size_t r = 0; r < rows; ++r) t.labels[r] = static_cast<float>(r);
  for (std::size_t f = 0; f < cols; ++f) {
    std::vector<float> col(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      // The remainder is taken on unsigned values and made signed before 0.5 is subtracted. Row 4,
      // feature 1, span 9: (28 + 13) % 9 = 5, stored as 4.5. The lowest value is -0.5.
      col[r] = static_cast<float>(static_cast<int>((r * 7 + f * 13) % static_cast<std::size_t>(span))) - 0.5f;
      // The three overrides run in order and the last match wins: row 124 meets the first two
      // conditions and ends as +inf, and row 135 meets the first and third and ends as 1e30. Tests
      // that look up fixed rows rely on row 2 being 1e30, row 3 NaN and row 5 +inf.
      if (r % 11 == 3) col[r] = kNaN;
      if (r % 17 == 5) col[r] = kInf;
      if (r % 19 == 2) col[r] = 1e30f;
    }
    t.columns.push_back(std::move(col));
    t.feature_names.push_back(std::string("f").append(std::to_string(f)));
  }
  return t;
}

// Reads one feature's bins widened to 32 bits, so that 8-bit and 16-bit datasets compare against
// the same expected values. T is the storage type the caller expects; a mismatch is reported but
// the bins are still returned, because a fatal ASSERT cannot be used in a lambda that returns a
// value.
template <class T>
std::vector<std::uint32_t> column_of(const Dataset& d, std::size_t f) {
  return d.visit_bins(f, [](auto bins) {
    EXPECT_TRUE((std::is_same_v<typename decltype(bins)::value_type, T>));
    return std::vector<std::uint32_t>(bins.begin(), bins.end());
  });
}

// Compares only the first n_rows() rows, so the table may be longer than the dataset, as it is in
// the matrix test. A failed ASSERT leaves this helper only; the calling test carries on.
void expect_bins_are_transforms(const Dataset& d, const detail::ColumnBatch& t) {
  for (std::size_t f = 0; f < t.columns.size(); ++f) {
    const std::vector<std::uint32_t> bins =
        d.u8_bins ? column_of<std::uint8_t>(d, f) : column_of<std::uint16_t>(d, f);
    ASSERT_EQ(bins.size(), d.n_rows());
    for (std::size_t r = 0; r < d.n_rows(); ++r) {
      ASSERT_EQ(bins[r], d.mappers()[f].transform(t.columns[f][r])) << "row " << r << " feature " << f;
    }
  }
}

TEST(Dataset, EightBitWhenEveryMapperHasAtMost256Cuts) {
  const detail::ColumnBatch t = make_table(65, 3, 300);  // 65 rows: two blocks of the binning loop
  const Dataset d8 = Dataset::bin(t, mappers_with_bins({256, 4, 256}), {}, nullptr);
  EXPECT_TRUE(d8.u8_bins);
  EXPECT_EQ(d8.n_rows(), 65u);
  EXPECT_EQ(d8.n_features(), 3u);
  // Bin counts stay per feature even though all features share one storage width.
  EXPECT_EQ(d8.n_bins(1), 4u);
  expect_bins_are_transforms(d8, t);
  // NaN lands in the last bin; +inf, like values above the last edge, in the
  // top band before it.
  EXPECT_EQ(column_of<std::uint8_t>(d8, 0)[3], 255u);
  EXPECT_EQ(column_of<std::uint8_t>(d8, 0)[5], 254u);
  // With 4 bins NaN owns bin 3, so the 1e30 in row 2 gets bin 2.
  EXPECT_EQ(column_of<std::uint8_t>(d8, 1)[2], 2u);

  // One mapper with 257 bins turns the whole dataset 16-bit, its 4-bin features included, and a
  // 16-bit dataset has an empty row-major view.
  const Dataset d16 = Dataset::bin(t, mappers_with_bins({4, 257, 4}), {}, nullptr);
  EXPECT_FALSE(d16.u8_bins);
  expect_bins_are_transforms(d16, t);
  EXPECT_TRUE(d16.row_major_bins().empty());
}

TEST(Dataset, CopiesLabelsWeightsAndFlags) {
  detail::ColumnBatch t = make_table(5, 2, 4);
  Dataset d = Dataset::bin(t, mappers_with_bins({4, 4}), {}, nullptr);
  EXPECT_TRUE(d.weights().empty());
  EXPECT_EQ(std::vector<float>(d.labels().begin(), d.labels().end()), t.labels);
  EXPECT_FALSE(d.is_categorical(0));
  EXPECT_FALSE(d.is_categorical(1));
  EXPECT_EQ(d.ingest_plane(), nullptr);

  t.weights = {1, 2, 3, 4, 5};
  d = Dataset::bin(t, mappers_with_bins({4, 4}), {}, nullptr);
  EXPECT_EQ(std::vector<float>(d.weights().begin(), d.weights().end()), t.weights);
  // A copied dataset carries the same weights in storage of its own.
  const Dataset copy = d;
  EXPECT_EQ(std::vector<float>(copy.weights().begin(), copy.weights().end()), t.weights);
  EXPECT_NE(copy.weights().data(), d.weights().data());
  // The dataset must not point into the batch, which the caller may change or destroy after
  // binning.
  EXPECT_NE(d.weights().data(), t.weights.data());
}

TEST(Dataset, MatrixOverloadBinsTheLabelledRows) {
  const detail::ColumnBatch t = make_table(7, 3, 9);
  std::vector<float> x(7 * 3);
  // FeatureMatrix takes the values row by row, so the column table is transposed: row r, feature f
  // goes to r * 3 + f.
  for (std::size_t r = 0; r < 7; ++r) {
    for (std::size_t f = 0; f < 3; ++f) x[r * 3 + f] = t.columns[f][r];
  }
  // Five labels for a seven-row matrix: the label count sets the number of rows, and the last two
  // matrix rows are left out.
  const std::vector<float> labels{1, 2, 3, 4, 5};
  const std::vector<float> weights{1, 1, 2, 2, 3};
  const Dataset d = Dataset::bin(FeatureMatrix(x.data(), 7, 3), labels, mappers_with_bins({8, 8, 300}), {}, nullptr,
                                 weights);
  EXPECT_EQ(d.n_rows(), 5u);
  EXPECT_FALSE(d.u8_bins);
  expect_bins_are_transforms(d, t);
  EXPECT_EQ(d.weights().size(), 5u);
}

TEST(Dataset, EmptyShapes) {
  detail::ColumnBatch no_features;
  no_features.labels = {1, 2};
  // With no mappers there is none too wide for 8 bits, so the dataset counts as 8-bit.
  const Dataset a = Dataset::bin(no_features, BinMappers{}, {}, nullptr);
  EXPECT_TRUE(a.u8_bins);
  EXPECT_EQ(a.n_features(), 0u);
  EXPECT_TRUE(a.row_major_bins().empty());

  const detail::ColumnBatch no_rows = make_table(0, 2, 4);
  const Dataset b = Dataset::bin(no_rows, mappers_with_bins({4, 4}), {}, nullptr);
  EXPECT_EQ(b.n_rows(), 0u);
  // A dataset without rows still has its columns, so visiting feature 1 must work and give an
  // empty range.
  EXPECT_TRUE(column_of<std::uint8_t>(b, 1).empty());
  EXPECT_TRUE(b.row_major_bins().empty());

  const Dataset def;
  EXPECT_EQ(def.n_rows(), 0u);
  EXPECT_TRUE(def.row_major_bins().empty());
}

// The row-major view is cut into blocks of 2048 features. Blocks follow one another, and inside a
// block the rows are stored in turn, each as wide as the block. With 3000 features the second
// block is narrower, which tests the width of the last block.
TEST(Dataset, RowMajorLayoutWithFeatureBlocks) {
  const std::size_t rows = 10, cols = 3000;
  detail::ColumnBatch t;
  t.labels.assign(rows, 0.0f);
  for (std::size_t f = 0; f < cols; ++f) {
    std::vector<float> col(rows);
    for (std::size_t r = 0; r < rows; ++r) col[r] = static_cast<float>((r + f) % 6);
    t.columns.push_back(std::move(col));
  }
  const Dataset d = Dataset::bin(t, mappers_with_bins(std::vector<std::size_t>(cols, 8)), {}, nullptr);
  const std::span<const std::uint8_t> rm = d.row_major_bins();
  ASSERT_EQ(rm.size(), 30000u);
  // Block 1 (features 2048..2999) is 952 wide and starts at 20480.
  EXPECT_EQ(rm[22386], d.mappers()[2050].transform(t.columns[2050][2]));
  for (std::size_t f = 0; f < cols; ++f) {
    // The integer division comes first, so this rounds down to the block's first feature: 2050 /
    // 2048 * 2048 = 2048.
    const std::size_t base = f / 2048 * 2048;
    const std::size_t width = std::min<std::size_t>(cols - base, 2048);
    for (std::size_t r = 0; r < rows; ++r) {
      // For row 2 of feature 2050 the index is 10 * 2048 + 2 * 952 + 2 = 22386, the element
      // checked by hand above.
      ASSERT_EQ(rm[rows * base + r * width + (f - base)], d.mappers()[f].transform(t.columns[f][r]));
    }
  }
  // A second call must return the same storage, not build the view again.
  EXPECT_EQ(d.row_major_bins().data(), rm.data());
}

TEST(Dataset, RowMajorMatchesColumnsOnEveryThreadCount) {
  const detail::ColumnBatch t = make_table(1000, 130, 40);
  const BinMappers m = mappers_with_bins(std::vector<std::size_t>(130, 30));
  std::vector<std::uint8_t> reference;
  for (int threads : {1, 2, 8}) {
    test::ThreadsGuard guard(threads);
    const Dataset d = Dataset::bin(t, m, {}, nullptr);
    const std::span<const std::uint8_t> rm = d.row_major_bins();
    ASSERT_EQ(rm.size(), 1000u * 130u);
    for (std::size_t f = 0; f < 130; ++f) {
      d.visit_bins(f, [&](auto bins) {
        // 130 features fit in one block, so the index is simply r * 130 + f.
        for (std::size_t r = 0; r < 1000; ++r) ASSERT_EQ(rm[r * 130 + f], bins[r]);
      });
    }
    // The single-threaded pass runs first and becomes the reference for 2 and 8 threads. The size
    // check above also keeps std::equal from reading past the reference.
    if (reference.empty()) {
      reference.assign(rm.begin(), rm.end());
    } else {
      EXPECT_TRUE(std::equal(rm.begin(), rm.end(), reference.begin()));
    }
  }
}

TEST(Dataset, RowMajorCacheIsBuiltOnceForConcurrentCopies) {
  const detail::ColumnBatch t = make_table(3000, 40, 40);
  const Dataset d = Dataset::bin(t, mappers_with_bins(std::vector<std::size_t>(40, 30)), {}, nullptr);
  const Dataset copy = d;  // taken before the first call: shares the cache all the same
  std::vector<const std::uint8_t*> seen(8);
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    // Even threads ask the original and odd ones the copy. Each writes its own element of seen,
    // and i is captured by value because the loop goes on changing it.
    workers.emplace_back([&, i] { seen[i] = (i % 2 ? copy : d).row_major_bins().data(); });
  }
  for (auto& w : workers) w.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}

// Device-binned data stand-in: serves transforms of a host table, counting downloads.
class FakePlane : public IngestPlane {
 public:
  static inline const char tag[] = "";
  FakePlane(const detail::ColumnBatch& t, const BinMappers& m, int failures)
      : IngestPlane(tag), table(t), mappers(m), failures_left(failures) {}

  void materialize(std::vector<std::vector<std::uint8_t>>& u8,
                   std::vector<std::vector<std::uint16_t>>& u16) const override {
    // Counted before the possible throw, so failed attempts are included in calls.
    calls.fetch_add(1);
    // fetch_sub returns the value before the subtraction: starting at 1, the first call sees 1 and
    // throws, the second sees 0 and goes on.
    if (failures_left.fetch_sub(1) > 0) throw std::runtime_error("cuda: materialize bins: fake failure");
    bool narrow = true;
    // Uses the same 256-bin limit as the dataset, so that the vector filled below is the one
    // matching its u8_bins.
    for (std::size_t f = 0; f < mappers.size(); ++f) narrow = narrow && mappers[f].cuts.size() <= 256;
    auto fill = [&](auto& cols) {
      cols.assign(table.columns.size(), {});
      for (std::size_t f = 0; f < table.columns.size(); ++f) {
        for (float v : table.columns[f]) cols[f].push_back(static_cast<std::uint16_t>(mappers[f].transform(v)));
      }
    };
    if (narrow) {
      fill(u8);
    } else {
      fill(u16);
    }
  }

  detail::ColumnBatch table;
  BinMappers mappers;
  // Mutable because materialize is const, and atomic because several threads may reach it through
  // datasets sharing the plane.
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> failures_left;
};

TEST(Dataset, DeviceBinnedDataIsDownloadedOnceAndShared) {
  const detail::ColumnBatch t = make_table(200, 5, 50);
  const BinMappers m = mappers_with_bins({40, 40, 40, 40, 40});
  auto plane = std::make_shared<FakePlane>(t, m, 1);
  const Dataset d = Dataset::bin(t, m, {}, plane);
  EXPECT_EQ(d.ingest_plane().get(), plane.get());
  EXPECT_EQ(d.ingest_plane()->kind, FakePlane::tag);
  EXPECT_EQ(plane->calls.load(), 0);  // nothing is downloaded until host code asks

  // This uses up the plane's one planned failure. The error must reach the caller and must not be
  // remembered as a result.
  EXPECT_THROW(d.visit_bins(0, [](auto) {}), std::runtime_error);  // a failed download is retried later
  const Dataset copy = d;
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&, i] {
      const Dataset& which = i % 2 ? copy : d;
      which.visit_bins(static_cast<std::size_t>(i % 5), [](auto bins) { EXPECT_EQ(bins.size(), 200u); });
      which.row_major_bins();
    });
  }
  for (auto& w : workers) w.join();
  // One failed attempt plus one successful download that served all eight threads, the copy and
  // the row-major view.
  EXPECT_EQ(plane->calls.load(), 2);
  expect_bins_are_transforms(copy, t);
  const std::span<const std::uint8_t> rm = d.row_major_bins();
  EXPECT_EQ(rm[7 * 5 + 3], m[3].transform(t.columns[3][7]));

  // The sizes-only factory for rows already on the device, 16-bit this time.
  const BinMappers wide = mappers_with_bins({300, 4, 4, 4, 4});
  auto wide_plane = std::make_shared<FakePlane>(t, wide, 0);
  const Dataset w = Dataset::bin(200, 5, t.labels, wide, {}, wide_plane, {});
  // The width is known from the mappers alone, before anything has been downloaded.
  EXPECT_FALSE(w.u8_bins);
  expect_bins_are_transforms(w, t);
  EXPECT_TRUE(w.row_major_bins().empty());
  // Visiting all five features took a single download.
  EXPECT_EQ(wide_plane->calls.load(), 1);
}

TEST(Dataset, RefusesSizesThatWouldReadOutOfBounds) {
  const detail::ColumnBatch t = make_table(6, 3, 5);
  const BinMappers m3 = mappers_with_bins({4, 4, 4});
  const BinMappers m2 = mappers_with_bins({4, 4});
  std::vector<float> x(6 * 3, 0.0f);
  const std::vector<float> six(6, 1.0f), five(5, 1.0f), seven(7, 1.0f);
  auto plane = std::make_shared<FakePlane>(t, m3, 0);

  detail::ColumnBatch short_column = t;
  short_column.columns[1].pop_back();
  detail::ColumnBatch bad_weights = t;
  bad_weights.weights = five;

  EXPECT_THROW(Dataset::bin(t, m2, {}, nullptr), std::invalid_argument);
  EXPECT_THROW(Dataset::bin(short_column, m3, {}, nullptr), std::invalid_argument);
  EXPECT_THROW(Dataset::bin(bad_weights, m3, {}, nullptr), std::invalid_argument);
  // A matrix may have more rows than labels, but not fewer: the seventh label has no row.
  EXPECT_THROW(Dataset::bin(FeatureMatrix(x.data(), 6, 3), seven, m3, {}, nullptr, {}), std::invalid_argument);
  EXPECT_THROW(Dataset::bin(FeatureMatrix(x.data(), 6, 3), six, m2, {}, nullptr, {}), std::invalid_argument);
  EXPECT_THROW(Dataset::bin(FeatureMatrix(x.data(), 6, 3), six, m3, {}, nullptr, five), std::invalid_argument);
  // This overload gets sizes but no values, so without a plane there is nowhere to take bins from.
  EXPECT_THROW(Dataset::bin(6, 3, six, m3, {}, nullptr, {}), std::invalid_argument);
  EXPECT_THROW(Dataset::bin(6, 3, five, m3, {}, plane, {}), std::invalid_argument);
  EXPECT_THROW(Dataset::bin(6, 3, six, m2, {}, plane, {}), std::invalid_argument);
  EXPECT_THROW(Dataset::bin(6, 3, six, m3, {}, plane, seven), std::invalid_argument);
  // The same plane and mappers with matching sizes are accepted, so the refusals above come from
  // the mismatches alone.
  EXPECT_NO_THROW(Dataset::bin(6, 3, six, m3, {}, plane, six));
}

TEST(Dataset, RefusesMappersWiderThanSixteenBits) {
  const detail::ColumnBatch t = make_table(4, 2, 5);
  try {
    Dataset::bin(t, mappers_with_bins({4, 65537}), {}, nullptr);
    FAIL() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "bin_mapper.max_bin: feature 1 has 65537 bins; 16-bit bins hold at most 65536");
  }
  // 65536 bins still fit: the largest bin is 65535.
  detail::ColumnBatch big = t;
  big.columns[1] = {kNaN, 70000.0f, 65533.5f, 0.0f};
  const Dataset d = Dataset::bin(big, mappers_with_bins({4, 65536}), {}, nullptr);
  // NaN takes the last bin, 65535. Both 70000 and 65533.5 fall in the top band, 65534, and 0 falls
  // in bin 0.
  EXPECT_EQ(column_of<std::uint16_t>(d, 1), (std::vector<std::uint32_t>{65535, 65534, 65534, 0}));
}

TEST(ReadCsv, ReadsAndBinsOnTheHost) {
  test::TempFile f("y,a,b\n1,0.5,7\n0,2.5,nan\n");
  DataConfig data;
  data.format = "libsvm";  // ignored: always CSV
  const Dataset d = io::read_csv(f.path(), data, mappers_with_bins({4, 4}));
  EXPECT_EQ(d.n_rows(), 2u);
  EXPECT_EQ(d.labels()[0], 1.0f);
  // Column y is the label, so feature 0 is a, whose 0.5 and 2.5 give bins 1 and 2. In b, 7 is over
  // the last edge and gets bin 2, and nan gets bin 3.
  EXPECT_EQ(column_of<std::uint8_t>(d, 0), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(column_of<std::uint8_t>(d, 1), (std::vector<std::uint32_t>{2, 3}));
}

}  // namespace
}  // namespace tavrel
