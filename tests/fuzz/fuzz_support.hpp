#pragma once
// Shared by the harnesses: the exceptions the library documents for bad
// input are the normal outcome; anything else escaping (std::bad_alloc,
// std::length_error, std::out_of_range, ...) reaches libFuzzer as a crash.

#include <cstdlib>
#include <stdexcept>

#include "common/parallel.hpp"

namespace tavrel::fuzz {

// One thread: the loops then run serially, so an input behaves the same on
// every run and the fuzzer's coverage is not spread over a thread team.
inline void serial_once() {
  static const bool done = [] {
    parallel::requested_threads.store(1, std::memory_order_relaxed);
    return true;
  }();
  (void)done;
}

// Runs fn; the documented refusals (std::runtime_error and its kin, such as
// ConfigError; std::invalid_argument) return false.
template <class Fn>
bool refused(Fn&& fn) {
  try {
    fn();
    return false;
  } catch (const std::runtime_error&) {
    return true;
  } catch (const std::invalid_argument&) {
    return true;
  }
}

// A property that must hold for every input: its failure is a finding.
inline void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace tavrel::fuzz
