// The end-to-end driver: every host single-output combination learns on
// generated data, the generator is reproducible, CSV input works, and the
// command line fails with the right status.

#include "driver/bench_driver.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/numbers.hpp"
#include "common/parallel.hpp"
#include "registry/objective_tables.hpp"

namespace tavrel::bench {
namespace {

// What one in-process run of the command line leaves behind: its exit status and the full text of
// its two output streams, so a test can check all three together.
struct Outcome {
  int status;
  std::string out, err;
};

// Runs main_entry with string streams in place of the real ones, so no child process is needed.
// The arguments begin at the first option, without a program name.
Outcome call(std::vector<std::string> args) {
  std::ostringstream out, err;
  const int status = main_entry(args, out, err);
  return {status, out.str(), err.str()};
}

// A CSV file in the temporary folder, removed on scope exit.
class TempCsv {
 public:
  // Writes the header label,x0,x1,... and then one line per row, label first. drop_last_columns
  // must not exceed table.cols, since the subtraction below is unsigned.
  explicit TempCsv(const Table& table, std::size_t drop_last_columns = 0) {
    // Several of these files can be alive in one test, so the counter keeps their names apart
    // within the process and the process id keeps parallel test processes apart.
    static int counter = 0;
    path_ = (std::filesystem::temp_directory_path() /
             ("tavrel_bench_driver_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".csv"))
                .string();
    const std::size_t cols = table.cols - drop_last_columns;
    std::string text = "label";
    for (std::size_t f = 0; f < cols; ++f) text.append(",x").append(std::to_string(f));
    text += '\n';
    for (std::size_t r = 0; r < table.rows; ++r) {
      text += format_shortest(table.labels[r]);
      for (std::size_t f = 0; f < cols; ++f) {
        text += ',';
        // The stride stays table.cols even when columns are dropped. With 3 columns and 1 dropped,
        // row 2 starts at X[6] and writes X[6] and X[7], skipping X[8].
        text += format_shortest(table.X[r * table.cols + f]);
      }
      text += '\n';
    }
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the constructor returns and the driver opens it. Binary mode keeps the
    // newlines as written.
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempCsv() {
    // The error_code overload reports failure without throwing, which matters in a destructor: an
    // exception here would end the test program.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Pairs an objective with labels it can learn from: zeros and ones for logloss, non-negative whole
// counts for poisson. Every other name falls through to real-valued regression labels.
SyntheticKind kind_for(std::string_view objective) {
  if (objective == "logloss") return SyntheticKind::binary;
  if (objective == "poisson") return SyntheticKind::poisson;
  return SyntheticKind::regression;
}

// Covers 6 objectives x 3 growers x 3 samplers, 54 short trainings, each compared only with its
// own first loss. The trace names the combination when a check fails.
TEST(BenchDriver, EveryHostSingleOutputCombinationLowersItsTrainingLoss) {
  const std::vector<std::string> objectives{"mse", "logloss", "mae", "huber", "quantile", "poisson"};
  const std::vector<std::string> growers{"depthwise", "levelwise", "leafwise"};
  const std::vector<std::string> samplers{"all_rows", "bernoulli", "goss"};
  for (const std::string& objective : objectives) {
    for (const std::string& grower : growers) {
      for (const std::string& sampler : samplers) {
        SCOPED_TRACE(objective + " / " + grower + " / " + sampler);
        Options options;
        options.synthetic = kind_for(objective);
        options.rows = 400;
        options.features = 6;
        options.test_rows = 100;
        // The same overrides go to every combination, so sampler.subsample must be accepted even
        // when the sampler is all_rows.
        options.overrides = {{"dispatch.objective_name", objective}, {"dispatch.grower_name", grower},
                             {"dispatch.sampler_name", sampler},     {"booster.n_iters", "10"},
                             {"sampler.subsample", "0.7"},           {"parallel.n_threads", "2"}};
        const Report report = run(options);
        EXPECT_EQ(report.objective, objective);
        EXPECT_EQ(report.grower, grower);
        EXPECT_EQ(report.sampler, sampler);
        EXPECT_EQ(report.rows, 400u);
        EXPECT_EQ(report.test_rows, 100u);
        EXPECT_EQ(report.features, 6u);
        EXPECT_EQ(report.threads, 2);
        EXPECT_EQ(report.rounds, 10u);
        // An infinite first loss would let any finite last loss pass the comparison that follows,
        // so finiteness is settled first.
        ASSERT_TRUE(std::isfinite(report.train_loss_first));
        EXPECT_LT(report.train_loss_last, report.train_loss_first);
        const auto names = default_metric_names_by_name(objective);
        // Fatal on purpose: the loop indexes report.metrics by the length of names, and a shorter
        // report would be read past its end. The order of the metrics must match too.
        ASSERT_EQ(report.metrics.size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
          EXPECT_EQ(report.metrics[i].first, names[i]);
          EXPECT_TRUE(std::isfinite(report.metrics[i].second)) << report.metrics[i].first;
        }
      }
    }
  }
  // The thread request is one variable for the whole process, so it is put back to 0 for the tests
  // that run later.
  parallel::requested_threads.store(0, std::memory_order_relaxed);
}

TEST(BenchDriver, SoftmaxOnBinaryClasses) {
  Options options;
  options.synthetic = SyntheticKind::binary;
  options.rows = 400;
  options.features = 4;
  options.test_rows = 100;
  // The class count has to agree with the synthetic labels, which are 0 and 1 for the binary kind.
  options.overrides = {{"dispatch.objective_name", "softmax"}, {"objective.n_classes", "2"}, {"booster.n_iters", "10"}};
  const Report report = run(options);
  EXPECT_EQ(report.objective, "softmax");
  EXPECT_EQ(report.rounds, 10u);
  ASSERT_TRUE(std::isfinite(report.train_loss_first));
  EXPECT_LT(report.train_loss_last, report.train_loss_first);
  ASSERT_EQ(report.metrics.size(), 1u);
  EXPECT_EQ(report.metrics[0].first, "mc_accuracy");
  EXPECT_GT(report.metrics[0].second, 0.6f);
}

TEST(BenchDriver, HeldOutMetricsSeeTheRightScale) {
  // logloss takes raw scores and accuracy probabilities. This model scores
  // about 0.50; probabilities read as raw scores would give about 0.63.
  Options options;
  options.synthetic = SyntheticKind::binary;
  options.rows = 3000;
  options.features = 4;
  options.overrides = {{"booster.n_iters", "30"}, {"booster.learning_rate", "0.1"}, {"parallel.n_threads", "2"}};
  const Report report = run(options);
  parallel::requested_threads.store(0, std::memory_order_relaxed);
  ASSERT_EQ(report.objective, "logloss");
  ASSERT_EQ(report.metrics.size(), 2u);
  EXPECT_EQ(report.metrics[0].first, "logloss");
  EXPECT_GT(report.metrics[0].second, 0.0f);
  // The bound lies between the two scores given above: 0.50 passes and 0.63 fails. Always
  // predicting one half would give ln 2, about 0.69, and fail as well.
  EXPECT_LT(report.metrics[0].second, 0.56f);
  EXPECT_EQ(report.metrics[1].first, "accuracy");
  EXPECT_GT(report.metrics[1].second, 0.7f);
  EXPECT_LE(report.metrics[1].second, 1.0f);
}

TEST(BenchDriver, SyntheticTablesAreReproducibleAndShaped) {
  const std::size_t rows = 3 * kSyntheticBlock + 17;  // several blocks and a partial one
  for (const SyntheticKind kind : {SyntheticKind::regression, SyntheticKind::binary, SyntheticKind::poisson}) {
    parallel::requested_threads.store(1, std::memory_order_relaxed);
    // Each kind is built on one thread and again on three with equal arguments. The tables must
    // match exactly, with no tolerance, so the values may not depend on how blocks are shared
    // among threads.
    const Table serial = make_synthetic(kind, rows, 5, 7, 0);
    parallel::requested_threads.store(3, std::memory_order_relaxed);
    const Table threaded = make_synthetic(kind, rows, 5, 7, 0);
    // Only the last argument differs from the call before, so any change in the features comes
    // from it. Tests use 0 and 1 there to get separate training and held-out rows.
    const Table other_stream = make_synthetic(kind, rows, 5, 7, 1);
    // Reset before the first assertion, because a fatal failure below leaves the test at once and
    // would carry three threads into later tests.
    parallel::requested_threads.store(0, std::memory_order_relaxed);

    ASSERT_EQ(serial.rows, rows);
    ASSERT_EQ(serial.cols, 5u);
    ASSERT_EQ(serial.X.size(), rows * 5);
    EXPECT_EQ(serial.X, threaded.X);
    EXPECT_EQ(serial.labels, threaded.labels);
    EXPECT_NE(serial.X, other_stream.X);
    EXPECT_TRUE(std::all_of(serial.X.begin(), serial.X.end(), [](float x) { return x >= -1.0f && x <= 1.0f; }));

    double sum = 0.0, sum_sq = 0.0;
    for (const float y : serial.labels) {
      ASSERT_TRUE(std::isfinite(y));
      if (kind == SyntheticKind::binary) {
        ASSERT_TRUE(y == 0.0f || y == 1.0f);
      }
      if (kind == SyntheticKind::poisson) {
        // Infinity equals its own floor, so this check relies on the finiteness check above to
        // rule it out.
        ASSERT_TRUE(y >= 0.0f && y == std::floor(y));
      }
      sum += y;
      sum_sq += static_cast<double>(y) * y;
    }
    // Variance as the mean of squares minus the squared mean. Labels 1 and 3 give mean 2, mean
    // square 5 and variance 1.
    const double mean = sum / rows, variance = sum_sq / rows - mean * mean;
    if (kind == SyntheticKind::regression) {
      EXPECT_NEAR(mean, 0.0, 0.2);
      EXPECT_NEAR(variance, 1.25, 0.3);  // unit signal plus noise of variance 0.25
    } else if (kind == SyntheticKind::binary) {
      EXPECT_GT(mean, 0.3);
      EXPECT_LT(mean, 0.7);
    } else {
      EXPECT_GT(mean, 1.5);
      EXPECT_LT(mean, 3.5);
    }
  }
}

TEST(BenchDriver, TrainsFromCsvFilesAndRefusesAMismatchedTestFile) {
  const Table train = make_synthetic(SyntheticKind::regression, 500, 3, 11, 0);
  const Table test = make_synthetic(SyntheticKind::regression, 120, 3, 11, 1);
  // The narrow file holds the same test rows without x2, so it has two feature columns against the
  // three the model is trained on.
  const TempCsv train_csv(train), test_csv(test), narrow_csv(test, 1);

  const Outcome ok = call({"--data", train_csv.path(), "--test", test_csv.path(), "--set", "booster.n_iters=8", "--set",
                           "booster.learning_rate=0.2", "--json"});
  // Fatal because parsing the output of a failed run would throw and hide the error text printed
  // here.
  ASSERT_EQ(ok.status, 0) << ok.err;
  const nlohmann::json doc = nlohmann::json::parse(ok.out);
  EXPECT_EQ(doc["objective"], "mse");
  EXPECT_EQ(doc["rows"], 500);
  EXPECT_EQ(doc["test_rows"], 120);
  EXPECT_EQ(doc["features"], 3);
  EXPECT_EQ(doc["rounds"], 8);
  EXPECT_LT(doc["train_loss_last"].get<double>(), doc["train_loss_first"].get<double>());
  ASSERT_TRUE(doc["metrics"].contains("rmse"));
  // A loose ceiling: the labels have variance near 1.25, a standard deviation of about 1.12, so
  // this catches only gross errors. Learning itself is checked by the loss comparison above.
  EXPECT_LT(doc["metrics"]["rmse"].get<double>(), 1.5);

  // Without --test there is nothing held out to score.
  const Outcome no_test = call({"--data", train_csv.path(), "--set", "booster.n_iters=2", "--json"});
  ASSERT_EQ(no_test.status, 0) << no_test.err;
  // The key must be present and hold an empty object; a missing key would read as null and compare
  // unequal.
  EXPECT_EQ(nlohmann::json::parse(no_test.out)["metrics"], nlohmann::json::object());

  // The command line is well formed and the mismatch shows only in the files' contents, hence
  // status 1 and not the 2 of bad usage.
  const Outcome narrow = call({"--data", train_csv.path(), "--test", narrow_csv.path()});
  EXPECT_EQ(narrow.status, 1);
  EXPECT_NE(narrow.err.find("feature columns"), std::string::npos) << narrow.err;
}

TEST(BenchDriver, JsonAndTextReportsCarryEveryFigure) {
  const std::vector<std::string> base{
      "--synthetic",         "poisson", "--rows", "300", "--features", "3", "--set", "booster.n_iters=4", "--set",
      "parallel.n_threads=1"};
  std::vector<std::string> json_args = base;
  json_args.push_back("--json");
  const Outcome json = call(json_args);
  parallel::requested_threads.store(0, std::memory_order_relaxed);
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(json.err.empty());
  ASSERT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);  // one object, one line
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  for (const char* key : {"objective", "grower", "sampler", "rows", "test_rows", "features", "threads", "rounds",
                          "read_seconds", "bin_seconds", "train_seconds", "predict_seconds", "train_loss_first",
                          "train_loss_last", "metrics", "peak_rss_mib"}) {
    EXPECT_TRUE(doc.contains(key)) << key;
  }
  EXPECT_EQ(doc["objective"], "poisson");
  EXPECT_EQ(doc["grower"], "depthwise");
  EXPECT_EQ(doc["sampler"], "all_rows");
  // No test row count is given, so this pins the default: 60 held-out rows for 300 training rows,
  // one fifth.
  EXPECT_EQ(doc["test_rows"], 60);
  EXPECT_EQ(doc["threads"], 1);
  EXPECT_TRUE(doc["metrics"].contains("rmse"));
  EXPECT_TRUE(doc["metrics"].contains("mae"));
  EXPECT_GT(doc["peak_rss_mib"].get<double>(), 0.0);

  const Outcome text = call(base);
  parallel::requested_threads.store(0, std::memory_order_relaxed);
  ASSERT_EQ(text.status, 0) << text.err;
  // Where the value is known the newline is part of the match, so "rounds: 4" cannot be satisfied
  // by 40. Metrics and memory vary, so only their labels are matched.
  for (const char* line : {"objective: poisson\n", "rows: 300\n", "test rows: 60\n", "rounds: 4\n",
                           "held-out rmse: ", "held-out mae: ", "peak memory: "}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line;
  }
}

TEST(BenchDriver, TheSyntheticKindChoosesTheObjectiveUnlessTheConfigurationDoes) {
  // Runs the poisson generator with the given configuration file and extra arguments, and returns
  // the objective the report names. Calls run one after another and each removes its file, so they
  // can share one path.
  const auto objective_with = [](const std::string& toml, std::vector<std::string> extra) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("tavrel_bench_driver_" + std::to_string(::getpid()) + ".toml"))
            .string();
    std::ofstream(path, std::ios::binary) << toml;
    std::vector<std::string> args{"--synthetic", "poisson",  "--rows", "200",   "--features",
                                  "2",           "--config", path,     "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome outcome = call(args);
    std::filesystem::remove(path);
    // Non-fatal checks are required in this lambda: a fatal one expands to a plain return, which
    // does not compile in a function returning a string.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const nlohmann::json doc = nlohmann::json::parse(outcome.out);
    EXPECT_EQ(doc["rounds"], 2);  // the file is read in every case
    return doc["objective"].get<std::string>();
  };
  EXPECT_EQ(objective_with("[booster]\nn_iters = 2\n", {}), "poisson");
  // A dispatch section is enough to switch off the choice by kind, even when it names no
  // objective: the result is mse, not poisson.
  EXPECT_EQ(objective_with("[booster]\nn_iters = 2\n[dispatch]\ngrower_name = \"leafwise\"\n", {}), "mse");
  EXPECT_EQ(objective_with("[booster]\nn_iters = 2\n[dispatch]\nobjective_name = \"huber\"\n", {}), "huber");
  EXPECT_EQ(objective_with("[booster]\nn_iters = 2\n", {"--set", "dispatch.objective_name=mae"}), "mae");
}

TEST(BenchDriver, JsonStringsEscapeWhatJsonRequires) {
  std::string tricky = "a\"b\\c\nd\te";
  // Appended as a character because a literal holding a zero byte would be cut short there. The
  // last addition is a two-byte UTF-8 character, which must come back as the same two bytes.
  tricky += '\0';
  tricky += '\x01';
  tricky += '\x7f';
  tricky += "\xc3\xa9";
  const std::string literal = json_string(tricky);
  EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), tricky);
  EXPECT_EQ(json_string("plain"), "\"plain\"");
}

TEST(BenchDriver, BadUsageExitsWithTwo) {
  // The named CSV files need not exist. A missing file gives status 1, so status 2 here shows the
  // arguments are refused before any file is opened.
  const std::vector<std::vector<std::string>> cases{
      {},
      {"--bogus"},
      {"--synthetic"},
      {"--synthetic", "cubic"},
      {"--synthetic", "binary", "--data", "train.csv"},
      {"--synthetic", "binary", "--rows", "ten"},
      {"--synthetic", "binary", "--rows", "-5"},
      {"--synthetic", "binary", "--rows", "0"},
      {"--synthetic", "binary", "--features", "0"},
      {"--synthetic", "binary", "--set", "booster.n_iters"},
      {"--synthetic", "binary", "--set", "=3"},
      {"--synthetic", "binary", "--test", "test.csv"},
      {"--data", "train.csv", "--rows", "10"},
      {"--data", "train.csv", "--test-rows", "10"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const Outcome outcome = call(args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(outcome.out.empty());
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // message begins with the program name. The newline count then holds it to a single line.
    EXPECT_EQ(outcome.err.rfind("tavrel-bench: ", 0), 0u) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  }

  const Outcome help = call({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: tavrel-bench"), std::string::npos);
}

TEST(BenchDriver, OtherFailuresExitWithOne) {
  const std::string missing =
      (std::filesystem::temp_directory_path() / ("tavrel_bench_driver_missing_" + std::to_string(::getpid()) + ".csv"))
          .string();
  // Each case is valid as a command line and fails later: an absent data or configuration file, an
  // unknown key, a refused value, an unknown grower name.
  const std::vector<std::vector<std::string>> cases{
      {"--data", missing},
      {"--synthetic", "binary", "--config", missing + ".toml"},
      {"--synthetic", "binary", "--set", "booster.no_such_key=1"},
      {"--synthetic", "binary", "--set", "tree.max_depth=300"},
      {"--synthetic", "binary", "--set", "dispatch.grower_name=nowhere"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const Outcome outcome = call(args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_EQ(outcome.err.rfind("tavrel-bench: ", 0), 0u) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  }
}

}  // namespace
}  // namespace tavrel::bench
