/*
 * Turns benchmark arguments into either a pair of generated CSV files or one timed training run
 * with a report. main_entry parses the arguments first, and the later steps rely on the
 * cross-option checks made there. A run gets its tables from the generator or the CSV reader, then
 * bins, trains and predicts in that order, with one stopwatch lapped between stages to keep their
 * times apart. Generated tables follow from the seed, the stream number and the row block, not
 * from how blocks are spread over threads. Failures travel as exceptions and become an exit status
 * and a one-line message in main_entry.
 */
#include "driver/bench_driver.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <fstream>
#include <memory>
#include <random>

#include "common/feature_matrix.hpp"
#include "common/numbers.hpp"
#include "common/parallel.hpp"
#include "common/profiler.hpp"
#include "common/random.hpp"
#include "data/bin_mappers.hpp"
#include "data/column_batch.hpp"
#include "data/dataset.hpp"
#include "data/readers.hpp"
#include "objective/metrics.hpp"
#include "registry/objective_tables.hpp"
#include "registry/registry.hpp"

namespace tavrel::bench {
namespace {

// ---------------------------------------------------------------- arguments

std::uint64_t parse_count(std::string_view option, std::string_view text) {
  // from_chars takes no leading space or sign for an unsigned value and stops at the first
  // non-digit. "12x" therefore fails on ptr != end, "-1" on ec, and a number above 64 bits on ec
  // as out of range.
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) {
    throw UsageError(std::string(option) + " needs a non-negative integer, got '" + std::string(text) + "'");
  }
  return value;
}

// Matches the exact lower-case word; anything else is a usage error that quotes the text given.
SyntheticKind parse_kind(std::string_view text) {
  if (text == "regression") return SyntheticKind::regression;
  if (text == "binary") return SyntheticKind::binary;
  if (text == "poisson") return SyntheticKind::poisson;
  throw UsageError("--synthetic takes regression, binary or poisson, got '" + std::string(text) + "'");
}

// The returned name becomes the dispatch.objective_name override in run(), so it has to be a name
// the configuration accepts.
std::string_view objective_of(SyntheticKind kind) {
  switch (kind) {
    case SyntheticKind::regression:
      return "mse";
    case SyntheticKind::binary:
      return "logloss";
    case SyntheticKind::poisson:
      return "poisson";
  }
  // Reached only by a value outside the three enumerators.
  return "mse";
}

// ---------------------------------------------------------------- synthetic data

// Generator for one purpose of one seed: the weights, or one row block of one table.
std::mt19937 generator(std::uint64_t seed, std::uint32_t stream, std::uint32_t block) {
  // seed_seq keeps 32 bits of each element, so the 64-bit seed goes in as two words; passed whole,
  // seeds that differ only in the upper half would give the same data.
  std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32), stream, block};
  return std::mt19937(seq);
}

// The noise-free score behind the labels: a weighted sum of the features plus weighted products of
// feature pairs, times scale. The three pair vectors run in parallel, and entry k of each
// describes the same term.
struct Signal {
  std::vector<double> linear;  // one weight per feature
  std::vector<std::uint32_t> pair_a, pair_b;
  std::vector<double> pair_weight;
  double scale = 1.0;

  // x must point to linear.size() values. With linear {0.5}, one pair (0, 0) of weight 1, scale 1
  // and x = {0.5}, the result is 0.25 + 0.25 = 0.5.
  double operator()(const float* x) const {
    double s = 0.0;
    for (std::size_t f = 0; f < linear.size(); ++f) s += linear[f] * x[f];
    for (std::size_t k = 0; k < pair_weight.size(); ++k) s += pair_weight[k] * x[pair_a[k]] * x[pair_b[k]];
    return s * scale;
  }
};

// Tables use streams 0 (training) and 1 (held-out), so this value keeps the weight draws apart
// from every row block of both.
constexpr std::uint32_t kWeightStream = 0xFFFFFFFFu;

// Depends on the feature count and the seed alone, so the training and held-out tables share one
// target function. Needs at least one feature, since features - 1 would wrap at zero; parse_args
// rejects that. The order of the draws is part of the data: changing it changes every generated
// label.
Signal make_signal(std::size_t features, std::uint64_t seed) {
  std::mt19937 rng = generator(seed, kWeightStream, 0);
  Signal signal;
  double variance = 0.0;
  for (std::size_t f = 0; f < features; ++f) {
    // Maps a unit draw onto the range -1 to 1, as make_synthetic does for the features.
    const double w = 2.0 * random::uniform_unit(rng) - 1.0;
    signal.linear.push_back(w);
    variance += w * w / 3.0;  // Var(U[-1, 1]) = 1/3
  }
  const auto last = static_cast<std::uint32_t>(features - 1);
  for (std::size_t k = 0; k < features; ++k) {
    std::uint32_t a = random::uniform_upto(rng, last);
    std::uint32_t b = a;
    // Picks b different from a without redrawing: b comes from one value fewer and steps over a.
    // With 4 features and a = 1, draws 0, 1, 2 become 0, 2, 3. A single feature leaves b = a,
    // which makes the term a square.
    if (features > 1) {
      b = random::uniform_upto(rng, last - 1);
      if (b >= a) ++b;
    }
    const double w = 2.0 * random::uniform_unit(rng) - 1.0;
    signal.pair_a.push_back(a);
    signal.pair_b.push_back(b);
    signal.pair_weight.push_back(w);
    // Product of two independent U[-1, 1]: 1/9; a square: 4/45.
    variance += w * w * (a == b ? 4.0 / 45.0 : 1.0 / 9.0);
  }
  // Dividing by the standard deviation gives the score a variance of about 1 for any feature
  // count, so the fixed noise and slopes in draw_label keep their weight. If all weights are zero
  // the scale stays 1 instead of dividing by zero.
  if (variance > 0.0) signal.scale = 1.0 / std::sqrt(variance);
  return signal;
}

// Turns a score into a label using the caller's generator: two unit draws for regression, one for
// the other kinds. The rows after it in the block continue from that state, so their features
// depend on the kind as well.
float draw_label(SyntheticKind kind, double s, std::mt19937& rng) {
  switch (kind) {
    case SyntheticKind::regression: {
      // Box-Muller turns two uniforms into one normal value. The floor keeps log away from zero,
      // which would make z infinite; at 1e-300 the square root is still only about 37.
      const double u1 = std::max(random::uniform_unit(rng), 1e-300);
      const double u2 = random::uniform_unit(rng);
      const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
      // Noise with standard deviation 0.5 adds a variance of 0.25 to a score variance of about 1,
      // so roughly a fifth of the label variance cannot be learned.
      return static_cast<float>(s + 0.5 * z);
    }
    case SyntheticKind::binary: {
      // A logistic curve with slope 2: s = 0 gives p = 0.5, and s = 1 gives about 0.88.
      const double p = 1.0 / (1.0 + std::exp(-2.0 * s));
      return random::uniform_unit(rng) < p ? 1.0f : 0.0f;
    }
    case SyntheticKind::poisson: {
      // Inversion with one uniform: at most a few dozen steps for means up to 2e^3.
      const double mu = 2.0 * std::exp(0.5 * std::clamp(s, -6.0, 6.0));
      const double u = random::uniform_unit(rng);
      // Starts at the probability of k = 0; the loop derives each next one from the last by
      // multiplying with mu / k.
      double p = std::exp(-mu);
      double cdf = p;
      std::uint32_t k = 0;
      // Returns the first k whose cumulative probability reaches u. For mu = 2 and u = 0.5 the
      // sums are 0.135, 0.406 and 0.677, so k = 2. The cap ends the loop if rounding leaves the
      // sum just below a u close to 1.
      while (u > cdf && k < 1000) {
        ++k;
        p *= mu / k;
        cdf += p;
      }
      return static_cast<float>(k);
    }
  }
  return 0.0f;
}

// ---------------------------------------------------------------- CSV

// The parsed table's features as a row-major matrix (what predict reads).
Table row_major(const detail::ColumnBatch& batch) {
  // Every column must hold as many values as there are labels, because the row count is taken from
  // the labels.
  Table table;
  table.rows = batch.labels.size();
  table.cols = batch.columns.size();
  // A copy, since run() still bins the training batch, labels included, after this call.
  table.labels = batch.labels;
  table.X.resize(table.rows * table.cols);
  const std::size_t rows = table.rows, cols = table.cols;
  float* out = table.X.data();
  // Rounds up so that a partial last block is counted; zero rows give zero blocks.
  const std::size_t blocks = (rows + kSyntheticBlock - 1) / kSyntheticBlock;
  // Blocks write separate row ranges of the output, so they need no locking. Within a block the
  // work goes column by column, which reads each source column in sequence and keeps the writes
  // within one block of rows.
  parallel::for_each_index(blocks, [&](std::size_t b) {
    const std::size_t begin = b * kSyntheticBlock, end = std::min(rows, begin + kSyntheticBlock);
    for (std::size_t f = 0; f < cols; ++f) {
      const float* column = batch.columns[f].data();
      for (std::size_t r = begin; r < end; ++r) out[r * cols + f] = column[r];
    }
  });
  return table;
}

// ---------------------------------------------------------------- output

double peak_rss_mib() {
  rusage usage{};
  // NaN marks the figure as unavailable, and to_json prints it as null.
  if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nan("");
  // Linux reports kilobytes; one decimal is plenty.
  return std::round(static_cast<double>(usage.ru_maxrss) / 1024.0 * 10.0) / 10.0;
}

// JSON has no form for NaN or infinity, so those become null and the object stays parseable. This
// covers losses that were never measured.
template <class T>
std::string json_number(T value) {
  return std::isfinite(value) ? format_shortest(value) : std::string("null");
}

// Keeps an error message on one output line. Each break becomes a space of its own, so "\r\n"
// leaves two.
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

}  // namespace

// Works in two passes: the loop reads the words, then the checks below compare the options with
// each other, so their order on the command line does not matter. A repeated option replaces its
// earlier value, while --set entries accumulate in order. Every violation throws UsageError.
Options parse_args(std::span<const std::string> args) {
  Options options;
  // These options have defaults, so their values cannot show whether the user gave them; the check
  // at the end needs to know.
  bool rows_given = false, features_given = false, seed_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      options.json = true;
      continue;
    }
    // Parsing goes on after --help, so a bad argument elsewhere on the line is still an error.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    const bool takes_value = arg == "--data" || arg == "--test" || arg == "--synthetic" || arg == "--rows" ||
                             arg == "--features" || arg == "--seed" || arg == "--test-rows" || arg == "--config" ||
                             arg == "--set" || arg == "--write-csv";
    if (!takes_value) throw UsageError("unknown argument '" + arg + "'");
    if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
    // Takes the next word whatever it looks like: "--data --json" reads "--json" as the path.
    const std::string& value = args[++i];
    if (arg == "--data") {
      if (value.empty()) throw UsageError("--data needs a path");
      options.data_path = value;
    } else if (arg == "--test") {
      if (value.empty()) throw UsageError("--test needs a path");
      options.test_path = value;
    } else if (arg == "--synthetic") {
      options.synthetic = parse_kind(value);
    } else if (arg == "--rows") {
      options.rows = parse_count(arg, value);
      rows_given = true;
    } else if (arg == "--features") {
      options.features = parse_count(arg, value);
      features_given = true;
    } else if (arg == "--seed") {
      options.seed = parse_count(arg, value);
      seed_given = true;
    } else if (arg == "--test-rows") {
      options.test_rows = parse_count(arg, value);
    } else if (arg == "--config") {
      options.config_path = value;
    } else if (arg == "--write-csv") {
      if (value.empty()) throw UsageError("--write-csv needs a path prefix");
      options.write_csv = value;
    } else {  // --set
      // Splits at the first '=', so "a=b=c" sets a to "b=c" and "a=" sets a to an empty value. An
      // empty key is refused.
      const std::size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0) throw UsageError("--set needs key=value, got '" + value + "'");
      options.overrides.push_back({value.substr(0, eq), value.substr(eq + 1)});
    }
  }
  // Leaves before the checks below, so that --help works without a data source.
  if (options.help) return options;

  if (options.synthetic && !options.data_path.empty()) throw UsageError("--data and --synthetic exclude each other");
  if (!options.synthetic && options.data_path.empty()) throw UsageError("one of --data or --synthetic is required");
  if (options.synthetic) {
    if (!options.test_path.empty()) throw UsageError("--test goes with --data; use --test-rows with --synthetic");
    if (options.rows == 0) throw UsageError("--rows must be at least 1");
    if (options.features == 0) throw UsageError("--features must be at least 1");
    if (options.features > 0xFFFFFFFFu) throw UsageError("--features is too large");
    // Limits a table to 2^40 cells. Dividing the limit avoids a product that could overflow 64
    // bits, and relies on features being nonzero as checked above. With 28 features the limit is
    // 39,268,272,420 rows.
    if (options.rows > (std::uint64_t{1} << 40) / options.features)
      throw UsageError("--rows x --features is too large");
    // The same default as in write_synthetic_csv and run(); the three must agree for this check to
    // cover the table really built. Fewer than 5 training rows give 0 held-out rows.
    const std::uint64_t test_rows = options.test_rows.value_or(options.rows / 5);
    if (test_rows > (std::uint64_t{1} << 40) / options.features) throw UsageError("--test-rows is too large");
    // Row blocks are numbered with 32 bits.
    if (std::max(options.rows, test_rows) / kSyntheticBlock >= 0xFFFFFFFFu) throw UsageError("too many rows");
  } else if (!options.write_csv.empty()) {
    throw UsageError("--write-csv goes with --synthetic");
  } else if (rows_given || features_given || seed_given || options.test_rows) {
    // Without --synthetic these options would have no effect, so they are refused rather than
    // silently ignored.
    throw UsageError("--rows, --features, --seed and --test-rows go with --synthetic");
  }
  return options;
}

// The defaults and option rules here are plain text, so a change in Options or parse_args has to
// be repeated by hand.
std::string usage_text() {
  return "usage: tavrel-bench (--data TRAIN.csv [--test TEST.csv] | --synthetic KIND [--rows N] [--features F]\n"
         "                    [--seed S] [--test-rows N] [--write-csv PREFIX]) [--config FILE.toml]\n"
         "                    [--set key=value]... [--json]\n"
         "\n"
         "Trains the configured objective/grower/sampler end to end and reports the time spent reading,\n"
         "binning, training and predicting, the training loss after the first and the last round, the\n"
         "objective's default metrics on the held-out rows, and the peak resident memory.\n"
         "\n"
         "  --data PATH        training CSV: a header row, the label in column 0 (as data.* configures)\n"
         "  --test PATH        held-out CSV of the same form (without it no metrics are computed)\n"
         "  --synthetic KIND   generated data: regression, binary or poisson; the kind chooses the objective\n"
         "                     (mse, logloss, poisson) unless the config file has a [dispatch] table or a\n"
         "                     --set dispatch.objective_name names one\n"
         "  --rows N           training rows (default 100000)\n"
         "  --features F       features (default 28)\n"
         "  --seed S           generator seed (default 1)\n"
         "  --test-rows N      held-out rows (default rows / 5)\n"
         "  --write-csv PREFIX write the generated tables to PREFIX-train.csv and PREFIX-test.csv\n"
         "                     (label first, then f0, f1, ...) and stop without training\n"
         "  --config PATH      TOML configuration (default: built-in defaults)\n"
         "  --set key=value    configuration override, applied in order after the file\n"
         "  --json             one JSON object instead of readable lines\n"
         "\n"
         "Exit status: 0 success, 2 bad usage, 1 any other failure.\n";
}

// Each block seeds its own generator from the seed, the stream and the block number, so the result
// is the same for any thread count. Asking for more rows leaves the earlier rows unchanged. Needs
// at least one feature, and block numbers that fit in 32 bits.
Table make_synthetic(SyntheticKind kind, std::size_t rows, std::size_t features, std::uint64_t seed,
                     std::uint32_t stream) {
  const Signal signal = make_signal(features, seed);
  Table table;
  table.rows = rows;
  table.cols = features;
  table.X.resize(rows * features);
  table.labels.resize(rows);
  const std::size_t blocks = (rows + kSyntheticBlock - 1) / kSyntheticBlock;
  parallel::for_each_index(blocks, [&](std::size_t b) {
    std::mt19937 rng = generator(seed, stream, static_cast<std::uint32_t>(b));
    const std::size_t end = std::min(rows, (b + 1) * kSyntheticBlock);
    for (std::size_t r = b * kSyntheticBlock; r < end; ++r) {
      float* x = table.X.data() + r * features;
      for (std::size_t f = 0; f < features; ++f) x[f] = static_cast<float>(2.0 * random::uniform_unit(rng) - 1.0);
      // Drawn after the row's features from the same generator; swapping the two would change the
      // whole table.
      table.labels[r] = draw_label(kind, signal(x), rng);
    }
  });
  return table;
}

// Uses the same streams, 0 and 1, as run(), so the files hold the tables that a run with these
// options would train and test on. options.synthetic must be set, which parse_args ensures
// whenever a prefix is given.
std::pair<std::string, std::string> write_synthetic_csv(const Options& options) {
  const std::uint64_t test_rows = options.test_rows.value_or(options.rows / 5);
  const auto write = [&](const std::string& path, const Table& table) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string text = "label";
    for (std::size_t f = 0; f < table.cols; ++f) text += ",f" + std::to_string(f);
    text += '\n';
    for (std::size_t r = 0; r < table.rows; ++r) {
      text += format_shortest(table.labels[r]);
      for (std::size_t f = 0; f < table.cols; ++f) text.append(",").append(format_shortest(table.X[r * table.cols + f]));
      text += '\n';
      // Writes out in pieces of about 1 MiB, so that the text of a large table is never held in
      // memory as a whole.
      if (text.size() > (1u << 20)) {
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        text.clear();
      }
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the last bytes, so the check after it also sees a late failure such as a
    // full disk. A failed open ends up there too, because the stream stays in its failed state
    // through the writes.
    out.close();
    if (!out) throw std::runtime_error("cannot write '" + path + "'");
  };
  const std::pair<std::string, std::string> paths{options.write_csv + "-train.csv", options.write_csv + "-test.csv"};
  // The training table is a temporary that is freed before the held-out one is generated, so the
  // two are never in memory together.
  write(paths.first, make_synthetic(*options.synthetic, options.rows, options.features, options.seed, 0));
  write(paths.second, make_synthetic(*options.synthetic, test_rows, options.features, options.seed, 1));
  return paths;
}

// Expects options that passed parse_args. The configuration and thread count are settled before
// any data work, so that every timed stage runs under them.
Report run(const Options& options) {
  std::vector<config::Override> overrides;
  // The kind's objective goes in ahead of the user's overrides, which apply in order, so a --set
  // of the same key wins. Overrides also beat the file, so nothing is added when the file has its
  // own [dispatch] table.
  if (options.synthetic &&
      (options.config_path.empty() || !config::toml_has_section(options.config_path, "dispatch"))) {
    overrides.push_back({"dispatch.objective_name", std::string(objective_of(*options.synthetic))});
  }
  overrides.insert(overrides.end(), options.overrides.begin(), options.overrides.end());
  const Config config = config::resolve(options.config_path, overrides);
  // Bit for bit, as the runners store it: 2^31 and above read as automatic.
  parallel::requested_threads.store(static_cast<std::int32_t>(config.parallel.n_threads), std::memory_order_relaxed);

  Report report;
  report.objective = config.dispatch.objective_name;
  report.grower = config.dispatch.grower_name;
  report.sampler = config.dispatch.sampler_name;
  // Read after the request is stored, so the report shows the count that results from it.
  report.threads = parallel::effective_threads();

  detail::Stopwatch watch;
  Table train, test;
  detail::ColumnBatch batch;
  if (options.synthetic) {
    const std::uint64_t test_rows = options.test_rows.value_or(options.rows / 5);
    train = make_synthetic(*options.synthetic, options.rows, options.features, options.seed, 0);
    test = make_synthetic(*options.synthetic, test_rows, options.features, options.seed, 1);
  } else {
    // The column batch outlives the row-major copy because the bins are fitted and filled from it
    // below. The held-out batch is needed only for its copy.
    batch = detail::csv::parse(options.data_path, config.data);
    train = row_major(batch);
    if (!options.test_path.empty()) {
      test = row_major(detail::csv::parse(options.test_path, config.data));
      // The model refers to features by their training column, so both tables need the same number
      // of them. Only the counts are compared here, not the header names.
      if (test.cols != train.cols) {
        throw std::runtime_error("'" + options.test_path + "' has " + std::to_string(test.cols) +
                                 " feature columns, the training data " + std::to_string(train.cols));
      }
    }
  }
  // Covers both tables: generating them, or parsing the files and making the row-major copies.
  report.read_seconds = watch.lap();

  Dataset dataset;
  const FeatureMatrix train_X(train.X.data(), train.rows, train.cols);
  if (options.synthetic) {
    std::vector<std::string> names;
    for (std::size_t f = 0; f < train.cols; ++f) names.push_back(std::string("f").append(std::to_string(f)));
    // Names the features f0, f1, ..., as the header written by write_synthetic_csv does.
    const BinMappers mappers = BinMappers::fit(train_X, std::move(names), config.bin_mapper, {});
    dataset = Dataset::bin(train_X, train.labels, mappers, config.data, nullptr, {});
  } else {
    const BinMappers mappers = BinMappers::fit(batch, config.bin_mapper, {});
    dataset = Dataset::bin(batch, mappers, config.data, nullptr);
  }
  report.bin_seconds = watch.lap();
  batch = {};  // the row-major copy serves prediction from here on
  report.rows = dataset.n_rows();
  report.features = dataset.n_features();

  // Training loss: raw scores of the training rows through the objective's own
  // loss; a softmax model (several scores per row) measures its cross-entropy.
  std::vector<float> scores(train.rows);
  // Reuses the scores buffer, overwriting it on each call. It has one slot per row, so a model
  // with several scores per row has to take the eval branch.
  const auto train_loss = [&](const IBooster& booster) {
    if (booster.score_width() > 1) return booster.eval(train_X, train.labels);
    booster.predict(train_X, scores);
    return eval_objective_by_name(report.objective, config, scores, train.labels);
  };
  // Stays NaN if the configuration asks for zero rounds.
  report.train_loss_first = report.train_loss_last = std::nanf("");

  // Drops the time since binning ended; the training time starts here and includes building the
  // booster.
  watch.lap();
  std::unique_ptr<IBooster> booster = make_booster(config);
  for (std::uint32_t round = 0; round < config.booster.n_iters; ++round) {
    booster->update_one_iter(dataset);
    // The first loss is measured with the clock split around it: the lap before banks round one,
    // and the lap after discards the evaluation. With 3 rounds, train_seconds is the booster setup
    // and round 1, plus rounds 2 and 3.
    if (round == 0) {
      report.train_seconds += watch.lap();
      report.train_loss_first = train_loss(*booster);
      watch.lap();
    }
  }
  report.train_seconds += watch.lap();
  report.rounds = booster->n_iters();
  if (report.rounds > 0) report.train_loss_last = train_loss(*booster);

  report.test_rows = test.rows;
  if (test.rows > 0) {
    // Discards the time spent on the last training loss, so that it does not count as prediction.
    watch.lap();
    std::vector<float> raw(test.rows);
    booster->predict(FeatureMatrix(test.X.data(), test.rows, test.cols), raw);
    // Keeps both forms, because some metrics take raw scores and others the values after the
    // inverse link. This copy and the transform count as prediction time, while the metrics below
    // do not.
    std::vector<float> preds = raw;
    apply_link_inverse_by_name(report.objective, preds);
    report.predict_seconds = watch.lap();
    const TaskKind task = task_kind_by_name(report.objective);
    for (std::string_view name : default_metric_names_by_name(report.objective)) {
      const BuiltinMetric metric = resolve_metric_for_task(name, task);
      report.metrics.emplace_back(std::string(name), metric.fn(metric.takes_raw ? raw : preds, test.labels));
    }
  }
  // Taken last because the system reports the highest use so far, so the figure covers all stages,
  // data generation or parsing included.
  report.peak_rss_mib = peak_rss_mib();
  return report;
}

// Returns the text with its surrounding quotes. Bytes from 0x80 up pass through unchanged, so
// UTF-8 text stays intact.
std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative, pass the
    // control-character test and index kHex below zero.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Builds one object on a single line, with the keys in the order of the calls below.
std::string to_json(const Report& r) {
  std::string out = "{";
  const auto field = [&](std::string_view name, const std::string& value) {
    // A size of 1 means only the opening brace is there, so the first field gets no comma.
    if (out.size() > 1) out += ',';
    out.append(json_string(name)).append(":").append(value);
  };
  field("objective", json_string(r.objective));
  field("grower", json_string(r.grower));
  field("sampler", json_string(r.sampler));
  field("rows", std::to_string(r.rows));
  field("test_rows", std::to_string(r.test_rows));
  field("features", std::to_string(r.features));
  field("threads", std::to_string(r.threads));
  field("rounds", std::to_string(r.rounds));
  field("read_seconds", json_number(r.read_seconds));
  field("bin_seconds", json_number(r.bin_seconds));
  field("train_seconds", json_number(r.train_seconds));
  field("predict_seconds", json_number(r.predict_seconds));
  field("train_loss_first", json_number(r.train_loss_first));
  field("train_loss_last", json_number(r.train_loss_last));
  // Built separately and added as a ready-made value; a run without held-out rows gives an empty
  // object.
  std::string metrics = "{";
  for (const auto& [name, value] : r.metrics) {
    if (metrics.size() > 1) metrics += ',';
    metrics.append(json_string(name)).append(":").append(json_number(value));
  }
  field("metrics", metrics + "}");
  field("peak_rss_mib", json_number(r.peak_rss_mib));
  return out + "}";
}

// Prints one "name: value" line per figure. Unlike to_json, it does not replace values that are
// not finite.
std::string to_text(const Report& r) {
  std::string out;
  const auto line = [&](std::string_view name, const std::string& value) {
    out.append(name).append(": ").append(value).append("\n");
  };
  const auto seconds = [](double s) { return format_fixed(s, 3) + " s"; };
  line("objective", r.objective);
  line("grower", r.grower);
  line("sampler", r.sampler);
  line("rows", std::to_string(r.rows));
  line("test rows", std::to_string(r.test_rows));
  line("features", std::to_string(r.features));
  line("threads", std::to_string(r.threads));
  line("rounds", std::to_string(r.rounds));
  line("read", seconds(r.read_seconds));
  line("binning", seconds(r.bin_seconds));
  line("training", seconds(r.train_seconds));
  line("prediction", seconds(r.predict_seconds));
  line("training loss, first round", format_shortest(r.train_loss_first));
  line("training loss, last round", format_shortest(r.train_loss_last));
  for (const auto& [name, value] : r.metrics) line("held-out " + name, format_shortest(value));
  line("peak memory", format_fixed(r.peak_rss_mib, 1) + " MiB");
  return out;
}

// Returns 2 for bad arguments, before any data is touched, and 1 for a failure in the work itself.
// Error messages go to err, so out carries only the help, the report or the names of the written
// files.
int main_entry(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  Options options;
  try {
    options = parse_args(args);
  } catch (const UsageError& e) {
    err << "tavrel-bench: " << one_line(e.what()) << " (see --help)\n";
    return 2;
  }
  if (options.help) {
    out << usage_text();
    return 0;
  }
  try {
    if (!options.write_csv.empty()) {
      const auto [train, test] = write_synthetic_csv(options);
      out << "wrote " << train << " and " << test << "\n";
      out.flush();
      if (!out) throw std::runtime_error("cannot write the report");
      return 0;
    }
    const Report report = run(options);
    out << (options.json ? to_json(report) + "\n" : to_text(report));
    // Flushing before the check brings out a failed write while the exit status can still report
    // it.
    out.flush();
    if (!out) throw std::runtime_error("cannot write the report");
  } catch (const std::exception& e) {
    err << "tavrel-bench: " << one_line(e.what()) << "\n";
    return 1;
  } catch (...) {
    // Catches exceptions not derived from std::exception, so that they too end in status 1.
    err << "tavrel-bench: unknown error\n";
    return 1;
  }
  return 0;
}

}  // namespace tavrel::bench
