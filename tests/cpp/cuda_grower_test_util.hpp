#pragma once
// Fixtures and checks of the CUDA grower tests: dyadic fixtures (every
// histogram sum exact in float, so host and device agree bit for bit), row
// sets of the three samplers, tree comparisons against the CPU growers, and
// views of device histogram slots on the fake device.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "cuda/engine.hpp"
#include "cuda/engine_state.hpp"
#include "data_test_util.hpp"
#include "fake_cuda/fake_cuda.hpp"
#include "objective/samplers.hpp"
#include "tree/cpu_engine.hpp"
#include "tree_test_util.hpp"

namespace tavrel::cuda_test {

// Random rows as random_fixture makes them, with gradients rounded to
// multiples of 1/8 and hessians to multiples of 1/4 (at least 1/4): every
// histogram sum is exact in float, so host and device sums agree bit for bit
// in whatever order the device's atomics add.
inline test::GrowerFixture dyadic_fixture(std::size_t n_rows, std::size_t n_features, std::int32_t max_bin,
                                          std::uint32_t seed) {
  test::GrowerFixture f = test::random_fixture(n_rows, n_features, max_bin, seed);
  for (float& g : f.grad) g = std::round(g * 8.0f) / 8.0f;
  for (float& h : f.hess) h = std::max(0.25f, std::round(h * 4.0f) / 4.0f);
  return f;
}

// A fixture with explicit bin counts per feature (16-bit cells when one
// exceeds 256): feature f of row r in bin (r * (7 + 2f) + f) mod its count,
// NaN every 29th row.
inline test::GrowerFixture wide_fixture(std::size_t n_rows, const std::vector<std::size_t>& bins, std::uint32_t seed) {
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

inline std::vector<std::uint32_t> bernoulli_rows(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = 0; r < n; ++r) {
    if (rng() % 4 != 0) rows.push_back(r);
  }
  return rows;
}

inline void expect_same_values(const std::vector<float>& a, const std::vector<float>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_TRUE(test::same_bits(a[i], b[i])) << what << " " << i << ": " << a[i] << " vs " << b[i];
  }
}

inline void expect_same_tree(const GrowResult<DenseTree>& got, const GrowResult<DenseTree>& want) {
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

inline void expect_same_tree(const GrowResult<ObliviousTree>& got, const GrowResult<ObliviousTree>& want) {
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

inline bool launched(const char* kernel) {
  for (const auto& l : fake_cuda::launches()) {
    if (l.kernel == kernel) return true;
  }
  return false;
}

// Three row sets of the named sampler, each from its own draw. GOSS scales
// the kept small-gradient rows by (1 - 0.5) / 0.25 = 2, which keeps the
// fixture's gradients dyadic; its one draw serves all three sets.
inline std::vector<std::vector<std::uint32_t>> sampled_rows(test::GrowerFixture& f, const std::string& sampler) {
  Config config;
  config.sampler.subsample = 0.75f;
  config.sampler.top_rate = 0.5f;
  config.sampler.other_rate = 0.25f;
  std::mt19937 rng(17);
  std::vector<std::vector<std::uint32_t>> sets;
  for (int draw = 0; draw < 3; ++draw) {
    std::vector<std::uint32_t> out(f.n_rows);
    std::size_t count = 0;
    if (sampler == "all_rows") {
      count = AllRowsSampler(config).sample(f.grad, f.hess, rng, out);
    } else if (sampler == "bernoulli") {
      count = BernoulliSampler(config).sample(f.grad, f.hess, rng, out);
    } else if (draw == 0) {
      count = GossSampler(config).sample(f.grad, f.hess, rng, out);
    } else {
      return sets;
    }
    out.resize(count);
    sets.push_back(std::move(out));
  }
  return sets;
}

// Grows `trees` trees with both growers, the CUDA one from `config` and the
// CPU one from `cpu_config`, on the given row sets, tree t on rows_of(t),
// comparing every tree; returns how many of the CUDA grower's trees took the
// device path.
template <class CpuGrower, class CudaGrower>
inline int compare_growers(const test::GrowerFixture& f, const TreeConfig& config, const TreeConfig& cpu_config,
                           int trees, const std::vector<std::vector<std::uint32_t>>& row_sets) {
  CpuGrower cpu(cpu_config);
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

// The same with both growers from one configuration.
template <class CpuGrower, class CudaGrower>
inline int compare_growers(const test::GrowerFixture& f, const TreeConfig& config, int trees,
                           const std::vector<std::vector<std::uint32_t>>& row_sets) {
  return compare_growers<CpuGrower, CudaGrower>(f, config, config, trees, row_sets);
}

// The device histogram of slot `slot` of a slot array, per selected feature
// as host cells (device sums narrowed to float).
inline std::vector<std::vector<HistCell>> device_slot(const CudaHistogramEngine::Impl& s, const double* slots,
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

// Rows 0 .. n - 1 with two features: feature 0 is row % 2 (edge 0.5) or as
// given, feature 1 is row % 5 (edges 0.5 .. 3.5); dyadic gradients.
inline test::GrowerFixture two_feature_rows(std::size_t n, std::vector<float> f0 = {}) {
  std::vector<float> x(2 * n);
  std::vector<float> grad(n), hess(n);
  for (std::size_t r = 0; r < n; ++r) {
    x[2 * r] = f0.empty() ? static_cast<float>(r % 2) : f0[r];
    x[2 * r + 1] = static_cast<float>(r % 5);
    grad[r] = static_cast<float>(static_cast<int>(r % 13) - 6) / 4.0f;
    hess[r] = 0.5f + static_cast<float>(r % 3) / 4.0f;
  }
  return test::with_edges(2, std::move(x), {{0.5f}, {0.5f, 1.5f, 2.5f, 3.5f}}, std::move(grad), std::move(hess));
}

// A root of `rows` as the growers hand it to the engine: every row when
// `rows` is empty (no row list, the row count in sum_count).
inline SplitInput root_of(const test::GrowerFixture& f, const std::vector<std::uint32_t>& rows) {
  SplitInput root;
  if (rows.empty()) {
    root.sum_count = f.n_rows;
  } else {
    root.rows.assign(rows.begin(), rows.end());
  }
  return root;
}

// The engine with the root of `rows` (every row when empty) on the device.
inline void start_tree(CudaHistogramEngine& engine, const test::GrowerFixture& f,
                       const std::vector<std::uint32_t>& rows, const std::vector<std::uint32_t>& features) {
  engine.begin_tree(f.dataset, f.grad, f.hess);
  SplitInput root = root_of(f, rows);
  ASSERT_TRUE(engine.make_root(f.dataset, f.grad, f.hess, root, features));
}

// The device slot holds exactly the host histogram of `rows` (dyadic sums).
inline void expect_slot_is_host_histogram(const CudaHistogramEngine& engine, const test::GrowerFixture& f,
                                          const double* slots, std::size_t slot,
                                          const std::vector<std::uint32_t>& rows) {
  SplitInput host;
  host.rows.assign(rows.begin(), rows.end());
  const auto& s = engine.state();
  CpuHistogramEngine().populate(f.dataset, f.grad, f.hess, host, s.tree.selected);
  const auto dev = device_slot(s, slots, slot, f.dataset);
  for (std::size_t j = 0; j < s.tree.selected.size(); ++j) {
    const std::uint32_t feature = s.tree.selected[j];
    // The host engine gives a node without rows no histograms: all zeros.
    const Histogram zeros(f.dataset.n_bins(feature));
    const Histogram& h = rows.empty() ? zeros : host.histograms[feature];
    ASSERT_EQ(dev[j].size(), h.size());
    for (std::size_t b = 0; b < h.size(); ++b) {
      EXPECT_EQ(dev[j][b].grad, h[b].grad) << "slot " << slot << " feature " << j << " bin " << b;
      EXPECT_EQ(dev[j][b].hess, h[b].hess) << "slot " << slot << " feature " << j << " bin " << b;
    }
  }
}

// The engine with the leafwise root of `rows` (every row when empty) on the
// device; the root is moved to *root_out when given.
inline void start_leaf_tree(CudaHistogramEngine& engine, const test::GrowerFixture& f, const TreeConfig& config,
                            const std::vector<std::uint32_t>& rows, const std::vector<std::uint32_t>& features,
                            SplitInput* root_out = nullptr) {
  engine.begin_tree(f.dataset, f.grad, f.hess);
  SplitInput root = root_of(f, rows);
  ASSERT_TRUE(engine.open_root(f.dataset, config, f.grad, f.hess, root, features));
  if (root_out != nullptr) *root_out = std::move(root);
}

// The root of every row with host histograms of `features` and its totals.
inline SplitInput host_root(const test::GrowerFixture& f, const std::vector<std::uint32_t>& features) {
  SplitInput root;
  const std::vector<std::uint32_t> all = test::all_rows(f.n_rows);
  root.rows.assign(all.begin(), all.end());
  CpuHistogramEngine().populate(f.dataset, f.grad, f.hess, root, features);
  const HistCell totals = node_totals(root);
  root.sum_grad = totals.grad;
  root.sum_hess = totals.hess;
  root.sum_count = f.n_rows;
  return root;
}
}  // namespace tavrel::cuda_test
