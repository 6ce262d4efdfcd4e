// Reading and binning a generated 1,000,000 x 28 table (label + 28 features),
// at 1 and 8 threads. The CSV is written to a temporary file once per process.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <unistd.h>

#include "common/parallel.hpp"
#include "data/bin_mappers.hpp"
#include "data/dataset.hpp"
#include "data/readers.hpp"

namespace {

// Times four ingest stages: parsing the CSV, fitting bin mappers, binning, and building the
// row-major copy. Their inputs form a chain of function-local statics, where mappers() needs
// batch() and batch() needs csv_file(), so each is built on first use and then shared. Every
// benchmark fetches its inputs before it creates a Threads guard. Setup therefore stays outside
// the timed loop and runs under the thread setting that was there before.
constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kFeatures = 28;

// Owns the temporary file: the constructor writes it and the destructor deletes it. The fixed
// generator seed makes the contents repeat between runs with the same standard library.
class GeneratedCsv {
 public:
  GeneratedCsv() {
    // The process id in the name keeps benchmark processes running at the same time from writing
    // to one file.
    path_ = (std::filesystem::temp_directory_path() / ("tavrel_ingest_bench_" + std::to_string(::getpid()) + ".csv"))
                .string();
    std::ofstream out(path_, std::ios::binary);
    std::string line = "label";
    for (std::size_t f = 0; f < kFeatures; ++f) line += ",f" + std::to_string(f);
    out << line << '\n';
    std::mt19937 rng(12345);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> small(0, 9);
    char buf[64];
    std::string chunk;
    for (std::size_t r = 0; r < kRows; ++r) {
      line.clear();
      float label = normal(rng);
      auto res = std::to_chars(buf, buf + sizeof buf, label, std::chars_format::fixed, 4);
      line.append(buf, res.ptr);
      for (std::size_t f = 0; f < kFeatures; ++f) {
        line += ',';
        // Columns 6, 13, 20 and 27 get about one missing value in ten. The short circuit draws
        // from the generator only for those columns, so reordering the test would change every
        // later value.
        if (f % 7 == 6 && small(rng) == 0) {
          line += "nan";
          continue;
        }
        // A mix of continuous and low-cardinality columns.
        const float v = f % 4 == 3 ? static_cast<float>(small(rng)) : normal(rng) * static_cast<float>(f + 1);
        res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
        line.append(buf, res.ptr);
      }
      line += '\n';
      chunk += line;
      // Rows collect in memory and go out once the chunk passes 4 MiB; the write after the loop
      // flushes what is left.
      if (chunk.size() > (1u << 22)) {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        chunk.clear();
      }
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  ~GeneratedCsv() {
    // The error_code overload reports a failed removal through ec instead of throwing, which
    // matters inside a destructor.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const GeneratedCsv& csv_file() {
  static const GeneratedCsv file;
  return file;
}

const tavrel::detail::ColumnBatch& batch() {
  static const tavrel::detail::ColumnBatch b = tavrel::detail::csv::parse(csv_file().path(), tavrel::DataConfig{});
  return b;
}

const tavrel::BinMappers& mappers() {
  static const tavrel::BinMappers m = tavrel::BinMappers::fit(batch(), tavrel::BinMapperConfig{}, {});
  return m;
}

// Scoped override of the global thread request. The destructor puts the saved value back, so one
// benchmark's setting does not leak into the next.
class Threads {
 public:
  explicit Threads(int n) : saved_(tavrel::parallel::requested_threads.load()) {
    tavrel::parallel::requested_threads.store(n, std::memory_order_relaxed);
  }
  ~Threads() { tavrel::parallel::requested_threads.store(saved_, std::memory_order_relaxed); }

 private:
  int saved_;
};

void BM_CsvRead(benchmark::State& state) {
  const std::string& path = csv_file().path();
  Threads threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The batch dies at the end of each iteration, so freeing it is part of the measured time.
    tavrel::detail::ColumnBatch b = tavrel::detail::csv::parse(path, tavrel::DataConfig{});
    benchmark::DoNotOptimize(b.columns.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
}

void BM_MapperFit(benchmark::State& state) {
  const auto& b = batch();
  Threads threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    tavrel::BinMappers m = tavrel::BinMappers::fit(b, tavrel::BinMapperConfig{}, {});
    benchmark::DoNotOptimize(m.size());
  }
}

void BM_Bin(benchmark::State& state) {
  const auto& b = batch();
  const auto& m = mappers();
  Threads threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    tavrel::Dataset d = tavrel::Dataset::bin(b, m, tavrel::DataConfig{}, nullptr);
    benchmark::DoNotOptimize(d.n_rows());
  }
  // Items are cells, not rows: 28 million per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows * kFeatures));
}

void BM_RowMajor(benchmark::State& state) {
  const auto& b = batch();
  const auto& m = mappers();
  Threads threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The row-major copy is built once per dataset, so every iteration needs a fresh one. Binning
    // it and freeing it both happen while the clock is paused, which is why the dataset sits
    // behind a pointer that can be reset early.
    state.PauseTiming();
    auto d = std::make_unique<tavrel::Dataset>(tavrel::Dataset::bin(b, m, tavrel::DataConfig{}, nullptr));
    state.ResumeTiming();
    benchmark::DoNotOptimize(d->row_major_bins().data());
    state.PauseTiming();
    d.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_CsvRead)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MapperFit)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Bin)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RowMajor)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
