#pragma once
// The commands of the command-line front end. Each takes its options record,
// writes its output to standard output (usage messages to standard error)
// and returns the exit code: 0 on success, 2 for a missing required input,
// 1 for an output that cannot be written. Every other failure is thrown.

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace tavrel::cli {

struct FitOpts {
  std::string config;                        // TOML file; empty = defaults
  std::vector<config::Override> overrides;   // applied after the file, in order
  bool print_config = false;                 // print the resolved configuration and stop
  std::string model_out;                     // empty = the model is not saved
  std::string init_model;                    // empty = train from scratch
};

struct PredictOpts {
  std::string config;
  std::vector<config::Override> overrides;
  bool print_config = false;
  std::string model;
  std::string data;    // empty = data.test
  std::string output;  // empty = standard output
  bool link = false;   // apply the objective's inverse link
  std::uint64_t num_iteration = 0;  // 0 = all rounds
};

struct EvalOpts {
  std::string config;
  std::vector<config::Override> overrides;
  bool print_config = false;
  std::string model;
  std::string data;  // empty = data.test
};

struct BenchOpts {
  std::string config;
  std::vector<config::Override> overrides;
  bool print_config = false;
  std::string model_out;
};

struct ImportanceOpts {
  std::string model;
};

struct DumpOpts {
  std::string model;
};

int run_fit(const FitOpts& opts);
int run_predict(const PredictOpts& opts);
int run_eval(const EvalOpts& opts);
int run_bench(const BenchOpts& opts);
int run_importance(const ImportanceOpts& opts);
int run_dump(const DumpOpts& opts);
int run_info();
int run_params();

}  // namespace tavrel::cli
