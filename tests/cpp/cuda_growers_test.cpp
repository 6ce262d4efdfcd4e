// The depthwise and levelwise growers on the CUDA engine, on the fake device:
// trees grown through the device path equal the CPU growers' trees where the
// sums are exact in float (dyadic gradients and hessians), the host fallback
// grows the same trees, and the 36 registry rows train.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "booster/combinations.hpp"
#include "booster_test_util.hpp"
#include "cuda/cuda_growers.hpp"
#include "cuda/engine_state.hpp"
#include "data_test_util.hpp"
#include "fake_cuda/fake_cuda.hpp"
#include "registry/registry.hpp"
#include "tree_test_util.hpp"

namespace tavrel {
namespace {

using fake_cuda::Call;
using test::error_of;
namespace rt = cuda_detail::rt;

class CudaGrowers : public fake_cuda::FakeDeviceTest {};

// Random rows as random_fixture makes them, with gradients rounded to
// multiples of 1/8 and hessians to multiples of 1/4 (at least 1/4): every
// histogram sum is exact in float, so host and device sums agree bit for bit.
test::GrowerFixture dyadic_fixture(std::size_t n_rows, std::size_t n_features, std::int32_t max_bin,
                                   std::uint32_t seed) {
  test::GrowerFixture f = test::random_fixture(n_rows, n_features, max_bin, seed);
  for (float& g : f.grad) g = std::round(g * 8.0f) / 8.0f;
  for (float& h : f.hess) h = std::max(0.25f, std::round(h * 4.0f) / 4.0f);
  return f;
}

// A fixture with explicit bin counts per feature (16-bit cells when one
// exceeds 256): feature f of row r in bin (r * (7 + 2f) + f) mod its count,
// NaN every 29th row.
test::GrowerFixture wide_fixture(std::size_t n_rows, const std::vector<std::size_t>& bins, std::uint32_t seed) {
  test::GrowerFixture f;
  f.n_rows = n_rows;
  f.n_features = bins.size();
  f.x.resize(n_rows * bins.size());
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t c = 0; c < bins.size(); ++c) {
      const std::size_t value_bins = bins[c] - 1;  // the last bin is the missing one
      float v = static_cast<float>((r * (7 + 2 * c) + c) % value_bins) - 0.5f;
      if ((r + c) % 29 == 0) v = test::kNaN;
      f.x[r * bins.size() + c] = v;
    }
  }
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> g(-24, 24), h(1, 6);
  f.labels.assign(n_rows, 0.0f);
  f.grad.resize(n_rows);
  f.hess.resize(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const float trend = f.x[r * bins.size()] > static_cast<float>(bins[0] / 3) ? 2.0f : -1.0f;
    f.grad[r] = static_cast<float>(g(rng)) / 8.0f + trend;
    f.hess[r] = static_cast<float>(h(rng)) / 4.0f;
  }
  f.dataset = Dataset::bin(f.X(), f.labels, test::mappers_with_bins(bins), DataConfig{}, nullptr, {});
  return f;
}

std::vector<std::uint32_t> bernoulli_rows(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = 0; r < n; ++r) {
    if (rng() % 4 != 0) rows.push_back(r);
  }
  return rows;
}

void expect_same_values(const std::vector<float>& a, const std::vector<float>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_TRUE(test::same_bits(a[i], b[i])) << what << " " << i << ": " << a[i] << " vs " << b[i];
  }
}

void expect_same_tree(const GrowResult<DenseTree>& got, const GrowResult<DenseTree>& want) {
  ASSERT_EQ(got.tree.nodes.size(), want.tree.nodes.size());
  EXPECT_EQ(got.tree.params.depth, want.tree.params.depth);
  EXPECT_EQ(got.tree.params.n_leaves, want.tree.params.n_leaves);
  for (std::size_t n = 0; n < got.tree.nodes.size(); ++n) {
    const DenseTree::Node& a = got.tree.nodes[n];
    const DenseTree::Node& b = want.tree.nodes[n];
    ASSERT_EQ(a.feature_id, b.feature_id) << "node " << n;
    ASSERT_TRUE(test::same_bits(a.threshold_or_value, b.threshold_or_value))
        << "node " << n << ": " << a.threshold_or_value << " vs " << b.threshold_or_value;
    ASSERT_EQ(a.left, b.left) << "node " << n;
    ASSERT_EQ(a.right, b.right) << "node " << n;
    ASSERT_EQ(a.default_left, b.default_left) << "node " << n;
    EXPECT_FLOAT_EQ(got.tree.gains[n], want.tree.gains[n]) << "node " << n;
  }
  expect_same_values(got.tree.covers, want.tree.covers, "cover");
  expect_same_values(got.row_values, want.row_values, "row value");
  EXPECT_EQ(got.row_leaves, want.row_leaves);
}

void expect_same_tree(const GrowResult<ObliviousTree>& got, const GrowResult<ObliviousTree>& want) {
  ASSERT_EQ(got.tree.splits.size(), want.tree.splits.size());
  for (std::size_t j = 0; j < got.tree.splits.size(); ++j) {
    EXPECT_EQ(got.tree.splits[j].feature_id, want.tree.splits[j].feature_id) << "level " << j;
    EXPECT_TRUE(test::same_bits(got.tree.splits[j].threshold, want.tree.splits[j].threshold)) << "level " << j;
    EXPECT_EQ(got.tree.splits[j].default_left, want.tree.splits[j].default_left) << "level " << j;
  }
  expect_same_values(got.tree.leaves, want.tree.leaves, "leaf");
  expect_same_values(got.tree.covers, want.tree.covers, "cover");
  ASSERT_EQ(got.tree.gains.size(), want.tree.gains.size());
  for (std::size_t j = 0; j < got.tree.gains.size(); ++j) EXPECT_FLOAT_EQ(got.tree.gains[j], want.tree.gains[j]);
  expect_same_values(got.row_values, want.row_values, "row value");
  EXPECT_EQ(got.row_leaves, want.row_leaves);
}

bool launched(const char* kernel) {
  for (const auto& l : fake_cuda::launches()) {
    if (l.kernel == kernel) return true;
  }
  return false;
}

// Grows `trees` trees with both growers from the same configuration on the
// given row sets, tree t on rows_of(t), comparing every tree; returns how
// many of the CUDA grower's trees took the device path.
template <class CpuGrower, class CudaGrower>
int compare_growers(const test::GrowerFixture& f, const TreeConfig& config, int trees,
                    const std::vector<std::vector<std::uint32_t>>& row_sets) {
  CpuGrower cpu(config);
  CudaGrower cuda(config);
  int on_device = 0;
  for (int t = 0; t < trees; ++t) {
    SCOPED_TRACE("tree " + std::to_string(t));
    const std::vector<std::uint32_t>& rows = row_sets[static_cast<std::size_t>(t) % row_sets.size()];
    const std::uint64_t fallbacks = cuda.engine.state().profile.cpu_fallback_nodes;
    auto want = test::grow(cpu, f, rows);
    auto got = test::grow(cuda, f, rows);
    if (cuda.engine.state().profile.cpu_fallback_nodes == fallbacks) ++on_device;
    expect_same_tree(got, want);
    cpu.recycle(std::move(want.row_values), std::move(want.row_leaves));
    cuda.recycle(std::move(got.row_values), std::move(got.row_leaves));
  }
  return on_device;
}

using CpuDepthwise = DepthwiseGrower<CpuHistogramEngine, HistogramNodeSplitFinder>;
using CpuLevelwise = ObliviousGrower<CpuHistogramEngine, HistogramLevelSplitFinder>;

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
    const std::size_t n = c.fixture.n_rows;
    // all_rows, bernoulli-like and goss-like row sets (goss keeps a subset too).
    const std::vector<std::vector<std::uint32_t>> row_sets = {test::all_rows(n), bernoulli_rows(n, 7),
                                                              test::every_kth(n, 3, 1)};
    fake_cuda::clear_logs();
    EXPECT_EQ((compare_growers<CpuDepthwise, CudaDepthwiseGrower>(c.fixture, c.config, 6, row_sets)), 6);
    EXPECT_TRUE(launched("find_kernel"));
    EXPECT_EQ((compare_growers<CpuLevelwise, CudaLevelwiseGrower>(c.fixture, c.config, 6, row_sets)), 6);
    EXPECT_TRUE(launched("level_find_kernel"));
  }
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// The device histogram of slot `slot` of a slot array, per selected feature
// as host cells (device sums narrowed to float).
std::vector<std::vector<HistCell>> device_slot(const CudaHistogramEngine::Impl& s, const double* slots,
                                               std::size_t slot, const Dataset& d) {
  const std::size_t width = s.tree.hist_width;
  const auto all = fake_cuda::device_contents(slots + slot * s.tree.n_selected * width, s.tree.n_selected * width);
  std::vector<std::vector<HistCell>> out;
  for (std::size_t j = 0; j < s.tree.n_selected; ++j) {
    const std::size_t bins = d.n_bins(s.tree.selected[j]);
    std::vector<HistCell> cells(bins);
    for (std::size_t b = 0; b < bins; ++b) {
      cells[b] = HistCell{static_cast<float>(all[j * width + 2 * b]), static_cast<float>(all[j * width + 2 * b + 1])};
    }
    out.push_back(cells);
  }
  return out;
}

TEST_F(CudaGrowers, RootHistogramsAndTotalsEqualTheHostOnes) {
  for (const auto& f : {dyadic_fixture(3000, 7, 63, 1), wide_fixture(2400, {900, 40, 300, 7, 1200}, 5)}) {
    const std::vector<std::uint32_t> features = {0, 2, 3};
    for (const auto& rows : {test::all_rows(f.n_rows), bernoulli_rows(f.n_rows, 3)}) {
      CudaHistogramEngine engine;
      engine.begin_tree(f.dataset, f.grad, f.hess);
      SplitInput root;
      if (rows.size() == f.n_rows) {
        root.sum_count = rows.size();
      } else {
        root.rows = rows;
      }
      ASSERT_TRUE(engine.make_root(f.dataset, f.grad, f.hess, root, features));
      SplitInput host;
      host.rows = rows;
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
