// GPU binning and the device ingest plane on the fake device: the three entry
// points give exactly the host Dataset::bin bins, decline or refuse where they
// should, clean up on every failure, and the plane's host copy, downloads and
// row gather behave.

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/profiler.hpp"
#include "cuda/device_math.hpp"
#include "cuda/ingest.hpp"
#include "cuda/ingest_plane.hpp"
#include "cuda_test_util.hpp"
#include "data/dataset.hpp"
#include "fake_cuda/fake_cuda.hpp"

namespace tavrel {
namespace {

using cuda_detail::CudaIngestPlane;
using fake_cuda::Call;
using test::kInf;
using test::kNaN;
using test::thrown_message;
namespace rt = cuda_detail::rt;

// Derives from FakeDeviceTest, which fails a test on a fake device violation. A test that provokes
// one on purpose has to call clear_violations before it ends.
class CudaIngest : public fake_cuda::FakeDeviceTest {};

// The enumerator's integer value appears in the failure trace of the source test: 0 for host rows,
// 1 for columns, 2 for device rows.
enum class Source { host_rows, columns, device_rows };

// Bins the table's rows on the (fake) device from the given source.
std::shared_ptr<IngestPlane> ingest(Source source, const detail::ColumnBatch& table, const BinMappers& mappers) {
  const std::vector<float> x = test::row_major(table);
  // Takes the row count from the first column, so the table's columns must have equal length. A
  // table without columns counts as zero rows.
  const std::size_t rows = table.columns.empty() ? 0 : table.columns[0].size();
  switch (source) {
    case Source::host_rows:
      return cuda_detail::ingest_rows(FeatureMatrix(x.data(), rows, table.columns.size()), mappers);
    case Source::columns:
      return cuda_detail::ingest_columns(table, mappers);
    // The device copy of the input goes out of scope on return, before the caller reads the plane.
    // The bins therefore have to be complete, and independent of the input buffer, by the time
    // ingest_device_rows returns.
    case Source::device_rows: {
      test::DeviceFloats device(x);
      return cuda_detail::ingest_device_rows(FeatureMatrix(device.buffer.ptr, rows, table.columns.size()), mappers);
    }
  }
  // Reached only for a value outside the enumeration, since each case above returns.
  return nullptr;
}

// Builds a reference with the host binning, then bins the same table from each source and compares
// twice: the plane's metadata as it lies on the device, and the bins read back through a Dataset
// made from the plane.
TEST_F(CudaIngest, BinsEqualHostBinsForEverySourceAndWidth) {
  struct Case {
    const char* name;
    std::vector<std::size_t> bins;
    std::size_t rows;
    bool u8;
  };
  // The first two cases sit on either side of the width limit. A widest feature of 256 bins has
  // bin numbers 0 to 255 and fits 8 bits; one of 257 needs number 256 and so moves the whole plane
  // to 16 bits, its narrow features included.
  const std::vector<Case> cases = {
      {"9 features, 8-bit", {5, 7, 3, 40, 9, 256, 3, 12, 30}, 300, true},
      {"16 features, 16-bit", {5, 7, 3, 40, 9, 257, 3, 12, 30, 6, 6, 6, 600, 4, 4, 11}, 257, false},
      {"3 features", {4, 20, 100}, 1000, true},
  };
  for (const Case& c : cases) {
    const BinMappers mappers = test::mappers_with_bins(c.bins);
    const detail::ColumnBatch table = test::make_table(c.rows, c.bins.size(), 700);
    // The null last argument means no device plane, so these are the bins the host computes
    // itself.
    const Dataset host = Dataset::bin(table, mappers, DataConfig{}, nullptr);
    const auto expected = test::bins_of(host);
    for (Source source : {Source::host_rows, Source::columns, Source::device_rows}) {
      SCOPED_TRACE(std::string(c.name) + ", source " + std::to_string(static_cast<int>(source)));
      std::shared_ptr<IngestPlane> plane = ingest(source, table, mappers);
      ASSERT_NE(plane, nullptr);
      const auto device_plane = cuda_detail::as_cuda_plane(plane);
      ASSERT_NE(device_plane, nullptr);
      EXPECT_EQ(device_plane->u8_bins, c.u8);
      EXPECT_EQ(device_plane->n_rows, c.rows);
      EXPECT_EQ(device_plane->n_features, c.bins.size());
      // The plane holds one 32-bit bin count per feature in device memory, in feature order.
      EXPECT_EQ(fake_cuda::device_contents(device_plane->bin_counts.ptr, c.bins.size()),
                std::vector<std::uint32_t>(c.bins.begin(), c.bins.end()));
      // This overload is given sizes, labels and the plane but no feature values, so the bins
      // compared below can come only from the plane.
      const Dataset binned =
          Dataset::bin(table.labels.size(), table.columns.size(), table.labels, mappers, DataConfig{}, plane, {});
      EXPECT_EQ(binned.u8_bins, c.u8);
      EXPECT_EQ(test::bins_of(binned), expected);
    }
  }
}

// A value belongs to the first cut that is not below it, so a value equal to a cut stays in that
// cut's bin: 1.0 goes to bin 2 and 1.5 to bin 3. The last bin is kept for missing values.
TEST_F(CudaIngest, BinRuleAtTheEdges) {
  // Cuts -1, 0, 1, FLT_MAX, +inf.
  const BinMappers mappers({BinMapper::from_edges({-1.0f, 0.0f, 1.0f})}, {"x"});
  // Positive infinity shares bin 3 with FLT_MAX instead of taking bin 4, which belongs to NaN
  // alone. Negative zero compares equal to the cut at 0 and lands in bin 1 like positive zero.
  const std::vector<std::pair<float, std::uint32_t>> cases = {
      {-5.0f, 0}, {-1.0f, 0}, {-0.5f, 1}, {-0.0f, 1}, {0.0f, 1}, {1.0f, 2},
      {1.5f, 3},  {FLT_MAX, 3}, {kInf, 3}, {kNaN, 4}, {-kInf, 0},
  };
  std::vector<float> x;
  for (const auto& [value, bin] : cases) x.push_back(value);
  const auto plane = cuda_detail::as_cuda_plane(cuda_detail::ingest_rows(FeatureMatrix(x.data(), x.size(), 1), mappers));
  ASSERT_NE(plane, nullptr);
  const auto bins = fake_cuda::device_contents(plane->bins_u8.ptr, x.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(bins[i], cases[i].second) << "value " << cases[i].first;
    // Checks the host's transform against the same values, so that the table, the device and the
    // host must all agree.
    EXPECT_EQ(bins[i], mappers[0].transform(cases[i].first)) << "value " << cases[i].first;
  }
}

// One feature has 3 bins and the other 256 or 257, so the widest one alone decides the width. The
// missing value of the wide feature lands in bin 255, the largest 8-bit number, or in bin 256,
// which needs 16 bits.
TEST_F(CudaIngest, WidthFollowsTheWidestMapper) {
  for (const std::size_t cuts : {256u, 257u}) {
    const BinMappers mappers = test::mappers_with_bins({3, cuts});
    // Two rows of two features in row order: row 0 is all missing, row 1 holds ordinary values.
    const std::vector<float> x = {kNaN, kNaN, 0.5f, 1e30f};
    const auto plane =
        cuda_detail::as_cuda_plane(cuda_detail::ingest_rows(FeatureMatrix(x.data(), 2, 2), mappers));
    ASSERT_NE(plane, nullptr);
    EXPECT_EQ(plane->u8_bins, cuts == 256);
    // Only the buffer of the chosen width is allocated; the other pointer stays null, and readers
    // must look at u8_bins before picking one.
    EXPECT_EQ(plane->bins_u8.ptr == nullptr, cuts != 256);
    EXPECT_EQ(plane->bins_u16.ptr == nullptr, cuts == 256);
    // Row 0 is missing everywhere: the last bin of each feature.
    std::vector<std::uint32_t> row0;
    if (plane->u8_bins) {
      for (auto b : fake_cuda::device_contents(plane->bins_u8.ptr, 2)) row0.push_back(b);
    } else {
      for (auto b : fake_cuda::device_contents(plane->bins_u16.ptr, 2)) row0.push_back(b);
    }
    EXPECT_EQ(row0, (std::vector<std::uint32_t>{2, static_cast<std::uint32_t>(cuts - 1)}));
  }
}

// The budget applies to the widest single feature and not to the sum: 3 + 3072 bins pass although
// 3073 in one feature do not. Both limits work out at 16 bytes per bin: 3072 * 16 is 48 KiB, and
// 101376 / 16 is 6336. A feature that fills the budget exactly still fits.
TEST_F(CudaIngest, SharedMemoryBudget) {
  EXPECT_FALSE(cuda_detail::exceeds_shared_memory(test::mappers_with_bins({3, 3072})));
  EXPECT_TRUE(cuda_detail::exceeds_shared_memory(test::mappers_with_bins({3073, 3})));
  EXPECT_FALSE(cuda_detail::exceeds_shared_memory(BinMappers()));

  const std::vector<float> x(3073, 0.5f);
  // Too many bins is a reason to decline with a null plane, not an error, so the caller can still
  // bin on the host.
  EXPECT_EQ(cuda_detail::ingest_rows(FeatureMatrix(x.data(), 3073, 1), test::mappers_with_bins({3073})), nullptr);

  fake_cuda::reset({.shared_optin = 101376});  // 6,336 bins fit
  EXPECT_FALSE(cuda_detail::exceeds_shared_memory(test::mappers_with_bins({6336})));
  EXPECT_TRUE(cuda_detail::exceeds_shared_memory(test::mappers_with_bins({6337})));

  // A failed query keeps the default budget and leaves no last error.
  fake_cuda::fail(Call::device_get_attribute, rt::kErrorInvalidValue);
  // The device still has the raised opt-in limit from the reset above, under which 3073 bins would
  // fit. The answer true thus shows that the failed query fell back to the default budget.
  EXPECT_TRUE(cuda_detail::exceeds_shared_memory(test::mappers_with_bins({3073})));
  EXPECT_EQ(rt::get_last_error(), rt::kSuccess);
  fake_cuda::fail(Call::get_device, rt::kErrorInvalidValue);
  EXPECT_FALSE(cuda_detail::exceeds_shared_memory(test::mappers_with_bins({3072})));
  EXPECT_EQ(rt::get_last_error(), rt::kSuccess);
}

// A null result means that the entry point declines the work; it differs from an exception, which
// reports bad input or a device failure.
TEST_F(CudaIngest, HostEntryPointsDecline) {
  const BinMappers mappers = test::mappers_with_bins({4, 4});
  const detail::ColumnBatch table = test::make_table(10, 2, 5);
  const std::vector<float> x = test::row_major(table);

  // With no device present, both host entry points must return null and also leave no error behind
  // for a later, unrelated check to pick up.
  fake_cuda::reset({.devices = 0});
  EXPECT_EQ(cuda_detail::ingest_rows(FeatureMatrix(x.data(), 10, 2), mappers), nullptr);
  EXPECT_EQ(cuda_detail::ingest_columns(table, mappers), nullptr);
  EXPECT_EQ(rt::get_last_error(), rt::kSuccess);

  // Brings a device back, so that the null results below come from the empty input.
  fake_cuda::reset();
  EXPECT_EQ(cuda_detail::ingest_rows(FeatureMatrix(x.data(), 0, 2), mappers), nullptr);
  EXPECT_EQ(cuda_detail::ingest_rows(FeatureMatrix(x.data(), 10, 0), BinMappers()), nullptr);
  // A batch without columns is declined even though there are two mappers; it does not raise the
  // column count error.
  EXPECT_EQ(cuda_detail::ingest_columns(detail::ColumnBatch{}, mappers), nullptr);
  EXPECT_TRUE(fake_cuda::allocations().empty());
  EXPECT_TRUE(fake_cuda::launches().empty());
}

// Columns of length zero and device rows give an empty plane, unlike host rows, where zero rows
// are declined. A null device pointer is accepted when there is nothing to read.
TEST_F(CudaIngest, ZeroRowsMakeAnEmptyPlaneWithoutWork) {
  const BinMappers mappers = test::mappers_with_bins({4, 4});
  detail::ColumnBatch table;
  table.columns.assign(2, {});
  const auto from_columns = cuda_detail::as_cuda_plane(cuda_detail::ingest_columns(table, mappers));
  ASSERT_NE(from_columns, nullptr);
  EXPECT_EQ(from_columns->n_rows, 0u);
  const auto from_device = cuda_detail::as_cuda_plane(
      cuda_detail::ingest_device_rows(FeatureMatrix(nullptr, 0, 2), mappers));
  ASSERT_NE(from_device, nullptr);
  EXPECT_EQ(from_device->n_rows, 0u);
  EXPECT_TRUE(fake_cuda::launches().empty());
  // Zero-byte copies must be skipped, not issued; the log would show them.
  for (const auto& c : fake_cuda::copies()) EXPECT_NE(c.bytes, 0u);

  // Nothing to download either: empty columns, or none without features.
  std::vector<std::vector<std::uint8_t>> u8(5, std::vector<std::uint8_t>(3, 9));
  std::vector<std::vector<std::uint16_t>> u16;
  from_columns->materialize(u8, u16);
  EXPECT_EQ(u8, (std::vector<std::vector<std::uint8_t>>(2)));
  EXPECT_TRUE(u16.empty());
  const auto featureless =
      cuda_detail::as_cuda_plane(cuda_detail::ingest_device_rows(FeatureMatrix(nullptr, 7, 0), BinMappers()));
  ASSERT_NE(featureless, nullptr);
  // Without features the plane has no bins at all, yet it must still remember its row count.
  EXPECT_EQ(featureless->n_rows, 7u);
  featureless->materialize(u8, u16);
  EXPECT_TRUE(u8.empty());
  EXPECT_TRUE(fake_cuda::launches().empty());
  for (const auto& c : fake_cuda::copies()) EXPECT_NE(c.bytes, 0u);
}

// Each entry point must compare the number of columns with the number of mappers before it
// allocates or launches, as the empty logs at the end show.
TEST_F(CudaIngest, ColumnCountsAreCheckedBeforeAnyDeviceWork) {
  const BinMappers mappers = test::mappers_with_bins({4, 4, 4});
  const detail::ColumnBatch table = test::make_table(6, 2, 5);
  const std::vector<float> x = test::row_major(table);
  test::DeviceFloats device(x);
  // The test's own upload has already used the device, so the logs are cleared to count only what
  // the entry points do.
  fake_cuda::clear_logs();

  EXPECT_EQ(thrown_message([&] { cuda_detail::ingest_rows(FeatureMatrix(x.data(), 6, 2), mappers); }),
            "cuda ingest: 2 feature columns for 3 bin mappers");
  EXPECT_EQ(thrown_message([&] { cuda_detail::ingest_columns(table, mappers); }),
            "cuda ingest: 2 feature columns for 3 bin mappers");
  EXPECT_EQ(
      thrown_message([&] { cuda_detail::ingest_device_rows(FeatureMatrix(device.buffer.ptr, 6, 2), mappers); }),
      "cuda ingest: 2 feature columns for 3 bin mappers");
  // Three columns for three mappers pass the first check; shortening the last one to 5 values then
  // reaches the check of column lengths against column 0.
  detail::ColumnBatch ragged = test::make_table(6, 3, 5);
  ragged.columns[2].pop_back();
  EXPECT_EQ(thrown_message([&] { cuda_detail::ingest_columns(ragged, mappers); }),
            "cuda ingest: column 2 holds 5 values, column 0 holds 6");
  // The message alone does not fix the exception's type, so the type is checked separately.
  EXPECT_THROW(cuda_detail::ingest_columns(ragged, mappers), std::invalid_argument);
  EXPECT_TRUE(fake_cuda::allocations().empty());
  EXPECT_TRUE(fake_cuda::launches().empty());
}

// The plane was binned from two rows, and Dataset::bin must reject three labels even though the
// binning itself is already done.
TEST_F(CudaIngest, DatasetRefusesMoreLabelsThanBinnedRows) {
  const BinMappers mappers = test::mappers_with_bins({4});
  const std::vector<float> x = {0.5f, 1.5f};
  const std::vector<float> labels = {1.0f, 2.0f, 3.0f};
  auto plane = cuda_detail::ingest_rows(FeatureMatrix(x.data(), 2, 1), mappers);
  ASSERT_NE(plane, nullptr);
  EXPECT_EQ(thrown_message([&] {
              Dataset::bin(FeatureMatrix(x.data(), 2, 1), labels, mappers, DataConfig{}, plane, {});
            }),
            "Dataset::bin: X has 2 rows for 3 labels");
}

// Runs the same ingest once per step with one device call made to fail, and checks that the error
// names the step, the device memory is released, the last error is cleared and no time is
// recorded.
TEST_F(CudaIngest, FailureAtAnyStepLeaksNothing) {
  const BinMappers mappers = test::mappers_with_bins({4, 9, 300});
  const detail::ColumnBatch table = test::make_table(40, 3, 20);
  const std::vector<float> x = test::row_major(table);
  // The profiler is shared by the whole process, so its time is compared with a value read just
  // before, not with zero.
  auto& profiler = detail::Profiler<detail::IngestProfiler>::instance();

  struct Step {
    Call call;
    rt::Status status;
    int calls_before;  // successful calls of that kind before the failing one
    const char* message;
  };
  // The number of earlier successes selects which call fails. For memcpy, 0 hits the first small
  // upload, while 3 lets three uploads pass and hits the copy of the raw values, which has its own
  // message.
  const std::vector<Step> steps = {
      {Call::malloc_async, rt::kErrorMemoryAllocation, 0, "cuda: mallocAsync: out of memory"},
      {Call::malloc_async, rt::kErrorMemoryAllocation, 1, "cuda: mallocAsync: out of memory"},
      {Call::malloc_async, rt::kErrorMemoryAllocation, 3, "cuda: mallocAsync: out of memory"},
      {Call::malloc_async, rt::kErrorMemoryAllocation, 4, "cuda: mallocAsync: out of memory"},
      {Call::memcpy, rt::kErrorInvalidValue, 0, "cuda: upload: invalid argument"},
      {Call::memcpy, rt::kErrorInvalidValue, 3, "cuda: ingest raw upload: invalid argument"},
      {Call::launch, rt::kErrorLaunchFailure, 0, "cuda: ingest bin launch: unspecified launch failure"},
      {Call::device_synchronize, rt::kErrorLaunchFailure, 0, "cuda: ingest sync: unspecified launch failure"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.message);
    // Resetting drops the previous step's state, so that each step counts its calls from zero.
    fake_cuda::reset();
    fake_cuda::fail(step.call, step.status, step.calls_before);
    const double dbin = profiler.dbin;
    EXPECT_EQ(thrown_message([&] { cuda_detail::ingest_rows(FeatureMatrix(x.data(), 40, 3), mappers); }),
              step.message);
    EXPECT_EQ(fake_cuda::live_device_blocks(), 0u);
    EXPECT_EQ(profiler.dbin, dbin) << "a failed ingest adds no time";
    EXPECT_EQ(rt::get_last_error(), rt::kSuccess);
  }
}

// A fault inside a kernel does not throw at the launch's own line of code but is reported by the
// next status check, so the test accepts any message that starts with the ingest prefix.
TEST_F(CudaIngest, KernelFaultSurfacesAtTheNextCheck) {
  const BinMappers mappers = test::mappers_with_bins({4, 4});
  // 128 rows, the matrix claims 129: the read past them reaches the guard
  // page right after a block of whole 256-byte units.
  test::DeviceFloats too_small(std::vector<float>(256, 0.5f));
  const std::string message =
      thrown_message([&] { cuda_detail::ingest_device_rows(FeatureMatrix(too_small.buffer.ptr, 129, 2), mappers); });
  EXPECT_EQ(message.rfind("cuda: ingest", 0), 0u) << message;
  EXPECT_NE(message.find("an illegal memory access was encountered"), std::string::npos) << message;
  EXPECT_EQ(fake_cuda::violations().size(), 1u);
  // The violation was intended; left in place it would make the fixture fail the test.
  fake_cuda::clear_violations();
}

// Time is added only after the single device synchronize, so the launch's work is finished when it
// is measured.
TEST_F(CudaIngest, SuccessAddsIngestTime) {
  const BinMappers mappers = test::mappers_with_bins({4});
  const std::vector<float> x(50, 1.5f);
  auto& profiler = detail::Profiler<detail::IngestProfiler>::instance();
  const double before = profiler.dbin;
  ASSERT_NE(cuda_detail::ingest_rows(FeatureMatrix(x.data(), 50, 1), mappers), nullptr);
  EXPECT_GT(profiler.dbin, before);
  EXPECT_EQ(fake_cuda::calls(Call::device_synchronize), 1);
}

// The chunk is 16777216 values divided by the columns, rounded down: 16777216 / 3 gives 5592405
// rows. It never drops below one row, or a very wide matrix would make no progress: 50000000
// columns still get 1. Plain arithmetic, so it needs no device fixture.
TEST(CudaIngestChunks, RowsPerChunk) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {1, 16777216}, {2, 8388608}, {3, 5592405}, {1000, 16777}, {16777216, 1}, {16777217, 1}, {50000000, 1}};
  for (const auto& [columns, rows] : cases) EXPECT_EQ(cuda_detail::rows_per_chunk(columns), rows) << columns;
}

TEST_F(CudaIngest, LongColumnsAreBinnedInSeveralLaunches) {
  // One row more than a chunk of a single column holds, so the second launch bins just the last
  // row.
  const std::size_t n = 16777217;
  detail::ColumnBatch table;
  table.columns.emplace_back(n);
  for (std::size_t r = 0; r < n; ++r) table.columns[0][r] = static_cast<float>(r % 5) - 0.5f;
  table.columns[0][n - 1] = kNaN;
  const BinMappers mappers = test::mappers_with_bins({6});
  const auto plane = cuda_detail::as_cuda_plane(cuda_detail::ingest_columns(table, mappers));
  ASSERT_NE(plane, nullptr);
  const auto launches = fake_cuda::launches();
  ASSERT_EQ(launches.size(), 2u);
  // 65536 blocks for 16777216 rows are 256 rows per block; the remaining row takes one block.
  EXPECT_EQ(launches[0].shape.grid.x, 65536u);
  EXPECT_EQ(launches[1].shape.grid.x, 1u);
  // With one feature, a row's bin lies at the offset of its row number. These six bins span the
  // chunk border: the first five come from the first launch, the last from the second, so a wrong
  // offset in either would show.
  const auto tail = fake_cuda::device_contents(plane->bins_u8.ptr + n - 6, 6);
  // Rows n-6 .. n-2 hold (r % 5) - 0.5 with r % 5 = 1, 2, 3, 4, 0; the last is missing.
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 5}));
}

// Copies of a Dataset share the plane's host copy. The bins are first read through b, and then a
// must be served without another download.
TEST_F(CudaIngest, HostCopyIsMadeOnceForADatasetAndItsCopies) {
  const BinMappers mappers = test::mappers_with_bins({5, 7, 9});
  const detail::ColumnBatch table = test::make_table(64, 3, 11);
  const auto expected = test::bins_of(Dataset::bin(table, mappers, DataConfig{}, nullptr));
  auto plane = cuda_detail::ingest_columns(table, mappers);
  const Dataset a = Dataset::bin(64, 3, table.labels, mappers, DataConfig{}, plane, {});
  const Dataset b = a;
  fake_cuda::clear_logs();

  // The first download fails: nothing is kept, and the next access tries again.
  fake_cuda::fail(Call::memcpy, rt::kErrorLaunchFailure);
  EXPECT_EQ(thrown_message([&] { test::bins_of(b); }), "cuda: materialize bins: unspecified launch failure");
  EXPECT_EQ(test::bins_of(b), expected);
  EXPECT_EQ(test::bins_of(a), expected);
  // The row-major view is also built from the host copy, so it must not add to the memcpy count
  // below.
  EXPECT_EQ(a.row_major_bins().size(), 64u * 3u);
  EXPECT_EQ(fake_cuda::calls(Call::memcpy), 2) << "one failed and one good download (one tile), none for the copy";
}

// Features are stored in tiles of up to eight, here 8 + 1, and each tile is downloaded in chunks
// of at most 524288 rows. One extra row forces a second, tiny copy per tile.
TEST_F(CudaIngest, MaterializeDownloadsTilesInChunks) {
  const std::size_t rows = 524289;
  const BinMappers mappers = test::mappers_with_bins({3, 4, 5, 6, 7, 8, 9, 10, 11});
  detail::ColumnBatch table;
  for (std::size_t f = 0; f < 9; ++f) {
    table.columns.emplace_back(rows);
    // Feature f has f + 3 bins, and its values run from -0.5 to f + 1.5, so neighbouring features
    // differ and a mix-up of columns or tiles shows.
    for (std::size_t r = 0; r < rows; ++r) table.columns[f][r] = static_cast<float>((r + f) % (f + 3)) - 0.5f;
  }
  const auto plane = cuda_detail::as_cuda_plane(cuda_detail::ingest_columns(table, mappers));
  ASSERT_NE(plane, nullptr);
  fake_cuda::clear_logs();

  // Both outputs start with wrong shapes and filler values: the 8-bit one must grow to nine
  // columns and its long first column shrink to the row count, while the 16-bit one must stay
  // untouched.
  std::vector<std::vector<std::uint8_t>> u8(1, std::vector<std::uint8_t>(rows + 5, 77));
  std::vector<std::vector<std::uint16_t>> u16(2, std::vector<std::uint16_t>(3, 5));
  plane->materialize(u8, u16);
  ASSERT_EQ(u8.size(), 9u);
  EXPECT_EQ(u16, (std::vector<std::vector<std::uint16_t>>(2, std::vector<std::uint16_t>(3, 5))))
      << "the other width is left alone";
  bool all_equal = true;
  for (std::size_t f = 0; f < 9 && all_equal; ++f) {
    ASSERT_EQ(u8[f].size(), rows);
    for (std::size_t r = 0; r < rows; ++r) {
      if (u8[f][r] != mappers[f].transform(table.columns[f][r])) {
        // Stops at the first mismatch, so a broken download does not print a failure for every
        // row.
        all_equal = false;
        ADD_FAILURE() << "feature " << f << " row " << r;
        break;
      }
    }
  }
  const auto copies = fake_cuda::copies();
  ASSERT_EQ(copies.size(), 4u) << "two copies per tile, the second of one row";
  // The first tile copies 8 bytes per row and the second, with a single feature, 1 byte per row.
  EXPECT_EQ(copies[0].bytes, 524288u * 8u);
  EXPECT_EQ(copies[1].bytes, 8u);
  EXPECT_EQ(copies[2].bytes, 524288u);
  EXPECT_EQ(copies[3].bytes, 1u);
}

TEST_F(CudaIngest, DownloadsAndRowGather) {
  // 4 rows x 3 columns: value = 10 * row + column.
  std::vector<float> host(12);
  for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<float>(10 * (i / 3) + i % 3);
  test::DeviceFloats device(host);
  const FeatureMatrix x(device.buffer.ptr, 4, 3);

  std::vector<float> all(12);
  // A null id list means all rows in order; the id count of 0 is then ignored.
  cuda_detail::gather_device_rows(x, nullptr, 0, all.data(), all.size());
  EXPECT_EQ(all, host);

  // Ids may repeat and come in any order, and the output follows the list: row 2, row 0, row 2
  // again.
  const std::vector<std::uint32_t> ids = {2, 0, 2};
  std::vector<float> picked(9);
  cuda_detail::gather_device_rows(x, ids.data(), ids.size(), picked.data(), picked.size());
  EXPECT_EQ(picked, (std::vector<float>{20, 21, 22, 0, 1, 2, 20, 21, 22}));

  std::vector<float> floats(5);
  // Offset 2 is row 0, column 2, so five floats from there run through row 1 and into the start of
  // row 2.
  cuda_detail::download_floats(device.buffer.ptr + 2, 5, floats.data());
  EXPECT_EQ(floats, (std::vector<float>{2, 10, 11, 12, 20}));

  // Valid ids for 4 rows are 0 to 3. The output size of 6 is right for two ids, so only the id can
  // be the cause of the error.
  const std::vector<std::uint32_t> bad = {1, 4};
  EXPECT_EQ(thrown_message([&] { cuda_detail::gather_device_rows(x, bad.data(), 2, picked.data(), 6); }),
            "gather_device_rows: row id 4 is out of range for 4 rows");
  EXPECT_EQ(thrown_message([&] { cuda_detail::gather_device_rows(x, ids.data(), 3, picked.data(), 8); }),
            "gather_device_rows: 8 output values for 3 rows of 3 columns");
  // Without ids the expected size comes from the matrix, 4 * 3 = 12, so 13 is refused.
  EXPECT_EQ(thrown_message([&] { cuda_detail::gather_device_rows(x, nullptr, 0, all.data(), 13); }),
            "gather_device_rows: 13 output values for 4 rows of 3 columns");

  // A gather by ids makes one copy before it downloads the result; letting that one succeed puts
  // the failure on the download.
  fake_cuda::fail(Call::memcpy, rt::kErrorLaunchFailure, 1);
  EXPECT_EQ(thrown_message([&] { cuda_detail::gather_device_rows(x, ids.data(), 3, picked.data(), 9); }),
            "cuda: sample download: unspecified launch failure");
  fake_cuda::fail(Call::memcpy, rt::kErrorInvalidValue);
  EXPECT_EQ(thrown_message([&] { cuda_detail::download_floats(device.buffer.ptr, 3, floats.data()); }),
            "cuda: device download: invalid argument");
}

TEST_F(CudaIngest, GatherOfManyIdsLaunchesInChunks) {
  const std::vector<float> host = {1.0f, 2.0f, 3.0f, 4.0f};
  test::DeviceFloats device(host);
  // One id more than a launch takes for a single column, so the last output value is written by a
  // second launch.
  const std::size_t n = 16777217;
  std::vector<std::uint32_t> ids(n);
  // The ids run 3, 2, 1, 0 and repeat, so neighbouring outputs differ.
  for (std::size_t k = 0; k < n; ++k) ids[k] = static_cast<std::uint32_t>(3 - k % 4);
  std::vector<float> out(n);
  cuda_detail::gather_device_rows(FeatureMatrix(device.buffer.ptr, 4, 1), ids.data(), n, out.data(), n);
  const auto launches = fake_cuda::launches();
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[1].shape.grid.x, 1u);
  // Checks both ends of the output. The value at n - 2 is the last of the first launch (id 0,
  // value 1) and the one at n - 1 the only value of the second (id 3, value 4).
  for (std::size_t k : {std::size_t{0}, std::size_t{1}, n - 2, n - 1}) EXPECT_EQ(out[k], host[ids[k]]) << k;
}

}  // namespace
}  // namespace tavrel
