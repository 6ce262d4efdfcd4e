// Model files when memory runs out: every allocation of a save or a load may
// fail, and each failure must reach the caller as std::bad_alloc (never end
// the process from a destructor; a save's saying what ran out) and leave an
// existing file as it was. This
// program replaces operator new to fail allocations on request, so it is
// kept apart from the other model-file tests.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "booster_test_util.hpp"
#include "io/model_checks.hpp"
#include "io/model_file.hpp"
#include "registry/registry.hpp"

namespace {
// Allocations still granted before every later one fails; negative: no limit.
std::atomic<long> g_grants{-1};
// Bytes requested so far.
std::atomic<std::size_t> g_requested{0};
}  // namespace

// Out of line, so that the compiler pairs no inlined malloc with a delete.
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (g_grants.load(std::memory_order_relaxed) >= 0 && g_grants.fetch_sub(1, std::memory_order_relaxed) <= 0) {
    throw std::bad_alloc();
  }
  g_requested.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tavrel {
namespace {

namespace fs = std::filesystem;

std::vector<char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What the last failure said.
std::string g_failure;

// Runs `fn` with the first `grants` allocations granted and every later one
// refused; returns whether it completed (false: it threw std::bad_alloc).
template <class Fn>
bool completes_with(long grants, Fn&& fn) {
  g_grants.store(grants);
  bool done = true;
  try {
    fn();
  } catch (const std::bad_alloc& e) {
    g_grants.store(-1);
    g_failure = e.what();
    done = false;
  }
  g_grants.store(-1);
  return done;
}

// A failure at each allocation in turn, until the operation needs no more
// than it was granted.
template <class Fn, class Check>
void fail_each_allocation(Fn&& fn, Check&& check_after_failure) {
  for (long grants = 0;; ++grants) {
    if (completes_with(grants, fn)) return;
    check_after_failure(grants);
    if (testing::Test::HasFailure()) return;
  }
}

TEST(ModelFileMemory, SavesFailCleanlyAtEveryAllocation) {
  const std::string dir = (fs::temp_directory_path() / ("tavrel_model_memory_" + std::to_string(::getpid()))).string();
  fs::create_directories(dir);
  const std::string path = dir + "/m.tvl";
  for (const char* grower : {"depthwise", "levelwise"}) {
    SCOPED_TRACE(grower);
    Config c;
    c.dispatch.grower_name = grower;
    c.tree.min_data_in_leaf = 2;
    c.booster.learning_rate = 0.3f;
    const auto f = test::make_fixture(test::labels_for(false, 60));
    auto booster = make_booster(c);
    for (int r = 0; r < 2; ++r) booster->update_one_iter(f->dataset);
    {
      std::ofstream old(path, std::ios::binary | std::ios::trunc);
      old << "old model";
    }
    fail_each_allocation([&] { io::save_booster(*booster, path, f->mappers, c); },
                         [&](long grants) {
                           ASSERT_EQ(g_failure, "model: out of memory while writing '" + path + "'") << grants;
                           ASSERT_EQ(read_bytes(path), (std::vector<char>{'o', 'l', 'd', ' ', 'm', 'o', 'd', 'e', 'l'}))
                               << grants;
                           ASSERT_EQ(std::distance(fs::directory_iterator(dir), {}), 1) << grants;
                         });
    const io::LoadedBooster loaded = io::load_booster(path);
    EXPECT_EQ(loaded.booster->n_trees(), 2u);

    // Loading: the failure reaches the caller and the file stays.
    const std::vector<char> saved = read_bytes(path);
    fail_each_allocation([&] { io::load_booster(path); },
                         [&](long grants) { ASSERT_EQ(read_bytes(path), saved) << grants; });
  }
  fs::remove_all(dir);
}

// What a file makes the loader allocate is bounded by its size: a valid
// model with an unknown key holding two million empty arrays (one byte
// each) is refused before decoding, while the densest valid model, many
// features of one cut and a one-letter name, stays well within the bound.
TEST(ModelFileMemory, DecodingIsBoundedByTheFileSize) {
  const std::string path = (fs::temp_directory_path() / ("tavrel_model_bound_" + std::to_string(::getpid()))).string();
  const Config c;
  std::vector<BinMapper> mappers(100000);
  for (BinMapper& m : mappers) m.cuts = {std::numeric_limits<float>::infinity()};
  io::save_booster(*make_booster(c), path, BinMappers(std::move(mappers), std::vector<std::string>(100000, "x")), c);
  std::vector<char> bytes = read_bytes(path);
  const auto scan = io::internal::scan_document(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), io::internal::kMaxModelNesting);
  EXPECT_LT(scan.decoded_bytes, 20 * bytes.size());
  EXPECT_EQ(io::load_booster(path).bin_mappers.size(), 100000u);

  io::save_booster(*make_booster(c), path, BinMappers({BinMapper::from_edges({1.0f})}, {"x"}), c);
  bytes = read_bytes(path);
  ASSERT_EQ(static_cast<unsigned char>(bytes[0]), 0x86);  // six keys
  bytes[0] = static_cast<char>(0x87);
  // "zz", an array32 of 2^21 empty arrays, after the six keys (the reader
  // takes keys in any order).
  const std::vector<unsigned char> extra = {0xa2, 'z', 'z', 0xdd, 0x00, 0x20, 0x00, 0x00};
  bytes.insert(bytes.end(), extra.begin(), extra.end());
  bytes.insert(bytes.end(), std::size_t{1} << 21, static_cast<char>(0x90));
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  g_requested.store(0);
  const std::string error = test::error_of([&] { io::load_booster(path); });
  const std::size_t requested = g_requested.load();
  EXPECT_EQ(error, "model: '" + path + "' would need 128 MiB to decode, more than 32 bytes per byte of the file; "
                   "no model file needs that much");
  EXPECT_LT(requested, bytes.size() + (std::size_t{1} << 20));  // the file's bytes and little else
  fs::remove(path);
}

}  // namespace
}  // namespace tavrel
