// Hot loops of the tree layer that need no dataset: the split finders,
// dense-tree prediction and TreeSHAP.

#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/parallel.hpp"
#include "tree/split_finder.hpp"
#include "tree/tree.hpp"
#include "tree/tree_shap.hpp"

namespace {

using tavrel::DenseTree;
using tavrel::FeatureMatrix;
using tavrel::HistCell;
using tavrel::Histogram;
using tavrel::SplitInput;
using tavrel::TreeConfig;

// Times the node and level split finders, dense-tree prediction and TreeSHAP on inputs drawn from
// fixed seeds before each timed loop. random_node feeds the finders: each histogram cell pairs a
// standard normal value with one uniform from 0 to 2, with no data rows behind it, while rows only
// gets a size. complete_tree and random_rows feed the other two and must agree on 20 features;
// both draw from one generator, the tree first.
SplitInput random_node(std::mt19937& rng, std::size_t n_features, std::size_t n_bins) {
  std::normal_distribution<float> g;
  std::uniform_real_distribution<float> h(0.0f, 2.0f);
  SplitInput in;
  in.histograms.reserve(n_features);
  for (std::size_t f = 0; f < n_features; ++f) {
    Histogram hist(n_bins);
    for (HistCell& c : hist) c = HistCell{g(rng), h(rng)};
    in.histograms.push_back(std::move(hist));
  }
  in.rows.resize(10000);
  return in;
}

// args: features, bins, monotone (0/1)
void BM_NodeSplitFinder(benchmark::State& state) {
  std::mt19937 rng(1);
  const SplitInput in = random_node(rng, static_cast<std::size_t>(state.range(0)),
                                    static_cast<std::size_t>(state.range(1)));
  TreeConfig cfg;
  // One constraint of 1 per feature; with the argument at 0 the configuration keeps its default.
  if (state.range(2) != 0) cfg.monotone_constraints.assign(static_cast<std::size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::HistogramNodeSplitFinder::find(in, cfg));
  // Items are features times bins less two: 100 features with 256 bins count as 25,400 per search.
  state.SetItemsProcessed(state.iterations() * state.range(0) * (state.range(1) - 2));
}
BENCHMARK(BM_NodeSplitFinder)->Args({100, 256, 0})->Args({100, 256, 1})->Args({1000, 64, 0});

// args: nodes, features, bins
void BM_LevelSplitFinder(benchmark::State& state) {
  std::mt19937 rng(2);
  std::vector<SplitInput> level;
  for (int k = 0; k < state.range(0); ++k) {
    level.push_back(random_node(rng, static_cast<std::size_t>(state.range(1)),
                                static_cast<std::size_t>(state.range(2))));
  }
  const TreeConfig cfg;
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::HistogramLevelSplitFinder::find(level, cfg));
  // The same count taken over the nodes of the level: 16 * 100 * 254 = 406,400 per search.
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1) * (state.range(2) - 2));
}
BENCHMARK(BM_LevelSplitFinder)->Args({16, 100, 256});

// A complete tree of the given depth over 20 features.
DenseTree complete_tree(std::mt19937& rng, int depth) {
  std::vector<DenseTree::Node> nodes;
  std::vector<float> covers;
  std::uniform_int_distribution<std::uint32_t> feature(0, 19);
  std::normal_distribution<float> value;
  const std::size_t n = (std::size_t{2} << depth) - 1;
  nodes.resize(n);
  covers.resize(n);
  // Children have larger indices than their parent, so counting down fills both child covers
  // before the parent adds them. Depth 8 gives 511 nodes, with the leaves at 255 to 510.
  for (std::size_t i = n; i-- > 0;) {
    if (2 * i + 1 < n) {
      nodes[i] = DenseTree::Node{feature(rng), value(rng), static_cast<std::uint32_t>(2 * i + 1),
                                 static_cast<std::uint32_t>(2 * i + 2), (i % 2) == 0};
      covers[i] = covers[2 * i + 1] + covers[2 * i + 2];
    } else {
      nodes[i] = DenseTree::Node{tavrel::kLeafFeature, value(rng), 0, 0, false};
      covers[i] = static_cast<float>(1 + rng() % 100);
    }
  }
  // The depth is a runtime int, which the braces would reject as a narrowing conversion without
  // the cast.
  return DenseTree(std::move(nodes), {static_cast<std::size_t>(depth), n / 2 + 1},
                   std::vector<float>(n, 0.0f), std::move(covers));
}

std::vector<float> random_rows(std::mt19937& rng, std::size_t rows) {
  std::normal_distribution<float> value;
  std::vector<float> x(rows * 20);
  for (float& v : x) v = (rng() % 20 == 0) ? std::numeric_limits<float>::quiet_NaN() : value(rng);
  return x;
}

void BM_DenseTreePredict(benchmark::State& state) {
  std::mt19937 rng(3);
  const DenseTree tree = complete_tree(rng, 8);
  const std::size_t rows = 100000;
  const std::vector<float> x = random_rows(rng, rows);
  std::vector<float> out(rows, 0.0f);
  tavrel::parallel::requested_threads.store(static_cast<std::int32_t>(state.range(0)));
  for (auto _ : state) tree.predict(FeatureMatrix(x.data(), rows, 20), out);
  // 0 is the automatic thread count, so later benchmarks are not held to this one's setting.
  tavrel::parallel::requested_threads.store(0);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_DenseTreePredict)->Arg(1)->Arg(4)->UseRealTime();

void BM_TreeShapRow(benchmark::State& state) {
  std::mt19937 rng(4);
  const DenseTree tree = complete_tree(rng, static_cast<int>(state.range(0)));
  const std::vector<float> x = random_rows(rng, 64);
  const FeatureMatrix X(x.data(), 64, 20);
  // One slot for each of the 20 features and one more. It is not cleared between rows, as its
  // values are never read here.
  std::vector<double> phi(21, 0.0);
  std::uint32_t r = 0;
  for (auto _ : state) {
    tavrel::tree_shap(tree, X, r, phi);
    // Cycling through the 64 rows averages the time over many paths, some of them with NaN,
    // instead of measuring a single row.
    r = (r + 1) % 64;
  }
  benchmark::DoNotOptimize(phi.data());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TreeShapRow)->Arg(6)->Arg(10);

}  // namespace
