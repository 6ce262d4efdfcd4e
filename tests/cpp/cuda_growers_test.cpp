// The depthwise and levelwise growers on the CUDA engine, on the fake device:
// trees grown through the device path equal the CPU growers' trees where the
// sums are exact in float (dyadic gradients and hessians), the host fallback
// grows the same trees, and the registry rows of the three cuda growers train.

#include "cuda/cuda_growers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "booster/combinations.hpp"
#include "booster_test_util.hpp"
#include "cuda/engine_state.hpp"
#include "cuda/engine_support.hpp"
#include "cuda_grower_test_util.hpp"
#include "data_test_util.hpp"
#include "fake_cuda/fake_cuda.hpp"
#include "objective/samplers.hpp"
#include "registry/registry.hpp"
#include "tree_test_util.hpp"

namespace tavrel {
namespace {

using fake_cuda::Call;
using namespace cuda_test;
using test::error_of;
namespace rt = cuda_detail::rt;

class CudaGrowers : public fake_cuda::FakeDeviceTest {};

using CpuDepthwise = DepthwiseGrower<CpuHistogramEngine, HistogramNodeSplitFinder>;
using CpuLevelwise = ObliviousGrower<CpuHistogramEngine, HistogramLevelSplitFinder>;
using CpuLeafwise = LeafwiseGrower<CpuHistogramEngine, HistogramNodeSplitFinder>;

TEST_F(CudaGrowers, DeviceTreesEqualTheCpuTrees) {
  struct Case {
    const char* name;
    test::GrowerFixture fixture;
    TreeConfig config;
  };
  TreeConfig base;
  base.min_data_in_leaf = 5;
  base.lambda_l2 = 1.0f;
  base.max_depth = 5;
  TreeConfig deep = base;
  deep.max_depth = 9;
  deep.min_data_in_leaf = 2;
  deep.min_child_hess = 0.5f;
  TreeConfig sampled = base;
  sampled.feature_fraction = 0.5f;
  sampled.lambda_l1 = 0.5f;
  sampled.feature_seed = 11;
  TreeConfig gated = base;
  gated.min_gain_to_split = 2.0f;
  gated.max_depth = 4;
  std::vector<Case> cases;
  cases.push_back({"8-bit, depth 5", dyadic_fixture(3000, 7, 63, 1), base});
  cases.push_back({"8-bit, depth 9", dyadic_fixture(2500, 5, 255, 2), deep});
  cases.push_back({"feature sampling, l1", dyadic_fixture(2000, 9, 31, 3), sampled});
  cases.push_back({"gain gate", dyadic_fixture(1500, 4, 15, 4), gated});
  // Features of more than 768 bins use one block per feature; 16-bit cells.
  cases.push_back({"16-bit, wide", wide_fixture(2400, {900, 40, 300, 7, 1200}, 5), base});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* sampler : {"all_rows", "bernoulli", "goss"}) {
      SCOPED_TRACE(sampler);
      test::GrowerFixture f = c.fixture;
      const std::vector<std::vector<std::uint32_t>> row_sets = sampled_rows(f, sampler);
      fake_cuda::clear_logs();
      EXPECT_EQ((compare_growers<CpuDepthwise, CudaDepthwiseGrower>(f, c.config, 3, row_sets)), 3);
      EXPECT_TRUE(launched("find_kernel"));
      EXPECT_EQ((compare_growers<CpuLevelwise, CudaLevelwiseGrower>(f, c.config, 3, row_sets)), 3);
      EXPECT_TRUE(launched("level_find_kernel"));
    }
  }
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// Tiled and one feature per block, in one row slice and, above 32,768 rows,
// in several (blocks of every slice add into the same slot).
TEST_F(CudaGrowers, RootHistogramsAndTotalsEqualTheHostOnes) {
  struct Case {
    test::GrowerFixture f;
    const char* kernel;
  };
  for (const auto& [f, kernel] : {Case{dyadic_fixture(3000, 7, 63, 1), "hist_tile_kernel<8, uint8_t>"},
                                  Case{wide_fixture(2400, {900, 40, 300, 7, 1200}, 5), "hist_kernel<uint16_t>"},
                                  Case{wide_fixture(70000, {900, 40, 300, 7}, 6), "hist_kernel<uint16_t>"}}) {
    const std::vector<std::uint32_t> features = {0, 2, 3};
    for (const auto& rows : {test::all_rows(f.n_rows), bernoulli_rows(f.n_rows, 3)}) {
      SCOPED_TRACE(std::to_string(rows.size()) + " rows");
      fake_cuda::clear_logs();
      CudaHistogramEngine engine;
      engine.begin_tree(f.dataset, f.grad, f.hess);
      SplitInput root;
      if (rows.size() == f.n_rows) {
        root.sum_count = rows.size();
      } else {
        root.rows.assign(rows.begin(), rows.end());
      }
      ASSERT_TRUE(engine.make_root(f.dataset, f.grad, f.hess, root, features));
      std::uint32_t slices = 0;
      for (const auto& l : fake_cuda::launches()) slices = l.kernel == kernel ? l.shape.grid.z : slices;
      EXPECT_EQ(slices, rows.size() > 65536 ? 3u : rows.size() > 32768 ? 2u : 1u);
      SplitInput host;
      host.rows.assign(rows.begin(), rows.end());
      CpuHistogramEngine().populate(f.dataset, f.grad, f.hess, host, features);
      const HistCell totals = node_totals(host);
      EXPECT_EQ(root.sum_grad, totals.grad);
      EXPECT_EQ(root.sum_hess, totals.hess);
      EXPECT_EQ(root.sum_count, rows.size());
      const auto& s = engine.state();
      const auto dev = device_slot(s, s.tree.level_hist[0].ptr, 0, f.dataset);
      for (std::size_t j = 0; j < features.size(); ++j) {
        const Histogram& h = host.histograms[features[j]];
        ASSERT_EQ(dev[j].size(), h.size());
        for (std::size_t b = 0; b < h.size(); ++b) {
          ASSERT_EQ(dev[j][b].grad, h[b].grad) << "feature " << features[j] << " bin " << b;
          ASSERT_EQ(dev[j][b].hess, h[b].hess) << "feature " << features[j] << " bin " << b;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

TEST_F(CudaGrowers, PartitionKeepsRowOrderLeftFirst) {
  // Rows 7 and 12 go left (value 0), rows 3 and 9 right.
  std::vector<float> f0(13, 1.0f);
  f0[7] = f0[12] = 0.0f;
  const test::GrowerFixture f = two_feature_rows(13, f0);
  CudaHistogramEngine engine;
  ASSERT_NO_FATAL_FAILURE(start_tree(engine, f, {3, 7, 9, 12}, {0, 1}));
  const cuda_detail::PartOp op{0, 0, 1, 0, 0, 0};
  std::vector<std::uint32_t> counts(2, 0);
  engine.apply_level(f.dataset, std::span(&op, 1), counts);
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{2, 2}));
  const auto& s = engine.state();
  EXPECT_EQ(fake_cuda::device_contents(s.tree.rows_b.ptr, 4), (std::vector<std::uint32_t>{7, 12, 3, 9}));
  const auto pairs = fake_cuda::device_contents(s.tree.gh_b.ptr, 4);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint32_t row = std::vector<std::uint32_t>{7, 12, 3, 9}[i];
    EXPECT_EQ(pairs[i].x, f.grad[row]);
    EXPECT_EQ(pairs[i].y, f.hess[row]);
  }
  EXPECT_EQ(s.tree.next_begins, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(s.tree.next_counts, (std::vector<std::uint32_t>{2, 2}));
  EXPECT_EQ(s.tree.buffer_side, 1) << "the partition does not flip the side";

  // No operations: the child ranges empty, nothing launched, counts untouched.
  fake_cuda::clear_logs();
  std::vector<std::uint32_t> untouched = {5, 5};
  engine.apply_level(f.dataset, {}, untouched);
  EXPECT_TRUE(s.tree.next_begins.empty());
  EXPECT_TRUE(fake_cuda::launches().empty());
  EXPECT_EQ(untouched, (std::vector<std::uint32_t>{5, 5}));
}

TEST_F(CudaGrowers, ChildrenHistogramsBySizeAndSubtraction) {
  struct Case {
    const char* name;
    std::size_t rows;
    std::uint16_t bin;           // of feature 0; 1 sends every row left
    std::uint32_t smaller;       // slot of the child built from its rows
    const char* builder;         // the kernel that builds it
    const char* unused_builder;  // the kernel that must not run
  };
  for (const Case& c :
       {Case{"511 rows right", 1023, 0, 1, "hist_small_kernel<uint8_t>", "hist_tile_kernel<8, uint8_t>"},
        Case{"512 and 512", 1024, 0, 0, "hist_tile_kernel<8, uint8_t>", "hist_small_kernel<uint8_t>"},
        Case{"empty right", 700, 1, 1, "hist_small_kernel<uint8_t>", "hist_tile_kernel<8, uint8_t>"}}) {
    SCOPED_TRACE(c.name);
    const test::GrowerFixture f = two_feature_rows(c.rows);
    CudaHistogramEngine engine;
    ASSERT_NO_FATAL_FAILURE(start_tree(engine, f, {}, {0, 1}));
    const cuda_detail::PartOp op{0, 0, 1, 0, c.bin, 0};
    std::vector<std::uint32_t> counts(2, 0);
    engine.apply_level(f.dataset, std::span(&op, 1), counts);
    std::vector<std::uint32_t> left, right;
    for (std::uint32_t r = 0; r < c.rows; ++r) (f.bin(0, r) <= c.bin ? left : right).push_back(r);
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(left.size()),
                                                  static_cast<std::uint32_t>(right.size())}));
    fake_cuda::clear_logs();
    const std::array<std::uint32_t, 3> triple{0, c.smaller, 1 - c.smaller};
    engine.build_children(f.dataset, std::span(&triple, 1));
    EXPECT_TRUE(launched(c.builder));
    EXPECT_FALSE(launched(c.unused_builder));
    EXPECT_TRUE(launched("subtract_kernel"));
    const auto& s = engine.state();
    EXPECT_EQ(s.tree.buffer_side, 0);
    EXPECT_EQ(s.tree.node_counts, counts);
    const double* level = s.tree.level_hist[0 ^ 1].ptr;  // side 0: level_hist[1] is current
    expect_slot_is_host_histogram(engine, f, level, 0, left);
    expect_slot_is_host_histogram(engine, f, level, 1, right);
  }
}

TEST_F(CudaGrowers, EmptyLevelsChangeNothing) {
  const test::GrowerFixture f = two_feature_rows(50);
  CudaHistogramEngine engine;
  ASSERT_NO_FATAL_FAILURE(start_tree(engine, f, {}, {0, 1}));
  fake_cuda::clear_logs();
  engine.build_children(f.dataset, {});
  engine.stamp_nodes({});
  EXPECT_EQ(engine.state().tree.buffer_side, 1);
  EXPECT_TRUE(fake_cuda::copies().empty());
  EXPECT_TRUE(fake_cuda::launches().empty());
}

TEST_F(CudaGrowers, StampsAndTheEpilogue) {
  const test::GrowerFixture f = two_feature_rows(20);
  CudaHistogramEngine engine;
  ASSERT_NO_FATAL_FAILURE(start_tree(engine, f, {}, {0, 1}));
  const cuda_detail::PartOp op{0, 0, 1, 0, 0, 0};
  std::vector<std::uint32_t> counts(2, 0);
  engine.apply_level(f.dataset, std::span(&op, 1), counts);
  engine.advance_level();
  // Even rows (left) get stamp 1, odd rows stamp 7, past the value table.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> stamps = {{0, 1}, {1, 7}};
  engine.stamp_nodes(stamps);
  std::vector<float> values(20, -1.0f);
  std::vector<std::uint32_t> leaves(20, 99);
  engine.end_tree(std::vector<float>{0.5f, 2.5f}, values, leaves);
  for (std::uint32_t r = 0; r < 20; ++r) {
    EXPECT_EQ(leaves[r], r % 2 == 0 ? 1u : 7u) << r;
    EXPECT_EQ(values[r], r % 2 == 0 ? 2.5f : 0.0f) << r;
  }
  std::vector<std::uint32_t> ids(5);
  engine.copy_leaf_ids(ids);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 7, 1, 7, 1}));
}

TEST_F(CudaGrowers, RootDecisionAndRowCache) {
  const test::GrowerFixture f = wide_fixture(300, {40, 100, 7}, 3);
  CudaHistogramEngine engine;
  auto& s = engine.state();
  engine.begin_tree(f.dataset, f.grad, f.hess);
  fake_cuda::clear_logs();
  SplitInput root;
  root.sum_count = f.n_rows;
  EXPECT_FALSE(engine.make_root(f.dataset, f.grad, f.hess, root, {}));
  EXPECT_TRUE(fake_cuda::copies().empty()) << "no upload or memset without features";
  EXPECT_TRUE(fake_cuda::launches().empty());
  EXPECT_EQ(root.sum_count, f.n_rows);
  EXPECT_TRUE(s.shared_configured);

  // 16 x 100 bins against the budget: equal fits, one byte less does not.
  const std::vector<std::uint32_t> features = {0, 1};
  s.shared_budget = 1599;
  EXPECT_FALSE(engine.make_root(f.dataset, f.grad, f.hess, root, features));
  EXPECT_TRUE(fake_cuda::launches().empty());
  s.shared_budget = 1600;
  ASSERT_TRUE(engine.make_root(f.dataset, f.grad, f.hess, root, features));
  EXPECT_TRUE(launched("iota_kernel")) << "the first all-rows root generates its rows";
  EXPECT_EQ(s.tree.root_rows_cached, f.n_rows);
  EXPECT_EQ(s.tree.hist_width, 200u);

  fake_cuda::clear_logs();
  SplitInput again;
  again.sum_count = f.n_rows;
  engine.begin_tree(f.dataset, f.grad, f.hess);
  ASSERT_TRUE(engine.make_root(f.dataset, f.grad, f.hess, again, features));
  EXPECT_FALSE(launched("iota_kernel")) << "later roots restore the cached rows";
  EXPECT_EQ(fake_cuda::device_contents(s.tree.rows_a.ptr, f.n_rows), test::all_rows(f.n_rows));
  EXPECT_EQ(again.sum_grad, root.sum_grad);
  EXPECT_EQ(again.sum_hess, root.sum_hess);
}

TEST(CudaLaunchShapes, PairsAndSlices) {
  struct Strided {
    std::uint32_t n, cap, blocks;
  };
  for (const Strided& c : {Strided{0, 1024, 1}, Strided{255, 1024, 1}, Strided{300, 1024, 1},
                           Strided{1u << 20, 1024, 1024}, Strided{1u << 20, 512, 512}, Strided{5000, 512, 19}}) {
    EXPECT_EQ(cuda_detail::strided_blocks(c.n, 256, c.cap), c.blocks) << c.n;
  }
  struct Slices {
    std::uint32_t rows, z;
  };
  for (const Slices& c : {Slices{0, 1}, Slices{32768, 1}, Slices{32769, 2}, Slices{40000, 2}, Slices{5000000, 64},
                          Slices{0xFFFFFFFFu, 64}}) {
    EXPECT_EQ(cuda_detail::row_slices(c.rows), c.z) << c.rows;
  }
}

// The subtraction's slot size travels in 64 bits: a slot of 2^32 doubles or
// more is subtracted whole, with the widest grid.
TEST(CudaLaunchShapes, SubtractionSlotsIn64Bits) {
  struct Case {
    std::uint64_t slot_doubles;
    std::uint32_t blocks;
  };
  for (const Case& c : {Case{0, 1}, Case{100, 1}, Case{257, 2}, Case{1000000, 256},
                        Case{(std::uint64_t{1} << 32) + 100, 256}, Case{std::uint64_t{1} << 40, 256}}) {
    EXPECT_EQ(cuda_detail::subtract_blocks(c.slot_doubles), c.blocks) << c.slot_doubles;
  }
  using Level = void (*)(const cuda_detail::LaunchShape&, const double*, double*, const std::uint32_t*, std::uint64_t,
                         std::uint32_t);
  using Leaf = void (*)(const cuda_detail::LaunchShape&, double*, std::uint32_t, std::uint32_t, std::uint64_t);
  EXPECT_TRUE((std::is_same_v<decltype(&cuda_detail::launch_subtract_kernel), Level>));
  EXPECT_TRUE((std::is_same_v<decltype(&cuda_detail::launch_subtract_inplace_kernel), Leaf>));
}

TEST(CudaDeviceLimits, RowsAndFeaturesMustFit32Bits) {
  EXPECT_NO_THROW(cuda_detail::check_device_extent(0xFFFFFFFFu, 0xFFFFFFFFu));
  EXPECT_EQ(error_of([] { cuda_detail::check_device_extent(std::size_t{1} << 32, 3); }),
            "cuda: 4294967296 rows exceed the device limit of 4294967295 rows (32-bit row ids)");
  EXPECT_EQ(error_of([] { cuda_detail::check_device_extent(10, std::size_t{1} << 33); }),
            "cuda: 8589934592 features exceed the device limit of 4294967295 features (32-bit feature ids)");
}

// A level wider than the grid's second dimension (65,535 blocks) is launched
// in pieces: 70,000 nodes of two rows each, split, histogrammed and searched.
TEST_F(CudaGrowers, HugeLevelsAreLaunchedInPieces) {
  constexpr std::uint32_t kNodes = 70000;
  const test::GrowerFixture f = two_feature_rows(2 * kNodes);
  CudaHistogramEngine engine;
  fake_cuda::clear_logs();
  ASSERT_NO_FATAL_FAILURE(start_tree(engine, f, {}, {0}));
  auto& s = engine.state();
  // The root's 140,000 rows in five row slices of one launch.
  const auto root_launches = fake_cuda::launches();
  EXPECT_EQ(std::count_if(root_launches.begin(), root_launches.end(),
                          [](const fake_cuda::LaunchRecord& l) {
                            return l.kernel == "hist_tile_kernel<8, uint8_t>" && l.shape.grid.z == 5;
                          }),
            1);
  ASSERT_NO_FATAL_FAILURE(
      expect_slot_is_host_histogram(engine, f, s.tree.level_hist[0].ptr, 0, test::all_rows(f.n_rows)));
  // Node k holds rows 2k (bin 0) and 2k + 1 (bin 1); the parents' histograms
  // are zero, so each larger child is minus its sibling.
  s.tree.node_begins.resize(kNodes);
  s.tree.node_counts.assign(kNodes, 2);
  for (std::uint32_t k = 0; k < kNodes; ++k) s.tree.node_begins[k] = 2 * k;
  const std::size_t slot = std::size_t{s.tree.n_selected} * s.tree.hist_width;
  s.tree.level_hist[0].reserve(kNodes * slot);
  ASSERT_EQ(rt::memset(s.tree.level_hist[0].ptr, 0, kNodes * slot * sizeof(double)), rt::kSuccess);

  std::vector<cuda_detail::PartOp> ops(kNodes);
  std::vector<std::array<std::uint32_t, 3>> triples(kNodes);
  for (std::uint32_t k = 0; k < kNodes; ++k) {
    ops[k] = cuda_detail::PartOp{k, 2 * k, 2 * k + 1, 0, 0, 0};
    triples[k] = {k, 2 * k, 2 * k + 1};
  }
  std::vector<std::uint32_t> counts(2 * kNodes, 0);
  fake_cuda::clear_logs();
  engine.apply_level(f.dataset, ops, counts);
  EXPECT_EQ(counts, std::vector<std::uint32_t>(2 * kNodes, 1));
  engine.build_children(f.dataset, triples);

  std::vector<SplitInput> inputs(2 * kNodes);
  for (std::uint32_t c = 0; c < 2 * kNodes; ++c) {
    inputs[c].sum_grad = f.grad[c];
    inputs[c].sum_hess = f.hess[c];
    inputs[c].sum_count = 1;
  }
  TreeConfig config;
  config.min_data_in_leaf = 0;
  config.min_child_hess = 0.0f;
  std::vector<SplitOutput> out(2 * kNodes);
  std::vector<HistCell> cells(4 * kNodes);
  engine.find_node_splits(f.dataset, config, inputs, out, cells);

  std::map<std::string, int> pieces;
  for (const auto& l : fake_cuda::launches()) {
    EXPECT_LE(l.shape.grid.y, cuda_detail::kMaxGridYZ) << l.kernel;
    pieces[l.kernel] += 1;
  }
  EXPECT_EQ(pieces["route_count_kernel<uint8_t>"], 2);
  EXPECT_EQ(pieces["scatter_kernel"], 2);
  EXPECT_EQ(pieces["subtract_kernel"], 2);
  EXPECT_EQ(pieces["find_kernel"], 3);
  // The last node's children: the left one holds its one row, the right one
  // the negated histogram.
  const double* level = s.tree.level_hist[1].ptr;
  const auto last_left = fake_cuda::device_contents(level + (2 * kNodes - 2) * slot, slot);
  const auto last_right = fake_cuda::device_contents(level + (2 * kNodes - 1) * slot, slot);
  const std::uint32_t row = 2 * kNodes - 2;
  EXPECT_EQ(last_left[0], f.grad[row]);
  EXPECT_EQ(last_left[1], f.hess[row]);
  EXPECT_EQ(last_right[0], -static_cast<double>(f.grad[row]));
  for (const SplitOutput& o : out) EXPECT_FALSE(o.valid);
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

TEST_F(CudaGrowers, ConstraintsAndShallowTreesMatch) {
  const test::GrowerFixture f = dyadic_fixture(1500, 6, 31, 8);
  const std::vector<std::vector<std::uint32_t>> row_sets = {test::all_rows(f.n_rows), bernoulli_rows(f.n_rows, 9)};
  TreeConfig base;
  base.min_data_in_leaf = 4;
  base.max_depth = 6;
  TreeConfig mono = base;
  mono.monotone_constraints = {1, -1, 0, 1};
  TreeConfig groups = base;
  groups.interaction_constraints = {"0,1", "2+3,4"};
  TreeConfig stump = base;
  stump.max_depth = 1;
  TreeConfig none = base;
  none.max_depth = 0;
  for (const auto& [name, config] : std::vector<std::pair<const char*, TreeConfig>>{
           {"monotone", mono}, {"interaction groups", groups}, {"depth 1", stump}, {"depth 0", none}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ((compare_growers<CpuDepthwise, CudaDepthwiseGrower>(f, config, 4, row_sets)), 4);
    if (config.monotone_constraints.empty() && config.interaction_constraints.empty()) {
      EXPECT_EQ((compare_growers<CpuLevelwise, CudaLevelwiseGrower>(f, config, 4, row_sets)), 4);
    }
  }
}

// Trees whose sampled features include one of more bins than the shared
// memory holds (4,000 bins: 64,000 bytes) are grown on the host; the others
// on the device. Either way they equal the CPU growers' trees.
TEST_F(CudaGrowers, HostFallbackGrowsTheSameTrees) {
  const test::GrowerFixture f = wide_fixture(3000, {4000, 30, 50, 9}, 4);
  const std::vector<std::vector<std::uint32_t>> row_sets = {test::all_rows(f.n_rows), bernoulli_rows(f.n_rows, 2)};
  TreeConfig config;
  config.min_data_in_leaf = 5;
  config.max_depth = 4;
  config.feature_fraction = 0.5f;
  config.feature_seed = 3;
  const int depthwise_device = compare_growers<CpuDepthwise, CudaDepthwiseGrower>(f, config, 8, row_sets);
  EXPECT_GT(depthwise_device, 0);
  EXPECT_LT(depthwise_device, 8);
  const int levelwise_device = compare_growers<CpuLevelwise, CudaLevelwiseGrower>(f, config, 8, row_sets);
  EXPECT_EQ(levelwise_device, depthwise_device) << "the same feature draws decide";
  EXPECT_EQ((compare_growers<CpuLeafwise, CudaLeafwiseGrower>(f, config, 8, row_sets)), depthwise_device);
  config.feature_fraction = 1.0f;
  EXPECT_EQ((compare_growers<CpuDepthwise, CudaDepthwiseGrower>(f, config, 2, row_sets)), 0);
  EXPECT_EQ((compare_growers<CpuLevelwise, CudaLevelwiseGrower>(f, config, 2, row_sets)), 0);
}

// At the edge of 48 KiB: eight lanes of 768 bins (16-bit cells) take the
// whole budget of the tiled kernel, which the device accepts because the
// kernel keeps nothing else in shared memory; 769 bins go one feature per
// block. The trees equal the CPU trees either way.
TEST_F(CudaGrowers, TiledHistogramsAtTheSharedMemoryEdge) {
  struct Case {
    std::size_t bins;
    const char* kernel;
    std::uint32_t shared_bytes;
  };
  TreeConfig config;
  config.min_data_in_leaf = 5;
  config.max_depth = 3;
  for (const Case& c : {Case{768, "hist_tile_kernel<8, uint16_t>", 49152}, Case{769, "hist_kernel<uint16_t>", 12304}}) {
    SCOPED_TRACE(c.bins);
    const test::GrowerFixture f = wide_fixture(1500, {c.bins, 30, 200}, 9);
    fake_cuda::clear_logs();
    EXPECT_EQ((compare_growers<CpuDepthwise, CudaDepthwiseGrower>(f, config, 2, {test::all_rows(f.n_rows)})), 2);
    bool seen = false;
    for (const auto& l : fake_cuda::launches()) {
      seen = seen || (l.kernel == c.kernel && l.shape.shared_bytes == c.shared_bytes);
    }
    EXPECT_TRUE(seen);
  }
}

// A device that lets hist_kernel opt in to more shared memory raises the
// budget once: the 4,000-bin feature then fits and is built one feature per
// block with 64,000 shared bytes. A refused setting keeps the host path.
TEST_F(CudaGrowers, SharedMemoryOptIn) {
  const test::GrowerFixture f = wide_fixture(2000, {4000, 30}, 6);
  const std::vector<std::vector<std::uint32_t>> row_sets = {test::all_rows(f.n_rows)};
  TreeConfig config;
  config.min_data_in_leaf = 5;
  config.max_depth = 3;
  fake_cuda::Machine big;
  big.shared_optin = 101376;
  fake_cuda::reset(big);
  EXPECT_EQ((compare_growers<CpuDepthwise, CudaDepthwiseGrower>(f, config, 2, row_sets)), 2);
  bool wide_launch = false;
  for (const auto& l : fake_cuda::launches()) {
    wide_launch = wide_launch || (l.kernel == "hist_kernel<uint16_t>" && l.shape.shared_bytes == 64000);
  }
  EXPECT_TRUE(wide_launch);
  EXPECT_EQ(fake_cuda::calls(Call::func_set_attribute), 2) << "once per engine, both cell types";

  fake_cuda::reset(big);
  fake_cuda::fail(Call::func_set_attribute, rt::kErrorInvalidValue, 1);
  EXPECT_EQ((compare_growers<CpuLevelwise, CudaLevelwiseGrower>(f, config, 2, row_sets)), 0);
  EXPECT_EQ(rt::get_last_error(), rt::kSuccess) << "the refused setting is not left behind";
}

TEST_F(CudaGrowers, DeviceFailuresPropagateWithTheirLabels) {
  const test::GrowerFixture f = dyadic_fixture(800, 4, 31, 5);
  TreeConfig config;
  config.min_data_in_leaf = 5;
  CudaDepthwiseGrower grower(config);
  auto first = test::grow(grower, f, test::all_rows(f.n_rows));
  grower.recycle(std::move(first.row_values), std::move(first.row_leaves));
  fake_cuda::clear_logs();
  // Launch 5 of a tree with cached root rows is its first split search
  // (interleave, two root sums, gather and the root histogram come first).
  fake_cuda::fail(Call::launch, rt::kErrorLaunchFailure, 5);
  EXPECT_EQ(error_of([&] { test::grow(grower, f, test::all_rows(f.n_rows)); }),
            "cuda: find launch: unspecified launch failure");
  EXPECT_EQ(fake_cuda::launches().at(5).kernel, "find_kernel");
  EXPECT_TRUE(grower.recycled.row_values.empty()) << "the failed tree took the buffers with it";
  // The engine is still usable: the next tree grows as before.
  auto again = test::grow(grower, f, test::all_rows(f.n_rows));
  CpuDepthwise cpu(config);
  expect_same_tree(again, test::grow(cpu, f, test::all_rows(f.n_rows)));

  fake_cuda::fail(Call::memcpy, rt::kErrorMemoryAllocation, 0, -1);
  CudaLevelwiseGrower levelwise(config);
  EXPECT_EQ(error_of([&] { test::grow(levelwise, f, test::all_rows(f.n_rows)); }), "cuda: upload bins: out of memory");
}

// With TAVREL_CUDA_PROFILE set, every timed branch runs: the layout line
// comes once per engine and the report counts the device steps.
TEST_F(CudaGrowers, ProfiledTrees) {
  setenv("TAVREL_CUDA_PROFILE", "", 1);
  const test::GrowerFixture f = dyadic_fixture(1200, 5, 63, 7);
  TreeConfig config;
  config.min_data_in_leaf = 5;
  config.max_depth = 4;
  testing::internal::CaptureStderr();
  {
    const std::vector<std::vector<std::uint32_t>> row_sets = {test::all_rows(f.n_rows), bernoulli_rows(f.n_rows, 1)};
    EXPECT_EQ((compare_growers<CpuDepthwise, CudaDepthwiseGrower>(f, config, 2, row_sets)), 2);
    EXPECT_EQ((compare_growers<CpuLevelwise, CudaLevelwiseGrower>(f, config, 2, row_sets)), 2);
    config.max_leaves = 9;
    EXPECT_EQ((compare_growers<CpuLeafwise, CudaLeafwiseGrower>(f, config, 2, row_sets)), 2);
  }
  unsetenv("TAVREL_CUDA_PROFILE");
  const std::string err = testing::internal::GetCapturedStderr();
  // 62 bins at most: 32 x 124 shared bytes.
  const std::string layout =
      "tavrel: bin plane is tile-blocked, width 8, u8 cells; histogram build is tiled at 3968 shared bytes per "
      "block\n";
  std::size_t lines = 0;
  for (std::size_t at = err.find(layout); at != std::string::npos; at = err.find(layout, at + 1)) ++lines;
  EXPECT_EQ(lines, 3u) << "one line per engine\n" << err;
  EXPECT_NE(err.find("cuda-profile: "), std::string::npos);
  EXPECT_NE(err.find("cuda-round-decomp: "), std::string::npos);
  EXPECT_EQ(err.find(" 0 launches covering"), std::string::npos) << err;
}

// The 54 rows build through make_booster and train on the device path.
TEST_F(CudaGrowers, RegistryRowsTrain) {
  std::size_t built = 0;
  for (const auto& row : booster_registry) {
    if (row.factory == nullptr || row.objective == "softmax" || !row.grower.starts_with("cuda_")) continue;
    SCOPED_TRACE(std::string(row.objective) + "/" + std::string(row.grower) + "/" + std::string(row.sampler));
    ++built;
    Config c;
    c.dispatch.objective_name = std::string(row.objective);
    c.dispatch.grower_name = std::string(row.grower);
    c.dispatch.sampler_name = std::string(row.sampler);
    c.tree.min_data_in_leaf = 2;
    c.sampler.subsample = 0.8f;
    const auto fixture = test::make_fixture(test::labels_for(row.objective == "logloss", 60));
    fake_cuda::clear_logs();
    auto booster = make_booster(c);
    for (int round = 0; round < 3; ++round) booster->update_one_iter(fixture->dataset);
    EXPECT_EQ(booster->n_trees(), 3u);
    EXPECT_TRUE(launched(row.grower == "cuda_levelwise" ? "level_find_kernel" : "find_kernel"));
    if (row.grower == "cuda_leafwise") {
      EXPECT_TRUE(launched("subtract_inplace_kernel"));
    }
    std::vector<float> scores(fixture->dataset.n_rows());
    booster->predict(fixture->matrix(), scores);
    for (const float s : scores) EXPECT_TRUE(std::isfinite(s));
  }
  EXPECT_EQ(built, 54u);
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// Without lambda_l2, a child without curvature (only rows of zero hessian,
// or no rows) is refused and a level node without rows scores 0, on the
// device as on the host: the device trees equal the CPU trees, and those of
// a tiny min_child_hess, which refuses the same children.
TEST_F(CudaGrowers, ChildrenWithoutCurvatureAreRefused) {
  test::GrowerFixture f = dyadic_fixture(400, 4, 15, 21);
  // Rows with feature 0 in its top bins keep their gradients and lose their
  // hessians, as rows of a saturated log loss do.
  for (std::size_t r = 0; r < f.n_rows; ++r) {
    if (f.bin(0, static_cast<std::uint32_t>(r)) + 3 >= f.dataset.n_bins(0) - 1) f.hess[r] = 0.0f;
  }
  const std::vector<std::vector<std::uint32_t>> row_sets = {test::all_rows(f.n_rows), bernoulli_rows(f.n_rows, 5)};
  TreeConfig config;
  config.lambda_l2 = 0.0f;
  config.min_child_hess = 0.0f;
  config.min_data_in_leaf = 0;
  config.max_depth = 7;
  TreeConfig tiny = config;
  tiny.min_child_hess = 1e-9f;
  for (const TreeConfig& cpu : {config, tiny}) {
    SCOPED_TRACE("CPU min_child_hess " + std::to_string(cpu.min_child_hess));
    EXPECT_EQ((compare_growers<CpuDepthwise, CudaDepthwiseGrower>(f, config, cpu, 2, row_sets)), 2);
    EXPECT_EQ((compare_growers<CpuLevelwise, CudaLevelwiseGrower>(f, config, cpu, 2, row_sets)), 2);
    EXPECT_EQ((compare_growers<CpuLeafwise, CudaLeafwiseGrower>(f, config, cpu, 2, row_sets)), 2);
  }
}

TEST_F(CudaGrowers, DatasetWithoutRows) {
  const test::GrowerFixture f = wide_fixture(0, {5, 9}, 1);
  const std::vector<std::vector<std::uint32_t>> row_sets = {{}};
  EXPECT_EQ((compare_growers<CpuDepthwise, CudaDepthwiseGrower>(f, TreeConfig{}, 2, row_sets)), 2);
  EXPECT_EQ((compare_growers<CpuLevelwise, CudaLevelwiseGrower>(f, TreeConfig{}, 2, row_sets)), 2);
  EXPECT_EQ((compare_growers<CpuLeafwise, CudaLeafwiseGrower>(f, TreeConfig{}, 2, row_sets)), 2);
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// With sums that are not exact the device may choose other near-tied splits
// than the host; whatever it grows, every row's leaf and value follow the tree.
TEST_F(CudaGrowers, InexactSumsGiveConsistentTrees) {
  const test::GrowerFixture f = test::random_fixture(3000, 6, 255, 32);
  TreeConfig config;
  config.min_data_in_leaf = 1;
  config.min_child_hess = 0.0f;
  config.max_depth = 10;
  CudaDepthwiseGrower depthwise(config);
  CudaLevelwiseGrower levelwise(config);
  for (const auto& rows : {test::all_rows(f.n_rows), bernoulli_rows(f.n_rows, 3)}) {
    ASSERT_NO_FATAL_FAILURE(test::check_rows_follow_tree(f, test::grow(depthwise, f, rows)));
    ASSERT_NO_FATAL_FAILURE(test::check_rows_follow_tree(f, test::grow(levelwise, f, rows)));
  }
  EXPECT_EQ(depthwise.engine.state().profile.cpu_fallback_nodes, 0u);
  EXPECT_EQ(levelwise.engine.state().profile.cpu_fallback_nodes, 0u);
}

}  // namespace
}  // namespace tavrel
