// The commands bench, importance, dump, info and params.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/checks.hpp"
#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/fit_loop.hpp"
#include "cli/loaders.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "cuda/device.hpp"
#include "io/model_file.hpp"
#include "registry/registry.hpp"

namespace tavrel::cli {
namespace {

using internal::out;

// The steady clock does not go backwards, so a later reading minus an earlier one cannot be
// negative. Its epoch is arbitrary: only differences between two readings mean anything.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double seconds_between(std::int64_t start, std::int64_t end) { return static_cast<double>(end - start) / 1e9; }

// Columns `text` takes on a terminal, taken as one per code point: the text
// is well-formed UTF-8 (names are escaped before they are shown), so a
// multi-byte name is not padded short.
std::size_t shown_width(std::string_view text) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, which leaves one count per
  // code point: "é" is the bytes C3 A9, of which only C3 counts, so its width is 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Text already at or over the width comes back whole, never cut, so a long feature name pushes the
// rest of its row to the right.
std::string pad_right(std::string text, std::size_t width) {
  const std::size_t shown = shown_width(text);
  if (shown < width) text.append(width - shown, ' ');
  return text;
}

// Counts bytes, unlike pad_right, which is enough for the plain ASCII headings and formatted
// numbers it is given here.
std::string pad_left(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

// Largest first; a NaN gain sorts after every number, so the order stays a
// strict weak one.
bool greater_nan_last(double a, double b) { return a > b || (std::isnan(b) && !std::isnan(a)); }

}  // namespace

// Times three phases in turn, loading, fitting and predicting, each between its own pair of clock
// readings. Returns 2 when no training file is configured, else 0; failures in the called steps
// arrive as exceptions.
int run_bench(const BenchOpts& opts) {
  const Config config = config::resolve(opts.config, opts.overrides);
  internal::store_thread_setting(config);
  // Comes before the settings checks and the data.train test, so the resolved configuration can be
  // printed even when a run with it would be refused.
  if (opts.print_config) {
    out(config::dump_toml(config) + "\n");
    return 0;
  }
  const internal::Writer say = internal::report_writer(opts.model_out);
  check_training_settings(config);
  if (config.data.train.empty()) {
    internal::err("bench: data.train is required\n");
    return 2;
  }
  // A save that cannot be made is told before the work it would end.
  if (!opts.model_out.empty()) io::check_save_target(opts.model_out);
  const std::int64_t load_start = now_ns();
  const LoadedTrain loaded = load_train_from_csv(config, config.data.train);
  const std::int64_t load_end = now_ns();
  // Needs the number of features, known only once the file is loaded. It sits between two timed
  // phases and counts towards neither.
  check_feature_settings(config.tree, loaded.mappers.size());

  const std::int64_t fit_start = now_ns();
  const std::unique_ptr<IBooster> booster = train_in_memory(config, loaded.dataset, nullptr);
  const std::int64_t fit_end = now_ns();

  const std::string& path = config.data.test.empty() ? config.data.train : config.data.test;
  const std::int64_t predict_start = now_ns();
  // The training set was loaded without raw rows, which prediction needs, so a file is read here
  // even when it is the training file again. predict_seconds therefore includes reading and
  // parsing. The 0 asks for all rounds.
  const ScoredBatch scored = score_csv(*booster, path, config.data, 0, model_layout(loaded.mappers, config.data));
  const std::int64_t predict_end = now_ns();

  const double fit_seconds = seconds_between(fit_start, fit_end);
  // Both factors are widened before the multiplication: 10 million rows over 1000 rounds make
  // 10^10, too large for 32 bits. The rate below counts a row once per configured round, so 1000
  // rows and 100 rounds in 2 seconds give 50000.
  const std::uint64_t rows_times_iters =
      static_cast<std::uint64_t>(loaded.dataset.n_rows()) * static_cast<std::uint64_t>(config.booster.n_iters);
  say("bench:\n");
  say("  load_seconds=" + format_shortest(seconds_between(load_start, load_end)) + "\n");
  say("  fit_seconds=" + format_shortest(fit_seconds) + "\n");
  say("  predict_seconds=" + format_shortest(seconds_between(predict_start, predict_end)) + "\n");
  say("  rows_per_sec=" + format_shortest(static_cast<double>(rows_times_iters) / fit_seconds) + "\n");
  say("  n_train_rows=" + std::to_string(loaded.dataset.n_rows()) + "\n");
  say("  n_predict_rows=" + std::to_string(scored.predictions.size()) + "\n");
  say("  n_iters=" + std::to_string(config.booster.n_iters) + "\n");
  if (!opts.model_out.empty()) io::save_booster(*booster, opts.model_out, loaded.mappers, config);
  return 0;
}

int run_importance(const ImportanceOpts& opts) {
  const io::LoadedBooster model = io::load_booster(opts.model);
  const std::span<const std::string> names = model.bin_mappers.feature_names();
  std::vector<double> gain = model.booster->feature_importance(ImportanceType::gain);
  std::vector<double> split = model.booster->feature_importance(ImportanceType::split);
  // The lists may differ in length, so both are padded with zeros to the longest, and features
  // without any recorded gain or split still get a line.
  const std::size_t n = std::max({gain.size(), split.size(), model.bin_mappers.size()});
  gain.resize(n, 0.0);
  split.resize(n, 0.0);

  // Sorts indices rather than values, so that gain, split and name stay matched by feature. The
  // order of equal gains is unspecified, as std::sort is not stable.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return greater_nan_last(gain[a], gain[b]); });

  std::string table = pad_right("feature", 24) + " " + pad_left("gain", 14) + " " + pad_left("split", 8) + "\n";
  for (const std::size_t i : order) {
    // A feature beyond the stored names is shown as f and its zero-based index: with two names,
    // the third feature becomes "f2".
    std::string name(1, 'f');
    if (i < names.size()) {
      name = printable_text(names[i]);
    } else {
      name += std::to_string(i);
    }
    table += pad_right(std::move(name), 24) + " " + pad_left(format_fixed(gain[i], 2), 14) + " " +
             pad_left(format_fixed(split[i], 0), 8) + "\n";
  }
  out(table);
  return 0;
}

int run_dump(const DumpOpts& opts) {
  const io::LoadedBooster model = io::load_booster(opts.model);
  // Names from the file reach the terminal escaped; the booster's own dump
  // (which Python returns) keeps them as stored.
  std::vector<std::string> names;
  for (const std::string& name : model.bin_mappers.feature_names()) names.push_back(printable_text(name));
  out(model.booster->dump(names));
  return 0;
}

int run_info() {
  const std::vector<Combo> combos = available_combos();
  // Sets drop the repeats that the combinations bring and list the names in sorted order. They
  // hold views, not copies; combos stays in scope until the text is built.
  std::set<std::string_view> objectives, growers, samplers;
  for (const Combo& c : combos) {
    objectives.insert(c.objective);
    growers.insert(c.grower);
    samplers.insert(c.sampler);
  }
  std::string text = "tavrel\n  objectives: ";
  for (const std::string_view name : objectives) text.append(name).append(" ");
  text += "\n  growers:    ";
  for (const std::string_view name : growers) {
    text.append(name);
    if (name.starts_with("cuda") && !cuda_available()) text += " (predict-only here)";
    text += " ";
  }
  text += "\n  samplers:   ";
  for (const std::string_view name : samplers) text.append(name).append(" ");
  text += "\n\nAvailable combos (" + std::to_string(combos.size()) + "):\n";
  for (const Combo& c : combos) {
    text.append("  ").append(c.objective).append(" / ").append(c.grower).append(" / ").append(c.sampler).append("\n");
  }
  out(text);
  return 0;
}

int run_params() {
  // A default-constructed Config, with no file or overrides applied, so this prints the built-in
  // defaults.
  out(config::dump_toml(Config{}) + "\n");
  return 0;
}

}  // namespace tavrel::cli
