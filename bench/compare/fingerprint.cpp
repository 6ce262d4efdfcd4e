// tavrel-fingerprint: trains one grower on the generated binary table and
// prints a 64-bit hash of everything the trees hold (nodes, thresholds, leaf
// values, gains, covers, depth, leaf counts), of the training scores and of
// the raw predictions of the held-out rows. bench/compare.sh builds it against
// two revisions of the library and compares the lines: equal hashes mean the
// same trees and the same predictions, bit for bit.
//
// Only interfaces that every revision since the first benchmarks has are
// used, so the same source builds against an older tree.
//
// usage: tavrel-fingerprint GROWER ROWS ROUNDS THREADS [SAMPLER [OBJECTIVE]]
// (OBJECTIVE: logloss, the default, or any other single-output objective;
// mae, huber and quantile renew their leaves from each row's leaf)

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "booster/combinations.hpp"
#include "common/feature_matrix.hpp"
#include "common/parallel.hpp"
#include "config/config.hpp"
#include "data/bin_mappers.hpp"
#include "data/dataset.hpp"
#include "driver/bench_driver.hpp"
#include "registry/registry.hpp"

namespace {

struct Hash {
  std::uint64_t h = 1469598103934665603ull;
  void bytes(const void* p, std::size_t n) {
    const auto* c = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
      h ^= c[i];
      h *= 1099511628211ull;
    }
  }
  template <class T>
  void value(const T& v) {
    bytes(&v, sizeof v);
  }
  template <class T>
  void span(const std::vector<T>& v) {
    value(v.size());
    bytes(v.data(), v.size() * sizeof(T));
  }
};

void hash_tree(Hash& h, const tavrel::DenseTree& t) {
  h.value(t.nodes.size());
  for (const auto& n : t.nodes) {
    h.value(n.feature_id);
    h.value(n.threshold_or_value);
    h.value(n.left);
    h.value(n.right);
    h.value(static_cast<std::uint8_t>(n.default_left));
  }
  h.value(t.params.depth);
  h.value(t.params.n_leaves);
  h.span(t.gains);
  h.span(t.covers);
}

void hash_tree(Hash& h, const tavrel::ObliviousTree& t) {
  h.value(t.splits.size());
  for (const auto& s : t.splits) {
    h.value(s.feature_id);
    h.value(s.threshold);
    h.value(static_cast<std::uint8_t>(s.default_left));
  }
  h.span(t.leaves);
  h.span(t.covers);
  h.span(t.gains);
  h.value(t.params.depth);
  h.value(t.params.n_leaves);
}

template <class B>
bool hash_booster(Hash& h, tavrel::IBooster& booster) {
  auto* b = dynamic_cast<B*>(&booster);
  if (b == nullptr) return false;
  for (const auto& tree : b->trees) hash_tree(h, tree);
  h.span(b->train_scores);
  return true;
}

// The booster of objective O on any CPU grower and sampler.
template <class O>
bool hash_objective(Hash& h, tavrel::IBooster& booster) {
  using namespace tavrel;
  auto of_grower = [&]<class G>() {
    return hash_booster<Booster<O, G, AllRowsSampler>>(h, booster) ||
           hash_booster<Booster<O, G, BernoulliSampler>>(h, booster) ||
           hash_booster<Booster<O, G, GossSampler>>(h, booster);
  };
  return of_grower.template operator()<CpuDepthwiseGrower>() || of_grower.template operator()<CpuLevelwiseGrower>() ||
         of_grower.template operator()<CpuLeafwiseGrower>();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrel;
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s GROWER ROWS ROUNDS THREADS [SAMPLER [OBJECTIVE]]\n", argv[0]);
    return 2;
  }
  const std::string grower = argv[1];
  const std::size_t rows = std::strtoull(argv[2], nullptr, 10);
  const std::string rounds = argv[3];
  const std::string threads = argv[4];
  const std::string sampler = argc > 5 ? argv[5] : "all_rows";
  const std::string objective = argc > 6 ? argv[6] : "logloss";

  const std::vector<config::Override> overrides = {
      {"dispatch.objective_name", objective}, {"dispatch.grower_name", grower},
      {"dispatch.sampler_name", sampler},     {"booster.n_iters", rounds},
      {"booster.learning_rate", "0.1"},       {"tree.max_depth", grower == "leafwise" ? "255" : "6"},
      {"tree.max_leaves", "31"},              {"parallel.n_threads", threads}};
  const Config config = config::resolve("", overrides);
  parallel::requested_threads.store(static_cast<std::int32_t>(config.parallel.n_threads));

  const bench::Table train = bench::make_synthetic(bench::SyntheticKind::binary, rows, 28, 1, 0);
  const bench::Table test = bench::make_synthetic(bench::SyntheticKind::binary, rows / 5 + 1, 28, 1, 1);
  const FeatureMatrix X(train.X.data(), train.rows, train.cols);
  std::vector<std::string> names;
  for (std::size_t f = 0; f < train.cols; ++f) names.push_back(std::string("f").append(std::to_string(f)));
  const BinMappers mappers = BinMappers::fit(X, names, config.bin_mapper, {});
  const Dataset dataset = Dataset::bin(X, train.labels, mappers, config.data, nullptr, {});

  std::unique_ptr<IBooster> booster = make_booster(config);
  for (std::uint32_t r = 0; r < config.booster.n_iters; ++r) booster->update_one_iter(dataset);

  Hash trees;
  const bool known = hash_objective<MSEObjective>(trees, *booster) || hash_objective<LogLossObjective>(trees, *booster) ||
                     hash_objective<MAEObjective>(trees, *booster) || hash_objective<HuberObjective>(trees, *booster) ||
                     hash_objective<QuantileObjective>(trees, *booster) ||
                     hash_objective<PoissonObjective>(trees, *booster);
  if (!known) {
    std::fprintf(stderr, "no tree access for %s, %s, %s\n", objective.c_str(), grower.c_str(), sampler.c_str());
    return 1;
  }

  std::vector<float> raw(test.rows);
  booster->predict(FeatureMatrix(test.X.data(), test.rows, test.cols), raw);
  Hash preds;
  preds.span(raw);
  // Staged prediction walks the trees through another entry point.
  const std::size_t staged_rows = std::min<std::size_t>(test.rows, 2000);
  std::vector<float> staged(staged_rows * booster->n_iters());
  booster->predict_staged(FeatureMatrix(test.X.data(), staged_rows, test.cols), staged);
  preds.span(staged);

  std::printf("%s %s %s threads=%s trees=%016llx predictions=%016llx\n", objective.c_str(), grower.c_str(),
              sampler.c_str(), threads.c_str(), static_cast<unsigned long long>(trees.h), static_cast<unsigned long long>(preds.h));
  return 0;
}
