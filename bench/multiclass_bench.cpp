// Softmax training: 10 classes, 200,000 x 28 rows, 50 rounds on the
// depthwise grower (500 trees), on one thread and on eight; beside it, as a
// reference, 500 rounds of a squared-error model on the same rows (500 trees
// too); and the softmax round's own per-row work alone (one pass of class
// probabilities, then per class one pass of gradients and one of score
// updates), to show its share of a round; and the prediction of a trained
// softmax model (classes, probabilities, the loss) over the same rows.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "booster/softmax.hpp"
#include "common/parallel.hpp"
#include "config/config.hpp"
#include "data/bin_mappers.hpp"
#include "data/dataset.hpp"
#include "registry/registry.hpp"

namespace {

using namespace tavrel;

constexpr std::size_t kRows = 200'000;
constexpr std::size_t kFeatures = 28;
constexpr std::size_t kClasses = 10;
constexpr std::uint32_t kRounds = 50;

// Normal features; the class is the argmax of ten noisy linear scores, each
// on a few features, so that every class's trees find splits.
struct ClassSet {
  std::vector<float> x;
  std::vector<float> labels;
  Dataset dataset;
};

const ClassSet& class_set() {
  static const ClassSet set = [] {
    ClassSet s;
    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    s.x.resize(kRows * kFeatures);
    for (float& v : s.x) v = normal(rng);
    s.labels.resize(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
      const float* row = &s.x[r * kFeatures];
      std::size_t best = 0;
      float top = -INFINITY;
      for (std::size_t k = 0; k < kClasses; ++k) {
        const float score = row[k] + 0.5f * row[(k + 3) % kFeatures] * row[(k + 11) % kFeatures] +
                            0.7f * normal(rng);
        if (score > top) top = score, best = k;
      }
      s.labels[r] = static_cast<float>(best);
    }
    std::vector<std::string> names(kFeatures, "f");
    const FeatureMatrix X(s.x.data(), kRows, kFeatures);
    const BinMappers mappers = BinMappers::fit(X, names, BinMapperConfig{}, {});
    s.dataset = Dataset::bin(X, s.labels, mappers, DataConfig{}, nullptr, {});
    return s;
  }();
  return set;
}

void train(benchmark::State& state, const std::string& objective, std::uint32_t rounds) {
  const ClassSet& s = class_set();
  Config config;
  config.dispatch.objective_name = objective;
  config.dispatch.grower_name = "depthwise";
  config.objective.n_classes = kClasses;
  config.booster.learning_rate = 0.1f;
  parallel::requested_threads.store(static_cast<std::int32_t>(state.range(0)), std::memory_order_relaxed);
  for (auto _ : state) {
    std::unique_ptr<IBooster> booster = make_booster(config);
    for (std::uint32_t round = 0; round < rounds; ++round) booster->update_one_iter(s.dataset);
    state.PauseTiming();  // the loss is reported, not timed
    state.counters["trees"] = static_cast<double>(booster->n_trees());
    state.counters["train_loss"] = booster->eval(FeatureMatrix(s.x.data(), kRows, kFeatures), s.labels);
    state.ResumeTiming();
  }
  parallel::requested_threads.store(0, std::memory_order_relaxed);
}

void BM_SoftmaxTraining(benchmark::State& state) { train(state, "softmax", kRounds); }
BENCHMARK(BM_SoftmaxTraining)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SquaredErrorReference(benchmark::State& state) { train(state, "mse", kRounds * kClasses); }
BENCHMARK(BM_SquaredErrorReference)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One round's row loops without the trees: the work a round adds on top of
// growing its K trees.
void BM_SoftmaxRoundLoops(benchmark::State& state) {
  const ClassSet& s = class_set();
  std::vector<float> scores(kRows * kClasses);
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  for (float& v : scores) v = normal(rng);
  std::vector<float> probabilities(scores.size()), grad(kRows), hess(kRows), values(kRows);
  std::vector<std::uint32_t> classes(kRows);
  for (float& v : values) v = 0.01f * normal(rng);
  parallel::requested_threads.store(static_cast<std::int32_t>(state.range(0)), std::memory_order_relaxed);
  for (auto _ : state) {
    internal::compute_class_probabilities(scores, kClasses, probabilities);
    internal::label_classes(s.labels, kClasses, classes);
    for (std::size_t k = 0; k < kClasses; ++k) {
      internal::compute_class_gradients(probabilities, kClasses, k, classes, {}, grad, hess);
      internal::update_class_scores(scores, kClasses, k, values, 0.1f);
    }
    benchmark::DoNotOptimize(scores.data());
    benchmark::DoNotOptimize(hess.data());
  }
  parallel::requested_threads.store(0, std::memory_order_relaxed);
}
BENCHMARK(BM_SoftmaxRoundLoops)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A model of kPredictRounds rounds (kClasses trees each), trained once on
// eight threads.
constexpr std::uint32_t kPredictRounds = 20;

const IBooster& trained_model() {
  static const std::unique_ptr<IBooster> model = [] {
    Config config;
    config.dispatch.objective_name = "softmax";
    config.dispatch.grower_name = "depthwise";
    config.objective.n_classes = kClasses;
    config.booster.learning_rate = 0.1f;
    parallel::requested_threads.store(8, std::memory_order_relaxed);
    std::unique_ptr<IBooster> booster = make_booster(config);
    for (std::uint32_t round = 0; round < kPredictRounds; ++round) booster->update_one_iter(class_set().dataset);
    parallel::requested_threads.store(0, std::memory_order_relaxed);
    return booster;
  }();
  return *model;
}

// Class ids of every row.
void BM_SoftmaxPredict(benchmark::State& state) {
  const ClassSet& s = class_set();
  const IBooster& model = trained_model();
  std::vector<float> out(kRows);
  parallel::requested_threads.store(static_cast<std::int32_t>(state.range(0)), std::memory_order_relaxed);
  for (auto _ : state) {
    model.predict(FeatureMatrix(s.x.data(), kRows, kFeatures), out);
    benchmark::DoNotOptimize(out.data());
  }
  parallel::requested_threads.store(0, std::memory_order_relaxed);
}
BENCHMARK(BM_SoftmaxPredict)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every row's class probabilities.
void BM_SoftmaxPredictProba(benchmark::State& state) {
  const ClassSet& s = class_set();
  const IBooster& model = trained_model();
  std::vector<double> out(kRows * kClasses);
  parallel::requested_threads.store(static_cast<std::int32_t>(state.range(0)), std::memory_order_relaxed);
  for (auto _ : state) {
    model.predict_proba(FeatureMatrix(s.x.data(), kRows, kFeatures), out);
    benchmark::DoNotOptimize(out.data());
  }
  parallel::requested_threads.store(0, std::memory_order_relaxed);
}
BENCHMARK(BM_SoftmaxPredictProba)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cross-entropy of every row's scores: the raw scores of all classes.
void BM_SoftmaxEval(benchmark::State& state) {
  const ClassSet& s = class_set();
  const IBooster& model = trained_model();
  parallel::requested_threads.store(static_cast<std::int32_t>(state.range(0)), std::memory_order_relaxed);
  for (auto _ : state) benchmark::DoNotOptimize(model.eval(FeatureMatrix(s.x.data(), kRows, kFeatures), s.labels));
  parallel::requested_threads.store(0, std::memory_order_relaxed);
}
BENCHMARK(BM_SoftmaxEval)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
