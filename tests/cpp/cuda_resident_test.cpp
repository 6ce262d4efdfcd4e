// The device-resident round on the fake device: resident rounds grow the same
// trees and leave the same host training scores as host rounds of the same
// cuda booster (mse, logloss, poisson; all_rows and bernoulli; the three
// cuda growers), residency is entered and left when it should be, the
// engine's refusals are silent, and the two kernels follow their contracts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "booster/combinations.hpp"
#include "booster_test_util.hpp"
#include "cuda/cuda_steps.hpp"
#include "cuda/engine_kernels.hpp"
#include "cuda/engine_state.hpp"
#include "cuda/engine_support.hpp"
#include "cuda_grower_test_util.hpp"
#include "fake_cuda/fake_cuda.hpp"
#include "objective/objectives.hpp"
#include "tree_test_util.hpp"

namespace tavrel {
namespace {

using fake_cuda::Call;
using test::EnvGuard;
using test::error_of;

class CudaResident : public fake_cuda::FakeDeviceTest {};

// Rows of random features (NaN now and then) with labels of the objective:
// multiples of 1/4 for mse, 0/1 for logloss, small counts for poisson;
// weights (when asked) multiples of 1/2. Held by pointer so the Dataset's
// address stays put.
struct Data {
  test::GrowerFixture rows;
  std::vector<float> labels;
  std::vector<float> weights;
  Dataset dataset;
  FeatureMatrix X() const { return rows.X(); }
};

std::unique_ptr<Data> make_data(const std::string& objective, bool weighted, std::size_t n = 300,
                                std::int32_t max_bin = 31) {
  auto d = std::make_unique<Data>();
  d->rows = test::random_fixture(n, 5, max_bin, 11);
  d->labels.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    const float x0 = d->rows.x[r * 5];
    const float signal = std::isnan(x0) ? 0.0f : x0;
    if (objective == "logloss") {
      d->labels[r] = (signal + static_cast<float>(r % 7) - 3.0f > 0.0f) ? 1.0f : 0.0f;
    } else if (objective == "poisson") {
      d->labels[r] = static_cast<float>((r * 7 + (signal > 0.0f ? 3 : 0)) % 6);
    } else {
      d->labels[r] = std::round(signal * 4.0f) / 4.0f + static_cast<float>(r % 3) * 0.25f;
    }
  }
  if (weighted) {
    d->weights.resize(n);
    for (std::size_t r = 0; r < n; ++r) d->weights[r] = 0.5f * static_cast<float>(1 + r % 4);
  }
  d->dataset = Dataset::bin(d->X(), d->labels, d->rows.dataset.mappers(), DataConfig{}, nullptr, d->weights);
  return d;
}

Config resident_config(const char* objective, const char* grower, const char* sampler) {
  Config c;
  c.dispatch.objective_name = objective;
  c.dispatch.grower_name = grower;
  c.dispatch.sampler_name = sampler;
  c.booster.learning_rate = 0.5f;  // a power of two: lr x value is exact, fused or not
  c.booster.random_seed = 5;
  c.tree.max_depth = 3;
  c.tree.max_leaves = 6;
  c.tree.min_data_in_leaf = 5;
  c.sampler.subsample = 0.7f;
  return c;
}

void expect_same_trees(const std::vector<DenseTree>& a, const std::vector<DenseTree>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t t = 0; t < a.size(); ++t) {
    ASSERT_EQ(a[t].nodes.size(), b[t].nodes.size()) << "tree " << t;
    for (std::size_t n = 0; n < a[t].nodes.size(); ++n) {
      const DenseTree::Node& x = a[t].nodes[n];
      const DenseTree::Node& y = b[t].nodes[n];
      ASSERT_EQ(x.feature_id, y.feature_id) << "tree " << t << " node " << n;
      ASSERT_TRUE(test::same_bits(x.threshold_or_value, y.threshold_or_value)) << "tree " << t << " node " << n;
      ASSERT_EQ(x.left, y.left);
      ASSERT_EQ(x.right, y.right);
      ASSERT_EQ(x.default_left, y.default_left);
    }
  }
}

void expect_same_trees(const std::vector<ObliviousTree>& a, const std::vector<ObliviousTree>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t t = 0; t < a.size(); ++t) {
    ASSERT_EQ(a[t].splits.size(), b[t].splits.size()) << "tree " << t;
    for (std::size_t j = 0; j < a[t].splits.size(); ++j) {
      ASSERT_EQ(a[t].splits[j].feature_id, b[t].splits[j].feature_id);
      ASSERT_TRUE(test::same_bits(a[t].splits[j].threshold, b[t].splits[j].threshold));
      ASSERT_EQ(a[t].splits[j].default_left, b[t].splits[j].default_left);
    }
    cuda_test::expect_same_values(a[t].leaves, b[t].leaves, "leaf");
  }
}

bool has_splits(const DenseTree& t) { return t.nodes.size() > 1; }
bool has_splits(const ObliviousTree& t) { return !t.splits.empty(); }

bool launched(const std::string& kernel) {
  for (const auto& l : fake_cuda::launches()) {
    if (l.kernel == kernel) return true;
  }
  return false;
}

int launch_count(const std::string& kernel) {
  int n = 0;
  for (const auto& l : fake_cuda::launches()) n += l.kernel == kernel ? 1 : 0;
  return n;
}

// Four rounds of a booster with host rounds (TAVREL_HOST_OBJECTIVE set)
// beside one with resident rounds, then a fifth with the variable set for
// both, which brings the resident booster's scores back first. Equal bit for
// bit on the fake device, whose real kernels take the host's expf and add
// their atomics in one fixed order; on a GPU the device's expf may differ in
// the last bit and atomics add in any order, so near-tied splits may differ.
template <class B>
void resident_matches_host(const char* objective, const char* grower, const char* sampler, bool weighted,
                           std::uint32_t max_depth) {
  SCOPED_TRACE(std::string(objective) + "/" + grower + "/" + sampler + (weighted ? " weighted" : "") +
               " depth " + std::to_string(max_depth));
  EnvGuard env("TAVREL_HOST_OBJECTIVE", std::nullopt);
  const auto data = make_data(objective, weighted);
  Config c = resident_config(objective, grower, sampler);
  c.tree.max_depth = max_depth;
  B host(c);
  B dev(c);
  fake_cuda::clear_logs();
  for (int round = 0; round < 4; ++round) {
    env.set("1");
    host.update_one_iter(data->dataset);
    EXPECT_FALSE(host.resident);
    env.set(std::nullopt);
    dev.update_one_iter(data->dataset);
    ASSERT_TRUE(dev.resident);
    EXPECT_EQ(dev.resident_dataset, &data->dataset);
    EXPECT_TRUE(dev.grower.engine.resident());
  }
  const std::string kind = std::string(objective) == "mse" ? "1" : std::string(objective) == "logloss" ? "2" : "3";
  EXPECT_EQ(launch_count("gh_from_scores_kernel<" + kind + (weighted ? ", true>" : ", false>")), 4);
  EXPECT_EQ(launch_count("route_add_kernel<uint8_t>"), 4);
  // Stale while resident: still the seeded scores, from the weighted start
  // value when there are weights.
  EXPECT_EQ(dev.train_scores, std::vector<float>(data->dataset.n_rows(), dev.init_score));
  EXPECT_EQ(dev.init_score, dev.objective.init_score(data->labels, data->weights));
  if (weighted) {
    EXPECT_NE(dev.init_score, dev.objective.init_score(data->labels));
  }
  expect_same_trees(dev.trees, host.trees);
  EXPECT_EQ(dev.rng, host.rng);
  if (max_depth > 0) {
    EXPECT_TRUE(has_splits(dev.trees.back()));
  }

  env.set("");
  host.update_one_iter(data->dataset);
  dev.update_one_iter(data->dataset);
  EXPECT_FALSE(dev.resident);
  EXPECT_EQ(dev.resident_dataset, nullptr);
  EXPECT_FALSE(dev.grower.engine.resident());
  expect_same_trees(dev.trees, host.trees);
  cuda_test::expect_same_values(dev.train_scores, host.train_scores, "train score");
}

TEST_F(CudaResident, ResidentRoundsMatchHostRounds) {
  int combos = 0;
#define TAVREL_RESIDENT_CASE(unit, O, G, S, on, gn, sn)                        \
  if constexpr (internal::may_be_resident_v<O, S>) {                           \
    ++combos;                                                                  \
    resident_matches_host<Booster<O, G, S>>(on, gn, sn, false, 3);             \
    if (std::string(gn) == "cuda_depthwise") {                                 \
      resident_matches_host<Booster<O, G, S>>(on, gn, sn, true, 3);            \
    }                                                                          \
  }
  TAVREL_CUDA_SINGLE_OUTPUT_BOOSTERS(TAVREL_RESIDENT_CASE)
#undef TAVREL_RESIDENT_CASE
  EXPECT_EQ(combos, 18);
}

// A resident training that diverges stops at the round a host training
// stops at, with the same error: a leaf value checked on the host, a score
// on the device, where the tree is added to it.
TEST_F(CudaResident, DivergedRoundsStopAsOnTheHost) {
  EnvGuard env("TAVREL_HOST_OBJECTIVE", std::nullopt);
  const auto run = [&]<class B>(const char* objective, const char* grower, float learning_rate, bool on_host) {
    SCOPED_TRACE(std::string(objective) + "/" + grower + (on_host ? " host" : " resident"));
    env.set(on_host ? std::optional<std::string>("1") : std::nullopt);
    const auto data = make_data(objective, false);
    Config c = resident_config(objective, grower, "all_rows");
    c.booster.learning_rate = learning_rate;
    B b(c);
    std::string error;
    for (int round = 0; round < 100 && error.empty(); ++round) {
      error = error_of([&] { b.update_one_iter(data->dataset); });
      if (error.empty()) {
        EXPECT_EQ(b.resident, !on_host);
      }
    }
    return error + " after " + std::to_string(b.trees.size()) + " trees";
  };
  using Mse = Booster<MSEObjective, CudaDepthwiseGrower, AllRowsSampler>;
  using Poisson = Booster<PoissonObjective, CudaLevelwiseGrower, AllRowsSampler>;
  const std::string hint = " is not finite; lower booster.learning_rate after ";
  for (const bool on_host : {true, false}) {
    EXPECT_EQ((run.operator()<Mse>("mse", "cuda_depthwise", 16.0f, on_host)),
              "training diverged at round 32: a leaf value" + hint + "31 trees");
    EXPECT_EQ((run.operator()<Poisson>("poisson", "cuda_levelwise", 0x1p125f, on_host)),
              "training diverged at round 1: a training score or prediction" + hint + "0 trees");
    // Scores that stay finite while their exponential overflows.
    EXPECT_EQ((run.operator()<Poisson>("poisson", "cuda_levelwise", 16.0f, on_host)),
              "training diverged at round 5: a training score or prediction" + hint + "4 trees");
  }
}

// A tree that is a single leaf: with bernoulli rows the root keeps its row
// list and stays a leaf; its per-row writes land in buffers sized for them
// (the first fault of the issue), and every row's device score still gets
// the leaf.
TEST_F(CudaResident, SingleLeafTrees) {
  using Mse = MSEObjective;
  resident_matches_host<Booster<Mse, CudaDepthwiseGrower, BernoulliSampler>>("mse", "cuda_depthwise", "bernoulli",
                                                                              false, 0);
  resident_matches_host<Booster<Mse, CudaLeafwiseGrower, BernoulliSampler>>("mse", "cuda_leafwise", "bernoulli",
                                                                             false, 0);
  resident_matches_host<Booster<Mse, CudaLevelwiseGrower, BernoulliSampler>>("mse", "cuda_levelwise", "bernoulli",
                                                                              false, 0);
  resident_matches_host<Booster<Mse, CudaDepthwiseGrower, AllRowsSampler>>("mse", "cuda_depthwise", "all_rows",
                                                                            false, 0);

  // The grower itself, resident, on a sampled root that stays a leaf.
  EnvGuard env("TAVREL_HOST_OBJECTIVE", std::nullopt);
  const auto data = make_data("mse", false);
  TreeConfig tc;
  tc.max_depth = 0;
  CudaDepthwiseGrower g(tc);
  const std::vector<float> scores(data->dataset.n_rows(), 1.0f);
  ASSERT_TRUE(g.resident_begin(data->dataset, DeviceObjectiveKind::squared_error, scores, 0.5f));
  const std::vector<std::uint32_t> rows = test::every_kth(data->dataset.n_rows(), 3);
  GrowResult<DenseTree> r = g.grow(data->dataset, {}, {}, rows);
  ASSERT_EQ(r.tree.nodes.size(), 1u);
  EXPECT_EQ(r.row_values.size(), data->dataset.n_rows());
  EXPECT_EQ(r.row_leaves.size(), data->dataset.n_rows());
  std::vector<float> back(data->dataset.n_rows());
  g.resident_end(back);
  EXPECT_FALSE(g.resident());
  for (const float v : back) EXPECT_EQ(v, 1.0f + 0.5f * r.tree.nodes[0].threshold_or_value);
}

using MseDepthwise = Booster<MSEObjective, CudaDepthwiseGrower, AllRowsSampler>;

TEST_F(CudaResident, HostObjectiveBeforeTraining) {
  EnvGuard env("TAVREL_HOST_OBJECTIVE", "");
  const auto data = make_data("mse", false);
  MseDepthwise b(resident_config("mse", "cuda_depthwise", "all_rows"));
  fake_cuda::clear_logs();
  for (int round = 0; round < 3; ++round) b.update_one_iter(data->dataset);
  EXPECT_FALSE(b.resident);
  EXPECT_EQ(b.grower.engine.state().resident_state.scores_dev.ptr, nullptr);  // no scores on the device
  EXPECT_FALSE(launched("gh_from_scores_kernel<1, false>"));
  EXPECT_FALSE(launched("route_add_kernel<uint8_t>"));
  EXPECT_EQ(b.trees.size(), 3u);
}

TEST_F(CudaResident, DartNeverResident) {
  EnvGuard env("TAVREL_HOST_OBJECTIVE", std::nullopt);
  const auto data = make_data("mse", false);
  for (const float rate : {0.5f, test::kNaN}) {
    Config c = resident_config("mse", "cuda_depthwise", "all_rows");
    c.booster.dart_drop_rate = rate;
    MseDepthwise b(c);
    for (int round = 0; round < 3; ++round) {
      b.update_one_iter(data->dataset);
      EXPECT_FALSE(b.resident);
    }
    EXPECT_EQ(b.grower.engine.state().resident_state.scores_dev.ptr, nullptr);
    EXPECT_EQ(b.trees.size(), 3u);
  }
}

// Set between rounds: the scores come back and the round runs on the host;
// removed again: the next round re-enters with the current host scores.
TEST_F(CudaResident, HostObjectiveBetweenRounds) {
  EnvGuard env("TAVREL_HOST_OBJECTIVE", std::nullopt);
  const auto data = make_data("logloss", false);
  Booster<LogLossObjective, CudaDepthwiseGrower, AllRowsSampler> b(
      resident_config("logloss", "cuda_depthwise", "all_rows"));
  b.update_one_iter(data->dataset);
  b.update_one_iter(data->dataset);
  ASSERT_TRUE(b.resident);
  env.set("1");
  b.update_one_iter(data->dataset);
  EXPECT_FALSE(b.resident);
  EXPECT_FALSE(b.grower.resident());
  // The host scores are the model's (the round's tree included).
  test::expect_near_all(b.train_scores, test::model_scores(b.trees, data->X(), b.init_score, 0.5f));
  const std::vector<float> host_scores = b.train_scores;
  env.set(std::nullopt);
  b.update_one_iter(data->dataset);
  ASSERT_TRUE(b.resident);
  // The device scores were re-uploaded from the host scores: after this
  // round they hold those plus the new tree.
  std::vector<float> device(data->dataset.n_rows());
  fake_cuda::read_device(b.grower.engine.state().resident_state.scores_dev.ptr, device.size() * sizeof(float),
                         device.data());
  std::vector<float> want = host_scores;
  std::vector<float> last(want.size(), 0.0f);
  b.trees.back().predict(data->X(), last);
  for (std::size_t r = 0; r < want.size(); ++r) want[r] = std::fma(0.5f, last[r], want[r]);
  cuda_test::expect_same_values(device, want, "device score");
}

// Another Dataset object with the same rows: the scores are fetched and
// uploaded again with the labels (a new bins identity), and training goes on
// resident with the same trees as on one object.
TEST_F(CudaResident, SecondDatasetObject) {
  EnvGuard env("TAVREL_HOST_OBJECTIVE", std::nullopt);
  const auto data = make_data("poisson", true);
  const auto copy = std::make_unique<Dataset>(data->dataset);
  using B = Booster<PoissonObjective, CudaLeafwiseGrower, BernoulliSampler>;
  const Config c = resident_config("poisson", "cuda_leafwise", "bernoulli");
  B one(c);
  B two(c);
  for (int round = 0; round < 2; ++round) {
    one.update_one_iter(data->dataset);
    two.update_one_iter(data->dataset);
  }
  const auto& rs = two.grower.engine.state().resident_state;
  const auto identity = rs.labels_identity;
  fake_cuda::clear_logs();
  for (int round = 0; round < 2; ++round) {
    one.update_one_iter(data->dataset);
    two.update_one_iter(*copy);
    EXPECT_TRUE(two.resident);
    EXPECT_EQ(two.resident_dataset, copy.get());
  }
  EXPECT_NE(rs.labels_identity, identity);
  // One fetch when the object changed, none after.
  int fetches = 0;
  for (const auto& rec : fake_cuda::copies()) {
    fetches += rec.kind == cuda_detail::rt::CopyKind::device_to_host && rec.bytes == 4 * copy->n_rows() ? 1 : 0;
  }
  EXPECT_EQ(fetches, 1);
  expect_same_trees(two.trees, one.trees);
  EnvGuard end("TAVREL_HOST_OBJECTIVE", "1");
  one.update_one_iter(data->dataset);
  two.update_one_iter(*copy);
  cuda_test::expect_same_values(two.train_scores, one.train_scores, "train score");
}

// The second fault: a dataset with another row count than the resident
// scores is refused before any device work, by the booster and by the engine.
TEST_F(CudaResident, AnotherRowCountIsRefused) {
  EnvGuard env("TAVREL_HOST_OBJECTIVE", std::nullopt);
  const auto data = make_data("mse", false);
  const auto small = make_data("mse", false, 200);
  MseDepthwise b(resident_config("mse", "cuda_depthwise", "all_rows"));
  b.update_one_iter(data->dataset);
  ASSERT_TRUE(b.resident);
  fake_cuda::clear_logs();
  EXPECT_THROW(b.update_one_iter(small->dataset), std::invalid_argument);
  EXPECT_TRUE(fake_cuda::launches().empty());
  EXPECT_TRUE(fake_cuda::copies().empty());
  EXPECT_TRUE(b.resident);

  const std::vector<std::uint32_t> rows = test::all_rows(small->dataset.n_rows());
  const std::string err = error_of([&] { b.grower.grow(small->dataset, {}, {}, rows); });
  EXPECT_EQ(err, "CudaHistogramEngine::begin_tree: the dataset has 200 rows, the device-resident scores 300");
  EXPECT_TRUE(fake_cuda::launches().empty());
  EXPECT_TRUE(fake_cuda::copies().empty());
}

// A root the engine declines while resident has no host gradients to fall
// back on: std::logic_error, not a read of stale rows.
TEST_F(CudaResident, DeclinedRootWhileResident) {
  EnvGuard env("TAVREL_HOST_OBJECTIVE", std::nullopt);
  const auto data = make_data("mse", false);
  const std::vector<float> scores(data->dataset.n_rows(), 0.0f);
  const std::vector<std::uint32_t> rows = test::every_kth(data->dataset.n_rows(), 2);
  CudaDepthwiseGrower depthwise(TreeConfig{});
  ASSERT_TRUE(depthwise.resident_begin(data->dataset, DeviceObjectiveKind::squared_error, scores, 0.5f));
  depthwise.engine.state().shared_budget = 16;  // no feature's bins fit now
  EXPECT_THROW(depthwise.grow(data->dataset, {}, {}, rows), std::logic_error);
  CudaLevelwiseGrower levelwise(TreeConfig{});
  ASSERT_TRUE(levelwise.resident_begin(data->dataset, DeviceObjectiveKind::squared_error, scores, 0.5f));
  levelwise.engine.state().shared_budget = 16;
  EXPECT_THROW(levelwise.grow(data->dataset, {}, {}, rows), std::logic_error);
}

TEST_F(CudaResident, RefusalsAreSilent) {
  const auto data = make_data("mse", false);
  const std::size_t n = data->dataset.n_rows();
  const std::vector<float> scores(n, 0.0f);
  CudaHistogramEngine e;
  EXPECT_FALSE(e.resident_begin(data->dataset, DeviceObjectiveKind{}, scores, 0.5f));
  EXPECT_FALSE(e.resident_begin(data->dataset, static_cast<DeviceObjectiveKind>(4), scores, 0.5f));
  EXPECT_EQ(e.state().bins_dataset, nullptr);  // an unknown kind touches nothing
  EXPECT_FALSE(e.resident_begin(data->dataset, DeviceObjectiveKind::log_loss, std::vector<float>(n - 1), 0.5f));
  EXPECT_FALSE(e.resident());
  EXPECT_EQ(e.state().resident_state.scores_dev.ptr, nullptr);

  // Bins over the shared-memory budget: a host round every round, asked again each time.
  const test::GrowerFixture wide = cuda_test::wide_fixture(100, {4000, 9}, 3);
  std::vector<float> labels(100, 1.0f);
  const Dataset wide_ds = Dataset::bin(wide.X(), labels, wide.dataset.mappers(), DataConfig{}, nullptr, {});
  EXPECT_FALSE(e.resident_begin(wide_ds, DeviceObjectiveKind::poisson, std::vector<float>(100), 0.5f));
  {
    EnvGuard env("TAVREL_HOST_OBJECTIVE", std::nullopt);
    MseDepthwise b(resident_config("mse", "cuda_depthwise", "all_rows"));
    for (int round = 0; round < 2; ++round) {
      b.update_one_iter(wide_ds);
      EXPECT_FALSE(b.resident);
    }
    EXPECT_EQ(b.trees.size(), 2u);
  }

  // The leafwise pool rule over every feature.
  TreeConfig tc;
  tc.max_leaves = 0;
  tc.max_depth = 31;
  CudaHistogramEngine leafwise;
  EXPECT_FALSE(leafwise.resident_begin_leafwise(data->dataset, tc, DeviceObjectiveKind::squared_error, scores, 0.5f));
  tc.max_depth = 6;  // a pool of 64 leaves
  EXPECT_TRUE(leafwise.resident_begin_leafwise(data->dataset, tc, DeviceObjectiveKind::squared_error, scores, 0.5f));
  std::vector<float> back(n);
  leafwise.resident_end(back);
  EXPECT_FALSE(leafwise.resident());
  leafwise.resident_end(back);  // not resident: nothing
}

// A failed upload leaves the engine and the booster as they were.
TEST_F(CudaResident, FailedEntryChangesNothing) {
  EnvGuard env("TAVREL_HOST_OBJECTIVE", std::nullopt);
  const auto data = make_data("mse", false);
  MseDepthwise b(resident_config("mse", "cuda_depthwise", "all_rows"));
  b.update_one_iter(data->dataset);  // enters: bins, labels and scores are on the device
  env.set("1");
  b.update_one_iter(data->dataset);  // leaves
  env.set(std::nullopt);
  fake_cuda::fail(Call::memcpy, cuda_detail::rt::kErrorMemoryAllocation);
  const std::string err = error_of([&] { b.update_one_iter(data->dataset); });
  EXPECT_EQ(err.rfind("cuda: upload: ", 0), 0u) << err;
  EXPECT_FALSE(b.resident);
  EXPECT_FALSE(b.grower.resident());
  EXPECT_FALSE(b.grower.engine.resident());
  EXPECT_EQ(b.trees.size(), 2u);
}

// gh_from_scores_kernel gives the host objectives' pairs bit for bit,
// weighted or not, Poisson scores clamped to [-30, 30]. Bit for bit here:
// the kernel's expf is the host's on the fake device; a device's expf may
// differ in the last bit.
TEST_F(CudaResident, GradientPairsFromScores) {
  const std::vector<float> scores = {-40.0f, -30.5f, -2.0f, -0.375f, 0.0f, 0.5f, 1.25f, 7.0f, 29.5f, 31.0f, 80.0f};
  const std::vector<float> labels = {0.0f, 1.0f, 1.0f, 0.0f, 2.0f, 1.0f, 0.0f, 3.0f, 1.0f, 0.0f, 1.0f};
  const std::vector<float> weights = {0.5f, 1.0f, 2.0f, 1.5f, 0.25f, 3.0f, 1.0f, 0.75f, 2.5f, 1.0f, 0.5f};
  const std::size_t n = scores.size();
  for (const std::uint32_t kind : {1u, 2u, 3u}) {
    for (const bool weighted : {false, true}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + (weighted ? " weighted" : ""));
      std::vector<float> g(n), h(n);
      Config c;
      if (kind == 1) MSEObjective(c).compute(scores, labels, g, h);
      if (kind == 2) LogLossObjective(c).compute(scores, labels, g, h);
      if (kind == 3) PoissonObjective(c).compute(scores, labels, g, h);
      if (weighted) {
        for (std::size_t i = 0; i < n; ++i) {
          g[i] *= weights[i];
          h[i] *= weights[i];
        }
      }
      cuda_detail::DeviceBuffer<float> s, y, w;
      cuda_detail::DeviceBuffer<cuda_detail::Float2> out;
      cuda_detail::upload_list(s, scores);
      cuda_detail::upload_list(y, labels);
      cuda_detail::upload_list(w, weights);
      out.reserve(n);
      cuda_detail::launch_gh_from_scores_kernel(cuda_detail::linear_shape(1, cuda_detail::kResidentThreads), kind,
                                                weighted, s.ptr, y.ptr, weighted ? w.ptr : nullptr,
                                                static_cast<std::uint32_t>(n), out.ptr);
      const auto pairs = fake_cuda::device_contents(out.ptr, n);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(test::same_bits(pairs[i].x, g[i])) << i << ": " << pairs[i].x << " vs " << g[i];
        EXPECT_TRUE(test::same_bits(pairs[i].y, h[i])) << i << ": " << pairs[i].y << " vs " << h[i];
      }
      if (kind == 3) {
        // Beyond the clamp: the pair of a score of exactly -30 or 30.
        const float m_lo = std::exp(-30.0f), m_hi = std::exp(30.0f);
        const float w0 = weighted ? weights[0] : 1.0f, w10 = weighted ? weights[10] : 1.0f;
        EXPECT_EQ(pairs[0].y, m_lo * w0);
        EXPECT_EQ(pairs[10].y, m_hi * w10);
      }
    }
  }
  // A NaN score is clamped to -30 (fmaxf, then fminf).
  const cuda_detail::Float2 p = cuda_detail::gh_from_score(3, false, test::kNaN, 1.0f, 0.0f);
  EXPECT_EQ(p.y, std::exp(-30.0f));
}

// route_add_kernel over a hand-built table on 8- and 16-bit planes: a single
// leaf adds to every row; a split sends the missing bin its default way.
TEST_F(CudaResident, TreesAddedOnTheDevice) {
  for (const std::size_t bins0 : {std::size_t{9}, std::size_t{300}}) {
    SCOPED_TRACE("bins " + std::to_string(bins0));
    const test::GrowerFixture f = cuda_test::wide_fixture(77, {bins0, 5}, 2);
    const std::size_t n = f.n_rows;
    const std::vector<float> labels(n, 0.0f);
    const std::vector<float> start(n, 0.25f);
    CudaHistogramEngine e;
    ASSERT_TRUE(e.resident_begin(f.dataset, DeviceObjectiveKind::squared_error, start, 0.5f));
    using Node = CudaHistogramEngine::ResidentNode;
    fake_cuda::clear_logs();
    e.resident_apply_tree(std::vector<Node>{Node{0, 0, 0, 0, 3.0f, 0, 1}});
    EXPECT_EQ(launch_count(bins0 > 256 ? "route_add_kernel<uint16_t>" : "route_add_kernel<uint8_t>"), 1);
    // Split on feature 0 at bin 2, missing bin to the left; leaves 1 and -2.
    const std::vector<Node> split = {Node{0, 2, 1, 2, 0.0f, 1, 0}, Node{0, 0, 0, 0, 1.0f, 0, 1},
                                     Node{0, 0, 0, 0, -2.0f, 0, 1}};
    e.resident_apply_tree(split);
    std::vector<float> back(n);
    e.resident_end(back);
    for (std::uint32_t r = 0; r < n; ++r) {
      const std::uint32_t b = f.bin(0, r);
      const bool left = b == bins0 - 1 ? true : b <= 2;
      const float want = std::fma(0.5f, left ? 1.0f : -2.0f, std::fma(0.5f, 3.0f, 0.25f));
      EXPECT_EQ(back[r], want) << "row " << r << " bin " << b;
    }
  }
}

// The walk of every row is bounded by the tree's depth: a table that is no
// tree (a cycle, a child outside it) is refused before any device work, and
// the kernel itself stops after `depth` steps even on a cyclic table.
TEST_F(CudaResident, RouteWalkBoundedByTheDepth) {
  using Node = CudaHistogramEngine::ResidentNode;
  const test::GrowerFixture f = cuda_test::wide_fixture(40, {9, 5}, 3);
  const std::size_t n = f.n_rows;
  CudaHistogramEngine e;
  ASSERT_TRUE(e.resident_begin(f.dataset, DeviceObjectiveKind::squared_error, std::vector<float>(n, 0.0f), 1.0f));
  for (const auto& table : {std::vector<Node>{Node{0, 3, 1, 2, 0.0f, 0, 0}, Node{1, 1, 0, 2, 0.0f, 0, 0},
                                              Node{0, 0, 0, 0, 1.0f, 0, 1}},
                            std::vector<Node>{Node{0, 3, 1, 3, 0.0f, 0, 0}, Node{0, 0, 0, 0, 1.0f, 0, 1}}}) {
    fake_cuda::clear_logs();
    EXPECT_EQ(error_of([&] { e.resident_apply_tree(table); }),
              "CudaHistogramEngine::resident_apply_tree: the node table is not a tree");
    EXPECT_EQ(launch_count("route_add_kernel<uint8_t>"), 0);
  }
  std::vector<float> back(n);
  e.resident_end(back);
  EXPECT_EQ(back, std::vector<float>(n, 0.0f));

  // Nodes 0 and 1 send every row to each other: after 3 steps a row is at
  // node 1, whose value is added.
  const std::vector<std::uint32_t> feature = {0, 0}, bin = {100, 100}, left = {1, 0}, right = {1, 0},
                                   default_left = {1, 1}, is_leaf = {0, 0};
  const std::vector<float> values = {5.0f, 2.0f};
  cuda_detail::DeviceBuffer<std::uint32_t> feature_d, bin_d, left_d, right_d, default_left_d, is_leaf_d;
  cuda_detail::DeviceBuffer<float> values_d, scores_d;
  cuda_detail::upload_list(feature_d, feature);
  cuda_detail::upload_list(bin_d, bin);
  cuda_detail::upload_list(left_d, left);
  cuda_detail::upload_list(right_d, right);
  cuda_detail::upload_list(default_left_d, default_left);
  cuda_detail::upload_list(is_leaf_d, is_leaf);
  cuda_detail::upload_list(values_d, values);
  cuda_detail::upload_list(scores_d, std::vector<float>(n, 0.5f));
  cuda_detail::DeviceBuffer<std::uint32_t> diverged_d;
  cuda_detail::upload_list(diverged_d, std::vector<std::uint32_t>{0});
  const auto& s = e.state();
  const cuda_detail::RouteAddArgs args{s.plane_bin_counts(), static_cast<std::uint32_t>(n), 2,
                                       feature_d.ptr,        bin_d.ptr,                      left_d.ptr,
                                       right_d.ptr,          default_left_d.ptr,             is_leaf_d.ptr,
                                       values_d.ptr,         1.0f,                           scores_d.ptr,
                                       diverged_d.ptr,       static_cast<std::uint32_t>(n),  3};
  cuda_detail::launch_route_add_kernel(cuda_detail::linear_shape(1, cuda_detail::kResidentThreads), s.plane_u8(),
                                       args);
  EXPECT_EQ(cuda_detail::rt::get_last_error(), cuda_detail::rt::kSuccess);
  EXPECT_EQ(fake_cuda::device_contents(scores_d.ptr, n), std::vector<float>(n, 2.5f));
  EXPECT_EQ(fake_cuda::device_contents(diverged_d.ptr, 1), std::vector<std::uint32_t>{0});
}

// The rows whose finite score a tree takes past the largest float are
// counted on the device and reported, once resident and until the next
// residency; a score that was infinite from the start is no new divergence.
TEST_F(CudaResident, ScoresTurnedNonFiniteAreReported) {
  const test::GrowerFixture f = cuda_test::wide_fixture(40, {9, 5}, 3);
  const std::size_t n = f.n_rows;
  std::vector<float> start(n, 0.0f);
  start[3] = std::numeric_limits<float>::infinity();
  CudaHistogramEngine e;
  EXPECT_FALSE(e.resident_diverged());
  ASSERT_TRUE(e.resident_begin(f.dataset, DeviceObjectiveKind::squared_error, start, 0.5f));
  using Node = CudaHistogramEngine::ResidentNode;
  const std::vector<Node> large = {Node{0, 0, 0, 0, 3e38f, 0, 1}};
  e.resident_apply_tree(large);
  e.resident_apply_tree(large);  // 3e38
  EXPECT_FALSE(e.resident_diverged());
  e.resident_apply_tree(large);  // 4.5e38: infinite
  EXPECT_TRUE(e.resident_diverged());
  EXPECT_EQ(fake_cuda::device_contents(e.state().resident_state.diverged_rows_dev.ptr, 1),
            std::vector<std::uint32_t>{static_cast<std::uint32_t>(n - 1)});
  std::vector<float> back(n);
  e.resident_end(back);
  EXPECT_FALSE(e.resident_diverged());
  ASSERT_TRUE(e.resident_begin(f.dataset, DeviceObjectiveKind::squared_error, start, 0.5f));
  EXPECT_FALSE(e.resident_diverged());
  e.resident_end(back);

  // Poisson: a finite score past the largest one whose exponential is
  // finite counts as well; one that started past it does not.
  start.assign(n, 80.0f);
  start[5] = 100.0f;
  ASSERT_TRUE(e.resident_begin(f.dataset, DeviceObjectiveKind::poisson, start, 1.0f));
  const float step = cuda_detail::kPoissonMaxFiniteScore - 80.0f;
  e.resident_apply_tree(std::vector<Node>{Node{0, 0, 0, 0, step, 0, 1}});  // to the bound exactly
  EXPECT_FALSE(e.resident_diverged());
  e.resident_apply_tree(std::vector<Node>{Node{0, 0, 0, 0, 1e-5f, 0, 1}});
  EXPECT_EQ(fake_cuda::device_contents(e.state().resident_state.diverged_rows_dev.ptr, 1),
            std::vector<std::uint32_t>{static_cast<std::uint32_t>(n - 1)});
  e.resident_end(back);
  EXPECT_EQ(back[0], cuda_detail::kPoissonMaxFiniteScore + 1e-5f);
  EXPECT_TRUE(std::isinf(std::exp(back[0])));
}

// The largest score whose exponential is finite, on the device as on the
// host: exp of the next float up overflows.
TEST(CudaResidentMath, PoissonScoreCeiling) {
  constexpr float ceiling = cuda_detail::kPoissonMaxFiniteScore;
  EXPECT_EQ(ceiling, k_poisson_max_finite_score);
  EXPECT_TRUE(std::isfinite(std::exp(ceiling)));
  EXPECT_TRUE(std::isinf(std::exp(std::nextafter(ceiling, 100.0f))));
  EXPECT_FALSE(cuda_detail::turned_past(1.0f, ceiling, ceiling));
  EXPECT_TRUE(cuda_detail::turned_past(1.0f, std::nextafter(ceiling, 100.0f), ceiling));
  EXPECT_FALSE(cuda_detail::turned_past(100.0f, 200.0f, ceiling));
  EXPECT_TRUE(cuda_detail::turned_past(-1.0f, -std::numeric_limits<float>::infinity(), ceiling));
  EXPECT_TRUE(cuda_detail::turned_past(1.0f, std::numeric_limits<float>::quiet_NaN(), ceiling));
}

// The table of a dense tree: split bins from the thresholds, leaves with
// their values, zeros elsewhere.
TEST(CudaResidentTable, FromDenseNodes) {
  const test::GrowerFixture f = cuda_test::wide_fixture(50, {9, 5}, 1);
  const auto& cuts = f.dataset.mappers()[1].cuts;
  const std::vector<DenseTree::Node> nodes = {DenseTree::Node{1, cuts[2], 1, 2, true},
                                              DenseTree::Node{kLeafFeature, 0.75f, 0, 0, false},
                                              DenseTree::Node{kLeafFeature, -1.5f, 0, 0, false}};
  const auto table = grower_detail::resident_node_table<CudaHistogramEngine::ResidentNode>(nodes, f.dataset);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].feature, 1u);
  EXPECT_EQ(table[0].bin, 2u);
  EXPECT_EQ(table[0].left, 1u);
  EXPECT_EQ(table[0].right, 2u);
  EXPECT_EQ(table[0].default_left, 1u);
  EXPECT_EQ(table[0].is_leaf, 0u);
  EXPECT_EQ(table[0].value, 0.0f);
  EXPECT_EQ(table[1].is_leaf, 1u);
  EXPECT_EQ(table[1].value, 0.75f);
  EXPECT_EQ(table[2].value, -1.5f);
  EXPECT_EQ(table[2].feature, 0u);
  EXPECT_TRUE((grower_detail::resident_node_table<CudaHistogramEngine::ResidentNode>({}, f.dataset).empty()));
}

}  // namespace
}  // namespace tavrel
