#pragma once
// Fixtures for the booster tests: a small binned dataset built from explicit
// edges, and stand-in growers (a stump grower per tree kind, and one that
// accepts device residency and keeps "device" scores in host memory).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "objective/objectives.hpp"
#include "data/bin_mappers.hpp"
#include "data/dataset.hpp"
#include "tree/grow_result.hpp"
#include "tree/tree.hpp"

namespace tavrel::test {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The message of what fn throws; empty when it returns.
template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A row-major matrix with its labels, weights, mappers and binned dataset;
// held by pointer so that the Dataset's address stays put.
struct Fixture {
  std::vector<float> X;
  std::size_t cols = 0;
  std::vector<float> labels;
  std::vector<float> weights;
  BinMappers mappers;
  Dataset dataset;

  std::size_t rows() const { return labels.size(); }
  FeatureMatrix matrix() const { return FeatureMatrix(X.data(), rows(), cols); }
};

// Feature 0 on edges {1, 2, 3} (bins 0..3, 4 = +FLT_MAX band, 5 = missing),
// feature 1 on edges {0.5} (bins 0, 1, 2 = FLT_MAX band, 3 = missing).
inline std::unique_ptr<Fixture> make_fixture(std::vector<float> labels, std::vector<float> weights = {}) {
  auto f = std::make_unique<Fixture>();
  const std::size_t n = labels.size();
  f->cols = 2;
  f->X.resize(n * 2);
  for (std::size_t r = 0; r < n; ++r) {
    float x0 = static_cast<float>(r % 5) * 0.9f;  // 0, 0.9, 1.8, 2.7, 3.6
    if (r % 7 == 3) x0 = kNaN;
    f->X[r * 2] = x0;
    f->X[r * 2 + 1] = (r % 3 == 0) ? 0.25f : 0.75f;
  }
  f->labels = std::move(labels);
  f->weights = std::move(weights);
  f->mappers = BinMappers({BinMapper::from_edges({1.0f, 2.0f, 3.0f}), BinMapper::from_edges({0.5f})},
                          {"a", "b"});
  f->dataset = Dataset::bin(f->matrix(), f->labels, f->mappers, DataConfig{}, nullptr, f->weights);
  return f;
}

// Labels for n rows: binary for logloss, non-negative and varied otherwise.
inline std::vector<float> labels_for(bool binary, std::size_t n) {
  std::vector<float> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    y[r] = binary ? static_cast<float>((r * 5 + 1) % 3 == 0) : static_cast<float>((r * 7) % 11) * 0.5f;
  }
  return y;
}

// Class ids 0, 1, 2 for n rows that depend on both features of
// make_fixture, with every 11th label moved to the next class.
inline std::vector<float> three_classes(std::size_t n) {
  std::vector<float> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    int c = (r % 5) < 2 ? 0 : (r % 3 == 0 ? 1 : 2);
    if (r % 11 == 4) c = (c + 1) % 3;
    y[r] = static_cast<float>(c);
  }
  return y;
}

// init_score + learning_rate * (sum of the trees' raw predictions), per row.
template <class Tree>
std::vector<float> model_scores(const std::vector<Tree>& trees, FeatureMatrix X, float init, float lr) {
  std::vector<float> sum(X.extent(0), 0.0f);
  for (const Tree& t : trees) t.predict(X, sum);
  for (float& v : sum) v = init + lr * v;
  return sum;
}

inline void expect_near_all(std::span<const float> got, std::span<const float> want, float tol = 2e-5f) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], tol * (1.0f + std::fabs(want[i]))) << "row " << i;
  }
}

// Sets (or, with nullopt, removes) an environment variable; restores it.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    set(value);
  }
  ~EnvGuard() { set(saved_); }
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// The configuration the stand-in tests share: learning rate 0.3, seed 7,
// sampling rates that leave rows out, non-default huber delta and alpha.
inline Config base_config() {
  Config c;
  c.booster.learning_rate = 0.3f;
  c.booster.random_seed = 7;
  c.sampler.subsample = 0.6f;
  c.sampler.top_rate = 0.3f;
  c.sampler.other_rate = 0.4f;
  c.objective.huber_delta = 0.8f;
  c.objective.quantile_alpha = 0.7f;
  return c;
}

template <class O>
std::unique_ptr<Fixture> fixture_for(std::size_t n = 23, std::vector<float> weights = {}) {
  return test::make_fixture(test::labels_for(std::is_same_v<O, LogLossObjective>, n), std::move(weights));
}

inline std::vector<float> leaf_values(const DenseTree& t) {
  std::vector<float> v;
  for (const auto& node : t.nodes) {
    if (node.is_leaf()) v.push_back(node.threshold_or_value);
  }
  return v;
}
inline std::vector<float> leaf_values(const ObliviousTree& t) { return t.leaves; }

inline std::vector<float> scaled(std::vector<float> v, float f) {
  for (float& x : v) x = x * f;
  return v;
}

// One split on feature 0 at its second edge (2.0, bin 1), missing values
// left; leaf value -G / (H + 1) over the rows it is given. Grows a DenseTree
// (root 0, leaves 1 and 2) or an ObliviousTree (one level, leaves 0 and 1).
// Records what the booster hands it.
template <class Tree>
class StumpGrower {
 public:
  explicit StumpGrower(const TreeConfig&) {}

  GrowResult<Tree> grow(const Dataset& ds, std::span<const float> grad, std::span<const float> hess,
                        std::span<const std::uint32_t> rows) {
    ++grow_calls;
    last_rows.assign(rows.begin(), rows.end());
    const std::size_t n = ds.n_rows();
    std::vector<bool> left(n);
    ds.visit_bins(0, [&](auto bins) {
      const auto missing = ds.n_bins(0) - 1;
      for (std::size_t r = 0; r < n; ++r) left[r] = bins[r] == missing ? true : bins[r] <= 1;
    });
    double g[2] = {0, 0}, h[2] = {0, 0};
    if (!grad.empty()) {
      for (std::uint32_t r : rows) {
        g[left[r] ? 0 : 1] += grad[r];
        h[left[r] ? 0 : 1] += hess[r];
      }
    }
    const float value[2] = {static_cast<float>(-g[0] / (h[0] + 1.0)), static_cast<float>(-g[1] / (h[1] + 1.0))};
    return finish(ds, left, value);
  }

  void recycle(std::vector<float> values, std::vector<std::uint32_t> leaves) {
    ++recycle_calls;
    recycled.row_values = std::move(values);
    recycled.row_leaves = std::move(leaves);
  }
  bool resident() const { return false; }
  bool resident_begin(const Dataset&, DeviceObjectiveKind, std::span<const float>, float) {
    ++begin_calls;
    return false;
  }
  void resident_end(std::span<float>) { ++end_calls; }
  bool resident_diverged() { return false; }
  // A continued booster's seeding of the grower's generator, recorded.
  void seed_after_rounds(std::uint64_t rounds) { seeded_after.push_back(rounds); }

  int grow_calls = 0, recycle_calls = 0, begin_calls = 0, end_calls = 0;
  std::vector<std::uint32_t> last_rows;
  std::vector<std::uint64_t> seeded_after;
  Tree last_tree;  // the tree as grown, before the booster touched it
  RecycledOutputs recycled;

 protected:
  GrowResult<Tree> finish(const Dataset& ds, const std::vector<bool>& left, const float value[2]) {
    const std::size_t n = ds.n_rows();
    GrowResult<Tree> out;
    out.row_values = std::move(recycled.row_values);
    out.row_leaves = std::move(recycled.row_leaves);
    out.row_values.resize(n);
    out.row_leaves.resize(n);
    const float threshold = ds.mappers()[0].cuts[1];
    if constexpr (std::is_same_v<Tree, DenseTree>) {
      std::vector<DenseTree::Node> nodes(3);
      nodes[0] = {0, threshold, 1, 2, true};
      nodes[1].threshold_or_value = value[0];
      nodes[2].threshold_or_value = value[1];
      out.tree = DenseTree(std::move(nodes), {1, 2}, {1.0f, 0.0f, 0.0f}, {});
      for (std::size_t r = 0; r < n; ++r) {
        out.row_leaves[r] = left[r] ? 1 : 2;
        out.row_values[r] = value[left[r] ? 0 : 1];
      }
    } else {
      out.tree = ObliviousTree({{0, threshold, true}}, {value[0], value[1]}, {1.0f}, {});
      for (std::size_t r = 0; r < n; ++r) {
        out.row_leaves[r] = left[r] ? 0 : 1;
        out.row_values[r] = value[left[r] ? 0 : 1];
      }
    }
    last_tree = out.tree;
    return out;
  }
};

// A stump grower that may accept residency: while resident it keeps the
// scores itself, derives the gradients from them as a device would, and
// adds learning_rate times the new tree's output to them.
class ResidentStumpGrower : public StumpGrower<DenseTree> {
 public:
  explicit ResidentStumpGrower(const TreeConfig& c) : StumpGrower<DenseTree>(c) {}

  GrowResult<DenseTree> grow(const Dataset& ds, std::span<const float> grad, std::span<const float> hess,
                             std::span<const std::uint32_t> rows) {
    if (!active) return StumpGrower<DenseTree>::grow(ds, grad, hess, rows);
    EXPECT_TRUE(grad.empty() && hess.empty());
    ++resident_grows;
    const std::size_t n = ds.n_rows();
    std::vector<float> g(n), h(n);
    const auto y = ds.labels();
    for (std::size_t r = 0; r < n; ++r) {
      const float s = device_scores[r];
      switch (kind) {
        case DeviceObjectiveKind::squared_error:
          g[r] = s - y[r];
          h[r] = 1.0f;
          break;
        case DeviceObjectiveKind::log_loss: {
          const float p = 1.0f / (1.0f + std::exp(-s));
          g[r] = p - y[r];
          h[r] = p * (1.0f - p);
          break;
        }
        case DeviceObjectiveKind::poisson: {
          const float e = std::exp(std::fmin(std::fmax(s, -30.0f), 30.0f));
          g[r] = e - y[r];
          h[r] = e;
          break;
        }
      }
    }
    active = false;  // grow on the host copies, then add to the device scores
    GrowResult<DenseTree> out = StumpGrower<DenseTree>::grow(ds, g, h, rows);
    active = true;
    for (std::size_t r = 0; r < n; ++r) {
      const float before = device_scores[r];
      device_scores[r] = learning_rate * out.row_values[r] + before;
      diverged = diverged || (std::isfinite(before) && !std::isfinite(device_scores[r]));
    }
    return out;
  }

  bool resident() const { return active; }
  bool resident_begin(const Dataset& ds, DeviceObjectiveKind k, std::span<const float> scores, float lr) {
    ++begin_calls;
    active = accept && scores.size() == ds.n_rows();
    if (active) {
      kind = k;
      learning_rate = lr;
      device_scores.assign(scores.begin(), scores.end());
      uploaded = device_scores;
      diverged = false;
    }
    return active;
  }
  void resident_end(std::span<float> scores) {
    ++end_calls;
    if (active) std::copy(device_scores.begin(), device_scores.begin() + scores.size(), scores.begin());
    active = false;
  }

  bool resident_diverged() const { return active && diverged; }

  bool accept = true;
  bool active = false;
  bool diverged = false;  // a device score turned non-finite since resident_begin
  int resident_grows = 0;
  DeviceObjectiveKind kind = DeviceObjectiveKind::squared_error;
  float learning_rate = 0.0f;
  std::vector<float> device_scores;
  std::vector<float> uploaded;  // the scores of the last resident_begin that accepted
};

}  // namespace tavrel::test
