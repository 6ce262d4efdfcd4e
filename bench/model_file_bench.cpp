// Saving and loading a model of 1,000 full depth-8 dense trees (511 nodes
// each, with gains and covers) over 28 features.

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "booster/combinations.hpp"
#include "io/model_file.hpp"
#include "registry/registry.hpp"

namespace {

using namespace tavrel;

// Measures model file writing and reading on one shared model whose trees are filled with random
// values rather than trained. model() assembles it on first use and also saves it once, so the
// load benchmark has a file even when it runs alone. The save benchmark then rewrites that same
// path.
constexpr std::size_t kCols = 28;
constexpr std::size_t kTrees = 1000;
constexpr std::size_t kDepth = 8;

// Lays the tree out in heap order, with the children of node i at 2i + 1 and 2i + 2. For depth 8,
// n is 512 - 1 = 511.
DenseTree full_tree(std::mt19937& rng) {
  std::uniform_int_distribution<std::uint32_t> feature(0, kCols - 1);
  std::normal_distribution<float> value;
  const std::size_t n = (std::size_t{2} << kDepth) - 1;
  std::vector<DenseTree::Node> nodes(n);
  std::vector<float> gains(n, 0.0f), covers(n);
  // Runs from the last node to the root, because an inner node's cover is the sum of its
  // children's covers, which must already be set.
  for (std::size_t i = n; i-- > 0;) {
    // Node 254 has its left child at 509 and is the last inner node; node 255 would need 511, so
    // 255 to 510 are the 256 leaves.
    if (2 * i + 1 < n) {
      nodes[i] = {feature(rng), value(rng), static_cast<std::uint32_t>(2 * i + 1),
                  static_cast<std::uint32_t>(2 * i + 2), (rng() & 1u) != 0};
      gains[i] = std::abs(value(rng));
      covers[i] = covers[2 * i + 1] + covers[2 * i + 2];
    } else {
      nodes[i] = {kLeafFeature, value(rng), 0, 0, false};
      covers[i] = static_cast<float>(1 + rng() % 100);
    }
  }
  return DenseTree(std::move(nodes), {kDepth, n / 2 + 1}, std::move(gains), std::move(covers));
}

struct Model {
  Config config;
  BinMappers mappers;
  std::unique_ptr<IBooster> booster;
  std::string path;
};

const Model& model() {
  static const Model m = [] {
    Model out;
    std::vector<BinMapper> mappers(kCols);
    std::vector<std::string> names(kCols, "feature");
    for (BinMapper& mapper : mappers) {
      // Cuts ascend from 0 to 2.53, and the infinite one closes the last bin, giving 255 per
      // feature.
      for (int c = 0; c < 254; ++c) mapper.cuts.push_back(static_cast<float>(c) * 0.01f);
      mapper.cuts.push_back(std::numeric_limits<float>::infinity());
    }
    out.mappers = BinMappers(std::move(mappers), std::move(names));
    out.booster = make_booster(out.config);
    // The reference cast throws std::bad_cast if the default configuration stops selecting exactly
    // this combination. It is needed to reach the trees member and append to it directly.
    auto& booster = dynamic_cast<Booster<MSEObjective, CpuDepthwiseGrower, AllRowsSampler>&>(*out.booster);
    std::mt19937 rng(3);
    for (std::size_t t = 0; t < kTrees; ++t) booster.trees.push_back(full_tree(rng));
    out.path = (std::filesystem::temp_directory_path() / ("tavrel_bench_model_" + std::to_string(::getpid()))).string();
    io::save_booster(*out.booster, out.path, out.mappers, out.config);
    return out;
  }();
  return m;
}

void BM_SaveModel(benchmark::State& state) {
  const Model& m = model();
  for (auto _ : state) io::save_booster(*m.booster, m.path, m.mappers, m.config);
  // Read after the loop, so the size query is not timed.
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(m.path));
}
BENCHMARK(BM_SaveModel)->Unit(benchmark::kMillisecond);

void BM_LoadModel(benchmark::State& state) {
  const Model& m = model();
  for (auto _ : state) {
    io::LoadedBooster loaded = io::load_booster(m.path);
    benchmark::DoNotOptimize(loaded.booster.get());
  }
}
BENCHMARK(BM_LoadModel)->Unit(benchmark::kMillisecond);

}  // namespace
