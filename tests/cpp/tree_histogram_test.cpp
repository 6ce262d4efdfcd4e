#include "tree/histogram.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/parallel.hpp"
#include "tree/cpu_engine.hpp"
#include "tree/depthwise_grower.hpp"
#include "tree/leafwise_grower.hpp"
#include "tree/levelwise_grower.hpp"
#include "tree/split_finder.hpp"
#include "tree/split_types.hpp"
#include "tree_test_util.hpp"

namespace {

using tavrel::HistCell;
using tavrel::Histogram;
using tavrel::detail::HistBlockPool;

// Free blocks the pool holds for one byte size. Sizes unusual enough that
// no other test in this process shares them.
std::size_t free_blocks(std::size_t bytes) {
  HistBlockPool& pool = HistBlockPool::instance();
  std::lock_guard<std::mutex> lock(pool.mutex);
  const auto it = pool.sizes.find(bytes);
  return it == pool.sizes.end() ? 0 : it->second.free.size();
}

TEST(HistBlockPool, GiveThenTakeIsLastInFirstOut) {
  HistBlockPool& pool = HistBlockPool::instance();
  const std::size_t bytes = 8 * 1001;
  void* a = pool.take(bytes);
  void* b = pool.take(bytes);
  ASSERT_NE(a, b);
  pool.give(a, bytes);
  pool.give(b, bytes);
  EXPECT_EQ(free_blocks(bytes), 2u);
  EXPECT_EQ(pool.take(bytes), b);
  EXPECT_EQ(pool.take(bytes), a);
  EXPECT_EQ(free_blocks(bytes), 0u);

  // A block is handed out again only for exactly its size.
  pool.give(a, bytes);
  void* other = pool.take(bytes + 8);
  EXPECT_NE(other, a);
  EXPECT_EQ(free_blocks(bytes), 1u);
  pool.give(other, bytes + 8);
  pool.give(b, bytes);
}

TEST(Histogram, CellsZeroedAndBlockReturnedOnDestruction) {
  const std::size_t bytes = 4 * sizeof(HistCell);
  static_assert(sizeof(HistCell) == 8);
  const std::size_t before = free_blocks(bytes);
  const HistCell* cells = nullptr;
  {
    Histogram h(4);
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h.capacity_bytes(), 32u);
    for (const HistCell& c : h) {
      EXPECT_EQ(c.grad, 0.0f);
      EXPECT_EQ(c.hess, 0.0f);
    }
    h[3] = HistCell{1.5f, 2.5f};  // the missing-value bin
    cells = h.data();
  }
  EXPECT_EQ(free_blocks(bytes), before + 1);
  // The same block comes back, zeroed again by the histogram.
  Histogram again(4);
  EXPECT_EQ(again.data(), cells);
  EXPECT_EQ(again[3].grad, 0.0f);
  EXPECT_EQ(again[3].hess, 0.0f);
}

TEST(Histogram, EmptyAndMovedFromGiveNothing) {
  const std::size_t bytes = 8 * 77;
  const std::size_t before = free_blocks(bytes);
  { Histogram empty(0); EXPECT_TRUE(empty.empty()); }
  { Histogram empty; }
  EXPECT_EQ(free_blocks(bytes), before);

  Histogram a(77);
  const HistCell* block = a.data();
  {
    Histogram b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(b.data(), block);
  }
  EXPECT_EQ(free_blocks(bytes), before + 1);  // only b gave its block
  a = Histogram();                            // moved-from source: still nothing
  EXPECT_EQ(free_blocks(bytes), before + 1);

  // Move assignment over a histogram gives the old block back.
  Histogram c(77), d(77);
  const std::size_t mid = free_blocks(bytes);
  c = std::move(d);
  EXPECT_EQ(free_blocks(bytes), mid + 1);
}

TEST(Histogram, VectorsOfHistogramsRecycleThroughPool) {
  const std::size_t bytes = 8 * 131;
  const std::size_t before = free_blocks(bytes);
  {
    std::vector<Histogram> hs;
    for (int i = 0; i < 10; ++i) hs.emplace_back(131);  // relocations move, not copy
    EXPECT_EQ(free_blocks(bytes), before >= 10 ? before - 10 : 0u);
    hs = std::vector<Histogram>();  // move-assigned over: old blocks back
    EXPECT_EQ(free_blocks(bytes), std::max<std::size_t>(before, 10));
  }
  {
    tavrel::SplitInput input;
    input.histograms.emplace_back(131);
    input.histograms.emplace_back();
    tavrel::SplitInput other;
    other = std::move(input);
  }
  EXPECT_EQ(free_blocks(bytes), std::max<std::size_t>(before, 10));
}

TEST(HistBlockPool, ConcurrentTakeAndGive) {
  const std::size_t bytes = 8 * 333;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        Histogram a(333), b(333);
        a[0].grad += 1.0f;
        b[332].hess += 1.0f;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Every block is back; at most two per thread were ever alive at once.
  const std::size_t n = free_blocks(bytes);
  EXPECT_GE(n, 2u);
  EXPECT_LE(n, 8u);
}

// A child forked while another thread holds the pool's lock must still get
// blocks: the fork waits for the lock instead of copying it held. The holder
// lets go once the fork has returned, or after two seconds, since a fork
// that waits for it cannot return before.
TEST(HistBlockPool, ChildOfAForkTakesBlocksWhileAnotherThreadHeldTheLock) {
  HistBlockPool& pool = HistBlockPool::instance();
  std::atomic<bool> locked{false};
  std::atomic<bool> forked{false};
  std::thread holder([&] {
    std::lock_guard<std::mutex> lock(pool.mutex);
    locked = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!forked && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (!locked) std::this_thread::yield();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);  // a hang ends the child rather than the suite
    const std::size_t bytes = 8 * 1009;
    void* block = HistBlockPool::instance().take(bytes);
    HistBlockPool::instance().give(block, bytes);
    // Straight to the kernel: ThreadSanitizer's exit check would report the
    // holder, copied into the child as a thread that is never joined.
    ::syscall(SYS_exit_group, free_blocks(bytes) >= 1 ? 0 : 3);
  }
  forked = true;
  holder.join();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                              : "exit " + std::to_string(WEXITSTATUS(status)));
}

// While a tree grows (a Use lives) every block given back is kept; when the
// last Use ends, each size keeps as many free blocks as the last two spans
// had in use at once, and the rest are freed.
TEST(HistBlockPool, EndOfTheLastUseKeepsWhatTheLastTwoSpansHeld) {
  const std::size_t a = 8 * 1011, b = 8 * 1013;
  // One span: for each (size, n), n blocks of that size in use at once.
  const auto span = [](std::vector<std::pair<std::size_t, std::size_t>> held) {
    HistBlockPool::Use use;
    for (const auto& [bytes, n] : held) {
      std::vector<Histogram> hs;
      for (std::size_t i = 0; i < n; ++i) hs.emplace_back(bytes / 8);
    }
  };
  struct Case {
    std::vector<std::pair<std::size_t, std::size_t>> held;
    std::size_t free_a, free_b;
  };
  const Case cases[] = {
      {{{a, 3}}, 3, 0},
      {{{b, 1}}, 3, 1},           // a's blocks outlive one span without it
      {{{b, 2}}, 0, 2},           // not two
      {{{a, 1}, {b, 1}}, 1, 2},   // b: the larger of the last two peaks
      {{{a, 1}}, 1, 1},
      {{}, 1, 0},
      {{}, 0, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    span(cases[i].held);
    EXPECT_EQ(free_blocks(a), cases[i].free_a) << "span " << i;
    EXPECT_EQ(free_blocks(b), cases[i].free_b) << "span " << i;
  }

  // Nothing is freed while another Use lives; blocks in use at the end stay
  // with their holders and are neither freed nor counted as held.
  {
    HistBlockPool::Use outer;
    span({{a, 4}});
    span({{b, 1}});
    span({{b, 1}});
    EXPECT_EQ(free_blocks(a), 4u);
  }
  EXPECT_EQ(free_blocks(a), 4u);  // the span of the outer Use held 4
  Histogram kept(a / 8);
  span({});
  EXPECT_EQ(free_blocks(a), 3u);
  span({});
  EXPECT_EQ(free_blocks(a), 0u);
  const std::size_t before = HistBlockPool::instance().held_bytes();
  kept = Histogram();
  EXPECT_EQ(HistBlockPool::instance().held_bytes(), before + a);
  for (int i = 0; i < 3; ++i) span({});  // its peak counts for two more spans
  EXPECT_EQ(free_blocks(a), 0u);
}

// Trainings on data of other bin counts (another max_bin) leave the pool
// holding what a training on the same data alone leaves: the blocks of sizes
// the last trees did not take are freed.
template <class G>
std::size_t held_after_training(const tavrel::test::GrowerFixture& f) {
  tavrel::TreeConfig config;
  config.max_depth = 4;
  G grower(config);
  const std::vector<std::uint32_t> rows = tavrel::test::all_rows(f.n_rows);
  for (int tree = 0; tree < 3; ++tree) tavrel::test::grow(grower, f, rows);
  return HistBlockPool::instance().held_bytes();
}

template <class G>
class PoolAcrossTrainings : public ::testing::Test {};
using Growers = ::testing::Types<
    tavrel::DepthwiseGrower<tavrel::CpuHistogramEngine, tavrel::HistogramNodeSplitFinder>,
    tavrel::LeafwiseGrower<tavrel::CpuHistogramEngine, tavrel::HistogramNodeSplitFinder>,
    tavrel::ObliviousGrower<tavrel::CpuHistogramEngine, tavrel::HistogramLevelSplitFinder>>;
TYPED_TEST_SUITE(PoolAcrossTrainings, Growers);

TYPED_TEST(PoolAcrossTrainings, OtherSizesDoNotPileUp) {
  // One thread, so that every training takes and gives its blocks in the
  // same order.
  const std::int32_t saved = tavrel::parallel::requested_threads.load();
  tavrel::parallel::requested_threads.store(1);
  const auto same = tavrel::test::random_fixture(500, 6, 63, 7);
  const std::size_t alone = held_after_training<TypeParam>(same);
  EXPECT_GT(alone, 0u);
  for (const std::int32_t max_bin : {15, 24, 31, 40, 47, 90, 127, 200, 255}) {
    held_after_training<TypeParam>(tavrel::test::random_fixture(500, 6, max_bin, 7));
  }
  EXPECT_EQ(held_after_training<TypeParam>(same), alone);
  tavrel::parallel::requested_threads.store(saved);
}

}  // namespace
