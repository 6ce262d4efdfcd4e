#pragma once
// Small helpers for the data tests: temporary files and a thread-count guard.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "common/parallel.hpp"
#include "data/bin_mappers.hpp"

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

// One mapper per entry with that many cuts (bins): edges 0, 1, ..., n - 3,
// then FLT_MAX and +inf.
inline BinMappers mappers_with_bins(const std::vector<std::size_t>& bins) {
  std::vector<BinMapper> mappers;
  std::vector<std::string> names;
  for (std::size_t n : bins) {
    std::vector<float> edges(n - 2);
    for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = static_cast<float>(i);
    mappers.push_back(BinMapper::from_edges(edges));
    names.push_back(std::string("f").append(std::to_string(names.size())));
  }
  return BinMappers(std::move(mappers), std::move(names));
}

}  // namespace tavrel::test
