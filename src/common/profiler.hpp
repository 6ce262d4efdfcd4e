#pragma once
// Process-wide timing accumulators. Every timed step always adds its seconds;
// the kind's environment variable, read once at first use, decides whether a
// one-line report goes to standard error at process exit.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace tavrel::detail {

struct IngestProfiler {
  bool enabled = false;
  double read = 0.0, index = 0.0, parse = 0.0, mapper_fit = 0.0, bin = 0.0, buffer = 0.0, dbin = 0.0;

  static constexpr const char* env_var = "TAVREL_INGEST_PROFILE";
  static constexpr const char* prefix = "ingest-profile:";
  static constexpr std::array<std::pair<const char*, double IngestProfiler::*>, 7> fields{{
      {"read", &IngestProfiler::read},
      {"index", &IngestProfiler::index},
      {"parse", &IngestProfiler::parse},
      {"mapper-fit", &IngestProfiler::mapper_fit},
      {"bin", &IngestProfiler::bin},
      {"buffer", &IngestProfiler::buffer},
      {"dbin", &IngestProfiler::dbin},
  }};
  std::string extra() const { return {}; }
};

struct GrowProfiler {
  bool enabled = false;
  double find = 0.0, bookkeep = 0.0, partition = 0.0, populate = 0.0, finalize = 0.0, setup = 0.0,
         commit = 0.0, assemble = 0.0, assign = 0.0;
  double adds = 0.0;   // histogram cell additions (rows x features per filled node)
  double row_s = 0.0;  // seconds spent on the 8-bit row-major histogram path

  static constexpr const char* env_var = "TAVREL_GROW_PROFILE";
  static constexpr const char* prefix = "grow-profile:";
  static constexpr std::array<std::pair<const char*, double GrowProfiler::*>, 9> fields{{
      {"find", &GrowProfiler::find},
      {"bookkeep", &GrowProfiler::bookkeep},
      {"partition", &GrowProfiler::partition},
      {"populate", &GrowProfiler::populate},
      {"finalize", &GrowProfiler::finalize},
      {"setup", &GrowProfiler::setup},
      {"commit", &GrowProfiler::commit},
      {"assemble", &GrowProfiler::assemble},
      {"assign", &GrowProfiler::assign},
  }};
  std::string extra() const;
};

struct FitProfiler {
  bool enabled = false;
  double objective = 0.0, sample = 0.0, grow = 0.0, renew = 0.0, score = 0.0, dart = 0.0;

  static constexpr const char* env_var = "TAVREL_FIT_PROFILE";
  static constexpr const char* prefix = "fit-profile:";
  static constexpr std::array<std::pair<const char*, double FitProfiler::*>, 6> fields{{
      {"objective", &FitProfiler::objective},
      {"sample", &FitProfiler::sample},
      {"grow", &FitProfiler::grow},
      {"renew", &FitProfiler::renew},
      {"score", &FitProfiler::score},
      {"dart", &FitProfiler::dart},
  }};
  std::string extra() const { return {}; }
};

// The report line of a kind: prefix, then " name=S.SSs" per phase, then the
// kind's extra text; empty when nothing was recorded.
template <class Kind>
std::string profile_line(const Kind& kind);

template <class Kind>
class Profiler : public Kind {
 public:
  static Profiler& instance() {
    static Profiler prof;
    return prof;
  }

  // Atomic, since two trainings may run at once from different host threads.
  void add(double Kind::*field, double seconds) {
    std::atomic_ref<double>(this->*field).fetch_add(seconds, std::memory_order_relaxed);
  }

  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  ~Profiler() {
    if (!this->enabled) return;
    try {
      const std::string line = profile_line<Kind>(*this);
      if (!line.empty()) std::fputs((line + "\n").c_str(), stderr);
    } catch (...) {
      // A report must never disturb process exit.
    }
  }

 private:
  Profiler() { this->enabled = std::getenv(Kind::env_var) != nullptr; }
};

// Seconds elapsed between successive readings; lap() ends one span and starts
// the next, so consecutive phases share a clock reading.
class Stopwatch {
 public:
  Stopwatch() : last_(std::chrono::steady_clock::now()) {}
  double lap() {
    const auto now = std::chrono::steady_clock::now();
    const double s = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count() / 1e9;
    last_ = now;
    return s;
  }

 private:
  std::chrono::steady_clock::time_point last_;
};

// Adds the time since the previous lap of `watch` to one phase of a kind.
template <class Kind>
void add_lap(Stopwatch& watch, double Kind::*field) {
  Profiler<Kind>::instance().add(field, watch.lap());
}

}  // namespace tavrel::detail
