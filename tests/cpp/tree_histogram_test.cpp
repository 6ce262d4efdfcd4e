#include "tree/histogram.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tree/split_types.hpp"

namespace {

using tavrel::HistCell;
using tavrel::Histogram;
using tavrel::detail::HistBlockPool;

// Free blocks the pool holds for one byte size. Sizes unusual enough that
// no other test in this process shares them.
std::size_t free_blocks(std::size_t bytes) {
  HistBlockPool& pool = HistBlockPool::instance();
  std::lock_guard<std::mutex> lock(pool.mutex);
  const auto it = pool.free_lists.find(bytes);
  return it == pool.free_lists.end() ? 0 : it->second.size();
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
    ::_exit(free_blocks(bytes) >= 1 ? 0 : 3);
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

}  // namespace
