// The CUDA histogram engine's state, host fallback and timing report, and its
// device bin plane, on the fake device.

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda/device_math.hpp"
#include "cuda/engine.hpp"
#include "cuda/engine_state.hpp"
#include "cuda/ingest.hpp"
#include "cuda/profile.hpp"
#include "cuda_test_util.hpp"
#include "data_test_util.hpp"
#include "fake_cuda/fake_cuda.hpp"
#include "tree/cpu_engine.hpp"

namespace tavrel {
namespace {

using fake_cuda::Call;
using test::thrown_message;
namespace rt = cuda_detail::rt;

// Checks how the CUDA histogram engine gets a dataset's bins onto the device, counts nodes built
// on the host, and times and reports its work. ensure_device_bins either packs host bins into
// tiles and uploads them through a pinned staging block, or shares the plane a device-ingested
// dataset already carries; plane_cells and expect_tile_layout read back whichever is in use and
// compare it with the dataset. The tests reach into engine.state() to plant markers and record
// events by hand. ProfileEnv comes before the engine where both are used, since profiling is
// already decided once the engine is constructed.
class CudaEngine : public fake_cuda::FakeDeviceTest {};

// Sets (or clears) TAVREL_CUDA_PROFILE for the scope.
class ProfileEnv {
 public:
  // Off removes the variable instead of leaving it alone, so a value inherited from the shell
  // cannot turn profiling on in a test that needs it off.
  explicit ProfileEnv(bool on) {
    if (on) {
      setenv("TAVREL_CUDA_PROFILE", "", 1);
    } else {
      unsetenv("TAVREL_CUDA_PROFILE");
    }
  }
  // The variable ends up unset whatever it was before, so these scopes must not be nested.
  ~ProfileEnv() { unsetenv("TAVREL_CUDA_PROFILE"); }
  // A copy's destructor would clear the variable while the first object still relies on it.
  ProfileEnv(const ProfileEnv&) = delete;
  ProfileEnv& operator=(const ProfileEnv&) = delete;
};

// One column is made per entry of bins. The null last argument gives a dataset whose bins live on
// the host, which is what makes the engine pack and upload.
Dataset host_dataset(std::size_t rows, const std::vector<std::size_t>& bins, int span = 300) {
  const detail::ColumnBatch table = test::make_table(rows, bins.size(), span);
  return Dataset::bin(table, test::mappers_with_bins(bins), DataConfig{}, nullptr);
}

// The engine's current plane, widened, in device order.
std::vector<std::uint32_t> plane_cells(const CudaHistogramEngine::Impl& s) {
  // Rows times features is the full size because the last tile is narrower instead of padded: 11
  // features over 37 rows take 407 cells.
  const std::size_t cells = s.bins_rows * s.bins_features;
  std::vector<std::uint32_t> out;
  // With an adopted plane the engine's own buffers may be empty or hold an earlier dataset, so the
  // cells have to be read through the plane.
  const bool adopted = s.plane != nullptr;
  if (s.u8_bins) {
    for (auto v : fake_cuda::device_contents(adopted ? s.plane->bins_u8.ptr : s.bins_u8.ptr, cells)) out.push_back(v);
  } else {
    for (auto v : fake_cuda::device_contents(adopted ? s.plane->bins_u16.ptr : s.bins_u16.ptr, cells)) out.push_back(v);
  }
  return out;
}

// Checks every cell of the engine's plane against the layout rule, written
// out: tile t = f / 8 starts at 8t x n_rows, its rows hold w cells each.
void expect_tile_layout(const CudaHistogramEngine::Impl& s, const Dataset& d) {
  const auto cells = plane_cells(s);
  const auto columns = test::bins_of(d);
  const std::size_t n = d.n_rows();
  const std::size_t F = d.n_features();
  for (std::size_t f = 0; f < F; ++f) {
    const std::size_t tile = f / 8;
    // The last tile holds only the features left over: with 11 features, tile 1 is 3 wide.
    const std::size_t w = std::min<std::size_t>(8, F - 8 * tile);
    for (std::size_t r = 0; r < n; ++r) {
      // For 37 rows and 11 features, row 2 of feature 9 lies in tile 1 at 8 * 37 + 2 * 3 + 1 =
      // 303.
      const std::size_t cell = 8 * tile * n + r * w + f % 8;
      // The rule is spelled out above rather than taken from plane_cell, so a change to that
      // function shows up here even if packing and lookup still agree with each other.
      ASSERT_EQ(cell, cuda_detail::plane_cell(r, static_cast<std::uint32_t>(f), n, static_cast<std::uint32_t>(F)));
      ASSERT_EQ(cells[cell], columns[f][r]) << "row " << r << " feature " << f;
    }
  }
  std::vector<std::uint32_t> counts(F);
  for (std::size_t f = 0; f < F; ++f) counts[f] = static_cast<std::uint32_t>(d.n_bins(f));
  // The bin counts belong to the same source as the cells, so they too come from the plane once
  // one is adopted.
  const std::uint32_t* device_counts = s.plane ? s.plane->bin_counts.ptr : s.bin_counts.ptr;
  EXPECT_EQ(fake_cuda::device_contents(device_counts, F), counts);
}

TEST_F(CudaEngine, ConstructionTouchesNoDevice) {
  ProfileEnv profile(true);
  testing::internal::CaptureStderr();
  {
    CudaHistogramEngine engine;
    EXPECT_TRUE(engine.state().profile.enabled);
    EXPECT_EQ(engine.state().shared_budget, 49152u);
    EXPECT_EQ(engine.state().tree.buffer_side, 1);
    EXPECT_FALSE(engine.resident());
    // Both engines are queried after the move: the moved-from one must still answer and be
    // destroyed without printing a report.
    CudaHistogramEngine moved(std::move(engine));
    EXPECT_FALSE(moved.resident());
    EXPECT_FALSE(engine.resident());
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no report before the first tree";
  // Walks the fake's whole call list, so a device call added to construction, move or destruction
  // fails here. This lets an engine be created on a machine without a device.
  for (int c = 0; c < static_cast<int>(Call::n_calls); ++c) EXPECT_EQ(fake_cuda::calls(static_cast<Call>(c)), 0) << c;
}

TEST_F(CudaEngine, PopulateIsTheHostEngineCounted) {
  const Dataset d = host_dataset(200, {4, 9, 17});
  std::vector<float> grad(200), hess(200);
  for (std::size_t r = 0; r < 200; ++r) {
    grad[r] = static_cast<float>(r % 7) - 3.0f;
    hess[r] = 1.0f + static_cast<float>(r % 3);
  }
  const std::vector<std::uint32_t> features = {0, 2};
  SplitInput expected, got;
  // Every third row and features 0 and 2 only, so a populate that ignored the node's rows or the
  // feature list would give other sums.
  for (std::uint32_t r = 0; r < 200; r += 3) {
    expected.rows.push_back(r);
    got.rows.push_back(r);
  }
  CpuHistogramEngine().populate(d, grad, hess, expected, features);

  ProfileEnv profile(false);
  CudaHistogramEngine engine;
  engine.populate(d, grad, hess, got, features);
  // The second call on the same node must overwrite the histograms; adding to them would double
  // each sum compared below.
  engine.populate(d, grad, hess, got, features);
  EXPECT_EQ(engine.state().profile.cpu_fallback_nodes, 2u) << "counted also without profiling";
  // The node count is kept regardless, but time is only gathered while profiling is on.
  EXPECT_EQ(engine.state().profile.cpu_fallback, 0.0);
  ASSERT_EQ(got.histograms.size(), expected.histograms.size());
  for (std::size_t f = 0; f < got.histograms.size(); ++f) {
    ASSERT_EQ(got.histograms[f].size(), expected.histograms[f].size());
    for (std::size_t b = 0; b < got.histograms[f].size(); ++b) {
      // Compared exactly, without a tolerance: the fallback is meant to run the host engine's own
      // arithmetic in the same order.
      EXPECT_EQ(got.histograms[f][b].grad, expected.histograms[f][b].grad);
      EXPECT_EQ(got.histograms[f][b].hess, expected.histograms[f][b].hess);
    }
  }
}

TEST_F(CudaEngine, ReportOfAnEngineThatOnlyFellBack) {
  const Dataset d = host_dataset(5000, {30, 30});
  const std::vector<float> grad(5000, 0.5f), hess(5000, 1.0f);
  const std::vector<std::uint32_t> features = {0, 1};
  ProfileEnv profile(true);
  testing::internal::CaptureStderr();
  {
    // The report is printed when the engine is destroyed, so the engine lives in an inner block
    // that ends before the captured text is read.
    CudaHistogramEngine engine;
    for (int i = 0; i < 3; ++i) {
      SplitInput node;
      node.sum_count = 5000;
      for (std::uint32_t r = 0; r < 5000; ++r) node.rows.push_back(r);
      engine.populate(d, grad, hess, node, features);
    }
    // Guarantee a visible total whatever the clock's resolution.
    engine.state().profile.cpu_fallback += 0.01;
  }
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(" | 0 launches covering 0 nodes, 3 cpu-fallback nodes\n"), std::string::npos) << out;
  // The match stops at cpu_fallback= because the seconds that follow are measured and differ from
  // run to run.
  EXPECT_NE(out.find("cuda-profile: upload=0.00s gpu=0.00s unpack=0.00s cpu_fallback="), std::string::npos) << out;
  EXPECT_NE(out.find("cuda-upload-decomp: "), std::string::npos);
  EXPECT_NE(out.find("cuda-round-decomp: "), std::string::npos);
  EXPECT_NE(out.find("cuda-resident-decomp: "), std::string::npos);
}

TEST(CudaProfileReport, FourLines) {
  cuda_detail::CudaProfile p;
  p.enabled = true;
  p.part_stage = 0.25;
  p.adv_stage = 0.5;
  p.find_stage = 1.0;
  // Both 0.125 and the sum 1.875 are exact in binary, so they are true ties at two decimals and
  // round to the even digit: 0.12 and 1.88. The sum covers these four stages only; gh and
  // root_stage are reported but not added.
  p.lfind_stage = 0.125;  // upload = 1.875
  p.gpu = 3.456;
  p.unpack = 0.004;
  p.cpu_fallback = 2.0;
  // The remaining timings differ from one another, so two fields swapped in the report would
  // change the text.
  p.gh = 0.1;
  p.root_stage = 0.2;
  p.gpu_wait = 0.3;
  p.bins_upload = 0.4;
  p.fin_wait = 0.5;
  p.fin_d2h = 0.6;
  p.find_kern = 0.7;
  p.find_d2h = 0.8;
  p.root_sums = 1.1;
  p.root_hist = 1.2;
  p.adv_memset = 1.3;
  p.adv_hist = 1.4;
  p.adv_sub = 1.5;
  p.fin_stamp = 1.6;
  p.fin_map = 1.7;
  p.obj_kernel = 12.345;
  p.score_kernel = 0.006;
  p.launches = 42;
  p.nodes = 1234;
  p.cpu_fallback_nodes = 7;
  const std::string expected =
      "cuda-profile: upload=1.88s gpu=3.46s unpack=0.00s cpu_fallback=2.00s | 42 launches covering 1234 nodes, "
      "7 cpu-fallback nodes\n"
      "cuda-upload-decomp: gh=0.10s root_stage=0.20s part_stage=0.25s adv_stage=0.50s find_stage=1.00s "
      "lfind_stage=0.12s gpu_wait=0.30s legacy=0.00s bins_upload=0.40s fin_wait=0.50s fin_d2h=0.60s "
      "find_kern=0.70s find_d2h=0.80s\n"
      "cuda-round-decomp: root_sums=1.10s root_hist=1.20s adv_memset=1.30s adv_hist=1.40s adv_sub=1.50s "
      "fin_stamp=1.60s fin_map=1.70s\n"
      "cuda-resident-decomp: obj_kernel=12.35s score_kernel=0.01s\n";
  testing::internal::CaptureStderr();
  cuda_detail::print_cuda_profile(p);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);

  // Nothing without device or fallback time, or when disabled.
  for (const auto& change : {+[](cuda_detail::CudaProfile& q) { q.gpu = 0.0, q.cpu_fallback = 0.0; },
                             +[](cuda_detail::CudaProfile& q) { q.enabled = false; }}) {
    // Each change is made to a fresh copy, so the two conditions for silence are tested
    // separately.
    cuda_detail::CudaProfile q = p;
    change(q);
    testing::internal::CaptureStderr();
    cuda_detail::print_cuda_profile(q);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  p.cpu_fallback = 0.0;
  testing::internal::CaptureStderr();
  cuda_detail::print_cuda_profile(p);
  // Comparing lengths is enough here: only cpu_fallback changes, from 2.00 to 0.00, which is
  // equally wide.
  EXPECT_EQ(testing::internal::GetCapturedStderr().size(), expected.size()) << "device time alone prints";
}

TEST_F(CudaEngine, EventsAreCreatedOnceAndCollected) {
  {
    CudaHistogramEngine engine;
    auto& s = engine.state();
    // A level build: memset 1 ms, histograms 2 ms, subtraction 4 ms.
    s.record_event(0);
    fake_cuda::advance_clock(1.0);
    // The test records events 1 to 3 itself in place of a real build. Each timing is the gap
    // between neighbouring events, so the clock moves by a different amount before each one.
    ASSERT_EQ(rt::event_record(s.tree.events[1]), rt::kSuccess);
    fake_cuda::advance_clock(2.0);
    ASSERT_EQ(rt::event_record(s.tree.events[2]), rt::kSuccess);
    fake_cuda::advance_clock(4.0);
    ASSERT_EQ(rt::event_record(s.tree.events[3]), rt::kSuccess);
    s.tree.events_pending = true;
    s.collect_events();
    EXPECT_FALSE(s.tree.events_pending);
    // The fake clock counts milliseconds while the profile keeps seconds, so 1.0 becomes 0.001.
    EXPECT_DOUBLE_EQ(s.profile.adv_memset, 0.001);
    EXPECT_DOUBLE_EQ(s.profile.adv_hist, 0.002);
    EXPECT_DOUBLE_EQ(s.profile.adv_sub, 0.004);
    s.collect_events();  // nothing pending: nothing added
    EXPECT_DOUBLE_EQ(s.profile.adv_hist, 0.002);

    // The root: only the histogram interval, into root_hist.
    s.record_event(1);
    // No time passes before this event, so the 8 ms that follow belong to the histogram interval
    // alone.
    ASSERT_EQ(rt::event_record(s.tree.events[1]), rt::kSuccess);
    fake_cuda::advance_clock(8.0);
    ASSERT_EQ(rt::event_record(s.tree.events[2]), rt::kSuccess);
    s.tree.events_pending = true;
    s.collect_events();
    EXPECT_DOUBLE_EQ(s.profile.root_hist, 0.008);
    EXPECT_DOUBLE_EQ(s.profile.adv_hist, 0.002);
    EXPECT_EQ(fake_cuda::calls(Call::event_create), 4);
    // The level build accounts for four records, one made by record_event(0) and three by the
    // test. record_event(1) records nothing itself, which leaves the test's two for the root.
    EXPECT_EQ(fake_cuda::calls(Call::event_record), 6);
  }
  EXPECT_EQ(fake_cuda::calls(Call::event_destroy), 4);
}

TEST_F(CudaEngine, EventFailuresCarryTheirLabels) {
  CudaHistogramEngine engine;
  auto& s = engine.state();
  // The 2 lets two creations succeed and fails the third, so there is something to clean up.
  fake_cuda::fail(Call::event_create, rt::kErrorMemoryAllocation, 2);
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { s.record_event(0); }),
            "cuda: profile event create: out of memory");
  // The flag has to stay false after a partial creation; otherwise the next record_event would use
  // handles that were already destroyed.
  EXPECT_FALSE(s.tree.events_created);
  EXPECT_EQ(fake_cuda::calls(Call::event_destroy), 2) << "the events made before the failure are destroyed";

  // The armed failure is used up, so this call creates the full set of events again.
  s.record_event(1);
  s.tree.events_pending = true;
  // Events 1 and 2 were never recorded.
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { s.collect_events(); }),
            "cuda: profile event hist: invalid argument");
  fake_cuda::fail(Call::event_record, rt::kErrorLaunchFailure);
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { s.record_event(0); }),
            "cuda: profile event record: unspecified launch failure");
}

TEST_F(CudaEngine, HostBinsArePackedIntoTiles) {
  struct Case {
    const char* name;
    std::size_t rows;
    std::vector<std::size_t> bins;
    bool u8;
  };
  // One feature with more than 256 bins makes the whole plane 16-bit, as in the third case. The
  // feature counts give a partial last tile (11 and 9), two full tiles (16) and a single narrow
  // one (1).
  const std::vector<Case> cases = {
      {"11 features", 37, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, true},
      {"16 features", 20, std::vector<std::size_t>(16, 6), true},
      {"16-bit, 9 features", 50, {3, 300, 5, 6, 7, 8, 9, 10, 600}, false},
      {"one feature", 9, {5}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dataset d = host_dataset(c.rows, c.bins, 700);
    CudaHistogramEngine engine;
    auto& s = engine.state();
    s.ensure_device_bins(d);
    EXPECT_EQ(s.u8_bins, c.u8);
    // A host dataset is packed into the engine's own buffers, so no plane may be attached.
    EXPECT_EQ(s.plane, nullptr);
    EXPECT_EQ(s.bins_rows, c.rows);
    EXPECT_EQ(s.bins_features, c.bins.size());
    expect_tile_layout(s, d);
  }
  EXPECT_EQ(fake_cuda::live_host_blocks(), 0u) << "the pinned staging block is freed";
}

TEST_F(CudaEngine, PackingInParallelChunksMatchesSerial) {
  // 16391 rows cannot be shared evenly by three threads, and ten features give tiles 8 and 2 wide,
  // so wrong chunk or tile borders would misplace cells.
  const Dataset d = host_dataset(8193 * 2 + 5, {7, 9, 11, 13, 15, 17, 19, 21, 23, 25});
  std::vector<std::uint32_t> serial, parallel;
  for (int threads : {1, 3}) {
    test::ThreadsGuard guard(threads);
    CudaHistogramEngine engine;
    engine.state().ensure_device_bins(d);
    (threads == 1 ? serial : parallel) = plane_cells(engine.state());
    expect_tile_layout(engine.state(), d);
  }
  // Each plane was already checked against the layout rule; this also ties the two runs to each
  // other.
  EXPECT_EQ(serial, parallel);
}

TEST_F(CudaEngine, BinsAreUploadedOncePerDataset) {
  const Dataset d = host_dataset(40, {5, 6, 7});
  ProfileEnv profile(true);
  CudaHistogramEngine engine;
  auto& s = engine.state();
  s.ensure_device_bins(d);
  EXPECT_GE(s.profile.bins_upload, 0.0);
  const int uploads = fake_cuda::calls(Call::memcpy);
  EXPECT_EQ(uploads, 2) << "the plane and the bin counts";
  // Planted by hand as a marker: it survives while the bins stay the same and is zeroed when they
  // are replaced, because a root cached for other bins would be wrong.
  s.tree.root_rows_cached = 40;
  s.ensure_device_bins(d);
  EXPECT_EQ(fake_cuda::calls(Call::memcpy), uploads) << "the same dataset uploads nothing";
  EXPECT_EQ(s.tree.root_rows_cached, 40u);

  const Dataset copy = d;  // another object: uploaded again
  // Host datasets are told apart by address and not by content, so an equal copy still counts as
  // new.
  s.ensure_device_bins(copy);
  EXPECT_EQ(fake_cuda::calls(Call::memcpy), 2 * uploads);
  EXPECT_EQ(s.bins_dataset, &copy);
  EXPECT_EQ(s.tree.root_rows_cached, 0u);
  expect_tile_layout(s, copy);
  // Capacity is kept: the same sizes allocate nothing new.
  EXPECT_EQ(fake_cuda::calls(Call::malloc_async) + fake_cuda::calls(Call::malloc_device), 2);
}

TEST_F(CudaEngine, DevicePlaneIsAdoptedWithoutCopies) {
  const BinMappers mappers = test::mappers_with_bins({5, 6, 7, 8, 9, 10, 11, 12, 13});
  const detail::ColumnBatch table = test::make_table(30, 9, 40);
  // The two planes come from the same table and hold the same bins, so only their addresses can
  // show which one is in use.
  auto plane_a = cuda_detail::ingest_columns(table, mappers);
  auto plane_b = cuda_detail::ingest_columns(table, mappers);
  const Dataset a = Dataset::bin(30, 9, table.labels, mappers, DataConfig{}, plane_a, {});
  // The copy shares plane_a with a. For device datasets the plane decides whether anything
  // changed, which is why bins_dataset still points at a further down.
  const Dataset a_copy = a;
  const Dataset b = Dataset::bin(30, 9, table.labels, mappers, DataConfig{}, plane_b, {});
  const Dataset host = Dataset::bin(table, mappers, DataConfig{}, nullptr);
  // Drops the test's own reference, leaving b to keep its plane alive.
  plane_b.reset();
  {
    CudaHistogramEngine engine;
    auto& s = engine.state();
    // Ingesting the planes allocated and copied on its own, so the logs are emptied for the checks
    // below to see only the engine.
    fake_cuda::clear_logs();
    s.ensure_device_bins(a);
    EXPECT_EQ(s.plane.get(), plane_a.get());
    EXPECT_EQ(s.bins_source, plane_a.get());
    EXPECT_EQ(s.bins_dataset, &a);
    EXPECT_TRUE(fake_cuda::copies().empty());
    EXPECT_TRUE(fake_cuda::allocations().empty());
    // The adopted plane is compared with the host-binned dataset, so device ingestion must give
    // the same bins and layout as packing on the host.
    expect_tile_layout(s, host);

    s.tree.root_rows_cached = 30;
    s.ensure_device_bins(a_copy);  // the same plane: nothing changes
    EXPECT_EQ(s.tree.root_rows_cached, 30u);
    EXPECT_EQ(s.bins_dataset, &a);
    s.ensure_device_bins(b);  // another plane replaces it
    EXPECT_EQ(s.bins_source, s.plane.get());
    EXPECT_NE(s.plane.get(), plane_a.get());
    EXPECT_EQ(s.tree.root_rows_cached, 0u);
    EXPECT_TRUE(fake_cuda::copies().empty());

    // The engine only lets go of its reference; b still owns the plane, as the last check after
    // the engine's end shows.
    s.ensure_device_bins(host);  // a host dataset releases the adopted plane
    EXPECT_EQ(s.plane, nullptr);
    expect_tile_layout(s, host);
  }
  // The engine is gone; the datasets' planes are still there and usable.
  EXPECT_EQ(test::bins_of(b), test::bins_of(host));
}

TEST_F(CudaEngine, FailedUploadLeavesNothingBehind) {
  const Dataset first = host_dataset(40, {5, 6, 7});
  // The shape matches first but a span of 3 gives other data, so bins left over from the wrong
  // dataset would not go unnoticed.
  const Dataset second = host_dataset(40, {5, 6, 7}, 3);
  CudaHistogramEngine engine;
  auto& s = engine.state();

  // skip is the number of matching calls allowed through before one fails: for memcpy, 0 hits the
  // bins and 1 hits the bin counts that follow them.
  struct Step {
    Call call;
    int skip;
    const char* message;
  };
  for (const Step& step : {Step{Call::host_alloc, 0, "cuda: hostAlloc: out of memory"},
                           Step{Call::memcpy, 0, "cuda: upload bins: out of memory"},
                           Step{Call::memcpy, 1, "cuda: upload: out of memory"}}) {
    SCOPED_TRACE(step.message);
    // Starts every step with first fully uploaded, so the failure strikes while valid bins are
    // being replaced.
    s.ensure_device_bins(first);
    fake_cuda::fail(step.call, rt::kErrorMemoryAllocation, step.skip);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { s.ensure_device_bins(second); }), step.message);
    EXPECT_EQ(fake_cuda::live_host_blocks(), 0u) << "the staging block is freed on failure";
    EXPECT_EQ(rt::get_last_error(), rt::kSuccess);
    // Neither dataset counts as uploaded: both pack and upload again.
    for (const Dataset* d : {&first, &second}) {
      const int before = fake_cuda::calls(Call::memcpy);
      s.ensure_device_bins(*d);
      // Two copies are needed even for first. Once the second upload has begun, the device buffers
      // may already hold part of it, so treating first as still present would build histograms
      // from mixed bins.
      EXPECT_EQ(fake_cuda::calls(Call::memcpy), before + 2);
      expect_tile_layout(s, *d);
    }
  }
}

}  // namespace
}  // namespace tavrel
