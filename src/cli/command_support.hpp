#pragma once
// Small pieces the commands share: output lines, the thread setting and the
// metric lines of fit, eval and the progress ticks.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "objective/metrics.hpp"

namespace tavrel::cli::internal {

// Writes `text` as it is (no line break added).
void out(std::string_view text);
void err(std::string_view text);
// `out`, then standard output flushed: a progress line reaches a pipe or a
// log file as it is printed, and is not lost in the buffer when a signal
// ends the process.
void out_flushed(std::string_view text);

// The errno of the first write of `out` that failed (EPIPE for a reader
// that left), 0 while none has.
int out_error();

// A failure's line on standard error, "error: <message>", the message shown
// escaped (it may quote paths and file contents). Returns the exit code, 1.
int fail(std::string_view message);

// Where a command that saves a model to `model_out` writes its own lines:
// standard error when the model goes to standard output (--model-out
// /dev/stdout, or the file or pipe standard output leads to), so that the
// stream carries the model's bytes alone; else standard output. Decided on
// the route the writer takes (io::save_route), so the two always agree.
// Each text reaches its stream when written (out_flushed, or unbuffered
// standard error).
using Writer = void (*)(std::string_view text);
Writer report_writer(const std::string& model_out);

// parallel.n_threads as a thread request (a count beyond the request's
// range asks for the most threads it can hold).
std::int32_t thread_request(const Config& config);

// thread_request into the process-wide setting: a command's, for the whole
// process.
void store_thread_setting(const Config& config);

// The metric rows for the names, resolved for the objective's task in order.
std::vector<BuiltinMetric> resolve_metrics(std::span<const std::string> names, std::string_view objective);

// The names a command uses: `configured` when not empty, else the
// objective's defaults.
std::vector<std::string> metric_names(const std::vector<std::string>& configured, std::string_view objective);

// One metric value: raw scores for a metric that takes them, else the
// scores after the objective's inverse link.
float metric_value(const BuiltinMetric& metric, std::span<const float> raw, std::span<const float> linked,
                   std::span<const float> labels);

// The raw scores after the objective's inverse link.
std::vector<float> linked_copy(std::string_view objective, std::span<const float> raw);

}  // namespace tavrel::cli::internal
