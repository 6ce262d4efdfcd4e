// The fit loop driven with a scripted stand-in booster: ticks, validation
// losses, history and early stopping.

#include "cli/fit_loop.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "cli_test_util.hpp"

namespace {

using namespace tavrel;
using namespace tavrel::cli;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Everything the loop asks of a booster, answered from a script and logged.
struct Script {
  std::vector<float> losses;  // valid_loss of the fit's round i
  std::vector<std::string> calls;
  std::size_t rounds = 0;
  std::size_t width = 1;  // scores per row
  std::size_t diverge_at = 0;  // the fit's round (from 1) that diverges; 0: none
  std::vector<HeldRoot> held;  // held_root after the fit's round i; none beyond
  // Whether a new model's root splits under a notice's relaxed settings.
  std::function<bool(const Config&)> splits = [](const Config&) { return true; };
  std::vector<Config> probes;  // the settings each such check was asked with
};

class ScriptedBooster final : public IBooster {
 public:
  ScriptedBooster(Script& script, std::size_t prior) : s_(script) { s_.rounds = prior; }
  void update_one_iter(const Dataset&) override {
    if (s_.diverge_at != 0 && s_.rounds - prior + 1 == s_.diverge_at) {
      s_.calls.push_back("diverge");
      const std::string round = std::to_string(s_.rounds + 1);
      throw TrainingDiverged(s_.rounds + 1, "training diverged at round " + round + ": a leaf value is not finite");
    }
    ++s_.rounds;
    s_.calls.push_back("round");
  }
  float eval(FeatureMatrix, std::span<const float>) const override { return 0.0f; }
  void predict(FeatureMatrix, std::span<float> out) const override {
    for (float& v : out) v = static_cast<float>(s_.rounds);
  }
  std::size_t n_iters() const override { return s_.rounds; }
  std::size_t n_trees() const override { return s_.rounds; }
  std::size_t score_width() const override { return s_.width; }
  std::vector<double> feature_importance(ImportanceType) const override { return {}; }
  void predict_at(FeatureMatrix, std::span<float>, std::size_t) const override {}
  void predict_staged(FeatureMatrix, std::span<float>) const override {}
  void predict_leaf(FeatureMatrix, std::span<std::uint32_t>) const override {}
  std::string dump(std::span<const std::string>) const override { return {}; }
  void pred_contribs(FeatureMatrix, std::span<double>, std::size_t) const override {}
  void seed_valid_scores(FeatureMatrix, std::span<float> scores, std::size_t n) const override {
    s_.calls.push_back("seed " + std::to_string(n) + " x" + std::to_string(scores.size()));
  }
  void accumulate_last_round(FeatureMatrix, std::span<float>) const override { s_.calls.push_back("accumulate"); }
  float valid_loss(std::span<const float>, std::span<const float>) const override {
    return s_.losses.at(s_.rounds - prior - 1);
  }
  void truncate(std::size_t n) override {
    s_.calls.push_back("truncate " + std::to_string(n));
    s_.rounds = std::min(s_.rounds, n);
  }
  HeldRoot held_root() const override {
    const std::size_t i = s_.rounds - prior - 1;
    return i < s_.held.size() ? s_.held[i] : HeldRoot{};
  }
  bool first_root_splits(const Config& relaxed, const Dataset&, std::size_t) const override {
    s_.probes.push_back(relaxed);
    return s_.splits(relaxed);
  }
  void set_start(const Dataset&) override { s_.calls.push_back("start"); }

  std::size_t prior = 0;  // rounds held before the fit

 private:
  Script& s_;
};

LabeledData rows(std::size_t n, std::size_t features = 2) {
  LabeledData d;
  d.features.n_rows = n;
  d.features.n_features = features;
  d.features.values.assign(n * features, 0.0f);
  d.labels.assign(n, 0.0f);
  return d;
}

// Rows a tree could split: two labels, a feature of two values.
LabeledData splittable_rows(std::size_t n) {
  LabeledData d = rows(n);
  for (std::size_t r = 0; r < n; ++r) {
    d.features.values[r * 2] = static_cast<float>(r % 2);
    d.labels[r] = static_cast<float>(r % 2);
  }
  const BinMappers mappers({BinMapper::from_edges({0.5f}), BinMapper::from_edges({0.5f})}, {"a", "b"});
  d.dataset = Dataset::bin(d.features.matrix(), d.labels, mappers, DataConfig{}, nullptr, {});
  return d;
}

struct FitRun {
  std::vector<std::size_t> ticks;
  std::vector<float> history;
  std::string printed;
  std::string said;  // standard error
  std::string error;
  std::vector<std::string> notices;
};

FitRun fit(Config c, Script& script, std::size_t prior = 0, const LabeledData* valid = nullptr, bool with_history = false,
        bool with_callback = true, bool with_notice = true) {
  FitRun run;
  const LabeledData train = splittable_rows(4);
  auto booster = std::make_unique<ScriptedBooster>(script, prior);
  booster->prior = prior;
  const TickCallback on_tick = [&](const FitTick& t) {
    run.ticks.push_back(t.iter);
    EXPECT_EQ(t.n_iters, prior + c.booster.n_iters);  // counted as the model counts rounds
    EXPECT_EQ(t.train_scores.size(), 4u);
    EXPECT_EQ(t.train_scores[0], static_cast<float>(script.rounds));  // the model as it is now
  };
  const ReportLine report = [&](std::string_view line) { run.printed += line; };
  const Notice notice = [&](std::string_view text) { run.notices.emplace_back(text); };
  // The loop's lines go where its caller sends them, never to standard
  // output directly: that may carry a model's bytes.
  test::Capture out(stdout);
  test::Capture err(stderr);
  try {
    train_with_progress(c, train, valid, with_callback ? on_tick : TickCallback{}, std::move(booster),
                        with_history ? LossHistory(std::ref(run.history)) : std::nullopt, {},
                        with_callback ? report : ReportLine{}, with_notice ? notice : Notice{});
  } catch (const std::exception& e) {
    run.error = e.what();
  }
  EXPECT_EQ(out.text(), "");
  run.said = err.text();
  return run;
}

Config with(std::uint32_t n_iters, std::uint32_t log_intervals, std::uint32_t early_stopping = 0) {
  Config c;
  c.booster.n_iters = n_iters;
  c.booster.log_intervals = log_intervals;
  c.booster.early_stopping_rounds = early_stopping;
  return c;
}

TEST(FitLoop, TickSchedule) {
  struct Case {
    std::uint32_t n_iters, log_intervals;
    std::vector<std::size_t> ticks;
  };
  const Case cases[] = {
      {10, 3, {0, 3, 6, 9, 10}}, {10, 1, {0, 10}},   {3, 5, {0, 1, 2, 3}},
      {10, 0, {}},               {0, 2, {0}},        {7, 7, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n_iters) + " / " + std::to_string(c.log_intervals));
    Script script;
    const FitRun run = fit(with(c.n_iters, c.log_intervals), script);
    EXPECT_EQ(run.ticks, c.ticks);
    EXPECT_EQ(script.rounds, c.n_iters);
    EXPECT_EQ(run.printed, "");
  }
}

TEST(FitLoop, EarlyStoppingKeepsTheBestRound) {
  const LabeledData valid = rows(3);
  Script script;
  script.losses = {0.9f, 0.8f, 0.8f, 0.85f, 0.1f};
  const FitRun run = fit(with(5, 0, 2), script, 0, &valid, true);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(script.calls, (std::vector<std::string>{"round", "seed 0 x3", "accumulate", "round", "accumulate", "round",
                                                     "accumulate", "round", "accumulate", "truncate 2"}));
  EXPECT_EQ(run.history, (std::vector<float>{0.9f, 0.8f, 0.8f, 0.85f}));  // not cut back
  EXPECT_EQ(run.printed, "fit: early stop at iter 4 (best iter 2, valid mse loss 0.8)\n");
}

TEST(FitLoop, ContinuedModelSeedsWithItsRounds) {
  const LabeledData valid = rows(3);
  Script script;
  script.losses = {0.5f, 0.4f, 0.45f};
  const FitRun run = fit(with(3, 0), script, 5, &valid, true);
  EXPECT_EQ(script.calls.at(1), "seed 5 x3");
  ASSERT_EQ(run.history.size(), 8u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::isnan(run.history[i]));
  EXPECT_EQ(std::vector<float>(run.history.begin() + 5, run.history.end()), script.losses);
  EXPECT_EQ(script.rounds, 8u);

  // With early stopping the cut keeps the earlier rounds too, and the
  // ticks and the early stop's line count rounds as the model does (the
  // objective named once where its name says loss).
  Script again;
  again.losses = {0.5f, 0.6f, 0.7f, 0.8f};
  Config c = with(4, 4, 2);
  c.dispatch.objective_name = "logloss";
  const FitRun stopped = fit(c, again, 5, &valid);
  EXPECT_EQ(again.calls.back(), "truncate 6");
  EXPECT_EQ(stopped.ticks, (std::vector<std::size_t>{5, 6, 7, 8}));
  EXPECT_EQ(stopped.printed, "fit: early stop at iter 8 (best iter 6, valid logloss 0.5)\n");
}

TEST(FitLoop, NaNLossesNeitherStopNorWinForGood) {
  const LabeledData valid = rows(3);
  // A finite loss improves on a NaN best; a NaN never improves.
  Script script;
  script.losses = {kNaN, 0.5f, kNaN, 0.6f, 0.7f};
  fit(with(5, 0, 2), script, 0, &valid);
  EXPECT_EQ(script.calls.back(), "truncate 2");
  Script all_nan;
  all_nan.losses = {kNaN, kNaN, kNaN, kNaN};
  fit(with(4, 0, 2), all_nan, 0, &valid);
  EXPECT_EQ(all_nan.calls.back(), "truncate 1");
  // Patience that never runs out keeps every round.
  Script improving;
  improving.losses = {0.9f, 0.8f, 0.7f};
  const FitRun run = fit(with(3, 0, 2), improving, 0, &valid, false, true);
  EXPECT_EQ(improving.rounds, 3u);
  EXPECT_EQ(run.printed, "");
}

// No round after a diverged one can improve on a finite best loss: with
// early stopping a divergence after one ends the fit as an early stop does,
// cut back to the best round and said among the caller's lines (on
// standard error for a caller without them). Without early stopping, or
// before a finite best, the error goes on.
TEST(FitLoop, DivergenceAfterAFiniteBestEndsEarlyStopping) {
  const LabeledData valid = rows(3);
  const std::string diverged = "training diverged at round ";
  struct Case {
    const char* name;
    std::uint32_t early_stopping;
    std::size_t prior;
    std::vector<float> losses;
    std::size_t diverge_at;
    std::string error, said, last_call;
  };
  const auto cut = [&](const char* round, const char* best) {
    return "fit: " + diverged + round +
           ": a leaf value is not finite; early stopping cuts the model back to its best round, " + best +
           " (valid mse loss 0.5)\n";
  };
  const Case cases[] = {
      {"after the best", 5, 0, {0.9f, 0.5f, 0.7f}, 4, "", cut("4", "2"), "truncate 2"},
      {"continued", 5, 5, {0.9f, 0.5f, 0.7f}, 4, "", cut("9", "7"), "truncate 7"},
      {"right after the best", 5, 0, {0.9f, 0.5f}, 3, "", cut("3", "2"), "truncate 2"},
      {"no early stopping", 0, 0, {0.9f, 0.5f}, 3, diverged + "3: a leaf value is not finite", "", "diverge"},
      {"at the first round", 5, 0, {}, 1, diverged + "1: a leaf value is not finite", "", "diverge"},
      {"only NaN losses before", 5, 0, {kNaN, kNaN}, 3, diverged + "3: a leaf value is not finite", "", "diverge"},
      {"only infinite losses before", 5, 0, {INFINITY}, 2, diverged + "2: a leaf value is not finite", "", "diverge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.losses = c.losses;
    script.diverge_at = c.diverge_at;
    const FitRun run = fit(with(10, 0, c.early_stopping), script, c.prior, &valid, true);
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.printed, c.said);  // the patience did not run out: no early-stop line
    EXPECT_EQ(run.said, "");
    EXPECT_EQ(script.calls.back(), c.last_call);
    Script unreported;
    unreported.losses = c.losses;
    unreported.diverge_at = c.diverge_at;
    EXPECT_EQ(fit(with(10, 0, c.early_stopping), unreported, c.prior, &valid, true, false).said, c.said);
  }
}

TEST(FitLoop, RefusalsAndWhenValidationRuns) {
  const LabeledData empty = rows(0);
  const LabeledData valid = rows(3);
  {
    Script script;
    const FitRun run = fit(with(3, 1, 2), script, 0, &empty);
    EXPECT_EQ(run.error, "early stopping needs a non-empty validation set");
    EXPECT_EQ(run.ticks, std::vector<std::size_t>{0});  // tick 0 came first
    EXPECT_EQ(script.rounds, 0u);
  }
  {
    Script script;
    Config c = with(3, 0, 2);
    c.booster.dart_drop_rate = 0.1f;
    EXPECT_EQ(fit(c, script, 0, &valid).error,
              "booster.early_stopping_rounds cannot be combined with booster.dart_drop_rate");
  }
  {
    // DART: no history and no validation rounds. A negative rate keeps the
    // history off too (it needs exactly 0) but allows early stopping.
    Script script;
    Config c = with(3, 0);
    c.booster.dart_drop_rate = 0.1f;
    const FitRun run = fit(c, script, 0, &valid, true);
    EXPECT_TRUE(run.history.empty());
    EXPECT_EQ(script.calls, (std::vector<std::string>{"round", "round", "round"}));
    Script negative;
    negative.losses = {1.0f, 2.0f, 3.0f};
    c.booster.dart_drop_rate = -1.0f;
    EXPECT_TRUE(fit(c, negative, 0, &valid, true).history.empty());
    c.booster.early_stopping_rounds = 1;
    const FitRun stopped = fit(c, negative, 0, &valid, true);
    EXPECT_EQ(stopped.error, "");
    EXPECT_TRUE(stopped.history.empty());
    EXPECT_EQ(negative.calls.back(), "truncate 1");
  }
  {
    // Early stopping without a validation set: every round, no error.
    Script script;
    EXPECT_EQ(fit(with(3, 0, 2), script).error, "");
    EXPECT_EQ(script.rounds, 3u);
  }
  {
    // An empty validation set without early stopping: nothing validated.
    Script script;
    const FitRun run = fit(with(2, 2), script, 0, &empty, true);
    EXPECT_EQ(run.error, "");
    EXPECT_TRUE(run.history.empty());
  }
  for (const std::size_t width : {1u, 3u}) {
    // Validation rows narrower or wider than the training rows are refused
    // up front: the model would read other features at its positions.
    Script script;
    const LabeledData other = rows(3, width);
    EXPECT_EQ(fit(with(2, 0), script, 0, &other).error,
              "fit: the validation set has " + std::to_string(width) + " features but the training set has 2");
    EXPECT_EQ(script.rounds, 0u);
  }
}

// A tree of a new model's first round that one gate alone held at its root
// is told once, naming the gate and the figure it was short of; later rounds
// are not watched, since a fit that learns its rows well comes to such roots
// as a matter of course, and a continued model's first round is such a later
// round. (The causes a real fit is told of are in the command's and
// Python's tests.)
TEST(FitLoop, FirstRoundsHeldRootIsTold) {
  const LabeledData valid = rows(3);
  const auto hessian = [](const char* hess, const char* min_child_hess) {
    return std::string("a tree of round 1 cannot split: its rows' hessian sum, ") + hess +
           ", is below 2 x tree.min_child_hess (" + min_child_hess +
           "), so every split would leave a child under it. Few rows, or classes so unbalanced that the start is "
           "sure of nearly every row, give a small sum; a smaller tree.min_child_hess lets such a root split";
  };
  const auto few_rows = [](const char* rows, const char* what = "a table this small") {
    return std::string("a tree of round 1 cannot split: its ") + rows +
           " are fewer than 2 x tree.min_data_in_leaf (20), the least a node splits with. A smaller "
           "tree.min_data_in_leaf lets " + what + " split";
  };
  const HeldRoot none;
  const HeldRoot quarter{0.25f};
  struct Case {
    const char* name;
    std::vector<HeldRoot> held;
    std::size_t prior;
    bool validate;
    float min_child_hess;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"every round", {quarter, quarter, quarter}, 0, false, 1.0f, {hessian("0.25", "1")}},
      {"first round only", {{0.5f}}, 0, false, 2.0f, {hessian("0.5", "2")}},
      {"validation rounds", {{1.5f}, {1.5f}}, 0, true, 1.0f, {hessian("1.5", "1")}},
      {"every row under the row gate", {{kNaN, 4}}, 0, false, 1.0f, {few_rows("4 rows")}},
      {"sampled rows under it", {{kNaN, 3}, {kNaN, 2}}, 0, true, 1.0f, {few_rows("3 rows (sampled of 4)", "the root")}},
      {"continued model", {quarter, {kNaN, 4}}, 5, true, 1.0f, {}},
      {"a later round only", {none, quarter, {kNaN, 4}}, 0, true, 1.0f, {}},
      {"no tree held", {}, 0, false, 1.0f, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.held = c.held;
    script.losses = {1.0f, 1.0f, 1.0f};
    Config config = with(3, 1);
    config.tree.min_child_hess = c.min_child_hess;
    const FitRun run = fit(config, script, c.prior, c.validate ? &valid : nullptr, c.validate);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.notices, c.notices);
    EXPECT_EQ(run.printed, "");  // not a report line: the caller chooses its form
    EXPECT_EQ(run.said, "");
    EXPECT_EQ(script.rounds, c.prior + 3);
  }
  // Without a taker the fit goes on as before.
  Script script;
  script.held = {quarter};
  const FitRun run = fit(with(2, 0), script, 0, nullptr, false, true, false);
  EXPECT_EQ(run.error, "");
  EXPECT_TRUE(run.notices.empty());
  EXPECT_EQ(script.rounds, 2u);
}

// A notice names a change only where the root's own split search, run
// with that change, splits the root: the row gate relaxed, the sampler
// drawing every row, the hessian floor lowered; two gates that hold the
// root together are named together, and nothing is said where no such
// change lets it split. Each check grows only the root.
TEST(FitLoop, HeldRootNamesOnlyAChangeThatLetsItSplit) {
  using Splits = std::function<bool(const Config&)>;
  const Splits few_rows = [](const Config& c) { return c.tree.min_data_in_leaf <= 2; };
  const Splits no_floor = [](const Config& c) { return c.tree.min_child_hess == 0.0f; };
  const Splits both = [](const Config& c) { return c.tree.min_data_in_leaf <= 2 && c.tree.min_child_hess == 0.0f; };
  const Splits all_rows = [](const Config& c) {
    return c.dispatch.sampler_name == "bernoulli" ? c.sampler.subsample >= 1.0f
                                                   : c.sampler.top_rate + c.sampler.other_rate >= 0.999f;
  };
  const Splits never = [](const Config&) { return false; };
  const std::string rows4 = "a tree of round 1 cannot split: its 4 rows are fewer than 2 x tree.min_data_in_leaf (20), "
                            "the least a node splits with";
  const std::string rows3 = "a tree of round 1 cannot split: its 3 rows (sampled of 4) are fewer than 2 x "
                            "tree.min_data_in_leaf (20), the least a node splits with";
  const std::string hess = "a tree of round 1 cannot split: its rows' hessian sum, 0.25, is below 2 x "
                           "tree.min_child_hess (1), so every split would leave a child under it. ";
  const std::string together = ", and every split it could make leaves a child under tree.min_child_hess (1). A "
                               "smaller tree.min_data_in_leaf and a smaller tree.min_child_hess together let ";
  struct Case {
    const char* name;
    HeldRoot held;
    const char* sampler;
    Splits splits;
    std::string notice;
  };
  const Case cases[] = {
      {"the row gate alone", {kNaN, 4}, "all_rows", few_rows,
       rows4 + ". A smaller tree.min_data_in_leaf lets a table this small split"},
      {"the row gate with the hessian floor", {kNaN, 4}, "all_rows", both, rows4 + together + "a table this small split"},
      {"the row gate, but nothing lets it split", {kNaN, 4}, "all_rows", never, ""},
      {"a bernoulli sample", {kNaN, 3}, "bernoulli", [&](const Config& c) { return few_rows(c) || all_rows(c); },
       rows3 + ". A smaller tree.min_data_in_leaf, or a larger sampler.subsample, lets the root split"},
      {"a goss sample that all rows would split", {kNaN, 3}, "goss", all_rows,
       rows3 + ". A larger sampler.top_rate lets the root split"},
      {"a sample under both gates", {kNaN, 3}, "bernoulli", both, rows3 + together + "the root split"},
      {"the hessian floor", {0.25f}, "all_rows", no_floor,
       hess + "Few rows, or classes so unbalanced that the start is sure of nearly every row, give a small sum; a "
              "smaller tree.min_child_hess lets such a root split"},
      {"the hessian floor, but nothing lets it split", {0.25f}, "all_rows", never, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.held = {c.held};
    script.splits = c.splits;
    Config config = with(2, 0);
    config.dispatch.sampler_name = c.sampler;
    const FitRun run = fit(config, script);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.notices, c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice});
    ASSERT_FALSE(script.probes.empty());
    for (const Config& probe : script.probes) {
      EXPECT_EQ(probe.tree.max_depth, 1u);
      EXPECT_EQ(probe.tree.max_leaves, 2u);
    }
    EXPECT_EQ(script.rounds, 2u);
  }
}

// The validation scores of a model of many classes are rows x K values:
// under an address-space limit (ulimit -v) that they would not fit, the fit
// says so with the figure instead of failing with a bare bad_alloc.
TEST(FitLoop, ValidationScoresThatCannotBeHadAreNamed) {
  const LabeledData valid = rows(4096);  // x 65536 classes: 1 GiB of scores
  Script script;
  script.width = 65536;
  script.losses = {1.0f};
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  std::uint64_t mapped_pages = 0;
  std::ifstream("/proc/self/statm") >> mapped_pages;
  rlimit limited = saved;
  limited.rlim_cur = mapped_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE)) + (std::uint64_t{256} << 20);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
  const FitRun run = fit(with(1, 0), script, 0, &valid, true);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
  const std::string start =
      "fit: 4096 rows x 65536 classes need 1.0 GiB for the validation scores; this process can get ";
  EXPECT_EQ(run.error.rfind(start, 0), 0u) << run.error;
  EXPECT_TRUE(run.error.ends_with(" MiB more")) << run.error;
  EXPECT_EQ(script.calls, std::vector<std::string>{"round"});
}

}  // namespace
