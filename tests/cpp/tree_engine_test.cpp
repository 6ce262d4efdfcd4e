#include "tree/cpu_engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/feature_matrix.hpp"
#include "common/profiler.hpp"
#include "data/bin_mappers.hpp"
#include "data/dataset.hpp"
#include "data_test_util.hpp"
#include "tree/histogram.hpp"
#include "tree_test_util.hpp"

namespace {

using tavrel::CpuHistogramEngine;
using tavrel::Dataset;
using tavrel::HistCell;
using tavrel::Histogram;
using tavrel::SplitInput;
using tavrel::test::all_rows;
using tavrel::test::every_kth;
using tavrel::test::ThreadsGuard;

using Rows = std::vector<std::uint32_t>;
using Features = std::vector<std::uint32_t>;
using Cells = std::vector<HistCell>;

// A binned dataset whose bins are known: feature f has n_bins[f] bins, values
// are the bin numbers themselves (cuts 0, 1, ..., K - 2, +inf) and NaN for
// the missing-value bin K - 1. A feature of 0 bins has no cuts at all.
struct Fixture {
  Dataset dataset;
  std::vector<std::vector<std::uint32_t>> bins;  // [feature][row]
};

Fixture make_fixture(std::size_t n_rows, const std::vector<std::size_t>& n_bins, std::uint32_t seed,
                     double missing = 0.1) {
  const std::size_t n_features = n_bins.size();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Fixture fx;
  fx.bins.assign(n_features, std::vector<std::uint32_t>(n_rows, 0));
  std::vector<float> values(n_rows * n_features, 0.0f);
  std::vector<tavrel::BinMapper> mappers(n_features);
  std::vector<std::string> names;
  for (std::size_t f = 0; f < n_features; ++f) {
    const std::size_t k = n_bins[f];
    for (std::size_t b = 0; b + 1 < k; ++b) mappers[f].cuts.push_back(static_cast<float>(b));
    if (k > 0) mappers[f].cuts.push_back(std::numeric_limits<float>::infinity());
    names.push_back("f" + std::to_string(f));
    for (std::size_t r = 0; r < n_rows; ++r) {
      std::uint32_t bin = 0;
      float value = 0.0f;
      if (k >= 2 && unit(rng) < missing) {
        bin = static_cast<std::uint32_t>(k - 1);
        value = std::numeric_limits<float>::quiet_NaN();
      } else if (k >= 2) {
        // Skewed towards low bins so that runs of one bin occur too.
        const double u = unit(rng);
        bin = static_cast<std::uint32_t>(u * u * static_cast<double>(k - 1));
        if (bin > k - 2) bin = static_cast<std::uint32_t>(k - 2);
        value = static_cast<float>(bin);
      }
      fx.bins[f][r] = bin;
      values[r * n_features + f] = value;
    }
  }
  const std::vector<float> labels(n_rows, 0.0f);
  fx.dataset = Dataset::bin(tavrel::FeatureMatrix(values.data(), n_rows, n_features), labels,
                            tavrel::BinMappers(std::move(mappers), std::move(names)), tavrel::DataConfig{}, nullptr,
                            {});
  return fx;
}

// Gradients whose every partial sum is exact in float (multiples of 1/8,
// small), so any order of addition gives the same bits.
void exact_gradients(std::size_t n, std::uint32_t seed, std::vector<float>& grad, std::vector<float>& hess) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> g(-64, 64), h(1, 16);
  grad.resize(n);
  hess.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    grad[i] = static_cast<float>(g(rng)) / 8.0f;
    hess[i] = static_cast<float>(h(rng)) / 8.0f;
  }
}

// Gradients whose sums round, so the order of addition shows in the bits.
void real_gradients(std::size_t n, std::uint32_t seed, std::vector<float>& grad, std::vector<float>& hess) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::uniform_real_distribution<float> h(0.01f, 1.0f);
  grad.resize(n);
  hess.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    grad[i] = g(rng);
    hess[i] = h(rng);
  }
}

// The histogram written out plainly: rows in order, float additions.
Cells reference(const Fixture& fx, std::uint32_t f, const Rows& rows, const std::vector<float>& grad,
                const std::vector<float>& hess) {
  Cells cells(fx.dataset.n_bins(f));
  for (const std::uint32_t r : rows) {
    cells[fx.bins[f][r]].grad += grad[r];
    cells[fx.bins[f][r]].hess += hess[r];
  }
  return cells;
}

Rows random_rows(std::size_t n, double keep, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Rows rows;
  for (std::size_t i = 0; i < n; ++i) {
    if (unit(rng) < keep) rows.push_back(static_cast<std::uint32_t>(i));
  }
  return rows;
}

Features all_features(std::size_t n) {
  Features features(n);
  for (std::size_t i = 0; i < n; ++i) features[i] = static_cast<std::uint32_t>(i);
  return features;
}

SplitInput input_with(const Rows& rows) {
  SplitInput input;
  input.rows.assign(rows.begin(), rows.end());
  return input;
}

// The histograms as plain cell lists (empty for unsampled features).
std::vector<Cells> cells_of(const SplitInput& input) {
  std::vector<Cells> out;
  for (const auto& hist : input.histograms) out.emplace_back(hist.begin(), hist.end());
  return out;
}

bool same_bits(const Cells& a, const Cells& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(HistCell)) != 0) return false;
  }
  return true;
}

bool same_bits(const std::vector<Cells>& a, const std::vector<Cells>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_bits(a[i], b[i])) return false;
  }
  return true;
}

// Every dataset feature has a histogram; the sampled ones match the reference
// (exactly, or within a relative tolerance for sums that round differently).
// A node without rows holds no histogram at all.
void expect_matches_reference(const Fixture& fx, const SplitInput& input, const Features& features,
                              const std::vector<float>& grad, const std::vector<float>& hess, bool exact,
                              const std::string& label) {
  const std::size_t n_features = fx.dataset.n_features();
  if (input.rows.empty()) {
    EXPECT_TRUE(input.histograms.empty()) << label;
    return;
  }
  ASSERT_EQ(input.histograms.size(), n_features) << label;
  std::size_t cursor = 0;
  for (std::uint32_t f = 0; f < n_features; ++f) {
    const auto& hist = input.histograms[f];
    if (cursor < features.size() && features[cursor] == f) {
      ++cursor;
      const Cells want = reference(fx, f, Rows(input.rows.begin(), input.rows.end()), grad, hess);
      ASSERT_EQ(hist.size(), want.size()) << label << " feature " << f;
      for (std::size_t b = 0; b < want.size(); ++b) {
        if (exact) {
          ASSERT_EQ(hist[b].grad, want[b].grad) << label << " feature " << f << " bin " << b;
          ASSERT_EQ(hist[b].hess, want[b].hess) << label << " feature " << f << " bin " << b;
        } else {
          ASSERT_NEAR(hist[b].grad, want[b].grad, 1e-3 + 1e-4 * std::fabs(want[b].grad)) << label << " f " << f;
          ASSERT_NEAR(hist[b].hess, want[b].hess, 1e-3 + 1e-4 * std::fabs(want[b].hess)) << label << " f " << f;
        }
      }
    } else {
      EXPECT_TRUE(hist.empty()) << label << " feature " << f;
      EXPECT_EQ(hist.capacity_bytes(), 0u) << label << " feature " << f;
    }
  }
}

constexpr std::size_t kRows = 20000;

// 8-bit: bin counts up to 256 (with 1-bin and 2-bin features); 16-bit: the
// same plus features wide enough to need 16-bit bins.
const std::vector<std::size_t> kBins8 = {2, 3, 17, 64, 255, 256, 1, 5, 100, 9};
const std::vector<std::size_t> kBins16 = {2, 3, 17, 64, 255, 257, 1, 5, 1000, 300};

const Fixture& fixture8() {
  static const Fixture fx = make_fixture(kRows, kBins8, 11);
  return fx;
}
const Fixture& fixture16() {
  static const Fixture fx = make_fixture(kRows, kBins16, 12);
  return fx;
}

TEST(CpuHistogramEngine, FixturesHaveTheIntendedWidths) {
  EXPECT_TRUE(fixture8().dataset.u8_bins);
  EXPECT_FALSE(fixture16().dataset.u8_bins);
}

// Both paths over row sets from empty to every row and feature subsets, at
// 1, 2 and 8 threads: with sums that are exact in float, every path must give
// the reference's bits, whatever it splits and however it schedules.
TEST(CpuHistogramEngine, BothPathsMatchReference) {
  std::vector<float> grad, hess;
  exact_gradients(kRows, 5, grad, hess);
  struct RowCase {
    const char* name;
    Rows rows;
  };
  const std::vector<RowCase> row_cases = {
      {"all", all_rows(kRows)},           {"none", {}},
      {"one", {kRows - 1}},               {"first", {0}},
      {"every 50th", every_kth(kRows, 50, 7)},  // small: direct task on the row-major path
      {"random 60%", random_rows(kRows, 0.6, 3)},  // large: split into parts
      {"all but last", every_kth(kRows - 1, 1)},
  };
  const std::vector<Features> feature_cases = {all_features(10), {2, 7}, {0}, {9}, {1, 4, 5, 8}};
  const CpuHistogramEngine engine;
  for (const Fixture* fx : {&fixture8(), &fixture16()}) {
    for (const int threads : {1, 2, 8}) {
      ThreadsGuard guard(threads);
      for (const RowCase& rc : row_cases) {
        for (const Features& features : feature_cases) {
          SplitInput input = input_with(rc.rows);
          engine.populate(fx->dataset, grad, hess, input, features);
          const std::string label = std::string(fx->dataset.u8_bins ? "8-bit" : "16-bit") + " threads " +
                                    std::to_string(threads) + " rows " + rc.name + " features " +
                                    std::to_string(features.size());
          expect_matches_reference(*fx, input, features, grad, hess, true, label);
        }
      }
    }
  }
}

// With sums that round: the column path adds in row order for every thread
// count (the bits of the plain reference); the row-major path does too for a
// node small enough for one direct task.
TEST(CpuHistogramEngine, InOrderPathsKeepReferenceBitsAtAnyThreadCount) {
  std::vector<float> grad, hess;
  real_gradients(kRows, 8, grad, hess);
  const CpuHistogramEngine engine;
  const Features features = all_features(10);
  struct Case {
    const Fixture* fx;
    Rows rows;
  };
  const std::vector<Case> cases = {
      {&fixture16(), all_rows(kRows)},                // no gather
      {&fixture16(), random_rows(kRows, 0.5, 9)},     // gathered
      {&fixture8(), every_kth(kRows, 40, 3)},         // one direct task
  };
  for (const Case& c : cases) {
    for (const int threads : {1, 2, 8}) {
      ThreadsGuard guard(threads);
      SplitInput input = input_with(c.rows);
      engine.populate(c.fx->dataset, grad, hess, input, features);
      expect_matches_reference(*c.fx, input, features, grad, hess, true,
                               "threads " + std::to_string(threads) + " rows " + std::to_string(c.rows.size()));
    }
  }
}

std::size_t total_cells(const Dataset& dataset, const Features& features) {
  std::size_t total = 0;
  for (const auto f : features) total += dataset.n_bins(f);
  return total;
}

// A node split into parts: its sums are fixed by the part count alone, which
// does not depend on the thread count, so every thread setting gives the same bits.
TEST(CpuHistogramEngine, SplitNodesSameBitsForAnyThreadCount) {
  const Fixture& fx = fixture8();
  std::vector<float> grad, hess;
  real_gradients(kRows, 21, grad, hess);
  const Features features = all_features(10);
  const CpuHistogramEngine engine;
  const std::size_t threshold = 16 * total_cells(fx.dataset, features);

  // rows x features / (16 x total cells) = 3: three parts at every thread count.
  const std::size_t n3 = 3 * threshold / features.size() + 1;
  ASSERT_LT(n3, kRows);
  const Rows three = every_kth(n3, 1);
  std::vector<Cells> at_one;
  for (const int threads : {1, 2, 8}) {
    ThreadsGuard guard(threads);
    SplitInput input = input_with(three);
    engine.populate(fx.dataset, grad, hess, input, features);
    expect_matches_reference(fx, input, features, grad, hess, false, "three parts");
    if (threads == 1) {
      at_one = cells_of(input);
    } else {
      EXPECT_TRUE(same_bits(cells_of(input), at_one)) << "threads " << threads;
    }
  }

  // Many parts: neither the thread count nor dynamic scheduling shows in the sums.
  const Rows rows = all_rows(kRows);
  SplitInput first = input_with(rows);
  {
    ThreadsGuard guard(1);
    engine.populate(fx.dataset, grad, hess, first, features);
  }
  expect_matches_reference(fx, first, features, grad, hess, false, "many parts");
  for (const int threads : {2, 8, 8, 8}) {
    ThreadsGuard guard(threads);
    SplitInput again = input_with(rows);
    engine.populate(fx.dataset, grad, hess, again, features);
    EXPECT_TRUE(same_bits(cells_of(again), cells_of(first))) << "threads " << threads;
  }
}

// Several nodes in one call (empty, tiny, direct, split, every row) get what
// each gets alone, on both paths.
TEST(CpuHistogramEngine, ManyInputsEqualSingleCalls) {
  std::vector<float> grad, hess;
  real_gradients(kRows, 31, grad, hess);
  const Features features = {0, 2, 3, 5, 8, 9};
  const std::vector<Rows> row_sets = {{}, {17}, every_kth(kRows, 60, 1), random_rows(kRows, 0.3, 4),
                                      every_kth(kRows, 2, 1), all_rows(kRows)};
  const CpuHistogramEngine engine;
  for (const Fixture* fx : {&fixture8(), &fixture16()}) {
    for (const int threads : {1, 8}) {
      ThreadsGuard guard(threads);
      std::vector<SplitInput> together;
      for (const Rows& rows : row_sets) together.push_back(input_with(rows));
      std::vector<std::reference_wrapper<SplitInput>> refs(together.begin(), together.end());
      engine.populate_many(fx->dataset, grad, hess, refs, features);
      for (std::size_t i = 0; i < row_sets.size(); ++i) {
        SplitInput alone = input_with(row_sets[i]);
        engine.populate(fx->dataset, grad, hess, alone, features);
        EXPECT_TRUE(same_bits(cells_of(together[i]), cells_of(alone)))
            << (fx->dataset.u8_bins ? "8-bit" : "16-bit") << " input " << i << " threads " << threads;
        expect_matches_reference(*fx, together[i], features, grad, hess, false, "together");
      }
    }
  }
}

// Totals-only nodes: the first sampled feature with bins gets exactly the
// cells a full populate gives it (split nodes included: the part count still
// follows every sampled feature), every other histogram is empty.
TEST(CpuHistogramEngine, TotalsOnlyFillsTheFirstFeatureWithFullSums) {
  std::vector<float> grad, hess;
  real_gradients(kRows, 41, grad, hess);
  const std::vector<Rows> row_sets = {{}, {17}, every_kth(kRows, 60, 1), random_rows(kRows, 0.3, 4),
                                      all_rows(kRows)};
  const CpuHistogramEngine engine;
  for (const Fixture* fx : {&fixture8(), &fixture16()}) {
    // Every feature; a list that starts at the one-bin feature 6; one
    // without feature 0.
    for (const Features& features : {all_features(10), Features{6, 8, 9}, Features{1, 4}}) {
      for (const int threads : {1, 8}) {
        ThreadsGuard guard(threads);
        std::vector<SplitInput> totals, full;
        for (const Rows& rows : row_sets) {
          totals.push_back(input_with(rows));
          full.push_back(input_with(rows));
        }
        std::vector<std::reference_wrapper<SplitInput>> t(totals.begin(), totals.end());
        std::vector<std::reference_wrapper<SplitInput>> f(full.begin(), full.end());
        engine.populate_totals_many(fx->dataset, grad, hess, t, features);
        engine.populate_many(fx->dataset, grad, hess, f, features);
        std::uint32_t first = 0;
        while (fx->dataset.n_bins(features[first]) == 0) ++first;
        for (std::size_t i = 0; i < row_sets.size(); ++i) {
          if (row_sets[i].empty()) {
            EXPECT_TRUE(totals[i].histograms.empty());
            EXPECT_TRUE(full[i].histograms.empty());
            continue;
          }
          ASSERT_EQ(totals[i].histograms.size(), fx->dataset.n_features());
          for (std::uint32_t k = 0; k < fx->dataset.n_features(); ++k) {
            const auto& h = totals[i].histograms[k];
            if (k == features[first]) {
              EXPECT_TRUE(same_bits(Cells(h.begin(), h.end()),
                                    Cells(full[i].histograms[k].begin(), full[i].histograms[k].end())))
                  << "input " << i << " threads " << threads;
            } else {
              EXPECT_TRUE(h.empty()) << "feature " << k;
            }
          }
          const tavrel::HistCell a = tavrel::node_totals(totals[i]), b = tavrel::node_totals(full[i]);
          EXPECT_EQ(a.grad, b.grad);
          EXPECT_EQ(a.hess, b.hess);
        }
      }
    }
  }
}

// More than 2048 features: the row-major copy is read block by block, and
// features 2047 and 2048 lie in different blocks.
TEST(CpuHistogramEngine, WideDatasetsAreReadInFeatureBlocks) {
  const std::size_t n_features = 4200;
  const std::size_t n_rows = 300;
  std::vector<std::size_t> n_bins(n_features, 3);
  n_bins[2047] = 7;
  n_bins[2048] = 40;
  n_bins[4199] = 256;
  const Fixture fx = make_fixture(n_rows, n_bins, 77, 0.2);
  ASSERT_TRUE(fx.dataset.u8_bins);
  std::vector<float> grad, hess;
  exact_gradients(n_rows, 78, grad, hess);
  const CpuHistogramEngine engine;
  const std::vector<Features> feature_cases = {
      {0, 5, 2047, 2048, 2049, 4095, 4096, 4199}, {2047, 2048}, {2048}, {4100, 4199}, all_features(n_features)};
  const std::vector<Rows> row_cases = {all_rows(n_rows), every_kth(n_rows, 3, 1), {5, 299}};
  for (const int threads : {1, 8}) {
    ThreadsGuard guard(threads);
    for (const Features& features : feature_cases) {
      for (const Rows& rows : row_cases) {
        SplitInput input = input_with(rows);
        engine.populate(fx.dataset, grad, hess, input, features);
        expect_matches_reference(fx, input, features, grad, hess, true,
                                 "features " + std::to_string(features.size()) + " rows " +
                                     std::to_string(rows.size()));
      }
    }
  }
}

// No sampled feature: only empty histograms, and the profile is untouched.
// Otherwise every call counts rows x sampled features, and only the 8-bit
// path adds row-major seconds.
TEST(CpuHistogramEngine, ProfileCounters) {
  auto& prof = tavrel::detail::Profiler<tavrel::detail::GrowProfiler>::instance();
  std::vector<float> grad, hess;
  exact_gradients(kRows, 1, grad, hess);
  const CpuHistogramEngine engine;

  for (const Fixture* fx : {&fixture8(), &fixture16()}) {
    const double adds0 = prof.adds, row0 = prof.row_s;
    SplitInput a = input_with(every_kth(kRows, 3));
    SplitInput b = input_with({});
    std::vector<std::reference_wrapper<SplitInput>> refs = {a, b};
    engine.populate_many(fx->dataset, grad, hess, refs, Features{});
    ASSERT_EQ(a.histograms.size(), 10u);
    for (const auto& h : a.histograms) EXPECT_TRUE(h.empty());
    EXPECT_TRUE(b.histograms.empty());  // no rows, no histograms
    EXPECT_EQ(prof.adds, adds0);
    EXPECT_EQ(prof.row_s, row0);

    SplitInput c = input_with(every_kth(kRows, 3));
    SplitInput d = input_with(all_rows(kRows));
    SplitInput e = input_with({});
    std::vector<std::reference_wrapper<SplitInput>> refs2 = {c, d, e};
    engine.populate_many(fx->dataset, grad, hess, refs2, Features{1, 2, 6});
    EXPECT_EQ(prof.adds - adds0, static_cast<double>(c.rows.size() + kRows) * 3.0);
    if (fx->dataset.u8_bins) {
      EXPECT_GT(prof.row_s, row0);
    } else {
      EXPECT_EQ(prof.row_s, row0);
    }
  }
}

// Bad arguments are refused before any input changes; histograms an input
// already holds are replaced, not appended to.
TEST(CpuHistogramEngine, ArgumentsAndPreviousHistograms) {
  const Fixture& fx = fixture8();
  std::vector<float> grad, hess;
  exact_gradients(kRows, 2, grad, hess);
  const CpuHistogramEngine engine;
  const std::vector<float> short_grad(kRows - 1, 0.0f);
  struct Case {
    const char* name;
    Features features;
    Rows rows;
    bool short_gradients;
  };
  const Case cases[] = {
      {"unsorted", {3, 2}, {1, 2}, false},
      {"repeated", {2, 2}, {1, 2}, false},
      {"feature out of range", {2, 10}, {1, 2}, false},
      {"row out of range", {2}, {1, static_cast<std::uint32_t>(kRows)}, false},
      {"gradients too short", {2}, {1, 2}, true},
  };
  for (const Case& c : cases) {
    SplitInput input = input_with(c.rows);
    input.histograms.emplace_back(4);
    const std::span<const float> g = c.short_gradients ? std::span<const float>(short_grad) : grad;
    EXPECT_THROW(engine.populate(fx.dataset, g, hess, input, c.features), std::invalid_argument) << c.name;
    ASSERT_EQ(input.histograms.size(), 1u) << c.name;
    EXPECT_EQ(input.histograms[0].size(), 4u) << c.name;
  }

  // Empty gradients are fine when nothing is sampled: nothing is read.
  SplitInput nothing = input_with({1, 2});
  engine.populate(fx.dataset, {}, {}, nothing, {});
  EXPECT_EQ(nothing.histograms.size(), 10u);

  SplitInput stale = input_with(every_kth(kRows, 7));
  for (int i = 0; i < 3; ++i) stale.histograms.emplace_back(5);
  const Features features = {2, 7};
  engine.populate(fx.dataset, grad, hess, stale, features);
  expect_matches_reference(fx, stale, features, grad, hess, true, "stale");
}

// Histogram blocks come back from the pool holding earlier nodes' sums:
// every path sets each cell in full (a direct task, a node cut into parts,
// the column scans).
TEST(CpuHistogramEngine, ReusedBlocksAreOverwritten) {
  std::vector<float> grad, hess;
  exact_gradients(kRows, 5, grad, hess);
  const CpuHistogramEngine engine;
  const Features features = all_features(10);
  for (const Fixture* fx : {&fixture8(), &fixture16()}) {
    for (const int threads : {1, 8}) {
      ThreadsGuard guard(threads);
      for (const Rows& rows : {every_kth(kRows, 50, 7), random_rows(kRows, 0.6, 3)}) {
        {
          // Blocks of every size the fill takes, full of NaN, back in the pool.
          std::vector<Histogram> dirty;
          for (const auto f : features) {
            Histogram h(fx->dataset.n_bins(f));
            std::fill(h.begin(), h.end(), HistCell{std::nanf(""), std::nanf("")});
            dirty.push_back(std::move(h));
          }
        }
        SplitInput input = input_with(rows);
        engine.populate(fx->dataset, grad, hess, input, features);
        expect_matches_reference(*fx, input, features, grad, hess, true,
                                 std::string(fx->dataset.u8_bins ? "8-bit" : "16-bit") + " threads " +
                                     std::to_string(threads) + " rows " + std::to_string(rows.size()));
      }
    }
  }
}

// A feature whose mapper has no cuts has no cells: its histogram stays empty
// and the other features are not disturbed (the row-major path must not write
// its bin into a neighbour's cells).
TEST(CpuHistogramEngine, FeatureWithoutBins) {
  std::vector<float> grad, hess;
  exact_gradients(3000, 4, grad, hess);
  const CpuHistogramEngine engine;
  for (const std::size_t wide : {std::size_t{4}, std::size_t{400}}) {
    const Fixture fx = make_fixture(3000, {3, 0, 5, wide, 0}, 6);
    const Features features = {0, 1, 2, 3, 4};
    for (const Rows& rows : {all_rows(3000), every_kth(3000, 2), every_kth(3000, 100)}) {
      SplitInput input = input_with(rows);
      engine.populate(fx.dataset, grad, hess, input, features);
      ASSERT_EQ(input.histograms.size(), 5u);
      EXPECT_TRUE(input.histograms[1].empty());
      EXPECT_TRUE(input.histograms[4].empty());
      const Features with_cells = {0, 2, 3};
      for (const auto f : with_cells) {
        const Cells want = reference(fx, f, rows, grad, hess);
        EXPECT_TRUE(same_bits(Cells(input.histograms[f].begin(), input.histograms[f].end()), want))
            << "feature " << f << " wide " << wide;
      }
    }
  }
}

}  // namespace
