#pragma once
// The whole configuration of one run: nine section records, each field named
// as its TOML key. A default-constructed Config is the default configuration.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

class ConfigError : public std::runtime_error {
 public:
  explicit ConfigError(const std::string& message) : std::runtime_error(message) {}
};

struct DataConfig {
  std::string train;
  std::vector<std::string> valid;
  std::string test;
  std::string format = "csv";
  std::int32_t libsvm_n_features = 0;
  bool header = true;
  std::int32_t label_column = 0;
  std::int32_t weight_column = -1;
  std::vector<std::int32_t> ignore_columns;
};

struct BinMapperConfig {
  std::int32_t max_bin = 255;
  std::uint64_t n_samples = 200000;
  std::uint64_t seed = 0;
  std::int32_t min_data_in_bin = 1;
};

struct TreeConfig {
  float min_child_hess = 1.0f;
  float min_gain_to_split = 0.0f;
  float lambda_l2 = 1.0f;
  float lambda_l1 = 0.0f;
  float feature_fraction = 1.0f;
  std::uint8_t max_depth = 6;
  std::uint8_t min_data_in_leaf = 20;
  std::uint32_t max_leaves = 31;
  std::uint32_t feature_seed = 2;
  std::vector<std::int32_t> monotone_constraints;
  std::vector<std::string> interaction_constraints;
  // Not a key (the schema does not list it, so it is never read, written or
  // saved): a poisson booster sets it on its grower's copy, whose leaves then
  // bound their steps in log space (tree/split_types.hpp, node_output).
  bool poisson_steps = false;
};

struct SamplerConfig {
  float subsample = 1.0f;
  float top_rate = 0.2f;
  float other_rate = 0.1f;
};

struct BoosterConfig {
  std::uint32_t n_iters = 100;
  float learning_rate = 0.05f;
  std::uint32_t random_seed = 42;
  std::uint32_t log_intervals = 0;
  std::uint32_t early_stopping_rounds = 0;
  float dart_drop_rate = 0.0f;
};

struct DispatchConfig {
  std::string objective_name = "mse";
  std::string grower_name = "depthwise";
  std::string sampler_name = "all_rows";
};

struct MetricsConfig {
  std::vector<std::string> fit;
  std::vector<std::string> eval;
};

struct ParallelConfig {
  std::uint32_t n_threads = 0;
  std::uint32_t device_id = 0;
};

struct ObjectiveConfig {
  float huber_delta = 1.0f;
  float quantile_alpha = 0.5f;
  std::uint32_t n_classes = 3;
};

// The most classes a softmax model may have, in training and in a model file
// alike. Every score buffer holds K floats per row (a round keeps two, scores
// and probabilities) and every round grows K trees: at 2^16 classes the
// scores of one row take 256 KiB, those of a block of 256 rows 64 MiB.
inline constexpr std::uint32_t kMaxClasses = 65536;

struct Config {
  DataConfig data;
  BinMapperConfig bin_mapper;
  TreeConfig tree;
  SamplerConfig sampler;
  BoosterConfig booster;
  DispatchConfig dispatch;
  MetricsConfig metrics;
  ParallelConfig parallel;
  ObjectiveConfig objective;
};

namespace config {

// One override: a dotted key ("tree.max_depth") and its value text ("8").
struct Override {
  std::string key;
  std::string value;
};

// Parses a TOML file / text into a Config (defaults for everything absent).
// Text that is no TOML is a ConfigError "config: TOML parse error:
// <description> ('<path>' line L, column C)" (no path for text), as the
// library reports the place; a file that cannot be opened or read is a
// FileError "config: cannot open '<path>': <the system's reason>" (with its
// errno), and a path to something else than a regular file or a named pipe
// a std::runtime_error "config: cannot open '<path>': not a regular file or
// a named pipe".
Config load_toml(const std::string& path);
// The same, adding every "<section>.<key>" the file sets to `given` (when
// not null), a table's keys in name order; a key holding no table is no
// section and adds none.
Config load_toml(const std::string& path, std::vector<std::string>* given);
Config parse_toml(std::string_view text);
// Whether the file's root table has a key `name`, whatever it holds.
bool toml_has_section(const std::string& path, std::string_view name);

// The file at `path` (or the defaults when empty), then the overrides in
// order. `given`, when not null, gets every "<section>.<key>" the file or an
// override sets, so that a value the call chose can be told from a default
// (the file is read once: it may be a pipe).
Config resolve(const std::string& path, const std::vector<Override>& overrides,
               std::vector<std::string>* given = nullptr);
// Applies the overrides in order, in place; earlier ones stay on a failure.
void apply_overrides(Config& config, const std::vector<Override>& overrides);

// Every key of every section as a complete, reloadable TOML document.
std::string dump_toml(const Config& config);

// Throws ConfigError "config: [<section>].<key>: <message>", the form of every
// refused key, whether its text cannot be read or its value cannot be used.
[[noreturn]] void key_error(std::string_view section, std::string_view key, std::string_view message);

}  // namespace config
}  // namespace tavrel
