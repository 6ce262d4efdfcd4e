// The leafwise grower on the CUDA engine and the engine's leaf pool, on the
// fake device: device trees equal the CPU leafwise grower's on dyadic
// fixtures for every sampler and leaf budget, the pool's memory rule sends
// trees to the host, and the single-leaf operations keep their invariants.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "booster_test_util.hpp"
#include "cuda/cuda_growers.hpp"
#include "cuda/engine_state.hpp"
#include "cuda_grower_test_util.hpp"
#include "fake_cuda/fake_cuda.hpp"

namespace tavrel {
namespace {

using namespace cuda_test;
using fake_cuda::Call;
using test::error_of;
namespace rt = cuda_detail::rt;

using CpuLeafwise = LeafwiseGrower<CpuHistogramEngine, HistogramNodeSplitFinder>;

class CudaLeafwise : public fake_cuda::FakeDeviceTest {};

TEST_F(CudaLeafwise, DeviceTreesEqualTheCpuTrees) {
  struct Budget {
    const char* name;
    std::uint32_t max_leaves;
    std::uint8_t max_depth;
  };
  const std::vector<Budget> budgets = {{"2 leaves", 2, 6},
                                       {"31 leaves", 31, 6},
                                       {"255 leaves", 255, 12},
                                       {"255 leaves, depth 4", 255, 4},
                                       {"no leaf limit, depth 5", 0, 5},
                                       {"depth 0", 31, 0}};
  struct Data {
    const char* name;
    test::GrowerFixture fixture;
  };
  std::vector<Data> data;
  data.push_back({"8-bit", dyadic_fixture(3000, 6, 63, 21)});
  data.push_back({"16-bit, wide", wide_fixture(2500, {900, 40, 300, 7, 1200}, 22)});
  for (const Data& d : data) {
    SCOPED_TRACE(d.name);
    for (const Budget& b : budgets) {
      SCOPED_TRACE(b.name);
      TreeConfig config;
      config.min_data_in_leaf = 3;
      config.lambda_l2 = 0.5f;
      config.max_leaves = b.max_leaves;
      config.max_depth = b.max_depth;
      for (const char* sampler : {"all_rows", "bernoulli", "goss"}) {
        SCOPED_TRACE(sampler);
        test::GrowerFixture f = d.fixture;
        const auto row_sets = sampled_rows(f, sampler);
        fake_cuda::clear_logs();
        EXPECT_EQ((compare_growers<CpuLeafwise, CudaLeafwiseGrower>(f, config, 3, row_sets)), 3);
        if (b.max_leaves > 2 && b.max_depth > 1) {
          EXPECT_TRUE(launched("subtract_inplace_kernel"));
        }
      }
    }
  }
}

TEST_F(CudaLeafwise, ConstraintsAndSampledFeaturesMatch) {
  const test::GrowerFixture f = dyadic_fixture(2000, 7, 31, 23);
  const std::vector<std::vector<std::uint32_t>> row_sets = {test::all_rows(f.n_rows), bernoulli_rows(f.n_rows, 4)};
  TreeConfig base;
  base.min_data_in_leaf = 4;
  base.max_leaves = 20;
  TreeConfig mono = base;
  mono.monotone_constraints = {1, 0, -1};
  TreeConfig groups = base;
  groups.interaction_constraints = {"0,1,2", "3+4", "5,6"};
  TreeConfig sampled = base;
  sampled.feature_fraction = 0.6f;
  sampled.lambda_l1 = 0.25f;
  sampled.min_gain_to_split = 1.0f;
  for (const auto& [name, config] : std::vector<std::pair<const char*, TreeConfig>>{
           {"monotone", mono}, {"interaction groups", groups}, {"feature sampling", sampled}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ((compare_growers<CpuLeafwise, CudaLeafwiseGrower>(f, config, 4, row_sets)), 4);
  }
}

// A tree whose leaf pool would take more than a quarter of the free device
// memory is grown on the host, and is the same tree; a smaller budget fits.
TEST_F(CudaLeafwise, PoolThatDoesNotFitGrowsOnTheHost) {
  const test::GrowerFixture f = dyadic_fixture(2000, 5, 63, 24);
  const std::vector<std::vector<std::uint32_t>> row_sets = {test::all_rows(f.n_rows), bernoulli_rows(f.n_rows, 5)};
  fake_cuda::Machine small;
  small.memory = 4u << 20;  // 4 MiB: a quarter holds 31 slots, not 255
  fake_cuda::reset(small);
  TreeConfig config;
  config.min_data_in_leaf = 3;
  config.max_leaves = 255;
  config.max_depth = 12;
  EXPECT_EQ((compare_growers<CpuLeafwise, CudaLeafwiseGrower>(f, config, 2, row_sets)), 0);
  config.max_leaves = 31;
  EXPECT_EQ((compare_growers<CpuLeafwise, CudaLeafwiseGrower>(f, config, 2, row_sets)), 2);
  // No leaf limit and 31 levels or more: the pool is unbounded.
  fake_cuda::reset();
  config.max_leaves = 0;
  config.max_depth = 31;
  EXPECT_EQ((compare_growers<CpuLeafwise, CudaLeafwiseGrower>(f, config, 1, row_sets)), 0);
}

TEST_F(CudaLeafwise, PoolCapacityAndFitRule) {
  const test::GrowerFixture f = wide_fixture(600, {256, 256, 40}, 25);
  struct Case {
    std::uint32_t max_leaves;
    std::uint8_t max_depth;
    std::uint32_t capacity;
  };
  for (const Case& c : {Case{31, 6, 31}, Case{0, 6, 64}, Case{1, 0, 1}, Case{0, 0, 1}}) {
    CudaHistogramEngine engine;
    TreeConfig config;
    config.max_leaves = c.max_leaves;
    config.max_depth = c.max_depth;
    ASSERT_NO_FATAL_FAILURE(start_leaf_tree(engine, f, config, {}, {0, 1}));
    EXPECT_EQ(engine.state().leaf.pool_capacity, c.capacity);
    EXPECT_EQ(engine.state().leaf.pool_used, 1u);
    EXPECT_EQ(engine.state().leaf.leaf_counts[0], f.n_rows);
  }

  // Two features of 256 bins, 31 leaves: 1,024 doubles a slot, 253,952
  // bytes a pool, which fits exactly a quarter of the free memory.
  TreeConfig config;
  config.max_leaves = 31;
  for (const std::size_t memory : {std::size_t{4} * 253952, std::size_t{4} * 253952 - 1}) {
    fake_cuda::Machine m;
    m.memory = memory;
    fake_cuda::reset(m);
    CudaHistogramEngine engine;
    EXPECT_EQ(engine.state().leaf_pool_fits(config, 2, 256), memory % 4 == 0) << memory;
  }
  fake_cuda::reset();
  CudaHistogramEngine engine;
  auto& s = engine.state();
  s.shared_configured = true;
  s.shared_budget = 16 * 256;
  EXPECT_TRUE(s.leaf_pool_fits(config, 2, 256));
  EXPECT_FALSE(s.leaf_pool_fits(config, 2, 257)) << "one bin more than the shared memory holds";
  EXPECT_FALSE(s.leaf_pool_fits(config, 0, 2)) << "no feature";
  config.max_leaves = 0xFFFFFFFFu;
  EXPECT_FALSE(s.leaf_pool_fits(config, std::size_t{1} << 31, 256)) << "a pool beyond 64 bits";
  fake_cuda::fail(Call::mem_get_info, rt::kErrorLaunchFailure);
  config.max_leaves = 2;
  EXPECT_FALSE(s.leaf_pool_fits(config, 2, 8)) << "free memory unknown";
  EXPECT_EQ(rt::get_last_error(), rt::kSuccess);
}

TEST_F(CudaLeafwise, SplitsAssignSlotsAndKeepRowOrder) {
  const test::GrowerFixture f = two_feature_rows(1023);  // bin 0: 512 even rows, bin 1: 511 odd rows
  TreeConfig config;
  config.max_leaves = 4;
  CudaHistogramEngine engine;
  ASSERT_NO_FATAL_FAILURE(start_leaf_tree(engine, f, config, {}, {0, 1}));
  auto& s = engine.state();

  // Every row one way: no slot taken, the rows keep their order.
  const auto one_way = engine.split_children(f.dataset, {0, 0, 1, false});
  EXPECT_EQ(one_way.left_slot, 0u);
  EXPECT_EQ(one_way.right_slot, 0u);
  EXPECT_EQ(one_way.left_rows, 1023u);
  EXPECT_EQ(one_way.right_rows, 0u);
  EXPECT_EQ(s.leaf.pool_used, 1u);
  EXPECT_EQ(fake_cuda::device_contents(s.tree.rows_a.ptr, 1023), test::all_rows(1023));

  // Left 512 > right 511: the left child keeps slot 0, the right one is new
  // and is built with the small-node kernel (511 rows).
  fake_cuda::clear_logs();
  const auto r = engine.split_children(f.dataset, {0, 0, 0, false});
  EXPECT_EQ(r.left_slot, 0u);
  EXPECT_EQ(r.right_slot, 1u);
  EXPECT_EQ(r.left_rows, 512u);
  EXPECT_EQ(r.right_rows, 511u);
  EXPECT_EQ(s.leaf.leaf_begins[1], 512u);
  std::vector<std::uint32_t> even, odd;
  for (std::uint32_t row = 0; row < 1023; ++row) (row % 2 == 0 ? even : odd).push_back(row);
  const auto rows = fake_cuda::device_contents(s.tree.rows_a.ptr, 1023);
  EXPECT_EQ(std::vector<std::uint32_t>(rows.begin(), rows.begin() + 512), even);
  EXPECT_EQ(std::vector<std::uint32_t>(rows.begin() + 512, rows.end()), odd);
  engine.build_leaf_children(f.dataset, 1, 0);
  EXPECT_TRUE(launched("hist_small_kernel<uint8_t>"));
  EXPECT_TRUE(launched("subtract_inplace_kernel"));
  expect_slot_is_host_histogram(engine, f, s.leaf.leaf_pool.ptr, 0, even);
  expect_slot_is_host_histogram(engine, f, s.leaf.leaf_pool.ptr, 1, odd);

  // The even rows split by feature 1 (rows with row % 5 <= 1 go left, about
  // two fifths): the smaller left child takes slot 2, the larger keeps 0.
  const auto e = engine.split_children(f.dataset, {0, 1, 1, false});
  EXPECT_EQ(e.left_slot, 2u);
  EXPECT_EQ(e.right_slot, 0u);
  EXPECT_EQ(e.left_rows + e.right_rows, 512u);
  std::vector<std::uint32_t> low, high;
  for (const std::uint32_t row : even) (row % 5 <= 1 ? low : high).push_back(row);
  EXPECT_EQ(e.left_rows, low.size());
  engine.build_leaf_children(f.dataset, 2, 0);
  expect_slot_is_host_histogram(engine, f, s.leaf.leaf_pool.ptr, 2, low);
  expect_slot_is_host_histogram(engine, f, s.leaf.leaf_pool.ptr, 0, high);

  // A stamp of every leaf maps each row to its leaf's node id.
  fake_cuda::clear_logs();
  engine.stamp_leaves({});
  EXPECT_TRUE(fake_cuda::launches().empty());
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> stamps = {{0, 3}, {1, 2}, {2, 4}};
  engine.stamp_leaves(stamps);
  std::vector<std::uint32_t> ids(1023);
  engine.copy_leaf_ids(ids);
  for (std::uint32_t row = 0; row < 1023; ++row) {
    EXPECT_EQ(ids[row], row % 2 == 1 ? 2u : (row % 5 <= 1 ? 4u : 3u)) << row;
  }

  // The pool has 4 slots; with all of them taken a real split fails.
  s.leaf.pool_used = s.leaf.pool_capacity;
  EXPECT_EQ(error_of([&] {
              engine.split_children(f.dataset, {1, 1, 1, false});
            }),
            "cuda: leaf histogram pool exhausted");
}

TEST_F(CudaLeafwise, EqualChildrenAndLargeChildren) {
  const test::GrowerFixture f = two_feature_rows(65538);  // 32,769 even and odd rows
  TreeConfig config;
  config.max_leaves = 3;
  CudaHistogramEngine engine;
  ASSERT_NO_FATAL_FAILURE(start_leaf_tree(engine, f, config, {}, {0, 1}));
  const auto r = engine.split_children(f.dataset, {0, 0, 0, false});
  EXPECT_EQ(r.left_slot, 1u) << "on a tie the left child takes the new slot";
  EXPECT_EQ(r.right_slot, 0u);
  fake_cuda::clear_logs();
  engine.build_leaf_children(f.dataset, 1, 0);
  const auto launches = fake_cuda::launches();
  ASSERT_FALSE(launches.empty());
  EXPECT_EQ(launches[0].kernel, "hist_tile_kernel<8, uint8_t>");
  EXPECT_EQ(launches[0].shape.grid.z, 2u) << "32,769 rows take two slices";
  std::vector<std::uint32_t> even, odd;
  for (std::uint32_t row = 0; row < 65538; ++row) (row % 2 == 0 ? even : odd).push_back(row);
  const auto& s = engine.state();
  expect_slot_is_host_histogram(engine, f, s.leaf.leaf_pool.ptr, 1, even);
  expect_slot_is_host_histogram(engine, f, s.leaf.leaf_pool.ptr, 0, odd);
}

TEST_F(CudaLeafwise, SearchGateAndMask) {
  const test::GrowerFixture f = dyadic_fixture(400, 3, 15, 26);
  TreeConfig config;
  config.max_leaves = 4;
  config.min_data_in_leaf = 201;  // the root (400 rows) is below the gate
  CudaHistogramEngine engine;
  SplitInput root;
  ASSERT_NO_FATAL_FAILURE(start_leaf_tree(engine, f, config, {}, {0, 1, 2}, &root));
  const std::uint32_t slot = 0;
  SplitOutput out;
  std::array<HistCell, 2> cells{HistCell{1.0f, 1.0f}, HistCell{1.0f, 1.0f}};
  fake_cuda::clear_logs();
  engine.find_leaf_splits(f.dataset, config, std::span<const SplitInput>(&root, 1), std::span(&slot, 1),
                          std::span(&out, 1), cells);
  EXPECT_FALSE(out.valid);
  EXPECT_EQ(cells[0].grad, 0.0f);
  EXPECT_EQ(cells[1].hess, 0.0f);
  EXPECT_EQ(engine.state().tree.feature_mask_dev.ptr, nullptr) << "no leaf restricts its features: no mask";
  // The same root with the gate open splits; a mask allowing only feature 2
  // keeps the split on feature 2.
  config.min_data_in_leaf = 3;
  engine.find_leaf_splits(f.dataset, config, std::span<const SplitInput>(&root, 1), std::span(&slot, 1),
                          std::span(&out, 1), cells);
  ASSERT_TRUE(out.valid);
  const SplitOutput want = HistogramNodeSplitFinder::find(host_root(f, {0, 1, 2}), config);
  EXPECT_EQ(out.feature, want.feature);
  EXPECT_EQ(out.bin, want.bin);
  EXPECT_EQ(out.default_left, want.default_left);
  EXPECT_EQ(out.gain, want.gain);
  root.allowed_features = {0, 0, 1};
  engine.find_leaf_splits(f.dataset, config, std::span<const SplitInput>(&root, 1), std::span(&slot, 1),
                          std::span(&out, 1), cells);
  ASSERT_TRUE(out.valid);
  EXPECT_EQ(out.feature, 2u);
}

// An allocation failure of the pool throws the allocation's message; the
// engine frees everything when destroyed (the fixture checks for leaks).
TEST_F(CudaLeafwise, PoolAllocationFailure) {
  const test::GrowerFixture f = dyadic_fixture(500, 4, 31, 27);
  TreeConfig config;
  config.max_leaves = 15;
  const bool pool = cuda_detail::use_memory_pool();
  const Call alloc = pool ? Call::malloc_async : Call::malloc_device;
  const std::string message = std::string("cuda: ") + (pool ? "mallocAsync" : "malloc") + ": out of memory";
  {
    CudaHistogramEngine engine;
    engine.begin_tree(f.dataset, f.grad, f.hess);
    // open_root allocates the selected list, its inverse map, the monotone
    // table, then the pool.
    fake_cuda::fail(alloc, rt::kErrorMemoryAllocation, 3);
    SplitInput root;
    root.sum_count = f.n_rows;
    const std::vector<std::uint32_t> features = {0, 1, 2, 3};
    EXPECT_EQ(error_of([&] { engine.open_root(f.dataset, config, f.grad, f.hess, root, features); }), message);
    EXPECT_EQ(engine.state().leaf.leaf_pool.ptr, nullptr);
  }
  CudaLeafwiseGrower grower(config);
  auto first = test::grow(grower, f, test::all_rows(f.n_rows));
  grower.recycle(std::move(first.row_values), std::move(first.row_leaves));
  fake_cuda::fail(Call::memset, rt::kErrorMemoryAllocation);
  EXPECT_EQ(error_of([&] { test::grow(grower, f, test::all_rows(f.n_rows)); }), "cuda: zero leaf pool: out of memory");
  EXPECT_TRUE(grower.recycled.row_values.empty());
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// With sums that are not exact the device may pick other near-tied splits
// than the host, and a split whose gain is only rounding may send every row
// one way (the device then keeps the parent as the leaf): a tiny lambda_l2
// gives a child without rows curvature, so its rounding residue of a
// gradient scores. Whatever it grows, every row's leaf and value follow the
// tree.
TEST_F(CudaLeafwise, InexactSumsGiveConsistentTrees) {
  const test::GrowerFixture f = test::random_fixture(3000, 6, 255, 31);
  TreeConfig config;
  config.min_data_in_leaf = 1;
  config.min_child_hess = 0.0f;
  config.lambda_l2 = 1e-30f;
  config.max_leaves = 255;
  config.max_depth = 14;
  CudaLeafwiseGrower grower(config);
  for (const auto& rows : {test::all_rows(f.n_rows), bernoulli_rows(f.n_rows, 3)}) {
    auto res = test::grow(grower, f, rows);
    ASSERT_NO_FATAL_FAILURE(test::check_rows_follow_tree(f, res));
    // Cancelled splits leave their two planned nodes unreachable: this
    // fixture has some, so the device's cancel path ran.
    EXPECT_GT(res.tree.nodes.size(), 2 * res.tree.params.n_leaves - 1);
    EXPECT_EQ(grower.engine.state().profile.cpu_fallback_nodes, 0u);
  }
}

}  // namespace
}  // namespace tavrel
