#pragma once
// Small helpers for the data tests: temporary files and a thread-count guard.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "common/parallel.hpp"

namespace tavrel::test {

// A file with the given bytes in the temporary directory, removed on scope exit.
class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    static std::atomic<int> counter{0};
    path_ = (std::filesystem::temp_directory_path() /
             ("tavrel_data_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".txt"))
                .string();
    std::ofstream out(path_, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets the process-wide thread request and restores the previous one.
class ThreadsGuard {
 public:
  explicit ThreadsGuard(std::int32_t n) : saved_(parallel::requested_threads.load(std::memory_order_relaxed)) {
    parallel::requested_threads.store(n, std::memory_order_relaxed);
  }
  ~ThreadsGuard() { parallel::requested_threads.store(saved_, std::memory_order_relaxed); }
  ThreadsGuard(const ThreadsGuard&) = delete;
  ThreadsGuard& operator=(const ThreadsGuard&) = delete;

 private:
  std::int32_t saved_;
};

}  // namespace tavrel::test
