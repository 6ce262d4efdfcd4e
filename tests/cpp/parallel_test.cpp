#include "common/parallel.hpp"

#include <omp.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tavrel::parallel::effective_threads;
using tavrel::parallel::for_each_index;
using tavrel::parallel::requested_threads;

// Sets the process-wide thread request for one scope.
class ThreadSetting {
 public:
  explicit ThreadSetting(int32_t n) : saved_(requested_threads.load()) { requested_threads.store(n); }
  ~ThreadSetting() { requested_threads.store(saved_); }

 private:
  int32_t saved_;
};

TEST(ParallelLoop, EffectiveThreadsRule) {
  const int automatic = std::min(omp_get_max_threads(), 16);
  for (int32_t setting : {0, -1, std::numeric_limits<int32_t>::min()}) {
    ThreadSetting s(setting);
    EXPECT_EQ(effective_threads(), automatic) << setting;
  }
  {
    // A uint32 key of 2^31 or more stored as int32 reads back negative: automatic.
    ThreadSetting s(static_cast<int32_t>(uint32_t{2147483648u}));
    EXPECT_EQ(effective_threads(), automatic);
  }
  ThreadSetting s(64);
  EXPECT_EQ(effective_threads(), 64);  // explicit settings are not capped
}

TEST(ParallelLoop, ChunkRule) {
  using tavrel::parallel::internal::chunk_for;
  EXPECT_EQ(chunk_for(1000, 4), 62u);
  EXPECT_EQ(chunk_for(2, 16), 1u);
  EXPECT_EQ(chunk_for(100000, 64), 100000u / 256u);
  EXPECT_EQ(chunk_for(5, std::numeric_limits<int32_t>::max()), 1u);
}

TEST(ParallelLoop, SmallLoopsRunSeriallyInOrder) {
  ThreadSetting s(8);
  int calls = 0;
  for_each_index(0, [&](std::size_t) { ++calls; });
  EXPECT_EQ(calls, 0);

  const auto caller = std::this_thread::get_id();
  std::thread::id seen;
  for_each_index(1, [&](std::size_t) { seen = std::this_thread::get_id(); });
  EXPECT_EQ(seen, caller);

  ThreadSetting one(1);
  std::vector<std::size_t> order;
  for_each_index(100, [&](std::size_t i) { order.push_back(i); });
  ASSERT_EQ(order.size(), 100u);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

TEST(ParallelLoop, EveryIndexOnceAndSameResultsForAnyThreadCount) {
  const std::size_t n = 100003;
  std::vector<double> reference;
  for (int32_t threads : {1, 2, 8}) {
    ThreadSetting s(threads);
    std::vector<std::atomic<int>> hits(n);
    std::vector<double> out(n);
    for_each_index(n, [&](std::size_t i) {
      hits[i].fetch_add(1, std::memory_order_relaxed);
      out[i] = std::sin(static_cast<double>(i)) * 0.5 + static_cast<double>(i % 7);
    });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "index " << i << " threads " << threads;
    if (reference.empty()) reference = out;
    EXPECT_EQ(out, reference) << threads;
  }
}

TEST(ParallelLoop, ExceptionReachesCaller) {
  for (int32_t threads : {1, 2, 8}) {
    ThreadSetting s(threads);
    std::atomic<int> after{0};
    try {
      for_each_index(10000, [&](std::size_t i) {
        if (i == 4321) throw std::runtime_error("body failed");
        after.fetch_add(1, std::memory_order_relaxed);
      });
      ADD_FAILURE() << "no exception with " << threads << " threads";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "body failed");
    }
    // The loop is usable again afterwards.
    std::atomic<int> count{0};
    for_each_index(1000, [&](std::size_t) { count.fetch_add(1); });
    EXPECT_EQ(count.load(), 1000);
  }
}

TEST(ParallelLoop, HugeSettingDoesNotAbort) {
  ThreadSetting s(std::numeric_limits<int32_t>::max());
  std::vector<std::atomic<int>> hits(5000);
  for_each_index(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
}

}  // namespace
