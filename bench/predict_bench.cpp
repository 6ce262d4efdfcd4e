// Prediction of a whole model: 100 depth-6 trees over 28 features, for both
// tree kinds, on one thread and on eight: raw scores; staged scores, leaf
// indices and feature contributions on a tenth of the rows (their outputs
// are trees or features x rows values).

#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>

#include "booster/contributions.hpp"
#include "booster/leaf_indices.hpp"
#include "booster/prediction.hpp"
#include "common/parallel.hpp"
#include "tree/tree.hpp"

namespace {

using tavrel::DenseTree;
using tavrel::FeatureMatrix;
using tavrel::ObliviousTree;

// Times four prediction calls on synthetic models built from fixed seeds, so runs with different
// thread counts score the same trees and rows. Each benchmark builds its trees with model, takes
// its input from a shared cache, sets the global thread request, runs the timed loop and puts the
// old request back. Contributions also need covers, which are added once the trees exist.
// Throughput counts rows, so one item stands for a pass through all 100 trees.
constexpr std::size_t kCols = 28;
constexpr std::size_t kTrees = 100;
constexpr int kDepth = 6;

DenseTree dense_tree(std::mt19937& rng) {
  std::uniform_int_distribution<std::uint32_t> feature(0, kCols - 1);
  std::normal_distribution<float> value;
  // A complete tree of depth d has 2^(d+1) - 1 nodes: depth 6 gives 127, of which n / 2 + 1 = 64
  // are leaves.
  const std::size_t n = (std::size_t{2} << kDepth) - 1;
  std::vector<DenseTree::Node> nodes(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Nodes are numbered level by level, so a node is a split exactly when its left child 2i + 1
    // fits. With 127 nodes, node 62 has children 125 and 126, and node 63 is the first leaf.
    if (2 * i + 1 < n) {
      nodes[i] = DenseTree::Node{feature(rng), value(rng), static_cast<std::uint32_t>(2 * i + 1),
                                 static_cast<std::uint32_t>(2 * i + 2), (rng() & 1u) != 0};
    } else {
      nodes[i] = DenseTree::Node{tavrel::kLeafFeature, value(rng), 0, 0, false};
    }
  }
  return DenseTree(std::move(nodes), {kDepth, n / 2 + 1}, std::vector<float>(n), {});
}

ObliviousTree oblivious_tree(std::mt19937& rng) {
  std::uniform_int_distribution<std::uint32_t> feature(0, kCols - 1);
  std::normal_distribution<float> value;
  std::vector<ObliviousTree::LevelSplit> splits(kDepth);
  for (auto& s : splits) s = {feature(rng), value(rng), (rng() & 1u) != 0};
  // Every node of a level shares one split, so six splits lead to 2^6 = 64 leaves.
  std::vector<float> leaves(std::size_t{1} << kDepth);
  for (float& v : leaves) v = value(rng);
  return ObliviousTree(std::move(splits), std::move(leaves), std::vector<float>(kDepth), {});
}

// Covers as training records them: leaves from 1 to 100 rows, each split
// the sum of its children (the dense trees are complete, children of i at
// 2i + 1 and 2i + 2). Drawn from a generator of their own, so that the
// trees are those of the other benchmarks.
void add_covers(std::vector<DenseTree>& trees) {
  std::mt19937 rng(13);
  for (DenseTree& tree : trees) {
    tree.covers.assign(tree.nodes.size(), 0.0f);
    // Walks from the last node to the root, so both children have their covers before the parent
    // adds them: covers[62] is covers[125] + covers[126]. Testing before the decrement lets the
    // unsigned index reach 0 and stop there.
    for (std::size_t i = tree.nodes.size(); i-- > 0;) {
      const DenseTree::Node& node = tree.nodes[i];
      tree.covers[i] = node.is_leaf() ? static_cast<float>(1 + rng() % 100)
                                      : tree.covers[node.left] + tree.covers[node.right];
    }
  }
}

void add_covers(std::vector<ObliviousTree>& trees) {
  std::mt19937 rng(13);
  for (ObliviousTree& tree : trees) {
    tree.covers.resize(tree.leaves.size());
    for (float& c : tree.covers) c = static_cast<float>(1 + rng() % 100);
  }
}

template <class Tree>
std::vector<Tree> model() {
  // Restarting from the same seed on each call gives every benchmark of one tree kind the same
  // model.
  std::mt19937 rng(5);
  std::vector<Tree> trees;
  for (std::size_t i = 0; i < kTrees; ++i) {
    if constexpr (std::is_same_v<Tree, DenseTree>) {
      trees.push_back(dense_tree(rng));
    } else {
      trees.push_back(oblivious_tree(rng));
    }
  }
  return trees;
}

// One value in 50 is NaN, or (with_nan false) none.
const std::vector<float>& matrix(std::size_t rows, bool with_nan = true) {
  // One buffer per variant lives for the whole process, so the 28 million values of a million rows
  // are not drawn again on every call. A buffer only grows: it may hold more than rows * kCols
  // values, so callers pass their own row count. Growing can move the data, so a pointer from an
  // earlier call must not be used after a larger request.
  static std::vector<float> x[2];
  std::vector<float>& m = x[with_nan ? 1 : 0];
  if (m.size() < rows * kCols) {
    std::mt19937 rng(9);
    std::normal_distribution<float> value;
    m.resize(rows * kCols);
    for (float& v : m) {
      const bool missing = rng() % 50 == 0;
      // A missing entry in the NaN variant draws no normal value, so the variants differ in more
      // than the NaN positions: after the first NaN their generators are out of step.
      v = missing && with_nan ? std::numeric_limits<float>::quiet_NaN() : value(rng);
    }
  }
  return m;
}

// args: rows, threads, NaN in the input (0 or 1)
template <class Tree>
void BM_Predict(benchmark::State& state) {
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  const auto trees = model<Tree>();
  const bool with_nan = state.range(2) != 0;
  const FeatureMatrix X(matrix(rows, with_nan).data(), rows, kCols);
  std::vector<float> out(rows);
  // The thread request is process-wide, so it is put back after the loop; otherwise this run's
  // setting would carry over to the next benchmark.
  const std::int32_t saved = tavrel::parallel::requested_threads.load();
  tavrel::parallel::requested_threads.store(static_cast<std::int32_t>(state.range(1)));
  for (auto _ : state) {
    tavrel::internal::predict_raw<Tree>(trees, 0.5f, 0.1f, X, out);
    benchmark::DoNotOptimize(out.data());
  }
  tavrel::parallel::requested_threads.store(saved);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
}
// Real time is used because the default clock counts the CPU time of the calling thread and would
// miss work done on others. The third run repeats the first without NaN, which shows what missing
// values cost.
BENCHMARK(BM_Predict<DenseTree>)
    ->Args({1000000, 1, 1})
    ->Args({1000000, 8, 1})
    ->Args({1000000, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Predict<ObliviousTree>)
    ->Args({1000000, 1, 1})
    ->Args({1000000, 8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// args: rows, threads
template <class Tree>
void BM_PredictStaged(benchmark::State& state) {
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  const auto trees = model<Tree>();
  const FeatureMatrix X(matrix(rows).data(), rows, kCols);
  std::vector<float> out(rows * kTrees);
  const std::int32_t saved = tavrel::parallel::requested_threads.load();
  tavrel::parallel::requested_threads.store(static_cast<std::int32_t>(state.range(1)));
  for (auto _ : state) {
    tavrel::internal::predict_staged_raw<Tree>(trees, 0.5f, 0.1f, X, out);
    benchmark::DoNotOptimize(out.data());
  }
  tavrel::parallel::requested_threads.store(saved);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_PredictStaged<DenseTree>)->Args({100000, 1})->Args({100000, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PredictStaged<ObliviousTree>)
    ->Args({100000, 1})
    ->Args({100000, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// args: rows, threads
template <class Tree>
void BM_PredictLeaf(benchmark::State& state) {
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  const auto trees = model<Tree>();
  const FeatureMatrix X(matrix(rows).data(), rows, kCols);
  std::vector<std::uint32_t> out(rows * kTrees);
  const std::int32_t saved = tavrel::parallel::requested_threads.load();
  tavrel::parallel::requested_threads.store(static_cast<std::int32_t>(state.range(1)));
  for (auto _ : state) {
    tavrel::internal::predict_leaf<Tree>(trees, X, out);
    benchmark::DoNotOptimize(out.data());
  }
  tavrel::parallel::requested_threads.store(saved);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_PredictLeaf<DenseTree>)->Args({100000, 1})->Args({100000, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PredictLeaf<ObliviousTree>)
    ->Args({100000, 1})
    ->Args({100000, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// args: rows, threads. The oblivious model converts its trees on every call,
// as the booster does.
template <class Tree>
void BM_PredContribs(benchmark::State& state) {
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  auto trees = model<Tree>();
  add_covers(trees);
  const FeatureMatrix X(matrix(rows).data(), rows, kCols);
  // Each row takes one slot per feature and one more, 29 in all, so 100,000 rows need 2.9 million
  // doubles.
  std::vector<double> out(rows * (kCols + 1));
  const std::int32_t saved = tavrel::parallel::requested_threads.load();
  tavrel::parallel::requested_threads.store(static_cast<std::int32_t>(state.range(1)));
  for (auto _ : state) {
    tavrel::internal::pred_contribs(std::span<const Tree>(trees), 0.1f, 0.5f, X, out, kCols);
    benchmark::DoNotOptimize(out.data());
  }
  tavrel::parallel::requested_threads.store(saved);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_PredContribs<DenseTree>)->Args({100000, 1})->Args({100000, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PredContribs<ObliviousTree>)
    ->Args({100000, 1})
    ->Args({100000, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
