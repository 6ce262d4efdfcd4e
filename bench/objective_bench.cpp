// Per-round costs of the objective step and the row samplers over n rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "objective/metrics.hpp"
#include "objective/objectives.hpp"
#include "objective/samplers.hpp"

namespace {

// Times gradient computation, leaf renewal, row sampling and AUC on synthetic rows drawn before
// the timed loop. Rows holds the inputs: seed 1 gives every construction of one size the same
// values, scores are standard normal, and labels are 0 or 1 with about equal odds, which suits
// squared error, log loss and poisson counts alike. grad and hess start at zero, so a benchmark
// that needs varied gradients fills them itself. Throughput is reported in rows per second.
struct Rows {
  std::vector<float> scores, labels, grad, hess;
  explicit Rows(std::size_t n) : scores(n), labels(n), grad(n), hess(n) {
    std::mt19937 gen(1);
    std::normal_distribution<float> d(0.0f, 1.0f);
    for (std::size_t i = 0; i < n; ++i) {
      scores[i] = d(gen);
      labels[i] = d(gen) > 0.0f ? 1.0f : 0.0f;
    }
  }
};

template <class O>
void BM_Compute(benchmark::State& state) {
  Rows r(static_cast<std::size_t>(state.range(0)));
  const O objective{tavrel::Config{}};
  for (auto _ : state) {
    objective.compute(r.scores, r.labels, r.grad, r.hess);
    benchmark::DoNotOptimize(r.grad.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_TEMPLATE(BM_Compute, tavrel::MSEObjective)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_Compute, tavrel::LogLossObjective)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_Compute, tavrel::PoissonObjective)->Arg(1 << 20);

void BM_MaeRenewLeaf(benchmark::State& state) {
  Rows r(static_cast<std::size_t>(state.range(0)));
  std::vector<float> work;
  for (auto _ : state) {
    // Every pass starts from the same values in the same order, whatever the previous call did to
    // work. The copy is part of the measured time.
    work = r.scores;
    benchmark::DoNotOptimize(tavrel::MAEObjective::renew_leaf(work));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MaeRenewLeaf)->Arg(1 << 20);

void BM_Bernoulli(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Rows r(n);
  tavrel::Config c;
  c.sampler.subsample = 0.5f;
  const tavrel::BernoulliSampler s(c);
  std::vector<std::uint32_t> out(n);
  std::mt19937 rng(42);
  for (auto _ : state) benchmark::DoNotOptimize(s.sample(r.grad, r.hess, rng, out));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Bernoulli)->Arg(1 << 20);

void BM_Goss(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Rows r(n);
  const tavrel::GossSampler s(tavrel::Config{});
  std::vector<std::uint32_t> out(n);
  std::mt19937 rng(42);
  for (auto _ : state) {
    state.PauseTiming();
    // Gradients are refilled from the normal scores with the clock stopped, so each pass sees the
    // same spread of magnitudes and no change made by one pass reaches the next.
    r.grad = r.scores;
    state.ResumeTiming();
    benchmark::DoNotOptimize(s.sample(r.grad, r.hess, rng, out));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Goss)->Arg(1 << 20);

void BM_Auc(benchmark::State& state) {
  Rows r(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::compute_auc(r.scores, r.labels));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Auc)->Arg(1 << 20);

}  // namespace
