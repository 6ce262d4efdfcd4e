#pragma once
// tavrel-bench: trains one configured combination end to end (read or
// generate, bin, boost, predict, evaluate) with the library's own pieces and
// reports times, losses, held-out metrics and peak memory. A developer tool:
// nothing in the library depends on it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"

namespace tavrel::bench {

// A command line the driver cannot act on (exit status 2).
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

enum class SyntheticKind : std::uint8_t { regression, binary, poisson };

struct Options {
  std::string data_path;                    // --data: training CSV (header row, label in column 0)
  std::string test_path;                    // --test: held-out CSV of the same form
  std::optional<SyntheticKind> synthetic;   // --synthetic KIND instead of --data
  std::uint64_t rows = 100000;              // --rows (synthetic)
  std::uint64_t features = 28;              // --features (synthetic)
  std::uint64_t seed = 1;                   // --seed (synthetic)
  std::optional<std::uint64_t> test_rows;   // --test-rows (synthetic); default rows / 5
  std::string config_path;                  // --config
  std::vector<config::Override> overrides;  // --set key=value, in order
  bool json = false;                        // --json
  std::string write_csv;                    // --write-csv PREFIX: write the synthetic tables, train nothing
  bool help = false;                        // --help / -h
};

// Parses the arguments after the program name; UsageError on anything malformed.
Options parse_args(std::span<const std::string> args);

// The usage text printed by --help.
std::string usage_text();

// A row-major table: rows x cols features and one label per row.
struct Table {
  std::vector<float> X;
  std::vector<float> labels;
  std::size_t rows = 0;
  std::size_t cols = 0;
};

// Synthetic data. Every feature is uniform in [-1, 1). The signal s(x) is the
// sum of one linear term per feature and `features` pairwise products of two
// distinct features (one feature: its square), with weights uniform in
// [-1, 1] drawn once from `seed`, scaled so that s has about unit variance.
// Labels: regression s + 0.5 N(0, 1); binary Bernoulli(sigmoid(2 s));
// poisson Poisson(2 exp(0.5 s)) (mean about 2, s clamped to [-6, 6]).
// `stream` separates tables drawn with one seed (0 training, 1 held-out):
// they share the signal and differ in rows. Rows are drawn in blocks of
// kSyntheticBlock, each from its own generator, so the table is the same for
// every thread count.
inline constexpr std::size_t kSyntheticBlock = 4096;
Table make_synthetic(SyntheticKind kind, std::size_t rows, std::size_t features, std::uint64_t seed,
                     std::uint32_t stream);

// Everything one run measured.
struct Report {
  std::string objective, grower, sampler;
  std::size_t rows = 0;       // training rows
  std::size_t test_rows = 0;  // held-out rows (0: no held-out set)
  std::size_t features = 0;
  int threads = 0;         // effective thread count of the run
  std::size_t rounds = 0;  // rounds the booster holds after training
  double read_seconds = 0, bin_seconds = 0, train_seconds = 0, predict_seconds = 0;
  float train_loss_first = 0, train_loss_last = 0;     // objective loss on the training rows; NaN without rounds
  std::vector<std::pair<std::string, float>> metrics;  // held-out default metrics, in the objective's order
  double peak_rss_mib = 0;
};

// Writes the synthetic training and held-out tables as CSV files
// "<prefix>-train.csv" and "<prefix>-test.csv" (a header "label,f0,f1,...",
// the label first) and returns their paths. std::runtime_error when a file
// cannot be written.
std::pair<std::string, std::string> write_synthetic_csv(const Options& options);

// Runs the whole job. Throws whatever the library throws (std::exception).
Report run(const Options& options);

// One JSON object on one line (no line break); non-finite numbers are null.
std::string to_json(const Report& report);
// One "key: value" line per figure.
std::string to_text(const Report& report);
// A JSON string literal (quotes included) for UTF-8 text.
std::string json_string(std::string_view text);

// The program: 0 on success, 2 for bad usage, 1 for any other failure, with
// one line "tavrel-bench: <message>" on `err`.
int main_entry(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace tavrel::bench
