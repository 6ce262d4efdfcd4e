// The commands end to end through the `tavrel` front end, on small CSV and
// LIBSVM files: exact output lines, exit codes and files written.

#include "cli/front_end.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "booster/ibooster.hpp"
#include "cli_test_util.hpp"
#include "common/numbers.hpp"
#include "common/omp_wait.hpp"
#include "config/config.hpp"
#include "data/readers.hpp"
#include "io/model_file.hpp"
#include "objective/metrics.hpp"
#include "registry/objective_tables.hpp"
#include "sanitizer_build.hpp"

namespace {

using namespace tavrel;

using Result = test::CliResult;

// A child's exit code for a case it could not set up.
constexpr int kNoNamespace = 77;

using test::kAddressSanitizer;
using test::tavrel_cli;

// y depends on x0 and x1; x2 is noise; every 13th x1 is missing (nan).
std::string csv_table(std::size_t rows, std::uint32_t seed, bool binary) {
  std::string text = "y,x0,x1,x2\n";
  std::uint32_t state = seed;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  for (std::size_t r = 0; r < rows; ++r) {
    const float x0 = next() * 4.0f, x1 = next() * 2.0f - 1.0f, x2 = next();
    const float signal = x0 - 2.0f * x1 + 0.3f * next();
    const float y = binary ? (signal > 1.5f ? 1.0f : 0.0f) : signal;
    text += format_shortest(y) + "," + format_shortest(x0) + "," + (r % 13 == 5 ? "nan" : format_shortest(x1)) + "," +
            format_shortest(x2) + "\n";
  }
  return text;
}

// Three classes of the same signal: below 0.5, up to 2.5, above.
std::string class_table(std::size_t rows, std::uint32_t seed) {
  const std::string numbers = csv_table(rows, seed, false);
  std::string text = "y,x0,x1,x2\n";
  std::size_t pos = numbers.find('\n') + 1;
  while (pos < numbers.size()) {
    const std::size_t comma = numbers.find(',', pos), end = numbers.find('\n', pos);
    const float y = std::stof(numbers.substr(pos, comma - pos));
    text += y < 0.5f ? "0" : y < 2.5f ? "1" : "2";
    text += numbers.substr(comma, end + 1 - comma);
    pos = end + 1;
  }
  return text;
}

// The same rows as LIBSVM lines (1-based indices, missing values left out).
std::string libsvm_from_csv(const std::string& csv) {
  std::string out;
  std::size_t pos = csv.find('\n') + 1;
  while (pos < csv.size()) {
    const std::size_t end = csv.find('\n', pos);
    std::string_view line(csv.data() + pos, end - pos);
    std::size_t field = 0, start = 0;
    std::string row;
    while (true) {
      const std::size_t comma = line.find(',', start);
      const std::string_view value = line.substr(start, comma == std::string_view::npos ? line.npos : comma - start);
      if (field == 0) {
        row += value;
      } else if (value != "nan") {
        row.append(" ").append(std::to_string(field)).append(":").append(value);
      }
      ++field;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    out += row + "\n";
    pos = end + 1;
  }
  return out;
}

// The raw scores of the model's first k rounds on a file (k = 0: no round,
// the score a fresh booster gives before its first round).
// Scores of the model's first k rounds (0: every round); with `start`, the
// same model cut to 0 rounds, k = 0 scores its start value, as tick 0 does.
std::vector<float> scores_after(const IBooster& booster, const std::string& path, const DataConfig& data,
                                std::size_t k, const IBooster* start = nullptr) {
  const detail::ColumnBatch batch = detail::parse_input(path, data);
  const std::size_t rows = batch.labels.size(), cols = batch.columns.size();
  std::vector<float> X(rows * cols);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t f = 0; f < cols; ++f) X[r * cols + f] = batch.columns[f][r];
  std::vector<float> out(rows, 0.0f);
  (k == 0 && start != nullptr ? *start : booster).predict_at(FeatureMatrix(X.data(), rows, cols), out, k);
  return out;
}

std::vector<float> labels_of(const std::string& path, const DataConfig& data) {
  return detail::parse_input(path, data).labels;
}

// The CSV text with the label (first field) of data row `row` replaced.
std::string with_label(std::string csv, std::size_t row, std::string_view label) {
  std::size_t start = csv.find('\n') + 1;
  for (std::size_t r = 0; r < row; ++r) start = csv.find('\n', start) + 1;
  csv.replace(start, csv.find(',', start) - start, label);
  return csv;
}

std::string metric_text(std::string_view objective, const std::vector<std::string>& names,
                        const std::vector<float>& raw, const std::vector<float>& labels, std::string_view sep,
                        std::string_view tail) {
  std::vector<float> linked = raw;
  apply_link_inverse_by_name(objective, linked);
  std::string text;
  for (const std::string& name : names) {
    const BuiltinMetric m = find_metric(name);
    text += std::string(sep) + name + "=" + format_shortest(m.fn(m.takes_raw ? raw : linked, labels)) +
            std::string(tail);
  }
  return text;
}

class Cli : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  std::string train = dir.write("train.csv", csv_table(300, 1, false));
  std::string valid = dir.write("valid.csv", csv_table(80, 2, false));
  std::string model = dir.file("model.tvl");
};

TEST_F(Cli, FitPrintsProgressAndSaves) {
  const Result r = tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "data.valid=" + valid, "--set",
                               "booster.n_iters=4", "--set", "booster.log_intervals=2", "--set",
                               "tree.min_data_in_leaf=5", "--model-out", model});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const io::LoadedBooster loaded = io::load_booster(model);
  const io::LoadedBooster start = io::load_booster(model);
  start.booster->truncate(0);
  const DataConfig data;
  std::string want = "fit: fitting bin mappers from " + train + "\nfit: 300 rows x 3 features\n" +
                     "fit: training 4 iterations (mse / depthwise / all_rows)\n";
  for (const std::size_t k : {0u, 2u, 4u}) {
    want += "  [" + std::to_string(k) + "] train:" +
            metric_text("mse", {"rmse"}, scores_after(*loaded.booster, train, data, k, start.booster.get()), labels_of(train, data), " ",
                        "") +
            " | valid:" +
            metric_text("mse", {"rmse"}, scores_after(*loaded.booster, valid, data, k, start.booster.get()), labels_of(valid, data), " ",
                        "") +
            "\n";
  }
  want += "fit: saving model to " + model + "\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(loaded.booster->n_iters(), 4u);
}

TEST_F(Cli, FitEarlyStopsAndContinues) {
  // Early stopping with a patience of 1 on a learning rate that overshoots.
  Result r = tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "data.valid=" + valid, "--set",
                         "booster.n_iters=30", "--set", "booster.learning_rate=1.9", "--set",
                         "booster.early_stopping_rounds=1", "--set", "booster.log_intervals=1", "--model-out", model});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("fit: early stop at iter "), std::string::npos) << r.out;
  const std::size_t kept = io::load_booster(model).booster->n_iters();
  EXPECT_LT(kept, 30u);

  // Continuing: same combination, the model's mappers, its rounds kept.
  const std::string more = dir.file("more.tvl");
  r = tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=2", "--init-model", model,
                  "--model-out", more});
  ASSERT_EQ(r.code, 0) << r.err;
  // The call leaves the learning rate at its default; the model keeps its own.
  // No mappers are fitted: the model's bin the rows.
  EXPECT_EQ(r.out.rfind("fit: continuing from " + model + "\nfit: the model in " + model +
                            " keeps its own booster.learning_rate=1.9 (given 0.05)\nfit: 300 rows x 3 features\n",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(io::load_booster(more).booster->n_iters(), kept + 2);

  r = tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "dispatch.sampler_name=goss", "--init-model",
                  model});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: model: cannot continue a (mse, depthwise, all_rows) model as (mse, depthwise, goss)\n");
  EXPECT_EQ(r.out, "fit: continuing from " + model + "\n");
}

// A training that diverges after the best validation round of early
// stopping ends as an early stop does: the model is cut back to that round
// and saved, exit 0, the divergence said among fit's lines. (Without early
// stopping the same training fails: InputThatCannotTrainFailsCleanly.)
TEST_F(Cli, FitKeepsTheBestRoundWhenTrainingDiverges) {
  const Result r = tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "data.valid=" + valid, "--set",
                               "booster.learning_rate=3", "--set", "booster.n_iters=300", "--set",
                               "booster.early_stopping_rounds=200", "--model-out", model});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\nfit: training diverged at round 129: a leaf value is not finite; lower "
                       "booster.learning_rate; early stopping cuts the model back to its best round, 1 (valid mse "
                       "loss 8.386154)\nfit: saving model to " +
                       model + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(io::load_booster(model).booster->n_iters(), 1u);
}

// A logloss model first trained on labels of one class starts at an infinite
// score that its trees cannot move: continuing it on the other class is
// refused, rather than adding trees that change nothing.
TEST_F(Cli, ContinuingAOneClassModelOnTwoClassesIsRefused) {
  std::string ones = csv_table(100, 3, true);
  for (std::size_t line = ones.find('\n') + 1; line < ones.size(); line = ones.find('\n', line) + 1) ones[line] = '1';
  const std::string one_class = dir.write("ones.csv", ones);
  const std::string two_classes = dir.write("binary.csv", csv_table(100, 3, true));
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + one_class, "--set", "dispatch.objective_name=logloss",
                        "--set", "booster.n_iters=3", "--model-out", model})
                .code,
            0);
  const std::string more = dir.file("more.tvl");
  const std::string logloss = "dispatch.objective_name=logloss";
  Result r = tavrel_cli(
      {"fit", "--set", "data.train=" + two_classes, "--set", logloss, "--init-model", model, "--model-out", more});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: update_one_iter: the model's initial score is inf (the mean of its first training's labels, "
            "weighted where it had weights, rounded to 1 in float), which no tree can move, so it cannot learn the "
            "label at line 2 of '" +
                two_classes + "', 0; train a new model on these labels instead of continuing this one\n");
  EXPECT_FALSE(std::filesystem::exists(more));
  // On its own class its loss is 0, the limit at an infinite score.
  r = tavrel_cli({"eval", "--model", model, "--data", one_class});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "logloss=0 accuracy=1 n=100\n");
  // Labels of its one class it can go on with.
  r = tavrel_cli(
      {"fit", "--set", "data.train=" + one_class, "--set", logloss, "--init-model", model, "--model-out", more});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(io::load_booster(more).booster->n_iters(), 103u);
}

// The settings a model file carries into continued training get the checks
// of a fresh configuration, named as the file's, before the data is read.
TEST_F(Cli, ContinuedModelSettingsAreChecked) {
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=2", "--model-out", model})
                .code,
            0);
  const auto bytes_of = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  const nlohmann::json saved = nlohmann::json::from_msgpack(bytes_of(model));
  const std::string dart = "error: model: [booster].dart_drop_rate: must be in [0, 1] (got ";
  struct Case {
    const char* name;
    void (*mutate)(nlohmann::json& config);
    std::string err;
  };
  const Case cases[] = {
      {"dart nan", [](nlohmann::json& c) { c["booster_config"]["dart_drop_rate"] = NAN; }, dart + "nan)"},
      {"dart 2", [](nlohmann::json& c) { c["booster_config"]["dart_drop_rate"] = 2.0; }, dart + "2)"},
      {"dart -1", [](nlohmann::json& c) { c["booster_config"]["dart_drop_rate"] = -1.0; }, dart + "-1)"},
      {"monotone", [](nlohmann::json& c) { c["tree_config"]["monotone_constraints"] = std::vector<int>(50, 1); },
       "error: model: [tree].monotone_constraints: 50 entries for 3 features"},
      {"interaction", [](nlohmann::json& c) { c["tree_config"]["interaction_constraints"] = {"0+7"}; },
       "error: model: [tree].interaction_constraints: '0+7' names feature id 7, but the data has 3 features"},
      {"metric", [](nlohmann::json& c) { c["metrics"]["fit"] = {"bogus"}; },
       "error: model: [metrics].fit: metric 'bogus' is not a built-in metric (valid: rmse, mae, r2)"},
  };
  const std::string crafted = dir.file("crafted.tvl"), more = dir.file("more.tvl");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json document = saved;
    c.mutate(document["config"]);
    const std::vector<std::uint8_t> bytes = nlohmann::json::to_msgpack(document);
    std::ofstream(crafted, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const Result r = tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=2", "--init-model",
                                 crafted, "--model-out", more});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "fit: continuing from " + crafted + "\n");
    EXPECT_FALSE(std::filesystem::exists(more));
  }
}

// A file that holds no model (a CSV file given as the model, an empty,
// truncated or compressed copy) is named, with the decoder's words after.
TEST_F(Cli, FilesThatHoldNoModelAreNamed) {
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=2", "--model-out", model})
                .code,
            0);
  std::ifstream in(model, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string empty = dir.write("empty.tvl", "");
  const std::string cut = dir.write("cut.tvl", bytes.substr(0, bytes.size() / 2));
  const std::string gzip = dir.write("model.tvl.gz", std::string("\x1f\x8b\x08\x00\x00\x00", 6));
  const std::string not_model =
      "' is not a model file (or is damaged): [json.exception.parse_error.110] parse error at byte ";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"predict", "--model", train, "--data", train},
       "error: model: '" + train + not_model +
           "2: syntax error while parsing MessagePack value: expected end of input; last byte: 0x2C\n"},
      {{"eval", "--model", empty, "--data", train},
       "error: model: '" + empty + not_model +
           "1: syntax error while parsing MessagePack value: unexpected end of input\n"},
      {{"dump", "--model", gzip},
       "error: model: '" + gzip + not_model +
           "2: syntax error while parsing MessagePack value: expected end of input; last byte: 0x8B\n"},
      {{"fit", "--set", "data.train=" + train, "--init-model", cut, "--model-out", dir.file("more.tvl")},
       "error: model: '" + cut + not_model},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Result r = tavrel_cli(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("more.tvl")));
}

// A model keeps the data.format it was trained with; one trained before
// other names were refused (read as CSV then) still predicts and continues,
// its own setting being no file's reader. So do models trained before the
// CSV settings of a LIBSVM fit were refused, and before interaction groups
// had to be whole ids (read as the growers always read them).
TEST_F(Cli, ModelsTrainedWithAnotherFormatNameStillWork) {
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=2", "--model-out", model})
                .code,
            0);
  std::ifstream in(model, std::ios::binary);
  const nlohmann::json saved =
      nlohmann::json::from_msgpack(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
  const std::string older = dir.file("older.tvl");
  struct Case {
    const char* name;
    void (*mutate)(nlohmann::json& config);
  };
  const Case cases[] = {
      {"tsv", [](nlohmann::json& c) { c["data"]["format"] = "tsv"; }},
      {"empty", [](nlohmann::json& c) { c["data"]["format"] = ""; }},
      {"LIBSVM", [](nlohmann::json& c) { c["data"]["format"] = "LIBSVM"; }},
      {"libsvm with CSV settings",
       [](nlohmann::json& c) {
         c["data"]["format"] = "libsvm";
         c["data"]["weight_column"] = 2;
         c["data"]["ignore_columns"] = {1};
       }},
      {"lenient groups", [](nlohmann::json& c) { c["tree_config"]["interaction_constraints"] = {"0+1x", " 2"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json document = saved;
    c.mutate(document["config"]);
    const std::vector<std::uint8_t> bytes = nlohmann::json::to_msgpack(document);
    std::ofstream(older, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    Result r = tavrel_cli({"predict", "--model", older, "--data", train});
    EXPECT_EQ(r.code, 0) << r.err;
    r = tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=1", "--init-model", older,
                    "--model-out", dir.file("more.tvl")});
    EXPECT_EQ(r.code, 0) << r.err;
  }
}

// A continued model trains with its own learning rate, seed, drop rate,
// tree settings, the parameters its sampler and objective read, and its bin
// mappers: where the call's resolved values mean another model, fit names
// each such key that changes what the model's combination grows, with the
// model's value and the call's, in one line after the one naming the model.
// No mappers are fitted, and no line says so.
TEST_F(Cli, ContinuedTrainingNamesTheSettingsTheModelKeeps) {
  struct Case {
    const char* name;
    std::vector<std::string> first;  // --set of the model's own training
    std::vector<std::string> call;   // --set of the continuation
    std::string kept;                // what the line names; empty: no line
  };
  const std::vector<std::string> goss = {"dispatch.sampler_name=goss"};
  const std::vector<std::string> huber = {"dispatch.objective_name=huber"};
  const std::vector<std::string> bernoulli = {"dispatch.sampler_name=bernoulli"};
  const std::vector<std::string> leafwise = {"dispatch.grower_name=leafwise"};
  const std::vector<std::string> levelwise = {"dispatch.grower_name=levelwise"};
  const auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"rate and depth given",
       {"booster.learning_rate=0.1", "tree.max_depth=3"},
       {"booster.learning_rate=0.5", "tree.max_depth=6"},
       "tree.max_depth=3 (given 6), booster.learning_rate=0.1 (given 0.5)"},
      {"the same values", {"booster.learning_rate=0.1", "tree.max_depth=3"},
       {"booster.learning_rate=0.1", "tree.max_depth=3", "booster.n_iters=1", "parallel.n_threads=2"}, ""},
      // Compared as resolved: the call's defaults count as given.
      {"defaults", {"booster.learning_rate=0.1", "tree.max_depth=3"}, {},
       "tree.max_depth=3 (given 6), booster.learning_rate=0.1 (given 0.05)"},
      {"both at their defaults", {}, {}, ""},
      {"lists, seed and drop rate",
       {"tree.monotone_constraints=1,0,-1", "tree.interaction_constraints=0+1", "booster.dart_drop_rate=0.1"},
       {"booster.random_seed=7"},
       "tree.monotone_constraints=[1, 0, -1] (given []), tree.interaction_constraints=[\"0+1\"] (given []), "
       "booster.random_seed=42 (given 7), booster.dart_drop_rate=0.1 (given 0)"},
      // Only the keys the model's sampler and objective read.
      {"goss", with(goss, {"sampler.top_rate=0.3"}),
       with(goss, {"sampler.top_rate=0.5", "sampler.subsample=0.5", "objective.huber_delta=3"}),
       "sampler.top_rate=0.3 (given 0.5)"},
      {"huber", with(huber, {"objective.huber_delta=2"}),
       with(huber, {"objective.huber_delta=1.5", "objective.quantile_alpha=0.9", "sampler.top_rate=0.5"}),
       "objective.huber_delta=2 (given 1.5)"},
      // The model keeps its cuts.
      {"bin mappers", {"bin_mapper.max_bin=7"}, {"bin_mapper.max_bin=255", "bin_mapper.seed=3"},
       "bin_mapper.max_bin=7 (given 255), bin_mapper.seed=0 (given 3)"},
      {"bin mappers left at their defaults", {"bin_mapper.n_samples=100"}, {},
       "bin_mapper.n_samples=100 (given 200000)"},
      // Spellings of one setting.
      {"interaction groups as sets of features", {"tree.interaction_constraints=0+1,1+2"},
       {"tree.interaction_constraints=2+1,1+0+0, 1 ,0+1"}, ""},
      {"a group another holds", {"tree.interaction_constraints=0+1+2"},
       {"tree.interaction_constraints=1+0,0+2+1"}, ""},
      {"groups of one feature", {"tree.interaction_constraints=0"}, {"tree.interaction_constraints=2,1"}, ""},
      {"groups on and off", {}, {"tree.interaction_constraints=2"},
       "tree.interaction_constraints=[] (given [\"2\"])"},
      {"monotone signs, missing entries 0", {"tree.monotone_constraints=1,0,-1"},
       {"tree.monotone_constraints=5,0,-2"}, ""},
      {"monotone all 0", {}, {"tree.monotone_constraints=0,0"}, ""},
      {"gain and hessian bounds at or below 0", {"tree.min_child_hess=0"},
       {"tree.min_gain_to_split=-1", "tree.min_child_hess=-2"}, ""},
      {"fractions that sample as many features", {"tree.feature_fraction=0.5"}, {"tree.feature_fraction=0.6"}, ""},
      {"subsample from 1 up", with(bernoulli, {"sampler.subsample=1"}),
       with(bernoulli, {"sampler.subsample=2", "booster.random_seed=7"}), ""},
      {"max_bin below 2, bin seeds alike in 32 bits", {"bin_mapper.max_bin=1", "bin_mapper.seed=5"},
       {"bin_mapper.max_bin=-3", "bin_mapper.seed=4294967301"}, ""},
      // Keys that do not change what the model grows.
      {"max_leaves on a depthwise model", {}, {"tree.max_leaves=7"}, ""},
      {"max_leaves on a leafwise model", leafwise, with(leafwise, {"tree.max_leaves=7"}),
       "tree.max_leaves=31 (given 7)"},
      {"min_data_in_leaf on a levelwise model", levelwise, with(levelwise, {"tree.min_data_in_leaf=3"}), ""},
      {"fractions that sample every feature, whatever the seed", {},
       {"tree.feature_fraction=0.9", "tree.feature_seed=9"}, ""},
      {"a feature seed where every feature is used", {}, {"tree.feature_fraction=0.5", "tree.feature_seed=9"},
       "tree.feature_fraction=1 (given 0.5)"},
      {"a feature seed where features are sampled", {"tree.feature_fraction=0.5"},
       {"tree.feature_fraction=0.5", "tree.feature_seed=9"}, "tree.feature_seed=2 (given 9)"},
      {"a seed where nothing is drawn", {}, {"booster.random_seed=7", "bin_mapper.min_data_in_bin=4"}, ""},
      {"a seed where rows are drawn", with(bernoulli, {"sampler.subsample=0.5"}),
       with(bernoulli, {"sampler.subsample=0.5", "booster.random_seed=7"}), "booster.random_seed=42 (given 7)"},
  };
  const std::string first_model = dir.file("own\x1b[2J.tvl"), shown = dir.file("own\\x1b[2J.tvl");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=2"};
    for (const std::string& s : c.first) args.insert(args.end(), {"--set", s});
    args.insert(args.end(), {"--model-out", first_model});
    ASSERT_EQ(tavrel_cli(args).code, 0);
    args = {"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=2"};
    for (const std::string& s : c.call) args.insert(args.end(), {"--set", s});
    args.insert(args.end(), {"--init-model", first_model, "--model-out", model});
    const Result r = tavrel_cli(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string kept = c.kept.empty() ? "" : "fit: the model in " + shown + " keeps its own " + c.kept + "\n";
    EXPECT_EQ(r.out.rfind("fit: continuing from " + shown + "\n" + kept + "fit: 300 rows x 3 features\n", 0), 0u)
        << r.out;
  }

  // Through the caller's report writer: beside a model sent to standard
  // output, the line goes to standard error.
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=2", "--set", huber[0],
                        "--set", "objective.huber_delta=2", "--model-out", first_model})
                .code,
            0);
  const Result r = tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=1", "--set",
                               huber[0], "--init-model", first_model, "--model-out", "/dev/stdout"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("fit: the model in " + shown + " keeps its own objective.huber_delta=2 (given 1)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("fit: "), std::string::npos);
}

// A continued model is saved with the settings its trees were grown with
// (those the line names as kept), so every line along a chain of
// continuations is true: A grown at depth 1 on 7 bins, B continued from A
// given depth 6 (A keeps 1 and its cuts), C continued from B given depth 1
// and 7 bins: no line, and C's new trees have depth 1 again. The call's
// other settings are saved as given.
TEST_F(Cli, ContinuedModelsKeepTheirSettingsAlongAChain) {
  const std::string a = dir.file("a.tvl"), b = dir.file("b.tvl"), c = dir.file("c.tvl");
  const auto fit = [&](const std::vector<std::string>& sets, const std::string& from, const std::string& out) {
    std::vector<std::string> args = {"fit", "--set", "data.train=" + train};
    for (const std::string& set : sets) args.insert(args.end(), {"--set", set});
    if (!from.empty()) args.insert(args.end(), {"--init-model", from});
    args.insert(args.end(), {"--model-out", out});
    return tavrel_cli(args);
  };
  ASSERT_EQ(fit({"tree.max_depth=1", "booster.n_iters=2", "bin_mapper.max_bin=7"}, "", a).code, 0);
  Result r = fit({"tree.max_depth=6", "booster.n_iters=3"}, a, b);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("fit: continuing from " + a + "\nfit: the model in " + a +
                            " keeps its own bin_mapper.max_bin=7 (given 255), tree.max_depth=1 (given 6)\n"
                            "fit: 300 rows x 3 features\n",
                        0),
            0u)
      << r.out;
  r = fit({"tree.max_depth=1", "booster.n_iters=4", "bin_mapper.max_bin=7", "metrics.fit=mae"}, b, c);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("fit: continuing from " + b + "\nfit: 300 rows x 3 features\n", 0), 0u) << r.out;

  const io::LoadedBooster first = io::load_booster(a), last = io::load_booster(c);
  EXPECT_EQ(last.config.tree.max_depth, 1);
  EXPECT_EQ(last.config.bin_mapper.max_bin, 7);
  EXPECT_EQ(last.config.booster.n_iters, 4u);
  EXPECT_EQ(last.config.metrics.fit, std::vector<std::string>{"mae"});
  ASSERT_EQ(last.bin_mappers.size(), first.bin_mappers.size());
  for (std::size_t f = 0; f < first.bin_mappers.size(); ++f) {
    EXPECT_EQ(last.bin_mappers[f].cuts, first.bin_mappers[f].cuts) << f;
  }
  std::ifstream in(c, std::ios::binary);
  const nlohmann::json saved = nlohmann::json::from_msgpack(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
  ASSERT_EQ(saved["trees"].size(), 9u);
  for (const nlohmann::json& tree : saved["trees"]) EXPECT_EQ(tree["depth"], 1u);
}

TEST_F(Cli, PredictAndEvalOnCsvAndLibsvm) {
  const std::string binary = dir.write("binary.csv", csv_table(300, 3, true));
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + binary, "--set", "dispatch.objective_name=logloss", "--set",
                        "booster.n_iters=3", "--model-out", model})
                .code,
            0);
  const io::LoadedBooster loaded = io::load_booster(model);
  const DataConfig csv;
  const std::vector<float> raw = scores_after(*loaded.booster, binary, csv, 0);

  // predict: raw scores, or probabilities with --link, to a file or stdout.
  const std::string preds = dir.file("preds.txt");
  Result r = tavrel_cli({"predict", "--model", model, "--data", binary, "--output", preds});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string want = "prediction\n";
  for (const float v : raw) want += format_shortest(v) + "\n";
  EXPECT_EQ(test::read_text(preds), want);
  r = tavrel_cli({"predict", "-m", model, "--set", "data.test=" + binary, "--link", "--num-iteration=1"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<float> first = scores_after(*loaded.booster, binary, csv, 1);
  apply_link_inverse_by_name("logloss", first);
  want = "prediction\n";
  for (const float v : first) want += format_shortest(v) + "\n";
  EXPECT_EQ(r.out, want);

  // eval: logloss on raw scores, accuracy on probabilities, then n.
  r = tavrel_cli({"eval", "--model", model, "--data", binary});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, metric_text("logloss", {"logloss", "accuracy"}, raw, labels_of(binary, csv), "", " ") + "n=300\n");

  // The same through the LIBSVM reader.
  const std::string svm = dir.write("binary.svm", libsvm_from_csv(test::read_text(binary)));
  r = tavrel_cli({"eval", "--model", model, "--data", svm, "--set", "data.format=libsvm", "--set",
                  "metrics.eval=auc"});
  ASSERT_EQ(r.code, 0) << r.err;
  DataConfig libsvm;
  libsvm.format = "libsvm";
  const std::vector<float> svm_raw = scores_after(*loaded.booster, svm, libsvm, 0);
  EXPECT_EQ(svm_raw.size(), 300u);
  EXPECT_EQ(r.out, metric_text("logloss", {"auc"}, svm_raw, labels_of(svm, libsvm), "", " ") + "n=300\n");

  // A metric of another task fails before the data is read or anything printed.
  r = tavrel_cli({"eval", "--model", model, "--data", binary, "--set", "metrics.eval=auc,rmse"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: config: [metrics].eval: metric 'rmse' is a regression metric but the model is for "
            "binary_classification (valid: logloss, accuracy, auc)\n");
}

TEST_F(Cli, ModelInspectionCommands) {
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=2", "--model-out", model})
                .code,
            0);
  const io::LoadedBooster loaded = io::load_booster(model);
  const std::vector<std::string> names(loaded.bin_mappers.feature_names().begin(),
                                       loaded.bin_mappers.feature_names().end());
  EXPECT_EQ(names, (std::vector<std::string>{"x0", "x1", "x2"}));

  Result r = tavrel_cli({"dump", "--model", model});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, loaded.booster->dump(names));

  r = tavrel_cli({"importance", "-m", model});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<double> gain = loaded.booster->feature_importance(ImportanceType::gain);
  const std::vector<double> split = loaded.booster->feature_importance(ImportanceType::split);
  ASSERT_FALSE(gain.empty());
  std::vector<std::string> lines;
  for (std::size_t i = 0, start = 0; i < r.out.size(); ++i) {
    if (r.out[i] == '\n') lines.push_back(r.out.substr(start, i - start)), start = i + 1;
  }
  ASSERT_EQ(lines.size(), 4u);  // header and one row per mapped feature
  EXPECT_EQ(lines[0], "feature                            gain    split");
  // x0 carries the most signal and comes first.
  EXPECT_EQ(lines[1].substr(0, 25), "x0                       ");
  EXPECT_EQ(lines[1].substr(25), std::string(14 - format_fixed(gain[0], 2).size(), ' ') + format_fixed(gain[0], 2) +
                                     " " + std::string(8 - format_fixed(split[0], 0).size(), ' ') +
                                     format_fixed(split[0], 0));

  r = tavrel_cli({"info"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("tavrel\n  objectives: huber logloss mae mse poisson quantile softmax \n  growers:    ", 0), 0u);
  EXPECT_NE(r.out.find("\n  samplers:   all_rows bernoulli goss \n\nAvailable combos (126):\n"
                       "  mse / depthwise / all_rows\n"),
            std::string::npos);

  r = tavrel_cli({"params"});
  EXPECT_EQ(r.out, config::dump_toml(Config{}) + "\n");
}

// The CSV text with a weight column of `weight` after the label.
std::string with_weights(const std::string& csv, std::string_view weight) {
  std::string out;
  std::size_t pos = 0;
  bool header = true;
  while (pos < csv.size()) {
    const std::size_t comma = csv.find(',', pos), end = csv.find('\n', pos);
    out.append(csv, pos, comma - pos).append(",").append(header ? "w" : weight);
    out.append(csv, comma, end + 1 - comma);
    header = false;
    pos = end + 1;
  }
  return out;
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// "y,x" rows with x = 0, 1, ..., n - 1 and y = label(x).
template <class Label>
std::string rows_of_x(std::size_t n, Label label) {
  std::string text = "y,x\n";
  for (std::size_t x = 0; x < n; ++x) {
    text += format_shortest(static_cast<float>(label(x))) + "," + std::to_string(x) + "\n";
  }
  return text;
}

// What a fit cannot do with the given settings is said in one line each:
// a new model's first tree that one gate alone holds at its root (its rows'
// hessian sum below 2 x tree.min_child_hess, or its rows fewer than
// 2 x tree.min_data_in_leaf), with the cause that holds, and a DART fit keeps
// no validation loss (its drop rate is the model's when continuing one). A
// continued model's first round is a late one: nothing is said of its root.
TEST_F(Cli, FitSaysWhatItsSettingsKeepItFrom) {
  const std::string light = dir.write("light.csv", with_weights(csv_table(300, 1, false), "0.00390625"));
  const std::string unit = dir.write("unit.csv", with_weights(csv_table(300, 1, false), "1"));
  const std::string classes = dir.write("classes.csv", class_table(300, 1));
  const std::string class_valid = dir.write("class_valid.csv", class_table(80, 2));
  const std::string separable = dir.write("separable.csv", rows_of_x(200, [](std::size_t x) { return x >= 100; }));
  const std::string rare = dir.write("rare.csv", rows_of_x(150, [](std::size_t x) { return x == 3 || x == 77; }));
  const std::string small = dir.write("small.csv", rows_of_x(30, [](std::size_t x) { return x; }));
  const std::string sixty = dir.write("sixty.csv", rows_of_x(60, [](std::size_t x) { return x; }));
  const std::string dart = dir.file("dart.tvl");
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=2", "--set",
                        "booster.dart_drop_rate=0.1", "--model-out", dart})
                .code,
            0);
  const std::vector<std::string> logloss = {"--set", "dispatch.objective_name=logloss"};
  const std::string converged = dir.file("converged.tvl");
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + separable, "--set", logloss[1], "--set",
                        "booster.learning_rate=0.3", "--set", "booster.n_iters=100", "--model-out", converged})
                .code,
            0);
  const std::string held =
      "fit: a tree of round 1 cannot split: its rows' hessian sum, 1.171875, is below 2 x tree.min_child_hess (1), so "
      "every split would leave a child under it. tree.min_child_hess and tree.lambda_l2 are in weighted hessian "
      "units: weights that sum to far less than the row count (normalised to sum 1, say) need them scaled alike\n";
  const std::string no_loss =
      "fit: a DART fit (booster.dart_drop_rate=0.1) records no validation loss and cannot stop early: each round "
      "rescales the trees it drops, which changes the validation scores of the earlier rounds, so they cannot be "
      "carried from round to round; the validation file is scored only in the progress lines "
      "(booster.log_intervals)\n";
  // Softmax trains without DART; the loop's rule goes by the rate alone.
  const std::string softmax_no_loss =
      "fit: a fit with booster.dart_drop_rate=0.1 records no validation loss and cannot stop early, though softmax "
      "models ignore the drop rate otherwise and train without DART; set it to 0 for both; the validation file is "
      "scored only in the progress lines (booster.log_intervals)\n";
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string line;  // said once, or nothing of the kind when empty
  };
  const std::vector<std::string> weighted = {"--set", "data.weight_column=1", "--set", "booster.n_iters=3"};
  const auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string rare_class =
      "fit: a tree of round 1 cannot split: its rows' hessian sum, 1.9733331, is below 2 x tree.min_child_hess (1), "
      "so every split would leave a child under it. Few rows, or classes so unbalanced that the start is sure of "
      "nearly every row, give a small sum; a smaller tree.min_child_hess lets such a root split\n";
  const auto few_rows = [](const std::string& rows, const std::string& change = "",
                           const std::string& what = "a table this small") {
    return "fit: a tree of round 1 cannot split: its " + rows +
           " are fewer than 2 x tree.min_data_in_leaf (20), the least a node splits with. A smaller "
           "tree.min_data_in_leaf" + change + " lets " + what + " split\n";
  };
  const Case cases[] = {
      {"normalised weights", plus(weighted, {"--set", "data.train=" + light}), held},
      {"a converged classifier continued",
       plus(logloss, {"--set", "data.train=" + separable, "--set", "booster.learning_rate=0.3", "--set",
                      "booster.n_iters=10", "--init-model", converged}),
       ""},
      {"150 unweighted rows, 2 positives", plus(logloss, {"--set", "data.train=" + rare}), rare_class},
      {"30 rows, y = x", {"--set", "data.train=" + small}, few_rows("30 rows")},
      {"30 rows, leafwise", {"--set", "data.train=" + small, "--set", "dispatch.grower_name=leafwise"},
       few_rows("30 rows")},
      {"30 rows, levelwise", {"--set", "data.train=" + small, "--set", "dispatch.grower_name=levelwise"}, ""},
      {"a sample of them",
       {"--set", "data.train=" + small, "--set", "dispatch.sampler_name=bernoulli", "--set", "sampler.subsample=0.5"},
       few_rows("16 rows (sampled of 30)", "", "the root")},  // all 30 would not split either
      {"a sample of 60 rows",
       {"--set", "data.train=" + sixty, "--set", "dispatch.sampler_name=bernoulli", "--set", "sampler.subsample=0.5"},
       few_rows("31 rows (sampled of 60)", ", or a larger sampler.subsample,", "the root")},
      {"30 rows, min_data_in_leaf 15", {"--set", "data.train=" + small, "--set", "tree.min_data_in_leaf=15"}, ""},
      {"levelwise", plus(weighted, {"--set", "data.train=" + light, "--set", "dispatch.grower_name=levelwise"}),
       held},
      {"min_child_hess scaled alike",
       plus(weighted, {"--set", "data.train=" + light, "--set", "tree.min_child_hess=0.00390625"}), ""},
      {"unit weights", plus(weighted, {"--set", "data.train=" + unit}), ""},
      {"DART with a validation file",
       {"--set", "data.train=" + train, "--set", "data.valid=" + valid, "--set", "booster.dart_drop_rate=0.1"},
       no_loss},
      {"softmax with a drop rate",
       {"--set", "data.train=" + classes, "--set", "data.valid=" + class_valid, "--set",
        "dispatch.objective_name=softmax", "--set", "booster.dart_drop_rate=0.1"},
       softmax_no_loss},
      {"DART without one", {"--set", "data.train=" + train, "--set", "booster.dart_drop_rate=0.1"}, ""},
      {"a validation file without DART", {"--set", "data.train=" + train, "--set", "data.valid=" + valid}, ""},
      {"a continued DART model", {"--set", "data.train=" + train, "--set", "data.valid=" + valid, "--init-model", dart},
       no_loss},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = {"fit", "--set", "booster.n_iters=2"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const Result r = tavrel_cli(words);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (c.line.empty()) {
      EXPECT_EQ(r.out.find("cannot split"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("DART"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(count_of(r.out, c.line), 1u) << r.out;
    }
  }
}

TEST_F(Cli, BenchReport) {
  const std::string test_file = dir.write("test.csv", csv_table(50, 4, false));
  const Result r = tavrel_cli({"bench", "--set", "data.train=" + train, "--set", "data.test=" + test_file, "--set",
                               "booster.n_iters=3", "--model-out", model});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> keys = {"load_seconds=", "fit_seconds=", "predict_seconds=", "rows_per_sec="};
  std::size_t pos = r.out.find("bench:\n");
  EXPECT_EQ(pos, 0u);
  for (const std::string& key : keys) {
    pos = r.out.find("\n  " + key, pos);
    EXPECT_NE(pos, std::string::npos) << key;
  }
  EXPECT_NE(r.out.find("\n  n_train_rows=300\n  n_predict_rows=50\n  n_iters=3\n"), std::string::npos) << r.out;
  EXPECT_EQ(io::load_booster(model).booster->n_iters(), 3u);
}

TEST_F(Cli, UsageErrorsAndFailures) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{}, 2, "tavrel: missing command (try 'tavrel --help')\n"},
      {{"train"}, 2, "tavrel: unknown command 'train' (try 'tavrel --help')\n"},
      {{"fit", "--bogus"}, 2, "tavrel fit: unknown option '--bogus' (try 'tavrel fit --help')\n"},
      {{"fit", "--model-out"}, 2, "tavrel fit: option '--model-out' needs a value (try 'tavrel fit --help')\n"},
      {{"fit", "--set", "tree.max_depth"}, 2,
       "tavrel fit: --set needs key=value, got 'tree.max_depth' (try 'tavrel fit --help')\n"},
      {{"fit", "extra"}, 2, "tavrel fit: unexpected argument 'extra' (try 'tavrel fit --help')\n"},
      {{"fit", "--print-config=yes"}, 2,
       "tavrel fit: option '--print-config' takes no value (try 'tavrel fit --help')\n"},
      {{"predict", "--data", "x.csv"}, 2, "tavrel predict: --model is required (try 'tavrel predict --help')\n"},
      {{"predict", "--model", "m", "--num-iteration", "-1"}, 2,
       "tavrel predict: --num-iteration needs a non-negative integer, got '-1' (try 'tavrel predict --help')\n"},
      {{"fit"}, 2, "fit: data.train is required\n"},
      {{"bench"}, 2, "bench: data.train is required\n"},
      {{"fit", "--set", "tree.max_depth=300"}, 1, "error: config: [tree].max_depth: out of range (expected 0..255)\n"},
      // Deeper symmetric trees than a model file holds, refused before the data is read.
      {{"fit", "--set", "dispatch.grower_name=levelwise", "--set", "tree.max_depth=32", "--set",
        "data.train=/no/such.csv"},
       1,
       "error: tree.max_depth: the levelwise growers grow at most 31 levels, the most a model file holds (got 32)\n"},
      {{"bench", "--set", "dispatch.grower_name=cuda_levelwise", "--set", "tree.max_depth=255"}, 1,
       "error: tree.max_depth: the levelwise growers grow at most 31 levels, the most a model file holds (got 255)\n"},
      {{"fit", "--set", "tree.max_depth=255", "--set", "data.train=/no/such.csv"}, 1,
       "error: csv::parse: cannot open '/no/such.csv': No such file or directory\n"},
      {{"dump", "--model", "/no/such/model"}, 1,
       "error: model: cannot open '/no/such/model': No such file or directory\n"},
      {{"fit", "--set", "data.train=/no/such.svm", "--set", "data.format=libsvm"}, 1,
       "error: libsvm::parse: cannot open '/no/such.svm': No such file or directory\n"},
      {{"fit", "--config", "/no/such.toml"}, 1,
       "error: config: cannot open '/no/such.toml': No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Result r = tavrel_cli(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
  }
  const Result help = tavrel_cli({"predict", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("usage: tavrel predict [options]\n", 0), 0u);
  // A softmax model writes class ids, --link or not: the help says so.
  EXPECT_NE(help.out.find("raw scores unless --link, class ids for a softmax model either way"), std::string::npos)
      << help.out;
  EXPECT_EQ(tavrel_cli({"--help"}).out.rfind("usage: tavrel <command> [options]\n", 0), 0u);
  // --print-config needs neither data nor a model.
  const Result printed = tavrel_cli({"predict", "--print-config", "--set", "tree.max_depth=3"});
  EXPECT_EQ(printed.code, 0);
  EXPECT_NE(printed.out.find("max_depth = 3"), std::string::npos);
}

// A path that can name no file is refused before any work: an empty one
// given to a file option (it would read as "not given": fit --model-out ""
// trained and saved nothing), one holding a NUL byte (the system would read
// "a" for "a\0b"), and such paths in the configuration's data keys.
TEST_F(Cli, PathsThatNameNoFileAreRefused) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::string nul("a\0b", 3);
  const std::vector<Case> cases = {
      {{"fit", "--set", "data.train=" + train, "--model-out", ""}, 2,
       "tavrel fit: option '--model-out' needs a path, got '' (try 'tavrel fit --help')\n"},
      {{"fit", "--config=", "--set", "data.train=" + train}, 2,
       "tavrel fit: option '--config' needs a path, got '' (try 'tavrel fit --help')\n"},
      {{"fit", "--init-model", ""}, 2,
       "tavrel fit: option '--init-model' needs a path, got '' (try 'tavrel fit --help')\n"},
      {{"fit", "--model-out", nul}, 2,
       "tavrel fit: option '--model-out': the path 'a\\0b' holds a NUL byte (try 'tavrel fit --help')\n"},
      {{"predict", "-m", model, "--data", ""}, 2,
       "tavrel predict: option '--data' needs a path, got '' (try 'tavrel predict --help')\n"},
      {{"predict", "-m", model, "-o", ""}, 2,
       "tavrel predict: option '--output' needs a path, got '' (try 'tavrel predict --help')\n"},
      {{"eval", "--model", ""}, 2, "tavrel eval: option '--model' needs a path, got '' (try 'tavrel eval --help')\n"},
      {{"bench", "--model-out", ""}, 2,
       "tavrel bench: option '--model-out' needs a path, got '' (try 'tavrel bench --help')\n"},
      {{"importance", "-m", ""}, 2,
       "tavrel importance: option '--model' needs a path, got '' (try 'tavrel importance --help')\n"},
      {{"dump", "-m", ""}, 2, "tavrel dump: option '--model' needs a path, got '' (try 'tavrel dump --help')\n"},
      {{"fit", "-c", dir.write("c.toml", "[data]\nvalid = ['" + valid + "', '']\ntrain = '" + train + "'\n"),
        "--model-out", model},
       1, "error: data.valid: entry 1: the path is empty\n"},
      {{"fit", "-c", dir.write("nul.toml", "[data]\ntrain = \"a\\u0000b\"\n")}, 1,
       "error: data.train: the path 'a\\0b' holds a NUL byte\n"},
      {{"fit", "--set", "data.train=" + nul}, 1, "error: data.train: the path 'a\\0b' holds a NUL byte\n"},
      {{"bench", "--set", "data.train=" + train, "--set", "data.test=" + nul}, 1,
       "error: data.test: the path 'a\\0b' holds a NUL byte\n"},
      {{"eval", "-m", model, "--set", "data.test=" + nul}, 1,
       "error: data.test: the path 'a\\0b' holds a NUL byte\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Result r = tavrel_cli(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(model));
  }
}

// Input that cannot give a model fails with exit 1 and a message, before
// any model file is written.
TEST_F(Cli, InputThatCannotTrainFailsCleanly) {
  std::string deep_key = "k";
  for (int i = 1; i < 40000; ++i) deep_key += ".k";
  const std::string deep = dir.write("deep.toml", "[tree]\n" + deep_key + " = 1\n");
  // 40 NaN labels of 400 would turn every prediction NaN.
  std::string nan_labels = csv_table(400, 3, false);
  std::size_t line_start = 0;
  for (int row = -1; row < 400; ++row) {
    if (row >= 0 && row % 10 == 7) nan_labels.replace(line_start, nan_labels.find(',', line_start) - line_start, "nan");
    line_start = nan_labels.find('\n', line_start) + 1;
  }
  const std::string nan_train = dir.write("nan.csv", nan_labels);
  // Labels of +-1e37 about one split: at a learning rate of 0.01 the sum of
  // the unscaled leaf values, from which the model predicts, overflows at
  // round 45, while every training score is still finite.
  std::string huge_labels = "y,x\n";
  for (int row = 0; row < 30; ++row) huge_labels += (row < 15 ? "1e37," : "-1e37,") + std::to_string(row) + "\n";
  const std::string huge = dir.write("huge.csv", huge_labels);
  // Weights near the largest float: their sum overflows the histograms.
  const std::string heavy = dir.write("heavy.csv", "y,w,x\n1,3e38,1\n2,3e38,2\n3,1,3\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"fit", "--config", "/dev/zero"},
       "error: config: cannot open '/dev/zero': not a regular file or a named pipe\n"},
      {{"fit", "--config", deep},
       "error: config: TOML parse error: keys, tables and arrays nest deeper than 128 levels ('" + deep +
           "' line 2, column 254)\n"},
      {{"fit", "--set", "data.train=" + nan_train},
       "error: update_one_iter: the label at line 9 of '" + nan_train + "' is nan; labels must be finite\n"},
      {{"fit", "--set", "data.train=" + heavy, "--set", "data.weight_column=1"},
       "error: update_one_iter: the weights sum to more than the largest float (3.4028235e+38); scale them down\n"},
      {{"fit", "--set", "data.train=" + train, "--set", "booster.learning_rate=nan"},
       "error: booster.learning_rate must be finite and >= 0 (got nan)\n"},
      {{"fit", "--set", "data.train=" + train, "--set", "dispatch.objective_name=huber", "--set",
        "objective.huber_delta=0"},
       "error: objective.huber_delta must be finite and > 0 (got 0)\n"},
      // A training that diverges stops at the first round that makes a leaf
      // value infinite, rather than writing a model its loader refuses.
      {{"fit", "--set", "data.train=" + train, "--set", "booster.learning_rate=3", "--set", "booster.n_iters=300"},
       "error: training diverged at round 129: a leaf value is not finite; lower booster.learning_rate\n"},
      // ... or a training row's prediction, rather than saving a model that
      // predicts inf.
      {{"fit", "--set", "data.train=" + huge, "--set", "booster.learning_rate=0.01", "--set", "booster.n_iters=100",
        "--set", "tree.min_data_in_leaf=1"},
       "error: training diverged at round 45: a prediction for a training row is not finite; lower "
       "booster.learning_rate\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--model-out", model});
    const Result r = tavrel_cli(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(model));
  }
}

TEST_F(Cli, SoftmaxThroughTheCommands) {
  const std::string classes = dir.write("classes.csv", class_table(300, 5));
  const std::string held = dir.write("held.csv", class_table(80, 6));
  Result r = tavrel_cli({"fit", "--set", "data.train=" + classes, "--set", "data.valid=" + held, "--set",
                         "dispatch.objective_name=softmax", "--set", "booster.n_iters=4", "--set",
                         "booster.log_intervals=2", "--set", "tree.min_data_in_leaf=5", "--model-out", model});
  ASSERT_EQ(r.code, 0) << r.err;
  const io::LoadedBooster loaded = io::load_booster(model);
  ASSERT_EQ(loaded.booster->score_width(), 3u);
  ASSERT_EQ(loaded.booster->n_trees(), 12u);
  const io::LoadedBooster start = io::load_booster(model);
  start.booster->truncate(0);
  const DataConfig data;
  // Progress: class accuracy of the model so far (tick 0: its start, the
  // class frequencies).
  std::string want = "fit: fitting bin mappers from " + classes + "\nfit: 300 rows x 3 features\n" +
                     "fit: training 4 iterations (softmax / depthwise / all_rows)\n";
  for (const std::size_t k : {0u, 2u, 4u}) {
    want += "  [" + std::to_string(k) + "] train:" +
            metric_text("softmax", {"mc_accuracy"}, scores_after(*loaded.booster, classes, data, k, start.booster.get()),
                        labels_of(classes, data), " ", "") +
            " | valid:" +
            metric_text("softmax", {"mc_accuracy"}, scores_after(*loaded.booster, held, data, k, start.booster.get()),
                        labels_of(held, data), " ", "") +
            "\n";
  }
  want += "fit: saving model to " + model + "\n";
  EXPECT_EQ(r.out, want);

  // predict writes class indices, which the link leaves as they are.
  const std::vector<float> classes_1 = scores_after(*loaded.booster, held, data, 1);
  std::string lines = "prediction\n";
  for (const float v : classes_1) lines += format_shortest(v) + "\n";
  r = tavrel_cli({"predict", "--model", model, "--data", held, "--link", "--num-iteration", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, lines);
  r = tavrel_cli({"predict", "--model", model, "--data", held});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out, lines);  // four rounds predict better than one

  // eval: the class accuracy of the full model.
  const std::vector<float> full = scores_after(*loaded.booster, held, data, 0);
  r = tavrel_cli({"eval", "--model", model, "--data", held});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, metric_text("softmax", {"mc_accuracy"}, full, labels_of(held, data), "", " ") + "n=80\n");
  EXPECT_GT(find_metric("mc_accuracy").fn(full, labels_of(held, data)), 0.6f);

  // dump and importance: every tree under its round and class.
  r = tavrel_cli({"dump", "--model", model});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, loaded.booster->dump(loaded.bin_mappers.feature_names()));
  EXPECT_EQ(r.out.rfind("tree 0 class 0:\n", 0), 0u);
  EXPECT_NE(r.out.find("\ntree 3 class 2:\n"), std::string::npos);
  r = tavrel_cli({"importance", "--model", model});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4);

  // Continued: the model's rounds kept, K trees per new round.
  const std::string more = dir.file("more.tvl");
  r = tavrel_cli({"fit", "--set", "data.train=" + classes, "--set", "dispatch.objective_name=softmax", "--set",
                  "booster.n_iters=2", "--init-model", model, "--model-out", more});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(io::load_booster(more).booster->n_trees(), 18u);
  // Another class count cannot continue it (its trees would stay 3-class).
  r = tavrel_cli({"fit", "--set", "data.train=" + classes, "--set", "dispatch.objective_name=softmax", "--set",
                  "objective.n_classes=5", "--init-model", model, "--model-out", dir.file("five.tvl")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: model: cannot continue a 3-class model as 5 classes\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("five.tvl")));

  // Early stopping on the validation cross-entropy keeps whole rounds.
  r = tavrel_cli({"fit", "--set", "data.train=" + classes, "--set", "data.valid=" + held, "--set",
                  "dispatch.objective_name=softmax", "--set", "booster.n_iters=30", "--set",
                  "booster.learning_rate=3", "--set", "booster.early_stopping_rounds=1", "--model-out", more});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("fit: early stop at iter "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("valid softmax loss "), std::string::npos) << r.out;
  const io::LoadedBooster stopped = io::load_booster(more);
  EXPECT_LT(stopped.booster->n_iters(), 30u);
  EXPECT_EQ(stopped.booster->n_trees(), 3 * stopped.booster->n_iters());
}

// Settings that were accepted and then ignored or misused are refused, as
// configuration errors naming the key, before any data file is read (the
// training file here does not exist) or, where they need the data's
// columns, before training.
TEST_F(Cli, SettingsThatCannotBeUsedAreRefused) {
  const std::string missing = "data.train=" + dir.file("missing.csv");
  const std::string softmax = "dispatch.objective_name=softmax";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string dart = "error: config: [booster].dart_drop_rate: must be in [0, 1] (got ";
  const std::string no_column = "error: config: [data].ignore_columns: ";
  const Case cases[] = {
      {{"fit", "--set", missing, "--set", "booster.dart_drop_rate=-1"}, dart + "-1)"},
      {{"fit", "--set", missing, "--set", "booster.dart_drop_rate=nan"}, dart + "nan)"},
      {{"fit", "--set", missing, "--set", "booster.dart_drop_rate=1.5"}, dart + "1.5)"},
      {{"bench", "--set", missing, "--set", "booster.dart_drop_rate=inf"}, dart + "inf)"},
      {{"fit", "--set", missing, "--set", "metrics.fit=rmse,bogus"},
       "error: config: [metrics].fit: metric 'bogus' is not a built-in metric (valid: rmse, mae, r2)"},
      {{"fit", "--set", missing, "--set", "metrics.eval=bogus"},
       "error: config: [metrics].eval: metric 'bogus' is not a built-in metric (valid: rmse, mae, r2)"},
      {{"fit", "--set", missing, "--set", softmax, "--set", "metrics.eval=auc"},
       "error: config: [metrics].eval: metric 'auc' is a binary_classification metric but the model is for "
       "multiclass_classification (valid: mc_accuracy)"},
      {{"fit", "--set", missing, "--set", softmax, "--set", "objective.n_classes=65537"},
       "error: config: [objective].n_classes: at most 65536 classes are supported (got 65537)"},
      {{"fit", "--set", missing, "--set", "dispatch.objective_name=foo"},
       "error: task_kind_by_name: no objective 'foo' in dispatch.objective_name (valid: mse, logloss, mae, huber, "
       "quantile, softmax, poisson)"},
      // The grower and sampler names with the objective's, before the data
      // is read and binned.
      {{"fit", "--set", missing, "--set", "dispatch.grower_name=deep"},
       "error: make_booster: no impl for (mse, deep, all_rows): no grower 'deep' in dispatch.grower_name (valid: "
       "depthwise, levelwise, leafwise, cuda_depthwise, cuda_levelwise, cuda_leafwise)"},
      {{"bench", "--set", missing, "--set", "dispatch.sampler_name=Goss", "--set", "dispatch.grower_name=x"},
       "error: make_booster: no impl for (mse, x, Goss): no grower 'x' in dispatch.grower_name (valid: depthwise, "
       "levelwise, leafwise, cuda_depthwise, cuda_levelwise, cuda_leafwise); no sampler 'Goss' in "
       "dispatch.sampler_name (valid: all_rows, bernoulli, goss)"},
      // The LIBSVM reader reads no weights and leaves no column out: a
      // weighted fit would train unweighted.
      {{"fit", "--set", missing, "--set", "data.format=libsvm", "--set", "data.weight_column=1"},
       "error: config: [data].weight_column: 1 names a CSV column, but data.format=libsvm reads no weights (a "
       "LIBSVM line holds a label and features only); set data.weight_column=-1 or use a CSV file"},
      {{"predict", "--model", model, "--data", train, "--set", "data.format=libsvm", "--set", "data.ignore_columns=2"},
       "error: config: [data].ignore_columns: 2 names a CSV column, but data.format=libsvm leaves no feature out; "
       "drop data.ignore_columns or use a CSV file"},
      // Interaction groups are whole feature ids joined by '+'.
      {{"fit", "--set", missing, "--set", "tree.interaction_constraints=0+1x"},
       "error: config: [tree].interaction_constraints: '0+1x' is not a group of feature ids joined by '+' (whole "
       "numbers from 0, as in '0+1')"},
      {{"fit", "--set", missing, "--set", "tree.interaction_constraints=0+-1"},
       "error: config: [tree].interaction_constraints: '0+-1' is not a group of feature ids joined by '+' (whole "
       "numbers from 0, as in '0+1')"},
      // Only the two readers' names select a reader: another spelling would
      // read the file as CSV.
      {{"fit", "--set", missing, "--set", "data.format=LIBSVM"},
       "error: config: [data].format: 'LIBSVM' is not a data format (valid: csv, libsvm)"},
      {{"bench", "--set", missing, "--set", "data.format=tsv"},
       "error: config: [data].format: 'tsv' is not a data format (valid: csv, libsvm)"},
      {{"predict", "--model", model, "--data", train, "--set", "data.format="},
       "error: config: [data].format: '' is not a data format (valid: csv, libsvm)"},
      {{"eval", "--model", model, "--data", train, "--set", "data.format=csv "},
       "error: config: [data].format: 'csv ' is not a data format (valid: csv, libsvm)"},
      // An empty number (a script's unset variable) is no number.
      {{"fit", "--set", missing, "--set", "booster.learning_rate="},
       "error: config: [booster].learning_rate: cannot parse float from ''"},
      {{"fit", "--set", missing, "--set", "dispatch.objective_name=huber", "--set", "objective.huber_delta="},
       "error: config: [objective].huber_delta: cannot parse float from ''"},
      {{"fit", "--set", missing, "--set", "booster.early_stopping_rounds=3"},
       "error: config: [booster].early_stopping_rounds: early stopping needs a validation set, and none is given "
       "(got 3)"},
      {{"fit", "--set", missing, "--set", "data.ignore_columns=2,-1"}, no_column + "-1 is not a column"},
      {{"fit", "--set", missing, "--set", "data.ignore_columns=0,1,2,3"}, no_column + "0 is the label column"},
      {{"predict", "--model", model, "--data", train, "--set", "data.ignore_columns=-1"},
       no_column + "-1 is not a column"},
      {{"eval", "--model", model, "--data", train, "--set", "data.ignore_columns=0"},
       no_column + "0 is the label column"},
      // Settings that need the data's columns (three features here).
      {{"fit", "--set", "data.train=" + train, "--set", "data.ignore_columns=4"},
       no_column + "column 4 is beyond the 4 columns of '" + train + "'"},
      {{"fit", "--set", "data.train=" + train, "--set", "tree.monotone_constraints=1,0,0,-1"},
       "error: config: [tree].monotone_constraints: 4 entries for 3 features"},
      {{"fit", "--set", "data.train=" + train, "--set", "tree.interaction_constraints=0+1,1+3"},
       "error: config: [tree].interaction_constraints: '1+3' names feature id 3, but the data has 3 features"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    if (args[0] != "predict" && args[0] != "eval") args.insert(args.end(), {"--model-out", model});
    const Result r = tavrel_cli(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out.find("fit: training"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(model));
  }
  // A list of monotone constraints shorter than the features leaves the rest free.
  EXPECT_EQ(tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=1", "--set",
                        "tree.monotone_constraints=1"})
                .code,
            0);
  // An empty list value clears what a configuration file set.
  const std::string toml = dir.write("lists.toml", "[tree]\nmonotone_constraints = [1, 1, 1, 1]\n");
  const Result cleared = tavrel_cli({"fit", "-c", toml, "--set", "data.train=" + train, "--set", "booster.n_iters=1",
                                     "--set", "tree.monotone_constraints=", "--model-out", model});
  EXPECT_EQ(cleared.code, 0) << cleared.err;
  EXPECT_TRUE(io::load_booster(model).config.tree.monotone_constraints.empty());
}

// Validation and evaluation labels get the checks training labels get, named
// by their file, before a NaN or impossible label can steer early stopping or
// print a metric; an empty file still evaluates (to nan).
TEST_F(Cli, ValidationAndEvaluationLabelsAreChecked) {
  const std::string regression = csv_table(40, 4, false);
  const std::string binary = csv_table(40, 5, true);
  const std::string nan_valid = dir.write("nan.csv", with_label(regression, 3, "nan"));
  const std::string bad_binary = dir.write("binary5.csv", with_label(binary, 2, "5"));
  const std::string bad_classes = dir.write("classes3.csv", with_label(class_table(40, 6), 0, "3"));
  const std::string half_class = dir.write("half.csv", with_label(class_table(40, 7), 5, "2.6"));
  const std::string mse_model = dir.file("mse.tvl"), logloss_model = dir.file("logloss.tvl");
  const std::string softmax_model = dir.file("softmax.tvl"), poisson_model = dir.file("poisson.tvl");
  const std::string negative_count = dir.write("negative.csv", with_label(binary, 1, "-1"));
  const std::string huge_count = dir.write("huge.csv", with_label(binary, 4, "1e+14"));
  const std::string binary_train = dir.write("binary.csv", csv_table(200, 8, true));
  const std::string classes_train = dir.write("classes.csv", class_table(200, 9));
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=2", "--model-out",
                        mse_model})
                .code,
            0);
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + binary_train, "--set", "dispatch.objective_name=logloss",
                        "--set", "booster.n_iters=2", "--model-out", logloss_model})
                .code,
            0);
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + classes_train, "--set", "dispatch.objective_name=softmax",
                        "--set", "booster.n_iters=2", "--model-out", softmax_model})
                .code,
            0);
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + binary_train, "--set", "dispatch.objective_name=poisson",
                        "--set", "booster.n_iters=2", "--model-out", poisson_model})
                .code,
            0);

  const std::string finite = "labels must be finite";
  const std::string probability = "logloss labels must be in [0, 1]";
  const std::string classes = "softmax labels must be whole numbers from 0 to 2 (3 classes)";
  const std::string counts =
      "poisson labels must be from 0 to 1.0686474e+13 (exp(30), the largest mean the gradient can fit: it clamps "
      "the score to 30)";
  const std::string poisson = "dispatch.objective_name=poisson";
  // Rows by their line in the file: the header is line 1.
  const auto bad = [](const std::string& who, std::size_t line, const char* v, const std::string& rule) {
    return "error: " + who + ": the label at line " + std::to_string(line) + " is " + v + "; " + rule + "\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"fit", "--set", "data.train=" + train, "--set", "data.valid=" + nan_valid, "--set",
        "booster.early_stopping_rounds=2"},
       bad("'" + nan_valid + "'", 5, "nan", finite)},
      {{"eval", "--model", mse_model, "--data", nan_valid}, bad("'" + nan_valid + "'", 5, "nan", finite)},
      {{"fit", "--set", "data.train=" + binary_train, "--set", "dispatch.objective_name=logloss", "--set",
        "data.valid=" + bad_binary},
       bad("'" + bad_binary + "'", 4, "5", probability)},
      {{"eval", "--model", logloss_model, "--data", bad_binary}, bad("'" + bad_binary + "'", 4, "5", probability)},
      {{"eval", "--model", softmax_model, "--data", bad_classes}, bad("'" + bad_classes + "'", 2, "3", classes)},
      {{"fit", "--set", "data.train=" + binary_train, "--set", poisson, "--set", "data.valid=" + negative_count},
       bad("'" + negative_count + "'", 3, "-1", counts)},
      {{"eval", "--model", poisson_model, "--data", negative_count}, bad("'" + negative_count + "'", 3, "-1", counts)},
      {{"eval", "--model", poisson_model, "--data", huge_count}, bad("'" + huge_count + "'", 6, "1e+14", counts)},
      // Training labels of a softmax model must be its classes too.
      {{"fit", "--set", "data.train=" + half_class, "--set", "dispatch.objective_name=softmax"},
       "error: update_one_iter: the label at line 7 of '" + half_class + "' is 2.6; " + classes + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    if (args[0] == "fit") args.insert(args.end(), {"--model-out", model});
    const Result r = tavrel_cli(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("="), std::string::npos) << r.out;  // no metric printed
    EXPECT_FALSE(std::filesystem::exists(model));
  }

  const std::string empty = dir.write("empty.csv", "y,x0,x1,x2\n");
  Result r = tavrel_cli({"eval", "--model", mse_model, "--data", empty});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "rmse=nan n=0\n");
  r = tavrel_cli({"eval", "--model", softmax_model, "--data", empty});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "mc_accuracy=nan n=0\n");
}

// Messages that say what to do, and doing it: a class id beyond the default
// count names objective.n_classes (a new model's only: a model's classes
// are its own), poisson's label refusal names the row, a file to score
// without its last column (the label) gets the layout a scored file has,
// and a data frame's index read as a feature is told with the setting that
// leaves it out.
TEST_F(Cli, MessagesSayWhatToDo) {
  const std::string four_classes = dir.write("four.csv", with_label(class_table(200, 11), 5, "3"));
  const std::string classes = dir.write("classes.csv", class_table(200, 9));
  const std::string valid_four = dir.write("valid4.csv", with_label(class_table(40, 12), 2, "3"));
  const std::string negative = dir.write("negative.csv", with_label(csv_table(200, 8, true), 1, "-1"));
  // The label last, and new rows written without it.
  std::string last = "a,b,c,y\n", unlabelled = "a,b,c\n", nan_labelled = "a,b,c,y\n";
  std::string indexed = ",y,a,b\n";
  for (int i = 0; i < 60; ++i) {
    const std::string row = std::to_string(i % 7) + "," + std::to_string(i * 3 % 11) + "," + std::to_string(i % 5);
    last += row + "," + std::to_string(i % 7 + i * 3 % 11) + "\n";
    unlabelled += row + "\n";
    nan_labelled += row + ",nan\n";
    indexed += std::to_string(i) + "," + std::to_string(i % 2) + "," + row.substr(0, row.rfind(',')) + "\n";
  }
  const std::string last_train = dir.write("last.csv", last), last_model = dir.file("last.tvl");
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + last_train, "--set", "data.label_column=3", "--set",
                        "booster.n_iters=2", "--model-out", last_model})
                .code,
            0);
  const std::string new_rows = dir.write("new.csv", unlabelled), nan_rows = dir.write("nan.csv", nan_labelled);
  const std::string index_file = dir.write("indexed.csv", indexed);

  const std::string softmax = "dispatch.objective_name=softmax";
  const std::string rule = "softmax labels must be whole numbers from 0 to 2 (3 classes); set objective.n_classes to "
                           "the number of classes\n";
  const auto index_told = [&](const std::string& ignored) {
    return "fit: the feature column 0 ('') of '" + index_file + "' has no name in its header, as a data frame's "
           "index column has: if it is one, the model learns row numbers; leave it out with --set "
           "data.ignore_columns=" + ignored + "\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;                    // the refusal, or "" where the command succeeds
    std::string told;                   // a line of standard output
    std::vector<std::string> followed;  // the command as the message advises: it succeeds and tells nothing
  };
  const Case cases[] = {
      {{"fit", "--set", "data.train=" + four_classes, "--set", softmax},
       "error: update_one_iter: the label at line 7 of '" + four_classes + "' is 3; " + rule, "",
       {"fit", "--set", "data.train=" + four_classes, "--set", softmax, "--set", "objective.n_classes=4"}},
      {{"fit", "--set", "data.train=" + classes, "--set", softmax, "--set", "data.valid=" + valid_four},
       "error: '" + valid_four + "': the label at line 4 is 3; " + rule, "",
       {"fit", "--set", "data.train=" + classes, "--set", softmax, "--set", "data.valid=" + valid_four, "--set",
        "objective.n_classes=4"}},
      {{"fit", "--set", "data.train=" + negative, "--set", "dispatch.objective_name=poisson"},
       "error: poisson objective requires non-negative labels: the label at line 3 of '" + negative + "' is -1\n", "",
       {}},
      {{"predict", "--model", last_model, "--data", new_rows, "--set", "data.label_column=3"},
       "error: csv::parse: label_column out of range: '" + new_rows + "' has 3 columns, counted from 0, so "
       "data.label_column=3 names none; a file to score has the training file's layout, its label column included "
       "(any number, or nan)\n",
       "", {"predict", "--model", last_model, "--data", nan_rows, "--set", "data.label_column=3"}},
      {{"fit", "--set", "data.train=" + index_file, "--set", "data.label_column=1"}, "", index_told("0"),
       {"fit", "--set", "data.train=" + index_file, "--set", "data.label_column=1", "--set", "data.ignore_columns=0"}},
      {{"fit", "--set", "data.train=" + index_file, "--set", "data.label_column=1", "--set",
        "data.ignore_columns=3"},
       "", index_told("0,3"),
       {"fit", "--set", "data.train=" + index_file, "--set", "data.label_column=1", "--set",
        "data.ignore_columns=0,3"}},
  };
  const auto run = [&](std::vector<std::string> args) {
    if (args[0] == "fit") args.insert(args.end(), {"--set", "booster.n_iters=2", "--model-out", model});
    const Result r = tavrel_cli(args);
    std::filesystem::remove(model);
    return r;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Result r = run(c.args);
    EXPECT_EQ(r.code, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.err, c.err);
    if (!c.told.empty()) {
      EXPECT_NE(r.out.find(c.told), std::string::npos) << r.out;
    }
    if (c.followed.empty()) continue;
    const Result done = run(c.followed);
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(done.out.find("has no name"), std::string::npos) << done.out;
  }
}

// A message names a file's row by its line, as an editor shows it (the
// header's, blank lines, LIBSVM comments and CRLF endings counted as the
// lines they are), for the labels and weights every command checks, and a
// column as data.* settings count it: the reader and the checks agree.
TEST_F(Cli, FileRowsAreNamedByTheirLines) {
  const std::string rows = "1,0.5,0.25,0.75\n2,1.5,0.5,0.25\n";
  const std::string crlf = dir.write("crlf.csv", "y,x0,x1,x2\r\n\r\n1,2,3,4\r\n\r\nnan,2,3,4\r\n");
  const std::string weighted = dir.write("weighted.csv", "y,w,x\n\n1,1,2\n\n\n2,-2,3\n");
  const std::string bom = dir.write("bom.csv", "\xEF\xBB\xBFy,x0,x1,x2\n" + rows + "\ninf,1,2,3\n");
  const std::string empty_label = dir.write("empty_label.csv", "y,x0,x1,x2\n" + rows + ",1,2,3\n");
  const std::string bare = dir.write("bare.csv", "1,2,3\n\n4,5,six\n");
  const std::string svm_train = dir.write("train.svm", "1 1:0.5 2:1\n0 1:1.5 2:0\n1 1:0.25\n0 2:3\n");
  const std::string svm_valid = dir.write("valid.svm", "# rows to validate on\n1 1:0.5\n\n3 2:1\n");
  const std::string libsvm = "data.format=libsvm";
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=1", "--model-out", model})
                .code,
            0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"fit", "--set", "data.train=" + crlf},
       "error: update_one_iter: the label at line 5 of '" + crlf + "' is nan; labels must be finite\n"},
      {{"fit", "--set", "data.train=" + weighted, "--set", "data.weight_column=1"},
       "error: update_one_iter: the weight at line 6 of '" + weighted + "' is -2; weights must be finite and >= 0\n"},
      {{"fit", "--set", "data.train=" + svm_train, "--set", libsvm, "--set", "dispatch.objective_name=logloss",
        "--set", "data.valid=" + svm_valid},
       "error: '" + svm_valid + "': the label at line 4 is 3; logloss labels must be in [0, 1]\n"},
      {{"eval", "--model", model, "--data", bom},
       "error: '" + bom + "': the label at line 5 is inf; labels must be finite\n"},
      {{"predict", "--model", model, "--data", empty_label},
       "error: csv::parse: empty field at line 4, column 0 ('y') in '" + empty_label +
           "'; write missing values as 'nan'\n"},
      {{"fit", "--set", "data.train=" + bare, "--set", "data.header=false"},
       "error: csv::parse: bad numeric field 'six' at line 3, column 2 in '" + bare + "'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Result r = tavrel_cli(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// Scoring data with fewer feature columns than the model has features is
// refused, giving both counts, even when the trees split only on the columns
// present: a file without its label column would be scored shifted.
TEST_F(Cli, DataNarrowerThanTheModelIsRefused) {
  std::string with_label = "y,a,b,c\n", without_label = "a,b,c\n";
  for (int r = 0; r < 40; ++r) {
    const std::string a = std::to_string(r % 8), b = std::to_string((r * 7) % 5);
    with_label += a + "," + a + "," + b + ",0\n";  // c is constant: never split on
    without_label += a + "," + b + ",0\n";
  }
  const std::string train3 = dir.write("three.csv", with_label);
  const std::string unlabelled = dir.write("unlabelled.csv", without_label);
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + train3, "--set", "booster.n_iters=2", "--set",
                        "tree.min_data_in_leaf=2", "--model-out", model})
                .code,
            0);
  // Column 0 is read as the label: new rows are often written without one.
  const std::string refused =
      "error: '" + unlabelled +
      "' cannot be scored: it has 2 feature columns but the model was trained on 3 features; its column 1 ('b') is "
      "read as feature 0, where the model has 'a'; 'a' is column 0 here, read as the label (data.label_column=0); the "
      "model was trained with data.label_column=0, data.weight_column=-1 and no data.ignore_columns; a file to score "
      "has the training file's layout, its label column included (any number, or nan)\n";
  for (const char* command : {"predict", "eval"}) {
    const Result r = tavrel_cli({command, "--model", model, "--data", unlabelled});
    EXPECT_EQ(r.code, 1) << command;
    EXPECT_EQ(r.err, refused) << command;
    EXPECT_EQ(r.out, "") << command;
  }
  // Wider data is scored: the extra column is never read.
  const std::string wider = dir.write("wider.csv", "y,a,b,c,d\n1,1,2,0,9\n");
  EXPECT_EQ(tavrel_cli({"predict", "--model", model, "--data", wider}).code, 0);
}

// A validation file must have the training file's features, no more and no
// fewer, and the training file of a continued model the model's: a frame
// written with its index column in front, or one without a column, would
// otherwise be read shifted. One line, exit 1, no model.
TEST_F(Cli, FilesOfAnotherWidthThanTheTrainingRowsAreRefused) {
  std::string indexed = "id,y,x0,x1,x2\n", narrow = "y,x0,x1\n";
  const std::string rows = test::read_text(valid);
  std::size_t pos = rows.find('\n') + 1, r = 0;
  while (pos < rows.size()) {
    const std::size_t end = rows.find('\n', pos);
    const std::string line = rows.substr(pos, end - pos);
    indexed += std::to_string(r++) + "," + line + "\n";
    narrow += line.substr(0, line.rfind(',')) + "\n";
    pos = end + 1;
  }
  const std::string wide_file = dir.write("indexed.csv", indexed);
  const std::string narrow_file = dir.write("narrow.csv", narrow);
  const std::string first = dir.file("first.tvl");
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=1", "--model-out", first})
                .code,
            0);
  // The headers tell which column is out of place (see also
  // FilesAreReadByTheLayoutTheirFeaturesWereNamedBy).
  const auto shifted = [](std::string_view owner) {
    return "; its column 1 ('y') is read as feature 0, where " + std::string(owner) +
           " has 'x0'; 'x0' is column 2 here, read as feature 1";
  };
  const auto short_of = [](std::string_view owner) {
    return "; it lacks " + std::string(owner) + "'s feature 2 ('x2'); no column here is named 'x2'";
  };
  const std::string trained_with =
      "; the model was trained with data.label_column=0, data.weight_column=-1 and no data.ignore_columns";
  for (const auto& [file, count] : {std::pair{wide_file, 4}, std::pair{narrow_file, 2}}) {
    const auto cause = count == 4 ? shifted : short_of;
    for (const bool continued : {false, true}) {
      std::vector<std::string> args = {"fit", "--set", "data.train=" + train, "--set", "data.valid=" + file,
                                       "--set", "booster.n_iters=3", "--model-out", model};
      if (continued) args.insert(args.end(), {"--init-model", first});
      const Result r = tavrel_cli(args);
      EXPECT_EQ(r.code, 1) << file;
      EXPECT_EQ(r.err, "error: fit: the validation file '" + file + "' has " + std::to_string(count) +
                           " features but the training file has 3" + cause("the training file") + "\n");
      EXPECT_FALSE(std::filesystem::exists(model));
    }
    const Result r = tavrel_cli({"fit", "--set", "data.train=" + file, "--set", "booster.n_iters=1", "--init-model",
                                 first, "--model-out", model});
    EXPECT_EQ(r.code, 1) << file;
    EXPECT_EQ(r.err, "error: fit: the training file '" + file + "' has " + std::to_string(count) +
                         " features but the model was trained on 3" + cause("the model") + trained_with + "\n");
    EXPECT_FALSE(std::filesystem::exists(model));
  }
}

// One fit of the layout tables below: its files and settings, the refusal it
// meets ("" where it fits) and, where given, the lines it says beyond the
// usual progress lines.
struct Fitting {
  std::string init_model, train_file, valid_file;
  std::vector<std::string> settings;
  std::string refusal;
  std::optional<std::string> told = std::nullopt;
};

// Runs each fit with its model written to `out`: a refused one leaves no model.
void check_fittings(const std::vector<Fitting>& fittings, const std::string& out) {
  for (const Fitting& f : fittings) {
    std::vector<std::string> args = {"fit", "--set", "data.train=" + f.train_file, "--set", "booster.n_iters=2",
                                     "--model-out", out};
    if (!f.valid_file.empty()) args.insert(args.end(), {"--set", "data.valid=" + f.valid_file});
    if (!f.init_model.empty()) args.insert(args.end(), {"--init-model", f.init_model});
    args.insert(args.end(), f.settings.begin(), f.settings.end());
    const Result r = tavrel_cli(args);
    const std::string context = f.init_model + " " + f.train_file + " " + f.valid_file;
    if (f.refusal.empty()) {
      EXPECT_EQ(r.code, 0) << context << ": " << r.err;
      EXPECT_TRUE(std::filesystem::exists(out)) << context;
      if (f.told) {
        std::string told;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
          const bool usual = !line.starts_with("fit: ") || line.starts_with("fit: fitting bin mappers") ||
                             line.starts_with("fit: continuing from") ||
                             line.find(" rows x ") != std::string::npos || line.starts_with("fit: training ") ||
                             line.starts_with("fit: saving model");
          if (!usual) told += line + "\n";
        }
        EXPECT_EQ(told, *f.told) << context;
      }
    } else {
      EXPECT_EQ(r.code, 1) << context;
      EXPECT_EQ(r.err, f.refusal) << context;
      EXPECT_FALSE(std::filesystem::exists(out)) << context;
    }
    std::filesystem::remove(out);
  }
}

// A file is read by the call's reader settings. Where it has a header and
// the model (or, for a validation file, the training file) has names from
// one, a file whose features, read so, are not those names is refused
// naming the first column that differs and the reader settings the model
// was trained with: a frame's index column, a weight column or a label
// column elsewhere would otherwise be scored as a feature, exit 0. Files
// without a header and LIBSVM files are read by position, as before; a file
// read by the model's layout scores what the plain file scores.
TEST_F(Cli, FilesAreReadByTheLayoutTheirFeaturesWereNamedBy) {
  struct Row {
    std::string y, a, b, c;
  };
  std::vector<Row> rows;
  {
    std::istringstream text(csv_table(150, 11, false));
    std::string line;
    std::getline(text, line);
    while (std::getline(text, line)) {
      std::vector<std::string> f;
      std::size_t start = 0;
      for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1) {
        f.push_back(line.substr(start, comma - start));
      }
      f.push_back(line.substr(start));
      // LIBSVM has no missing value: a stands in for x1's nan.
      rows.push_back({f[0], f[1], f[2] == "nan" ? "0.5" : f[2], f[3]});
    }
  }
  const auto write = [&](std::string_view name, std::string header, const auto& line) {
    std::string text = header.empty() ? "" : header + "\n";
    for (std::size_t i = 0; i < rows.size(); ++i) text += line(i, rows[i]) + "\n";
    return dir.write(name, text);
  };
  const std::string plain = write("plain.csv", "y,a,b,c", [](std::size_t, const Row& r) {
    return r.y + "," + r.a + "," + r.b + "," + r.c;
  });
  const std::string indexed = write("indexed.csv", ",y,a,b,c", [](std::size_t i, const Row& r) {
    return std::to_string(i) + "," + r.y + "," + r.a + "," + r.b + "," + r.c;
  });
  const std::string weighted = write("weighted.csv", "y,w,a,b,c", [](std::size_t, const Row& r) {
    return r.y + ",1," + r.a + "," + r.b + "," + r.c;
  });
  const std::string weight_last = write("weight_last.csv", "y,a,b,c,w", [](std::size_t, const Row& r) {
    return r.y + "," + r.a + "," + r.b + "," + r.c + ",1";
  });
  const std::string label_last = write("label_last.csv", "a,b,c,y", [](std::size_t, const Row& r) {
    return r.a + "," + r.b + "," + r.c + "," + r.y;
  });
  const std::string renamed = write("renamed.csv", "y,a,B,c", [](std::size_t, const Row& r) {
    return r.y + "," + r.a + "," + r.b + "," + r.c;
  });
  const std::string unlabelled = write("unlabelled.csv", "a,b,c", [](std::size_t, const Row& r) {
    return r.a + "," + r.b + "," + r.c;
  });
  const std::string wide = write("wide.csv", "y,a,b,c,d,e,f,g", [](std::size_t, const Row& r) {
    return r.y + "," + r.a + "," + r.b + "," + r.c + ",1,2,3,4";
  });
  const std::string bare = write("bare.csv", "", [](std::size_t, const Row& r) {
    return r.y + "," + r.a + "," + r.b + "," + r.c;
  });
  const std::string bare_unlabelled = write("bare_unlabelled.csv", "", [](std::size_t, const Row& r) {
    return r.a + "," + r.b + "," + r.c;
  });
  const std::string svm = write("plain.svm", "", [](std::size_t, const Row& r) {
    return r.y + " 1:" + r.a + " 2:" + r.b + " 3:" + r.c;
  });

  using Words = std::vector<std::string>;
  const Words index_layout = {"--set", "data.ignore_columns=0", "--set", "data.label_column=1"};
  const Words weight_layout = {"--set", "data.weight_column=1"};
  const Words weight_last_layout = {"--set", "data.weight_column=4"};
  const Words label_last_layout = {"--set", "data.label_column=3"};
  const Words no_header = {"--set", "data.header=false"};
  const Words libsvm = {"--set", "data.format=libsvm"};
  const auto fit = [&](const std::string& file, const Words& layout, const std::string& out) {
    Words args = {"fit", "--set", "data.train=" + file, "--set", "booster.n_iters=3", "--model-out", out};
    args.insert(args.end(), layout.begin(), layout.end());
    const Result r = tavrel_cli(args);
    EXPECT_EQ(r.code, 0) << file << r.err;
    return out;
  };
  const std::string m_plain = fit(plain, {}, dir.file("plain.tvl"));
  const std::string m_indexed = fit(indexed, index_layout, dir.file("indexed.tvl"));
  const std::string m_weighted = fit(weighted, weight_layout, dir.file("weighted.tvl"));
  const std::string m_weight_last = fit(weight_last, weight_last_layout, dir.file("weight_last.tvl"));
  const std::string m_bare = fit(bare, no_header, dir.file("bare.tvl"));
  const std::string m_svm = fit(svm, libsvm, dir.file("svm.tvl"));

  const std::string plain_settings = "data.label_column=0, data.weight_column=-1 and no data.ignore_columns";
  const std::string index_settings = "data.label_column=1, data.weight_column=-1 and data.ignore_columns=0";
  const std::string weight_settings = "data.label_column=0, data.weight_column=1 and no data.ignore_columns";
  const std::string layout_hint =
      "; a file to score has the training file's layout, its label column included (any number, or nan)";
  const auto scored = [](const std::string& file, const std::string& cause) {
    return "error: '" + file + "' cannot be scored: " + cause + "\n";
  };
  const auto out_of_range = [](const std::string& file, const std::string& key, int columns) {
    return "error: csv::parse: " + key + " out of range: '" + file + "' has " + std::to_string(columns) +
           " columns, counted from 0, so data." + key + "=" + std::to_string(columns) + " names none\n";
  };

  // predict and eval: the model, the file, the call's reader settings, and
  // the refusal ("" = scored as the plain model scores the plain file).
  struct Scoring {
    std::string model, file;
    Words settings;
    std::string refusal;
  };
  const std::vector<Scoring> scorings = {
      {m_plain, plain, {}, ""},
      {m_indexed, indexed, index_layout, ""},
      {m_indexed, indexed, {},
       scored(indexed, "its column 1 ('y') is read as feature 0, where the model has 'a'; 'a' is column 2 here, "
                       "read as feature 1; the model was trained with " + index_settings)},
      // Another layout of the same names is read by its own settings.
      {m_indexed, plain, {}, ""},
      {m_weighted, weighted, weight_layout, ""},
      {m_weighted, weighted, {},
       scored(weighted, "its column 1 ('w') is read as feature 0, where the model has 'a'; 'a' is column 2 here, "
                        "read as feature 1; the model was trained with " + weight_settings)},
      {m_plain, label_last, label_last_layout, ""},
      {m_plain, label_last, {},
       scored(label_last, "its column 1 ('b') is read as feature 0, where the model has 'a'; 'a' is column 0 here, "
                          "read as the label (data.label_column=0); the model was trained with " + plain_settings)},
      {m_plain, renamed, {},
       scored(renamed, "its column 2 ('B') is read as feature 1, where the model has 'b'; no column here is named "
                       "'b'; the model was trained with " + plain_settings)},
      // New rows without their label column.
      {m_plain, unlabelled, {},
       scored(unlabelled, "it has 2 feature columns but the model was trained on 3 features; its column 1 ('b') is "
                          "read as feature 0, where the model has 'a'; 'a' is column 0 here, read as the label "
                          "(data.label_column=0); the model was trained with " + plain_settings + layout_hint)},
      {m_plain, plain, {"--set", "data.weight_column=3"},
       scored(plain, "it has 2 feature columns but the model was trained on 3 features; it lacks the model's "
                     "feature 2 ('c'); 'c' is column 3 here, read as the weight (data.weight_column=3); the model was "
                     "trained with " + plain_settings + layout_hint)},
      {m_bare, bare_unlabelled, no_header,
       scored(bare_unlabelled, "it has 2 feature columns but the model was trained on 3 features; column 0 is read "
                               "as the label (data.label_column=0)" + layout_hint)},
      {m_bare, unlabelled, {},
       scored(unlabelled, "it has 2 feature columns but the model was trained on 3 features; column 0 ('a') is read "
                          "as the label (data.label_column=0)" + layout_hint)},
      {m_bare, wide, {"--set", "data.ignore_columns=1,2,3,4,5"},
       scored(wide, "it has 2 feature columns but the model was trained on 3 features; column 0 ('y') is read as "
                    "the label (data.label_column=0), column 1 ('a') is ignored (data.ignore_columns), column 2 ('b') "
                    "is ignored (data.ignore_columns), column 3 ('c') is ignored (data.ignore_columns), column 4 ('d') "
                    "is ignored (data.ignore_columns), and 1 more are ignored (data.ignore_columns)" + layout_hint)},
      // Without names on both sides, files are read by position.
      {m_bare, bare, no_header, ""},
      {m_bare, plain, {}, ""},
      {m_plain, bare, no_header, ""},
      {m_svm, svm, libsvm, ""},
      {m_plain, svm, libsvm, ""},
      {m_svm, plain, {}, ""},
      // A file without the weight column, which scoring does not read.
      {m_weight_last, plain, weight_last_layout, out_of_range(plain, "weight_column", 4)},
      {m_weight_last, plain, {}, ""},
  };
  const Result reference_predict = tavrel_cli({"predict", "--model", m_plain, "--data", plain});
  const Result reference_eval = tavrel_cli({"eval", "--model", m_plain, "--data", plain});
  ASSERT_EQ(reference_predict.code, 0) << reference_predict.err;
  ASSERT_EQ(reference_eval.code, 0) << reference_eval.err;
  for (const Scoring& s : scorings) {
    for (const Result* reference : {&reference_predict, &reference_eval}) {
      const std::string command = reference == &reference_predict ? "predict" : "eval";
      Words args = {command, "--model", s.model, "--data", s.file};
      args.insert(args.end(), s.settings.begin(), s.settings.end());
      const Result r = tavrel_cli(args);
      const std::string context = command + " " + s.model + " " + s.file;
      if (s.refusal.empty()) {
        EXPECT_EQ(r.code, 0) << context << ": " << r.err;
        EXPECT_EQ(r.out, reference->out) << context;
      } else {
        EXPECT_EQ(r.code, 1) << context;
        EXPECT_EQ(r.err, s.refusal) << context;
        EXPECT_EQ(r.out, "") << context;
      }
    }
  }

  // fit with a validation file (against the training file's names), and a
  // continued fit (its training file against the model's).
  const std::vector<Fitting> fittings = {
      {"", plain, indexed, {},
       "error: fit: the validation file '" + indexed + "' has 4 features but the training file has 3; its column 1 "
       "('y') is read as feature 0, where the training file has 'a'; 'a' is column 2 here, read as feature 1\n"},
      {"", indexed, indexed, index_layout, ""},
      {"", plain, label_last, {},
       "error: fit: the validation file '" + label_last + "' has other features than the training file: its column "
       "1 ('b') is read as feature 0, where the training file has 'a'; 'a' is column 0 here, read as the label "
       "(data.label_column=0)\n"},
      {"", weighted, plain, weight_layout,
       "error: fit: the validation file '" + plain + "' has 2 features but the training file has 3; its column 2 "
       "('b') is read as feature 0, where the training file has 'a'; 'a' is column 1 here, read as the weight "
       "(data.weight_column=1)\n"},
      {"", weight_last, plain, weight_last_layout, out_of_range(plain, "weight_column", 4)},
      {"", bare, bare, no_header, ""},
      {"", svm, svm, libsvm, ""},
      {m_indexed, plain, plain, {}, ""},
      {m_indexed, indexed, "", {},
       "error: fit: the training file '" + indexed + "' has 4 features but the model was trained on 3; its column 1 "
       "('y') is read as feature 0, where the model has 'a'; 'a' is column 2 here, read as feature 1; the model was "
       "trained with " + index_settings + "\n"},
      {m_plain, label_last, "", {},
       "error: fit: the training file '" + label_last + "' has other features than the model: its column 1 ('b') is "
       "read as feature 0, where the model has 'a'; 'a' is column 0 here, read as the label (data.label_column=0); "
       "the model was trained with " + plain_settings + "\n"},
      {m_plain, label_last, plain, label_last_layout,
       "error: fit: the validation file '" + plain + "' has other features than the training file: its column 0 "
       "('y') is read as feature 0, where the training file has 'a'; 'a' is column 1 here, read as feature 1\n"},
      {m_weighted, plain, "", {}, ""},
      {m_bare, plain, "", {}, ""},
      {m_svm, svm, svm, libsvm, ""},
  };
  check_fittings(fittings, dir.file("out.tvl"));
}

// Files without a header and files whose header is not what it seems. A
// headerless file names its features after their file columns (f1, f2, f3
// with the label in column 0): those names are read by position whichever
// fit saved them, so a model continued on the same rows with a header scores,
// evaluates and continues on that file; a header that names those features
// in another order is refused, as other names are. A header of numbers alone is a first
// row read as names: refused where a file is read for a model or beside a
// training file (unless it is the header the names came from), told in one
// line where a fit takes its names from it. A label column without a name (a
// data frame's index) is told at fit. Every scored file is compared with the
// model's scores of the plain rows read without a header: no row lost.
TEST_F(Cli, HeaderlessAndIndexedFilesAreReadAsWritten) {
  const std::string named_text = csv_table(120, 5, false);
  const std::string header = named_text.substr(0, named_text.find('\n') + 1);
  const std::string rows = named_text.substr(header.size());
  const std::string named = dir.write("named.csv", named_text);
  const std::string bare = dir.write("bare.csv", rows);
  const std::string numbers = dir.write("numbers.csv", "0,1,2,3\n" + rows);
  const std::string partly = dir.write("partly.csv", "y,1,2.5,x2\n" + rows);
  // A header of the names a file without one gives, the same in another
  // order, and names counted from 0.
  const std::string numbered = dir.write("numbered.csv", "y,f1,f2,f3\n" + rows);
  const std::string swapped = dir.write("swapped.csv", "y,f2,f1,f3\n" + rows);
  const std::string from_zero = dir.write("from_zero.csv", "y,f0,f1,f2\n" + rows);
  std::string indexed_rows;
  {
    std::size_t pos = 0, r = 0;
    while (pos < rows.size()) {
      const std::size_t end = rows.find('\n', pos);
      indexed_rows += std::to_string(r++) + "," + rows.substr(pos, end + 1 - pos);
      pos = end + 1;
    }
  }
  const std::string indexed = dir.write("indexed.csv", "," + header + indexed_rows);
  const std::string indexed_bare = dir.write("indexed_bare.csv", indexed_rows);
  const std::string valid_rows = csv_table(40, 6, false);
  const std::string named_valid = dir.write("named_valid.csv", valid_rows);
  const std::string bare_valid = dir.write("bare_valid.csv", valid_rows.substr(valid_rows.find('\n') + 1));

  using Words = std::vector<std::string>;
  const Words no_header = {"--set", "data.header=false"};
  const Words index_layout = {"--set", "data.ignore_columns=0", "--set", "data.label_column=1"};
  const auto fit = [&](const std::string& init, const std::string& file, Words settings, const std::string& out) {
    Words args = {"fit", "--set", "data.train=" + file, "--set", "booster.n_iters=3", "--model-out", out};
    if (!init.empty()) args.insert(args.end(), {"--init-model", init});
    args.insert(args.end(), settings.begin(), settings.end());
    const Result r = tavrel_cli(args);
    EXPECT_EQ(r.code, 0) << file << ": " << r.err;
    return out;
  };
  const std::string m_bare = fit("", bare, no_header, dir.file("bare.tvl"));
  // Continued with a header, then once more: the names stay f1, f2, f3.
  const std::string m_continued = fit(m_bare, named, {}, dir.file("continued.tvl"));
  const std::string m_twice = fit(m_continued, named, {}, dir.file("twice.tvl"));
  // Its first fit read an index in front: f2, f3, f4, continued by another layout.
  const std::string m_indexed_bare = fit("", indexed_bare, {"--set", "data.header=false", "--set",
                                                            "data.ignore_columns=0", "--set", "data.label_column=1"},
                                         dir.file("indexed_bare.tvl"));
  const std::string m_indexed_continued = fit(m_indexed_bare, named, {}, dir.file("indexed_continued.tvl"));
  const std::string m_named = fit("", named, {}, dir.file("named.tvl"));
  const std::string m_numbers = fit("", numbers, {}, dir.file("numbers.tvl"));
  const std::string m_partly = fit("", partly, {}, dir.file("partly.tvl"));
  const std::string m_index_as_label = fit("", indexed, {}, dir.file("index_as_label.tvl"));
  const std::string m_numbered = fit("", numbered, {}, dir.file("numbered.tvl"));

  const auto first_line = [](const std::string& text) {
    std::string quoted = "'";
    quoted.append(text, 0, text.find('\n'));
    return quoted + "'";
  };
  const std::string numbers_read = "is read with a header (data.header=true), but its first line, " +
                                   first_line(rows) +
                                   ", holds only numbers, as a row of data does: a file without a header loses its "
                                   "first row so";
  const std::string read_bare = "; read it with --set data.header=false";
  const std::string trained_bare = "; the model was trained with data.header=false";
  const auto scored = [](const std::string& file, const std::string& cause) {
    return "error: '" + file + "' cannot be scored: it " + cause + "\n";
  };

  const std::string moved_text = "its column 1 ('f2') is read as feature 0, where the model has 'f1'; 'f1' is column 2 "
                                 "here, read as feature 1; the model was trained with data.label_column=0, "
                                 "data.weight_column=-1 and no data.ignore_columns";
  const auto moved = [&](const std::string& file) {
    return "error: '" + file + "' cannot be scored: " + moved_text + "\n";
  };

  // predict and eval: "" = the model's scores of the rows read without a header.
  struct Scoring {
    std::string model, file;
    Words settings;
    std::string refusal;
  };
  const std::vector<Scoring> scorings = {
      {m_continued, named, {}, ""},
      {m_twice, named, {}, ""},
      {m_indexed_continued, named, {}, ""},
      {m_indexed_bare, indexed, index_layout, ""},
      {m_bare, named, {}, ""},
      {m_bare, bare, no_header, ""},
      {m_continued, bare, no_header, ""},
      {m_bare, bare, {}, scored(bare, numbers_read + read_bare + trained_bare)},
      {m_continued, bare, {}, scored(bare, numbers_read + read_bare)},
      {m_named, bare, {}, scored(bare, numbers_read + read_bare)},
      {m_numbers, bare, {}, scored(bare, numbers_read + read_bare)},
      // The header its names came from, and a header with some numbers.
      {m_numbers, numbers, {}, ""},
      {m_partly, partly, {}, ""},
      // Names of that form are read by position, but not where the header
      // names them in another order: moved columns, whatever gave the names.
      {m_numbered, numbered, {}, ""},
      {m_continued, numbered, {}, ""},
      {m_continued, from_zero, {}, ""},
      {m_numbered, from_zero, {}, ""},
      {m_numbered, swapped, {}, moved(swapped)},
      {m_continued, swapped, {}, moved(swapped)},
      {m_bare, swapped, {}, ""},
  };
  for (const Scoring& s : scorings) {
    for (const std::string command : {"predict", "eval"}) {
      Words args = {command, "--model", s.model, "--data", s.file};
      args.insert(args.end(), s.settings.begin(), s.settings.end());
      const Result r = tavrel_cli(args);
      const std::string context = command + " " + s.model + " " + s.file;
      if (s.refusal.empty()) {
        // The plain rows' layout is set: a model whose file had another is
        // not guessed at.
        const Result reference =
            tavrel_cli({command, "--model", s.model, "--data", bare, "--set", "data.header=false", "--set",
                        "data.label_column=0", "--set", "data.ignore_columns="});
        EXPECT_EQ(reference.code, 0) << context << ": " << reference.err;
        EXPECT_EQ(r.code, 0) << context << ": " << r.err;
        EXPECT_EQ(r.out, reference.out) << context;
      } else {
        EXPECT_EQ(r.code, 1) << context;
        EXPECT_EQ(r.err, s.refusal) << context;
        EXPECT_EQ(r.out, "") << context;
      }
    }
  }

  // fit: a validation file beside the training file, a continued model's
  // training file, and the lines a fit tells (beside its usual ones).
  const std::string index_notice =
      "fit: the label column 0 ('') of '" + indexed + "' has no name in its header, as a data frame's index "
      "column has: if it is one, the model learns row numbers, with the label among its features; leave it out and "
      "read the label from the next column with --set data.ignore_columns=0 --set data.label_column=1\n";
  const auto numbers_notice = [&](const std::string& file) {
    return "fit: '" + file + "' " + numbers_read +
           ", its numbers becoming the feature names; if it has none, read it with --set data.header=false\n";
  };
  const std::string valid_numbers = "is read with a header (data.header=true), but its first line, " +
                                    first_line(test::read_text(bare_valid)) +
                                    ", holds only numbers, as a row of data does: a file without a header loses its "
                                    "first row so";
  const std::vector<Fitting> fittings = {
      {m_bare, named, named_valid, {}, "", ""},
      {m_continued, named, named_valid, {}, "", ""},
      {m_indexed_bare, named, "", {}, "", ""},
      {m_continued, bare, bare_valid, no_header, "", ""},
      {"", bare, bare_valid, no_header, "", ""},
      {m_bare, bare, "", {},
       "error: fit: the training file '" + bare + "' " + numbers_read + read_bare + trained_bare + "\n", ""},
      {m_continued, bare, "", {}, "error: fit: the training file '" + bare + "' " + numbers_read + read_bare + "\n",
       ""},
      {"", bare, bare_valid, {}, "error: fit: the validation file '" + bare_valid + "' " + valid_numbers + read_bare +
       "\n", ""},
      // One data.header reads both files.
      {"", named, bare_valid, {},
       "error: fit: the validation file '" + bare_valid + "' " + valid_numbers +
           "; the training file has a header, and data.header reads both files: give this one a header line too\n",
       ""},
      {"", bare, "", {}, "", numbers_notice(bare)},
      {"", bare, bare, {}, "", numbers_notice(bare)},
      {m_numbers, numbers, "", {}, "", ""},
      {"", partly, "", {}, "", ""},
      {"", indexed, "", {}, "", index_notice},
      {m_index_as_label, indexed, "", {}, "", index_notice},
      {"", indexed, "", index_layout, "", ""},
      {m_continued, swapped, "", {},
       "error: fit: the training file '" + swapped + "' has other features than the model: " + moved_text + "\n", ""},
      {m_numbered, from_zero, "", {}, "", ""},
  };
  check_fittings(fittings, dir.file("out.tvl"));
}

// What no header can check is not guessed. A file read without a header is
// placed by the reader settings alone: a layout key the call leaves unset
// and the model was trained otherwise is refused, naming the model's value,
// for predict, eval and a continued fit (a key the call sets, by --set or
// -c, is used as given). A header that numbers the columns as a data frame
// without names does is no row: it is told as lacking the training header's
// names, never advised to be read as a row. A training file of no feature
// columns is refused, naming what its columns were read as and, where a
// header of one field meets wider rows, the separator. Each advice given,
// followed, reads every row.
TEST_F(Cli, FilesAreNotReadByAGuessedLayout) {
  const std::string named_text = csv_table(120, 5, false);
  const std::string header = named_text.substr(0, named_text.find('\n') + 1);
  const std::string rows = named_text.substr(header.size());
  // The same rows with the label last, and with an index, the label and a
  // weight in front.
  std::string last_rows, wide_rows;
  {
    std::istringstream lines(rows);
    std::size_t r = 0;
    for (std::string line; std::getline(lines, line); ++r) {
      const std::size_t comma = line.find(',');
      last_rows += line.substr(comma + 1) + "," + line.substr(0, comma) + "\n";
      wide_rows += std::to_string(r) + "," + line.substr(0, comma) + "," + std::to_string(1 + r % 3) +
                   line.substr(comma) + "\n";
    }
  }
  const std::string named = dir.write("named.csv", named_text);
  const std::string bare = dir.write("bare.csv", rows);
  const std::string last = dir.write("last.csv", last_rows);
  const std::string wide = dir.write("wide.csv", wide_rows);
  const std::string frame_from_0 = dir.write("frame_from_0.csv", "0,1,2,3\n" + rows);
  const std::string frame_from_1 = dir.write("frame_from_1.csv", "1,2,3,4\n" + rows);
  const std::string frame_last = dir.write("frame_last.csv", "0,1,2,3\n" + last_rows);
  const std::string semicolons = dir.write("semicolons.csv", "y;a;b\n1,5;2,25;0,5\n0,5;1,75;2\n2,5;0,25;1\n");
  const std::string labels_only = dir.write("labels_only.csv", "y\n1\n2\n3\n");
  const std::string layout_file = dir.write("layout.toml", "[data]\nlabel_column = 3\n");

  using Words = std::vector<std::string>;
  const Words no_header = {"--set", "data.header=false"};
  const Words wide_layout = {"--set", "data.header=false", "--set", "data.ignore_columns=0", "--set",
                             "data.label_column=1", "--set", "data.weight_column=2"};
  const auto fit = [&](const std::string& file, Words settings, const std::string& out) {
    Words args = {"fit", "--set", "data.train=" + file, "--set", "booster.n_iters=3", "--model-out", out};
    args.insert(args.end(), settings.begin(), settings.end());
    const Result r = tavrel_cli(args);
    EXPECT_EQ(r.code, 0) << file << ": " << r.err;
    return out;
  };
  const std::string m_last =
      fit(last, {"--set", "data.header=false", "--set", "data.label_column=3"}, dir.file("last.tvl"));
  const std::string m_wide = fit(wide, wide_layout, dir.file("wide.tvl"));
  const std::string m_named = fit(named, {}, dir.file("named.tvl"));

  const std::string unchecked = " is read without a header (data.header=false), so no names check its columns, and "
                                "the model was trained with ";
  const std::string label_3 = "data.label_column=3 (this call leaves it at 0): give --set data.label_column=3 to "
                              "read it as the model was trained, or set that key to this file's own layout\n";
  const std::string weight_and_index =
      "data.weight_column=2 (this call leaves it at -1), data.ignore_columns=0 (this call leaves it at none): give "
      "--set data.weight_column=2 --set data.ignore_columns=0 to read it as the model was trained, or set those "
      "keys to this file's own layout\n";
  const auto scored = [](const std::string& file) { return "error: '" + file + "' cannot be scored: it"; };
  const auto training = [](const std::string& file) { return "error: fit: the training file '" + file + "'"; };
  const auto frame = [](const std::string& line) {
    return " has a header of column numbers, '" + line +
           "', as a data frame without column names is written, not a row of data";
  };
  const std::string model_names =
      ", and it lacks the names of the model's header: its features are 'x0', 'x1', 'x2'; the model was trained "
      "with data.label_column=0, data.weight_column=-1 and no data.ignore_columns; write the file with that header "
      "(the data frame's columns named so)\n";
  const std::string no_features = " has no feature columns: column 0 ";
  const std::string by_semicolons =
      "('y;a;b') is read as the label (data.label_column=0); its header is one field, but its first row (line 2) "
      "has 4, split at ',': its fields are most likely separated by ';' (a spreadsheet's export where ',' is the "
      "decimal mark, say), but the reader separates fields by ',' and reads '.' as the decimal mark: write the "
      "file with ',' between fields and '.' in numbers\n";

  // The command's words (fit gets data.train, its model output and 2
  // rounds), and the refusal ("" where it runs: every row scored).
  struct Call {
    Words args;
    std::string refusal;
  };
  const Words label_3_set = {"--set", "data.label_column=3"};
  const std::vector<Call> calls = {
      {{"predict", "-m", m_last, "-d", last, "--set", "data.header=false"}, scored(last) + unchecked + label_3},
      {{"eval", "-m", m_last, "-d", last, "--set", "data.header=false"}, scored(last) + unchecked + label_3},
      {{"fit", "--init-model", m_last, "--set", "data.train=" + last, "--set", "data.header=false"},
       training(last) + unchecked + label_3},
      {{"predict", "-m", m_last, "-d", last, "--set", "data.header=false", "--set", "data.label_column=3"}, ""},
      {{"eval", "-m", m_last, "-d", last, "--set", "data.header=false", "-c", layout_file}, ""},
      {{"fit", "--init-model", m_last, "--set", "data.train=" + last, "--set", "data.header=false", "--set",
        "data.label_column=3"},
       ""},
      // Set by the call, another layout is the call's to choose.
      {{"predict", "-m", m_last, "-d", bare, "--set", "data.header=false", "--set", "data.label_column=0"}, ""},
      {{"eval", "-m", m_wide, "-d", wide, "--set", "data.header=false", "--set", "data.label_column=1"},
       scored(wide) + unchecked + weight_and_index},
      {{"eval", "-m", m_wide, "-d", wide, "--set", "data.header=false", "--set", "data.label_column=1", "--set",
        "data.weight_column=2", "--set", "data.ignore_columns=0"},
       ""},
      // The model's layout is the call's: nothing to tell.
      {{"eval", "-m", m_named, "-d", bare, "--set", "data.header=false"}, ""},
      {{"predict", "-m", m_named, "-d", frame_from_0}, scored(frame_from_0) + frame("0,1,2,3") + model_names},
      {{"eval", "-m", m_named, "-d", frame_from_1}, scored(frame_from_1) + frame("1,2,3,4") + model_names},
      {{"fit", "--init-model", m_named, "--set", "data.train=" + frame_from_0},
       training(frame_from_0) + frame("0,1,2,3") + model_names},
      {{"fit", "--set", "data.train=" + named, "--set", "data.valid=" + frame_from_0},
       "error: fit: the validation file '" + frame_from_0 + "'" + frame("0,1,2,3") +
           ", and it lacks the names of the training file's header: its features are 'x0', 'x1', 'x2'; write the "
           "file with that header (the data frame's columns named so)\n"},
      // A model without names: the line goes, and the rows are read without a header.
      {{"predict", "-m", m_last, "-d", frame_last},
       scored(frame_last) + frame("0,1,2,3") +
           ": write the file without it and read it with --set data.header=false; the model was trained with "
           "data.header=false\n"},
      {{"fit", "--set", "data.train=" + semicolons}, training(semicolons) + no_features + by_semicolons},
      {{"fit", "--init-model", m_named, "--set", "data.train=" + semicolons},
       training(semicolons) + no_features + by_semicolons},
      {{"bench", "--set", "data.train=" + semicolons},
       "error: bench: the training file '" + semicolons + "'" + no_features + by_semicolons},
      {{"fit", "--set", "data.train=" + labels_only},
       training(labels_only) + no_features + "('y') is read as the label (data.label_column=0)\n"},
      {{"fit", "--set", "data.train=" + named, "--set", "data.ignore_columns=1,2,3"},
       training(named) + no_features +
           "('y') is read as the label (data.label_column=0), column 1 ('x0') is ignored (data.ignore_columns), "
           "column 2 ('x1') is ignored (data.ignore_columns), column 3 ('x2') is ignored (data.ignore_columns)\n"},
  };
  const std::string out = dir.file("out.tvl");
  for (const Call& c : calls) {
    Words args = c.args;
    if (args.front() == "fit") args.insert(args.end(), {"--set", "booster.n_iters=2", "--model-out", out});
    const Result r = tavrel_cli(args);
    std::string context;
    for (const std::string& word : c.args) context += word + " ";
    if (c.refusal.empty()) {
      EXPECT_EQ(r.code, 0) << context << r.err;
      if (args.front() == "predict") {
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 121) << context;
      } else if (args.front() == "eval") {
        EXPECT_TRUE(r.out.ends_with(" n=120\n")) << context << r.out;
      } else {
        EXPECT_TRUE(std::filesystem::exists(out)) << context;
      }
    } else {
      EXPECT_EQ(r.code, 1) << context;
      EXPECT_EQ(r.err, c.refusal) << context;
      if (args.front() != "fit") {
        EXPECT_EQ(r.out, "") << context;
      }
      EXPECT_FALSE(std::filesystem::exists(out)) << context;
    }
    std::filesystem::remove(out);
  }
}

// In LIBSVM an absent entry is 0, and a sparse file often never names the
// last features: read for a model (predict, eval, a continued fit) or beside
// a training file (validation), it has at least their count, and gives what
// the same file with those entries written out as ":0" gives. An index above
// the model's count is a column the model does not read.
TEST_F(Cli, SparseFilesHaveTheFeaturesTheyAreReadFor) {
  const std::string svm_train = dir.write("train.svm", libsvm_from_csv(test::read_text(train)));
  // Rows that never name x2 (index 3), the same with "3:0", and with an index beyond the model's.
  std::string sparse, explicit_zeros, wider;
  const std::string csv_rows = test::read_text(valid);
  std::size_t pos = csv_rows.find('\n') + 1;
  while (pos < csv_rows.size()) {
    const std::size_t end = csv_rows.find('\n', pos);
    const std::string line = csv_rows.substr(pos, end - pos);
    const std::string row = libsvm_from_csv("h\n" + line.substr(0, line.rfind(',')) + "\n");
    sparse += row;
    explicit_zeros += row.substr(0, row.size() - 1) + " 3:0\n";
    wider += row.substr(0, row.size() - 1) + " 5:7\n";
    pos = end + 1;
  }
  const std::string sparse_file = dir.write("sparse.svm", sparse);
  const std::string zeros_file = dir.write("zeros.svm", explicit_zeros);
  const std::string wider_file = dir.write("wider.svm", wider);
  const std::vector<std::string> libsvm = {"--set", "data.format=libsvm"};
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), libsvm.begin(), libsvm.end());
    return tavrel_cli(args);
  };
  ASSERT_EQ(run({"fit", "--set", "data.train=" + svm_train, "--set", "booster.n_iters=4", "--model-out", model}).code,
            0);

  const Result padded = run({"predict", "--model", model, "--data", zeros_file});
  ASSERT_EQ(padded.code, 0) << padded.err;
  for (const std::string& file : {sparse_file, wider_file}) {
    const Result r = run({"predict", "--model", model, "--data", file});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, padded.out) << file;
  }
  const Result padded_eval = run({"eval", "--model", model, "--data", zeros_file});
  ASSERT_EQ(padded_eval.code, 0) << padded_eval.err;
  const Result sparse_eval = run({"eval", "--model", model, "--data", sparse_file});
  EXPECT_EQ(sparse_eval.code, 0) << sparse_eval.err;
  EXPECT_EQ(sparse_eval.out, padded_eval.out);

  // A sparse validation file validates as its padded form does.
  const std::vector<std::string> fit_valid = {"fit", "--set", "data.train=" + svm_train, "--set",
                                              "booster.n_iters=4", "--set", "booster.log_intervals=4"};
  std::vector<std::string> args = fit_valid;
  args.insert(args.end(), {"--set", "data.valid=" + zeros_file});
  const Result padded_fit = run(args);
  ASSERT_EQ(padded_fit.code, 0) << padded_fit.err;
  args = fit_valid;
  args.insert(args.end(), {"--set", "data.valid=" + sparse_file});
  const Result sparse_fit = run(args);
  EXPECT_EQ(sparse_fit.code, 0) << sparse_fit.err;
  EXPECT_EQ(sparse_fit.out, padded_fit.out);
  // A validation file naming a feature the training file lacks is refused.
  args = fit_valid;
  args.insert(args.end(), {"--set", "data.valid=" + wider_file});
  const Result wider_fit = run(args);
  EXPECT_EQ(wider_fit.code, 1);
  EXPECT_EQ(wider_fit.err, "error: fit: the validation file '" + wider_file +
                               "' has 5 features but the training file has 3; data.libsvm_n_features sets the count "
                               "for both files\n");

  // A continued fit on a training file that never names x2 trains as on its
  // padded form; the model continued splits on x2 (a deep one, on noise too).
  const std::string deep = dir.file("deep.tvl");
  ASSERT_EQ(run({"fit", "--set", "data.train=" + svm_train, "--set", "booster.n_iters=8", "--set",
                 "tree.min_data_in_leaf=2", "--model-out", deep})
                .code,
            0);
  ASSERT_GT(io::load_booster(deep).booster->feature_importance(ImportanceType::split).at(2), 0.0);
  std::string sparse_more, zeros_more;
  for (std::size_t i = 0; i < 10; ++i) {
    sparse_more += sparse;
    zeros_more += explicit_zeros;
  }
  const std::string sparse_train = dir.write("sparse_train.svm", sparse_more);
  const std::string zeros_train = dir.write("zeros_train.svm", zeros_more);
  std::string continued_out;
  for (const std::string& file : {zeros_train, sparse_train}) {
    const std::string more = dir.file("more.tvl");
    const Result r = run({"fit", "--set", "data.train=" + file, "--set", "booster.n_iters=2", "--set",
                          "tree.min_data_in_leaf=2", "--init-model", deep, "--model-out", more});
    ASSERT_EQ(r.code, 0) << r.err;
    const Result p = run({"predict", "--model", more, "--data", zeros_file});
    ASSERT_EQ(p.code, 0) << p.err;
    if (continued_out.empty()) {
      continued_out = p.out;
    } else {
      EXPECT_EQ(p.out, continued_out);
    }
  }
  // One wider than the model is refused naming both counts.
  const Result r = run({"fit", "--set", "data.train=" + wider_file, "--set", "booster.n_iters=2", "--init-model",
                        model});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: fit: the training file '" + wider_file + "' has 5 features but the model was trained on 3\n");
}

TEST_F(Cli, UnwritableOutputsFail) {
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=1", "--model-out", model})
                .code,
            0);
  // Failures to write carry the prefix of every failure, the path escaped
  // and the system's reason.
  const std::pair<std::string, std::string> outputs[] = {
      {dir.file("no/dir/p.txt"), dir.file("no/dir/p.txt") + "': No such file or directory"},
      {"/dev/full", "/dev/full': No space left on device"},
      {dir.file("no/\x1b[2Jp.txt"), dir.file("no/\\x1b[2Jp.txt") + "': No such file or directory"},
  };
  Result r;
  for (const auto& [output, shown] : outputs) {
    r = tavrel_cli({"predict", "--model", model, "--data", train, "--output", output});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: predict: cannot write '" + shown + "\n");
    EXPECT_EQ(r.out, "");
  }
  // A file narrower than the model's splits is refused before scoring.
  const std::string narrow = dir.write("narrow.csv", "y,x0\n1,2\n");
  r = tavrel_cli({"predict", "--model", model, "--data", narrow});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("error: '" + narrow + "' cannot be scored: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");

  // Standard output that cannot be written fails the command (the real
  // executable, its stdout on a full device), with one line.
  const std::string cli = TAVREL_CLI_PATH;
  EXPECT_EQ(std::system((cli + " params > /dev/null").c_str()), 0);
  const std::pair<std::string, std::string> commands[] = {
      {"params", "error: cannot write to standard output: No space left on device\n"},
      {"predict --model " + model + " --data " + train,
       "error: predict: cannot write to standard output: No space left on device\n"},
  };
  for (const auto& [command, message] : commands) {
    const int status = std::system((cli + " " + command + " > /dev/full 2> " + dir.file("err.txt")).c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << command;
    EXPECT_EQ(test::read_text(dir.file("err.txt")), message);
  }
}

// Text from files and arguments reaches the terminal escaped: a NUL cannot cut
// a message short, and no byte of it can act on the terminal. Names and
// paths that are not UTF-8 train, and the model keeps them as UTF-8.
TEST_F(Cli, MessagesShowInputTextEscaped) {
  const std::string nul = dir.write("nul.csv", std::string("y,x\n1,2\0" "3\n", 10));
  const std::string esc_train = dir.write("t\x1b[2J.csv", csv_table(30, 1, false));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
    std::vector<std::string> out;  // lines of standard output, among others
  };
  const std::vector<Case> cases = {
      {{"fit", "--set", "data.train=" + nul}, 1,
       "error: csv::parse: bad numeric field '2\\x003' at line 2, column 1 ('x') in '" + nul + "'\n", {}},
      {{"fit", "--set", "data.train=" + train, "--set", "dispatch.grower_name=\x1b[2J"}, 1,
       "error: make_booster: no impl for (mse, \\x1b[2J, all_rows): no grower '\\x1b[2J' in dispatch.grower_name "
       "(valid: depthwise, levelwise, leafwise, cuda_depthwise, cuda_levelwise, cuda_leafwise)\n",
       {}},
      {{"fit", "--set", "data.train=/no/\x1b]0;x\x07.csv"}, 1,
       "error: csv::parse: cannot open '/no/\\x1b]0;x\\x07.csv': No such file or directory\n",
       {"fit: fitting bin mappers from /no/\\x1b]0;x\\x07.csv\n"}},
      {{"fit", "--bogus\x1b[2J"}, 2, "tavrel fit: unknown option '--bogus\\x1b[2J' (try 'tavrel fit --help')\n", {}},
      {{"fit", "--set", "data.train=" + esc_train, "--set", "booster.n_iters=1", "--model-out",
        dir.file("m\x1b[2J.tvl")},
       0,
       "",
       {"fit: fitting bin mappers from " + dir.file("t\\x1b[2J.csv") + "\n",
        "fit: saving model to " + dir.file("m\\x1b[2J.tvl") + "\n"}},
      {{"fit", "--set", "data.train=" + train, "--init-model", dir.file("no\x1b[2J.tvl")}, 1,
       "error: model: cannot open '" + dir.file("no\\x1b[2J.tvl") + "': No such file or directory\n",
       {"fit: continuing from " + dir.file("no\\x1b[2J.tvl") + "\n"}},
  };
  // No byte of either stream may act on the terminal but the line break.
  const auto controls = [](const std::string& text) {
    return std::count_if(text.begin(), text.end(), [](char c) {
      return c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
    });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Result r = tavrel_cli(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    for (const std::string& line : c.out) EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_EQ(controls(r.out) + controls(r.err), 0) << r.out << r.err;
  }

  // A Latin-1 header in a file whose path is not UTF-8 either: the model
  // loads, and its dump names the feature with the stray byte's text.
  const std::string bytes_path = dir.write("caf\xe9.csv", "y,caf\xe9\n1,2\n2,3\n3,1\n");
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + bytes_path, "--set", "booster.n_iters=1", "--set",
                        "tree.min_data_in_leaf=1", "--model-out", model})
                .code,
            0);
  const Result dumped = tavrel_cli({"dump", "--model", model});
  EXPECT_EQ(dumped.code, 0) << dumped.err;
  EXPECT_NE(dumped.out.find("caf\\xe9"), std::string::npos) << dumped.out;
}

// Feature names from a file reach the terminal escaped in dump and
// importance, and the importance table is aligned by the columns a name
// takes, not by its bytes.
TEST_F(Cli, DumpAndImportanceShowNamesEscaped) {
  const std::string rows = csv_table(300, 1, false);
  // ESC and DEL; NUL and a multi-byte name; a Latin-1 byte, kept as its text.
  const std::string header = std::string("y,a\x1b[2J\x7f,b") + '\0' + "\xc3\xb1" "and\xc3\xba,caf\xe9 \xc3\xbc\n";
  const std::string path = dir.write("names.csv", header + rows.substr(rows.find('\n') + 1));
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + path, "--set", "booster.n_iters=3", "--set",
                        "tree.min_data_in_leaf=2", "--model-out", model})
                .code,
            0);
  // As shown, with the columns each takes.
  const std::vector<std::pair<std::string, std::size_t>> names = {
      {"a\\x1b[2J\\x7f", 12}, {"b\\x00\xc3\xb1" "and\xc3\xba", 10}, {"caf\\xe9 \xc3\xbc", 9}};

  const Result dumped = tavrel_cli({"dump", "--model", model});
  ASSERT_EQ(dumped.code, 0) << dumped.err;
  const io::LoadedBooster loaded = io::load_booster(model);
  std::vector<std::string> shown;
  for (const auto& [name, width] : names) shown.push_back(name);
  EXPECT_EQ(dumped.out, loaded.booster->dump(shown));
  for (const std::string& name : shown) EXPECT_NE(dumped.out.find(name + " <= "), std::string::npos) << name;

  const Result r = tavrel_cli({"importance", "--model", model});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines;
  for (std::size_t i = 0, start = 0; i < r.out.size(); ++i) {
    if (r.out[i] == '\n') lines.push_back(r.out.substr(start, i - start)), start = i + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::string> seen;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    for (const auto& [name, width] : names) {
      if (!lines[i].starts_with(name + " ")) continue;
      seen.push_back(name);
      // Padded to 24 columns, then the number columns as in the header.
      const std::string rest = lines[i].substr(name.size());
      EXPECT_EQ(rest.substr(0, 24 - width), std::string(24 - width, ' ')) << lines[i];
      EXPECT_EQ(width + rest.size(), lines[0].size()) << lines[i];
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, shown);
}

// Outputs that are pipes: standard output on a pipe takes the model, the
// progress lines then going to standard error; a named pipe without a reader
// fails after a wait instead of blocking for ever.
TEST_F(Cli, ModelsAndPredictionsToPipes) {
  using namespace std::chrono_literals;
  // A fit that stops early on its validation set, so that every line it
  // prints is seen on its way.
  const std::string fit = "--set data.train=" + train + " --set data.valid=" + valid +
                          " --set booster.n_iters=30 --set booster.learning_rate=1.9" +
                          " --set booster.early_stopping_rounds=1";
  const Result saved = tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "data.valid=" + valid, "--set",
                                   "booster.n_iters=30", "--set", "booster.learning_rate=1.9", "--set",
                                   "booster.early_stopping_rounds=1", "--model-out", model});
  ASSERT_EQ(saved.code, 0) << saved.err;
  ASSERT_NE(saved.out.find("\nfit: early stop at iter "), std::string::npos) << saved.out;

  // The real executable, its standard output a pipe.
  const std::string cli = TAVREL_CLI_PATH;
  const std::string piped = dir.file("piped.tvl");
  for (const char* command : {"fit", "bench"}) {
    SCOPED_TRACE(command);
    const std::string settings =
        command == std::string_view("fit") ? fit : "--set data.train=" + train + " --set booster.n_iters=2";
    const std::string line = "(" + cli + " " + command + " " + settings + " --model-out /dev/stdout 2> " +
                             dir.file("err.txt") + "; echo $? > " + dir.file("code.txt") + ") | cat > " + piped;
    ASSERT_EQ(std::system(line.c_str()), 0);
    EXPECT_EQ(test::read_text(dir.file("code.txt")), "0\n");
    const std::string report = test::read_text(dir.file("err.txt"));
    if (command == std::string_view("fit")) {
      EXPECT_EQ(test::read_text(piped), test::read_text(model));
      EXPECT_EQ(report, saved.out.substr(0, saved.out.rfind("fit: saving model to ")) +
                            "fit: saving model to /dev/stdout\n");
    } else {
      EXPECT_EQ(io::load_booster(piped).booster->n_iters(), 2u);
      EXPECT_EQ(report.rfind("bench:\n  load_seconds=", 0), 0u) << report;
    }
  }

  const std::string fifo = dir.file("out.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> predict = {"predict", "--model", model, "--data", train, "--output", fifo};
  std::future<std::string> received = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    return test::read_text(fifo);
  });
  const Result read = tavrel_cli(predict);
  EXPECT_EQ(read.code, 0) << read.err;
  const std::string to_fifo = received.get();
  ASSERT_EQ(tavrel_cli({"predict", "--model", model, "--data", train, "--output", dir.file("p.txt")}).code, 0);
  EXPECT_EQ(to_fifo, test::read_text(dir.file("p.txt")));

  std::future<Result> unread = std::async(std::launch::async, [&] { return tavrel_cli(predict); });
  if (unread.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "predict still waits for a reader";
    test::read_text(fifo);  // lets it end
  }
  const Result r = unread.get();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: predict: no process reads the named pipe '" + fifo + "' (waited 5 s)\n");
}

// Standard output is written through itself, whatever it is: a file the
// shell opened to append keeps what it held and what comes after.
TEST_F(Cli, StandardOutputIsWrittenThroughItself) {
  const std::string cli = TAVREL_CLI_PATH;
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=2", "--model-out", model})
                .code,
            0);
  ASSERT_EQ(tavrel_cli({"predict", "--model", model, "--data", train, "--output", dir.file("p.txt")}).code, 0);
  const std::string bundle = dir.file("bundle.bin");
  for (const auto& [command, expected] :
       {std::pair{" fit --set data.train=" + train + " --set booster.n_iters=2 --model-out /dev/stdout",
                  test::read_text(model)},
        std::pair{" predict --model " + model + " --data " + train + " --output /dev/stdout",
                  test::read_text(dir.file("p.txt"))}}) {
    SCOPED_TRACE(command);
    const std::string line = "printf 'HEADER\\n' > " + bundle + "; { echo BEFORE; " + cli + command +
                             " 2> /dev/null; echo AFTER; } >> " + bundle;
    ASSERT_EQ(std::system(line.c_str()), 0);
    EXPECT_TRUE(test::read_text(bundle) == "HEADER\nBEFORE\n" + expected + "AFTER\n");
  }
}

// Polls the child `pid` until it ends (true, its status in `status`),
// `stop` holds or `deadline` passes (false).
bool ends_before(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline,
                 const std::function<bool()>& stop = {}) {
  while (!(stop && stop()) && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Starts `program` (found as posix_spawnp finds it) with the arguments
// `words`, words[0] its name, and the environment given, and sets `pid`;
// returns posix_spawnp's result. In the child, `default_signal` (if not 0)
// takes its default action and is not blocked, whatever this process (run
// by nohup, or as a script's background job) does with it, standard
// error goes to `err` and standard output to the descriptor `out` (or
// /dev/null), and the working folder is `folder` where one is named.
int spawn(pid_t& pid, const std::string& program, std::vector<std::string> words,
          std::vector<std::string> environment, int default_signal = 0, const std::string& err = "/dev/null",
          const std::string& folder = "", int out = -1) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&files, out, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&files, folder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (default_signal != 0) {
    sigset_t plain;
    sigemptyset(&plain);
    sigaddset(&plain, default_signal);
    posix_spawnattr_setsigdefault(&attributes, &plain);
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigdelset(&mask, default_signal);
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  const int spawned = posix_spawnp(&pid, program.c_str(), &files, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  return spawned;
}

// Runs `words` (the real executable) in a child that sees an empty /proc,
// as in a container or chroot without one, its standard output and error
// going to the files named. The exit status, or -1 where a mount namespace
// of the child's own cannot be had here.
int run_without_proc(std::vector<std::string> words, const std::string& out, const std::string& err) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) {
      // As a user, through a user namespace where the system allows one.
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
      const auto put = [](const char* name, const std::string& text) {
        const int fd = ::open(name, O_WRONLY);
        const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) ::close(fd);
        return ok;
      };
      if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        ::_exit(kNoNamespace);
      }
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      ::_exit(kNoNamespace);
    }
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || ::dup2(o, STDOUT_FILENO) < 0 || ::dup2(e, STDERR_FILENO) < 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 126;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Where no /proc is there to look behind /dev/stdout, fit's and bench's
// lines still go where the writer does not send the model.
TEST_F(Cli, LinesStayOutOfTheModelWithoutProc) {
  // The runtime of an AddressSanitizer build reads /proc/self/maps as it starts.
  if (kAddressSanitizer) GTEST_SKIP() << "this build's command cannot start without /proc";
  const std::string cli = TAVREL_CLI_PATH;
  const std::string out = dir.file("out.bin"), err = dir.file("err.txt");
  for (const auto& [command, path, line] :
       {std::tuple{"fit", "/dev/stdout", "fit: fitting bin mappers from "},
        std::tuple{"fit", "/dev/fd/1", "fit: fitting bin mappers from "},
        std::tuple{"bench", "/dev/stdout", "bench:\n"}}) {
    SCOPED_TRACE(std::string(command) + " " + path);
    const int code = run_without_proc(
        {cli, command, "--set", "data.train=" + train, "--set", "booster.n_iters=2", "--model-out", path}, out, err);
    if (code == -1) GTEST_SKIP() << "no mount namespace of its own here";
    ASSERT_EQ(code, 0) << test::read_text(err);
    EXPECT_EQ(io::load_booster(out).booster->n_iters(), 2u);
    EXPECT_NE(test::read_text(err).find(line), std::string::npos) << test::read_text(err);
  }
}

// A write that fails ends the command with exit 1 and a message naming the
// reason, never by a signal: past the file-size limit (SIGXFSZ) and into a
// pipe whose reader left (SIGPIPE). No temporary file stays, and the old
// model is whole.
TEST_F(Cli, FailedWritesEndWithAnError) {
  const std::string cli = TAVREL_CLI_PATH;
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=1", "--model-out", model})
                .code,
            0);
  const std::string old = test::read_text(model);
  // A model of over 100 KB: more than a pipe holds, and than the limit.
  const std::string fit = cli + " fit --set data.train=" + train + " --set booster.n_iters=100";
  const std::string predictions = dir.file("p.txt");
  // Predictions of over 16 KB; a lower limit would also stop the sanitizer
  // build's OpenMP runtime, which sizes a file of its own at start.
  const std::string many_rows = dir.write("many.csv", csv_table(4000, 1, false));
  // A model whose dump is a few times what a pipe holds.
  const std::string big = dir.file("big.tvl");
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=300", "--model-out", big})
                .code,
            0);
  struct Case {
    std::string line;  // its standard error goes to err.txt, its exit code to code.txt
    std::string err;   // the last line of standard error
  };
  const std::string to_err = " 2> " + dir.file("err.txt") + "; echo $? > " + dir.file("code.txt");
  const std::vector<Case> cases = {
      {"ulimit -f 16; " + fit + " --model-out " + model + " > /dev/null" + to_err,
       "error: model: cannot write '" + model + "': File too large\n"},
      {"ulimit -f 16; " + cli + " predict --model " + model + " --data " + many_rows + " --output " + predictions +
           to_err,
       "error: predict: cannot write '" + predictions + "': File too large\n"},
      {"(" + fit + " --model-out /dev/stdout" + to_err + ") | head -c 1000 > /dev/null",
       "error: model: cannot write '/dev/stdout': Broken pipe\n"},
      {"(" + cli + " dump --model " + big + to_err + ") | head -1 > /dev/null",
       "error: cannot write to standard output: Broken pipe\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(std::system(("(" + c.line + ")").c_str()), 0);
    EXPECT_EQ(test::read_text(dir.file("code.txt")), "1\n");
    const std::string err = test::read_text(dir.file("err.txt"));
    EXPECT_TRUE(err.ends_with(c.err)) << err;
    EXPECT_EQ(test::read_text(model), old);
    for (const auto& entry : std::filesystem::directory_iterator(dir.file(""))) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
  }
}

// A file's mode and its access ACL (in the kernel's form; empty for none).
std::string permissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  std::string acl(4096, '\0');
  const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
  acl.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return std::to_string(st.st_mode & 07777) + " " + acl;
}

// A save's temporary file is private (0600, so also the mask of an ACL
// inherited from the folder) while it holds the model, whatever the umask
// and the final mode: the model of a 0600 file is never readable by others
// on its way, nor a new file's by the users a folder's default ACL names.
// The final mode comes before the rename: the old file's, or for a new file
// what a plain create gives, under the umask or the folder's default ACL.
TEST_F(Cli, TemporaryFilesArePrivateWhileTheyHoldTheModel) {
  using namespace std::chrono_literals;
  const std::string cli = TAVREL_CLI_PATH;
  const std::vector<std::string> fit = {"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=3",
                                        "--model-out"};
  const auto fit_to = [&](const std::string& path) {
    std::vector<std::string> words = fit;
    words.push_back(path);
    return words;
  };
  const std::string reference = dir.file("reference.tvl");
  ASSERT_EQ(tavrel_cli(fit_to(reference)).code, 0);
  const auto whole = std::filesystem::file_size(reference);
  ASSERT_EQ(tavrel_cli(fit_to(model)).code, 0);
  ::chmod(model.c_str(), 0600);

  struct UmaskFor {
    mode_t saved;
    explicit UmaskFor(mode_t mask) : saved(::umask(mask)) {}
    ~UmaskFor() { ::umask(saved); }
  } umask_022(022);
  // A folder whose default ACL lets a named user and the group write a new
  // file (the folder of a team), and files as a plain create makes them.
  const std::string shared = dir.file("shared");
  std::filesystem::create_directory(shared);
  // u::rw,u:nobody:rw,g::rw,m::rw,o::r in the kernel's form: a version, then
  // each entry's tag, permissions and id, little-endian.
  std::string shared_default = {2, 0, 0, 0};
  for (const auto& [tag, perm, id] : std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>>{
           {0x01, 6, ~0u}, {0x02, 6, 65534}, {0x04, 6, ~0u}, {0x10, 6, ~0u}, {0x20, 4, ~0u}}) {
    for (const auto& [value, size] : {std::pair<std::uint32_t, int>{tag, 2}, {perm, 2}, {id, 4}}) {
      for (int i = 0; i < size; ++i) shared_default.push_back(static_cast<char>(value >> (8 * i)));
    }
  }
  const bool acls =
      ::setxattr(shared.c_str(), "system.posix_acl_default", shared_default.data(), shared_default.size(), 0) == 0;
  const auto touched = [](const std::string& path) {
    ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
    return permissions(path);
  };
  std::vector<std::pair<std::string, std::string>> targets = {{model, permissions(model)},
                                                              {dir.file("fresh.tvl"), touched(dir.file("plain"))}};
  if (acls) {
    targets.emplace_back(shared + "/fresh.tvl", touched(shared + "/plain"));
  } else {
    std::cout << "[ SKIPPED  ] a folder with a default ACL: no ACLs on this file system\n";
  }
  for (const auto& [target, final_permissions] : targets) {
    SCOPED_TRACE(target);
    const std::string folder = target.substr(0, target.rfind('/') + 1);
    std::vector<std::string> words = fit_to(target);
    words.insert(words.begin(), cli);
    pid_t pid = -1;
    ASSERT_EQ(spawn(pid, cli, words,
                    {std::string("LD_PRELOAD=") + TAVREL_STALLED_FCHMOD_PATH, "OMP_WAIT_POLICY=PASSIVE",
                     "ASAN_OPTIONS=verify_asan_link_order=0"}),
              0);

    // The temporary file once it holds the whole model (the command then
    // waits in its fchmod).
    std::string temporary;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    int status = 0;
    bool ended = false;
    while (temporary.empty() && !ended && std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::error_code gone;
        if (entry.path().filename().string().find(".tmp-") != std::string::npos &&
            std::filesystem::file_size(entry.path(), gone) == whole && !gone) {
          temporary = entry.path();
        }
      }
      if (temporary.empty()) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        std::this_thread::sleep_for(5ms);
      }
    }
    struct stat st {};
    const bool seen = !temporary.empty() && ::stat(temporary.c_str(), &st) == 0;
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    if (!temporary.empty()) std::filesystem::remove(temporary);
    ASSERT_TRUE(seen) << "no temporary file held the model";
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Without the stall: the final mode.
    ASSERT_EQ(tavrel_cli(fit_to(target)).code, 0);
    EXPECT_EQ(permissions(target), final_permissions);
  }
}

// A save ended by SIGINT or SIGTERM (here while it waits for its temporary
// file to reach the disk) removes that file, and the command still ends by
// the signal. The old model stays as it was.
TEST_F(Cli, InterruptedSavesLeaveNoTemporaryFile) {
  using namespace std::chrono_literals;
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=1", "--model-out", model})
                .code,
            0);
  const std::string old = test::read_text(model);
  const std::string cli = TAVREL_CLI_PATH;
  const std::string preload = std::string("LD_PRELOAD=") + TAVREL_STALLED_FSYNC_PATH;
  const auto temporary_files = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file(""))) {
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(entry.path());
    }
    return found;
  };
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // The signals act as they do at a terminal, whatever this process ignores.
    pid_t pid = -1;
    ASSERT_EQ(spawn(pid, cli,
                    {cli, "fit", "--set", "data.train=" + train, "--set", "booster.n_iters=3", "--model-out", model},
                    {preload, "OMP_WAIT_POLICY=PASSIVE", "ASAN_OPTIONS=verify_asan_link_order=0"}, sig),
              0);

    const auto deadline = std::chrono::steady_clock::now() + 120s;
    int status = 0;
    bool ended = ends_before(pid, status, deadline, [&] { return !temporary_files().empty(); });
    ASSERT_FALSE(ended) << "the command ended before its save began, status " << status;
    ASSERT_FALSE(temporary_files().empty()) << "no save began";
    ::kill(pid, sig);
    ended = ends_before(pid, status, deadline);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the command did not end";
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(temporary_files(), std::vector<std::string>());
    EXPECT_EQ(test::read_text(model), old);
    for (const std::string& left : temporary_files()) std::filesystem::remove(left);
  }
}

// The command that runs again at its start with the project's wait setting
// keeps what a start without that step gives: its name in /proc/PID/comm
// (which ps -C, pgrep -x and killall match: the start path's last part, cut
// to 15 bytes) and its argument words, also when argv[0] is not the path and
// when the path is relative to the working folder.
TEST_F(Cli, ProcessKeepsItsNameWhenItRunsAgainAtItsStart) {
  using namespace std::chrono_literals;
  const std::string cli = TAVREL_CLI_PATH;
  const std::string link = dir.file("tavrel-through-a-link");
  std::filesystem::create_symlink(cli, link);
  const std::string csv = test::read_text(train);
  struct Start {
    std::string path;
    std::string argv0;
    std::string folder;  // the command's working folder, "" for this one's
  };
  const std::vector<Start> starts = {
      {cli, cli, ""},
      {link, "another name", ""},
      {"./tavrel-through-a-link", "tavrel", dir.file("")},
  };
  struct Seen {
    std::string comm, cmdline, environ;
    int status = -1;
  };
  // Started with the wait setting `wait` ("" for none), the command reads
  // its training rows from a named pipe; once it has opened the pipe it is
  // past its start, and what the kernel shows of it is read.
  const std::string fifo = dir.file("rows.csv");
  const auto start = [&](const Start& s, const std::string& wait) {
    Seen seen;
    std::filesystem::remove(fifo);
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
      ADD_FAILURE() << "mkfifo " << fifo;
      return seen;
    }
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
    if (!wait.empty()) environment.push_back(wait);
    pid_t pid = -1;
    const int spawned = spawn(pid, s.path,
                              {s.argv0, "fit", "--set", "data.train=" + fifo, "--set", "booster.n_iters=1",
                               "--model-out", model},
                              environment, 0, "/dev/null", s.folder);
    if (spawned != 0) {
      ADD_FAILURE() << "posix_spawn " << s.path << ": " << spawned;
      return seen;
    }
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    int writer = -1;
    bool ended = false;
    while (writer < 0 && !ended && std::chrono::steady_clock::now() < deadline) {
      writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer < 0) {
        ended = ::waitpid(pid, &seen.status, WNOHANG) == pid;
        std::this_thread::sleep_for(2ms);
      }
    }
    if (writer >= 0) {
      const std::string proc = "/proc/" + std::to_string(pid) + "/";
      seen.comm = test::read_text(proc + "comm");
      seen.cmdline = test::read_text(proc + "cmdline");
      seen.environ = test::read_text(proc + "environ");
      const int flags = ::fcntl(writer, F_GETFL);
      ::fcntl(writer, F_SETFL, flags & ~O_NONBLOCK);
      EXPECT_EQ(::write(writer, csv.data(), csv.size()), static_cast<ssize_t>(csv.size()));
      ::close(writer);
    } else if (!ended) {
      ::kill(pid, SIGKILL);
    }
    if (!ended) ::waitpid(pid, &seen.status, 0);
    return seen;
  };
  for (const Start& s : starts) {
    SCOPED_TRACE(s.path + " as " + s.argv0);
    const Seen again = start(s, "");
    const Seen once = start(s, "GOMP_SPINCOUNT=77");
    ASSERT_EQ(again.status, 0);
    ASSERT_EQ(once.status, 0);
    // The first ran again with the project's setting, the second did not.
    const std::string project_setting = std::string(process::kSpinCountVariable) + "=" + process::kDefaultSpinCount;
    EXPECT_NE(again.environ.find(project_setting + '\0'), std::string::npos);
    EXPECT_EQ(once.environ.find(project_setting), std::string::npos);
    EXPECT_EQ(again.comm, std::filesystem::path(s.path).filename().string().substr(0, 15) + "\n");
    EXPECT_EQ(again.comm, once.comm);
    EXPECT_EQ(again.cmdline, once.cmdline);
    EXPECT_EQ(again.cmdline.substr(0, s.argv0.size() + 1), s.argv0 + '\0');
  }
}

// The first process of a PID namespace (a container's, run without an
// init) ignores a signal whose action is the default one, so the command's
// handler cannot end it by raising the signal again. SIGTERM during a save
// still removes the temporary file and ends the command, with status
// 128 + 15 as a shell reports a signal; before, the command went on without
// its file and failed with a false reason ("No such file or directory").
TEST_F(Cli, SignalsEndTheFirstProcessOfAPidNamespace) {
  using namespace std::chrono_literals;
  if (std::system("unshare --pid --fork --mount-proc true > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no unshare command, or no PID namespace of its own here";
  }
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=1", "--model-out", model})
                .code,
            0);
  const std::string old = test::read_text(model);
  // Every fsync waits for a signal: the save stops with its temporary file written.
  const std::string err = dir.file("err.txt");
  pid_t pid = -1;
  ASSERT_EQ(spawn(pid, "unshare",
                  {"unshare", "--pid", "--fork", "--mount-proc", TAVREL_CLI_PATH, "fit", "--set",
                   "data.train=" + train, "--set", "booster.n_iters=3", "--model-out", model},
                  {std::string("LD_PRELOAD=") + TAVREL_STALLED_FSYNC_PATH, "OMP_WAIT_POLICY=PASSIVE",
                   "ASAN_OPTIONS=verify_asan_link_order=0"},
                  SIGTERM, err),
            0);

  // The command, process 1 of its namespace, is unshare's child.
  const auto temporary_files = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file(""))) {
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(entry.path());
    }
    return found;
  };
  const auto child_of_unshare = [&] {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = -1;
    return children >> child && child > 0 ? child : -1;
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  int status = 0;
  bool ended = false;
  pid_t command = -1;
  while (!ended && command < 0 && std::chrono::steady_clock::now() < deadline) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended && !temporary_files().empty()) command = child_of_unshare();
    if (command < 0) std::this_thread::sleep_for(5ms);
  }
  if (command > 0) ::kill(command, SIGTERM);
  if (!ended) ended = ends_before(pid, status, deadline);
  if (!ended) {
    // Killing unshare alone would leave the command, stalled in its save,
    // running. unshare is stopped first, so that it starts nothing more;
    // then its child, the namespace's first process, whose end takes every
    // process of the namespace, is killed, and unshare after it.
    ::kill(pid, SIGSTOP);
    if (::waitpid(pid, &status, WUNTRACED) == pid) {
      ended = !WIFSTOPPED(status);
      if (!ended) {
        if (const pid_t child = child_of_unshare(); child > 0) ::kill(child, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
  }
  ASSERT_GT(command, 0) << "no save began; " << test::read_text(err);
  ASSERT_TRUE(ended) << "the command did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status << ": " << test::read_text(err);
  EXPECT_EQ(temporary_files(), std::vector<std::string>());
  EXPECT_EQ(test::read_text(model), old);
}


// `text` as a regular expression that matches it alone.
std::string literal(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// fit says what it will do before its work: a model file that no save could
// write (bench alike), settings its loop would refuse (a continued model's
// own drop rate counts, not the call's), a second configuration file, a fit
// that saves nothing and the validation files it leaves out; every line on
// its one stream, standard output here, and rounds counted as the model
// counts them. Refusals name a training file that does not exist: a check
// made after reading it would fail on it instead. A refusal leaves the
// folder as it was.
TEST_F(Cli, FitTellsWhatItWillDoBeforeItsWork) {
  const std::string missing = dir.file("missing.csv");
  const std::string binary = dir.write("binary.csv", csv_table(300, 1, true));
  const std::string binary_valid = dir.write("binary_valid.csv", csv_table(80, 2, true));
  const std::string dart = dir.file("dart.tvl"), plain = dir.file("plain.tvl");
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=3", "--set",
                        "booster.dart_drop_rate=0.1", "--model-out", dart})
                .code,
            0);
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=5", "--set",
                        "booster.learning_rate=1.9", "--model-out", plain})
                .code,
            0);
  const std::string logloss = dir.write("logloss.toml", "[dispatch]\nobjective_name = \"logloss\"\n");
  const std::string rounds = dir.write("rounds.toml", "[booster]\nn_iters = 2\n");
  // The way the README starts a settings file: the defaults, then edited.
  const std::string defaults = dir.write("defaults.toml", tavrel_cli({"params"}).out);
  dir.write("a_file", "");
  std::filesystem::create_directory(dir.file("folder"));
  const std::string cannot = "error: model: cannot write '";
  const std::string why =
      ": a fit with a drop rate records no validation loss to stop on, since each DART round rescales the trees it "
      "drops";
  const std::string number = "[-0-9.e+]+";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
    std::vector<std::string> out;  // a pattern for each line of standard output
  };
  const std::vector<Case> cases = {
      {{"fit", "--set", "data.train=" + missing, "--model-out", dir.file("nowhere/m.tvl")},
       1, cannot + dir.file("nowhere/m.tvl") + "': No such file or directory\n", {}},
      {{"fit", "--set", "data.train=" + missing, "--model-out", dir.file("a_file/m.tvl")},
       1, cannot + dir.file("a_file/m.tvl") + "': Not a directory\n", {}},
      {{"fit", "--set", "data.train=" + missing, "--model-out", dir.file("folder")},
       1, cannot + dir.file("folder") + "': Is a directory\n", {}},
      {{"bench", "--set", "data.train=" + missing, "--model-out", dir.file("nowhere/m.tvl")},
       1, cannot + dir.file("nowhere/m.tvl") + "': No such file or directory\n", {}},
      // A device passes, as the save takes it.
      {{"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=1", "--model-out", "/dev/null"},
       0, "", {"fit: fitting bin mappers from .*", "fit: 300 rows x 3 features", "fit: training 1 iterations .*",
               "fit: saving model to /dev/null"}},
      {{"fit", "--set", "data.train=" + missing, "--set", "data.valid=" + valid, "--set", "booster.dart_drop_rate=0.1",
        "--set", "booster.early_stopping_rounds=2"},
       1,
       "error: config: [booster].early_stopping_rounds: 2 cannot be combined with booster.dart_drop_rate=0.1" + why +
           "; set one of them to 0\n",
       {}},
      {{"fit", "--set", "data.train=" + missing, "--set", "data.valid=" + valid, "--set",
        "booster.early_stopping_rounds=2", "--init-model", dart},
       1,
       "error: model: [booster].dart_drop_rate: the model's 0.1 cannot be combined with "
       "booster.early_stopping_rounds=2" + why + "; a continued model keeps its own drop rate, so continue it without "
       "early stopping\n",
       {"fit: continuing from " + literal(dart)}},
      // The model's rate, 0, is the one that counts.
      {{"fit", "--set", "data.train=" + train, "--set", "data.valid=" + valid, "--set", "booster.dart_drop_rate=0.1",
        "--set", "booster.early_stopping_rounds=1", "--set", "booster.n_iters=50", "--init-model", plain},
       0, "",
       {"fit: continuing from .*", "fit: the model in .* keeps its own .*, booster.dart_drop_rate=0 \\(given 0.1\\)",
        "fit: no --model-out given: the model is trained and not saved \\(--model-out FILE saves it\\)",
        "fit: 300 rows x 3 features",
        "fit: training 50 iterations .*",
        "fit: early stop at iter \\d+ \\(best iter \\d+, valid mse loss " + number + "\\)"}},
      {{"fit", "-c", logloss, "--config", rounds, "--set", "data.train=" + missing},
       2,
       "tavrel fit: option '--config' is given twice ('" + logloss + "', then '" + rounds +
           "'); one configuration file is read: put its settings in one file, or give the second file's keys with "
           "--set (try 'tavrel fit --help')\n",
       {}},
      {{"fit", "-c", defaults, "--set", "data.train=" + binary, "--set", "data.valid=" + binary_valid + "," + valid,
        "--set", "dispatch.objective_name=logloss", "--set", "booster.learning_rate=1.9", "--set",
        "booster.early_stopping_rounds=1", "--model-out", model},
       0, "",
       {"fit: fitting bin mappers from .*",
        "fit: data.valid has 2 entries; only the first is used for per-iter eval metrics", "fit: 300 rows x 3 features",
        "fit: training 100 iterations \\(logloss / depthwise / all_rows\\)",
        "fit: early stop at iter \\d+ \\(best iter \\d+, valid logloss " + number + "\\)",
        "fit: saving model to " + literal(model)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> before;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.file(""))) {
      before.push_back(entry.path().string());
    }
    const Result r = tavrel_cli(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < r.out.size();) {
      const std::size_t end = r.out.find('\n', at);
      lines.push_back(r.out.substr(at, end - at));
      at = end == std::string::npos ? r.out.size() : end + 1;
    }
    EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << r.out;
    EXPECT_EQ(lines.size(), c.out.size()) << r.out;
    for (std::size_t i = 0; i < std::min(lines.size(), c.out.size()); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.out[i]))) << lines[i] << "\n  against " << c.out[i];
    }
    if (c.code != 0) {
      std::vector<std::string> after;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.file(""))) {
        after.push_back(entry.path().string());
      }
      EXPECT_EQ(after, before);
    }
  }
}

// A continued model's rounds are counted from its first in fit's lines, as
// --num-iteration, the early stop's cut and the saved model count them: the
// best round named is the saved model's last, and the progress lines run on
// from the rounds the model came with.
TEST_F(Cli, ContinuedFitsCountTheModelsRounds) {
  const std::string first = dir.file("first.tvl");
  ASSERT_EQ(tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "booster.n_iters=5", "--set",
                        "booster.learning_rate=1.9", "--model-out", first})
                .code,
            0);
  const Result r = tavrel_cli({"fit", "--set", "data.train=" + train, "--set", "data.valid=" + valid, "--set",
                               "booster.n_iters=40", "--set", "booster.log_intervals=40", "--set",
                               "booster.early_stopping_rounds=2", "--init-model", first, "--model-out", model});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::smatch stop = [&] {
    std::smatch m;
    std::regex_search(r.out, m, std::regex("\nfit: early stop at iter (\\d+) \\(best iter (\\d+), valid mse loss "));
    return m;
  }();
  ASSERT_EQ(stop.size(), 3u) << r.out;
  const std::size_t at = std::stoul(stop[1]), best = std::stoul(stop[2]);
  const std::size_t saved = io::load_booster(model).booster->n_iters();
  EXPECT_EQ(best, saved);
  EXPECT_EQ(at, best + 2);
  std::vector<std::size_t> ticks;
  const std::string text = r.out;
  const std::regex tick("\n  \\[(\\d+)\\] train: ");
  for (std::sregex_iterator i(text.begin(), text.end(), tick), end; i != end; ++i) {
    ticks.push_back(std::stoul((*i)[1]));
  }
  std::vector<std::size_t> expected;
  for (std::size_t k = 5; k <= at; ++k) expected.push_back(k);
  EXPECT_EQ(ticks, expected) << r.out;
}

// Each of fit's lines reaches a pipe as it is printed: a fit that a signal
// ends (here SIGTERM, once, while its save waits to reach the disk) has left
// every line it printed in the pipe, where a buffer would have lost them.
TEST_F(Cli, FitLinesReachAPipeAsTheyArePrinted) {
  using namespace std::chrono_literals;
  const std::vector<std::string> fit = {"fit", "--set", "data.train=" + train, "--set", "data.valid=" + valid,
                                        "--set", "booster.n_iters=12", "--set", "booster.log_intervals=12",
                                        "--model-out", model};
  const Result whole = tavrel_cli(fit);
  ASSERT_EQ(whole.code, 0) << whole.err;
  ASSERT_TRUE(whole.out.ends_with("fit: saving model to " + model + "\n")) << whole.out;

  const std::string cli = TAVREL_CLI_PATH;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::vector<std::string> words = fit;
  words.insert(words.begin(), cli);
  pid_t pid = -1;
  const int spawned = spawn(pid, cli, words,
                            {std::string("LD_PRELOAD=") + TAVREL_STALLED_FSYNC_PATH, "OMP_WAIT_POLICY=PASSIVE",
                             "ASAN_OPTIONS=verify_asan_link_order=0"},
                            SIGTERM, "/dev/null", "", ends[1]);
  ::close(ends[1]);
  ASSERT_EQ(spawned, 0);
  // The save has begun once its temporary file is there; the command then
  // waits in its fsync.
  const auto saving = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(dir.file(""))) {
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  int status = 0;
  bool ended = ends_before(pid, status, deadline, saving);
  if (!ended) {
    ::kill(pid, SIGTERM);
    // A fit that does not end by the signal is ended.
    ended = ends_before(pid, status, deadline);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  std::string piped;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) piped.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(piped, whole.out);
}

}  // namespace
