// Legal but extreme training input, through the path every front end takes
// (mappers fitted on the table, the table binned, make_booster, rounds): each
// case with every host grower trains a model whose predictions are finite
// numbers, or is refused with a clear error. The "cuda_" growers run on the
// fake device, which runs every kernel's threads one by one on the host: 100,000
// columns there take seconds (minutes under the sanitizers) and show nothing
// the host growers do not, so that case is for the host growers alone.
//
// Deep levelwise trees are left out here: their memory follows 2^max_depth.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/fit_loop.hpp"
#include "cli/records.hpp"
#include "common/parallel.hpp"
#include "data_test_util.hpp"
#include "fake_cuda/fake_cuda.hpp"
#include "data/bin_mappers.hpp"
#include "data/column_batch.hpp"
#include "data/dataset.hpp"
#include "registry/registry.hpp"

namespace tavrel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// rows x features, feature f of row r drawn from a fixed sequence; the label
// follows features 0 and 1 (or the last one when there is a single feature).
detail::ColumnBatch table(std::size_t rows, std::size_t features) {
  detail::ColumnBatch t;
  t.columns.assign(features, std::vector<float>(rows));
  std::uint32_t state = 12345;
  for (std::size_t f = 0; f < features; ++f) {
    for (std::size_t r = 0; r < rows; ++r) {
      state = state * 1664525u + 1013904223u;
      t.columns[f][r] = static_cast<float>(state >> 9) / 8388608.0f;
    }
    t.feature_names.push_back(std::string("f").append(std::to_string(f)));
  }
  t.labels.resize(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    t.labels[r] = features > 1 ? t.columns[0][r] - 2.0f * t.columns[1][r] : 3.0f * t.columns[0][r];
  }
  return t;
}

struct Case {
  const char* name;
  std::function<void(detail::ColumnBatch&, Config&)> make;
  std::size_t rows, features;
  const char* error;  // nullptr: trains
  bool on_fake_device = true;
};

constexpr const char* kTooLarge =
    "training diverged at round 1: a leaf value is not finite, as the gradients, hessians or residuals overflow "
    "float arithmetic before any learning rate is applied: the labels or weights are too large; scale them down";

// Every label `value` (alternately +-value when `signs`), trained with
// `objective` at a learning rate of 1e-6.
void large_labels(detail::ColumnBatch& t, Config& c, const char* objective, float value, bool signs) {
  for (std::size_t r = 0; r < t.labels.size(); ++r) t.labels[r] = signs && r % 2 == 1 ? -value : value;
  c.dispatch.objective_name = objective;
  c.booster.learning_rate = 1e-6f;
}

// Labels of +-1e37 on either side of a single split, at a learning rate of
// 0.01 and for `rounds` rounds: the float sum of the unscaled leaf values,
// from which the model predicts, passes the largest float at round 45, long
// before any training score (learning rate times it) does.
void leaves_summing_past_the_float_range(detail::ColumnBatch& t, Config& c, std::size_t rounds) {
  for (std::size_t r = 0; r < t.labels.size(); ++r) {
    t.columns[0][r] = static_cast<float>(r);
    t.labels[r] = r < 15 ? 1e37f : -1e37f;
  }
  c.booster.learning_rate = 0.01f;
  c.booster.n_iters = rounds;
  c.tree.min_data_in_leaf = 1;
}

class ExtremeInput : public fake_cuda::FakeDeviceTest {};

TEST_F(ExtremeInput, TrainsASensibleModelOrGivesAClearError) {
  const Case cases[] = {
      {"constant feature", [](detail::ColumnBatch& t, Config&) { t.columns[0].assign(t.labels.size(), 3.0f); }, 60,
       3, nullptr},
      {"all-NaN feature", [](detail::ColumnBatch& t, Config&) { t.columns[1].assign(t.labels.size(), kNaN); }, 60, 3,
       nullptr},
      {"constant labels", [](detail::ColumnBatch& t, Config&) { t.labels.assign(t.labels.size(), 2.5f); }, 60, 3,
       nullptr},
      {"one row", [](detail::ColumnBatch&, Config&) {}, 1, 3, nullptr},
      {"one row, min_data_in_leaf 1", [](detail::ColumnBatch&, Config& c) { c.tree.min_data_in_leaf = 1; }, 1, 3,
       nullptr},
      {"more features than rows", [](detail::ColumnBatch&, Config& c) { c.tree.min_data_in_leaf = 2; }, 12, 40,
       nullptr},
      {"100,000 columns", [](detail::ColumnBatch&, Config& c) { c.tree.min_data_in_leaf = 3; }, 16, 100000, nullptr,
       false},
      {"n_iters 0", [](detail::ColumnBatch&, Config& c) { c.booster.n_iters = 0; }, 30, 3, nullptr},
      {"max_bin 2", [](detail::ColumnBatch&, Config& c) { c.bin_mapper.max_bin = 2; }, 200, 3, nullptr},
      {"max_bin 65,536",
       [](detail::ColumnBatch&, Config& c) {
         c.bin_mapper.max_bin = 65536;
         c.bin_mapper.n_samples = 100000;
       },
       70000, 2, nullptr},
      {"min_data_in_leaf above the rows", [](detail::ColumnBatch&, Config& c) { c.tree.min_data_in_leaf = 200; }, 50,
       3, nullptr},
      // Labels or weights too large for float arithmetic overflow the first
      // round's gradients, their sums or the residuals, before any learning
      // rate: the error names them, not the learning rate.
      {"labels of 1e37 and 0 (their gradient sums overflow)",
       [](detail::ColumnBatch& t, Config& c) {
         large_labels(t, c, "mse", 1e37f, false);
         for (std::size_t r = 0; r < t.labels.size(); ++r) t.labels[r] = t.columns[0][r] > 0.5f ? 1e37f : 0.0f;
       },
       400, 3, kTooLarge},
      // Their float sum overflows, but their mean is a float: the model
      // starts there and stays.
      {"constant labels of 1e37",
       [](detail::ColumnBatch& t, Config& c) { large_labels(t, c, "mse", 1e37f, false); }, 400, 3, nullptr},
      {"labels of +-3e38", [](detail::ColumnBatch& t, Config& c) { large_labels(t, c, "mse", 3e38f, true); }, 60, 3,
       kTooLarge},
      {"mae labels of +-3e38", [](detail::ColumnBatch& t, Config& c) { large_labels(t, c, "mae", 3e38f, true); }, 60,
       3, kTooLarge},
      {"huber labels of +-3e38", [](detail::ColumnBatch& t, Config& c) { large_labels(t, c, "huber", 3e38f, true); },
       60, 3, kTooLarge},
      // Gains past the float range (computed in double) are stored as the
      // largest float, never as infinity.
      {"labels of 0 and 1e20",
       [](detail::ColumnBatch& t, Config&) {
         for (std::size_t r = 0; r < t.labels.size(); ++r) t.labels[r] = t.columns[0][r] > 0.5f ? 1e20f : 0.0f;
       },
       400, 3, nullptr},
      {"labels of +-1e30",
       [](detail::ColumnBatch& t, Config&) {
         for (std::size_t r = 0; r < t.labels.size(); ++r) t.labels[r] = t.columns[1][r] > 0.5f ? 1e30f : -1e30f;
       },
       400, 3, nullptr},
      {"weights of 8e35 times gradients of 1e4",
       [](detail::ColumnBatch& t, Config& c) {
         large_labels(t, c, "mse", 1e4f, false);
         for (std::size_t r = 0; r < t.labels.size(); ++r) t.labels[r] = t.columns[0][r] > 0.5f ? 1e4f : 0.0f;
         t.weights.assign(t.labels.size(), 8e35f);
       },
       400, 3, kTooLarge},
      // A model predicts init + learning_rate x the float sum of its
      // unscaled leaf values (poisson: exp of it), which can overflow where
      // the training scores do not: the round after which a training row
      // would predict inf stops the training, and the one before it trains.
      {"mse labels of +-1e37, 44 rounds at learning rate 0.01",
       [](detail::ColumnBatch& t, Config& c) { leaves_summing_past_the_float_range(t, c, 44); }, 30, 1, nullptr},
      {"mse labels of +-1e37, 100 rounds at learning rate 0.01",
       [](detail::ColumnBatch& t, Config& c) { leaves_summing_past_the_float_range(t, c, 100); }, 30, 1,
       "training diverged at round 45: a prediction for a training row is not finite; lower "
       "booster.learning_rate"},
      // Every training score stays at or below the largest score whose
      // exponential is finite, and one row's prediction lands a unit in the
      // last place above it.
      {"poisson counts near exp(30), training scores at the ceiling",
       [](detail::ColumnBatch& t, Config& c) {
         for (std::size_t r = 0; r < t.labels.size(); ++r) {
           t.columns[0][r] = static_cast<float>(r);
           t.labels[r] = 0.0f;
         }
         t.labels[0] = 3420702375936.0f;
         t.labels[7] = 8556124831744.0f;
         c.dispatch.objective_name = "poisson";
         c.booster.learning_rate = 9.379252433776855f;
         c.booster.n_iters = 2;
         c.tree.max_depth = 1;
         c.tree.min_data_in_leaf = 1;
       },
       8, 1,
       "training diverged at round 2: a training score or prediction is not finite; lower booster.learning_rate"},
  };
  const test::ThreadsGuard threads(2);
  for (const char* grower : {"depthwise", "levelwise", "leafwise", "cuda_depthwise", "cuda_levelwise"}) {
    for (const Case& c : cases) {
      if (std::string_view(grower).starts_with("cuda_") && !c.on_fake_device) continue;
      SCOPED_TRACE(std::string(grower) + ": " + c.name);
      detail::ColumnBatch t = table(c.rows, c.features);
      Config config;
      config.dispatch.grower_name = grower;
      config.booster.n_iters = 3;
      config.booster.learning_rate = 0.3f;
      c.make(t, config);
      std::string error;
      try {
        const BinMappers mappers = BinMappers::fit(t, config.bin_mapper, {});
        const Dataset dataset = Dataset::bin(t, mappers, config.data, nullptr);
        if (config.bin_mapper.max_bin == 65536) {
          EXPECT_FALSE(dataset.u8_bins);  // wide bins in play
        }
        const std::unique_ptr<IBooster> booster = cli::train_in_memory(config, dataset, {});
        EXPECT_EQ(booster->n_trees(), config.booster.n_iters);
        const cli::FeatureBuffer X = cli::to_feature_buffer(t);
        std::vector<float> predictions(t.labels.size());
        booster->predict(X.matrix(), predictions);
        for (std::size_t r = 0; r < predictions.size(); ++r) {
          ASSERT_TRUE(std::isfinite(predictions[r])) << "row " << r << ": " << predictions[r];
        }
        // No stored gain, nor the importance summed from them, is infinite
        // or NaN.
        for (const double g : booster->feature_importance(ImportanceType::gain)) EXPECT_TRUE(std::isfinite(g)) << g;
        const std::string dump = booster->dump({});
        for (const char* bad : {"gain=inf", "gain=-inf", "gain=nan", "gain=-nan"}) {
          EXPECT_EQ(dump.find(bad), std::string::npos) << bad;
        }
        if (std::string(c.name) == "constant labels") {
          for (const float p : predictions) EXPECT_EQ(p, 2.5f);
        }
        if (std::string(c.name) == "constant labels of 1e37") {
          for (const float p : predictions) EXPECT_EQ(p, 1e37f);
        }
        if (c.rows == 1) {
          EXPECT_EQ(predictions[0], t.labels[0]);
        }
      } catch (const std::exception& e) {
        error = e.what();
      }
      EXPECT_EQ(error, c.error == nullptr ? "" : c.error);
    }
  }
}

}  // namespace
}  // namespace tavrel
