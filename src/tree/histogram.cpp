#include "tree/histogram.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <new>

namespace tavrel {
namespace detail {

namespace {

// Uses alive on this thread (see the child's fork handler).
thread_local std::size_t uses_on_this_thread = 0;

// A child of fork() holds only the forking thread: a lock another thread
// held at that moment would stay held in the child for ever. So a fork waits
// for the pool's lock, and both processes release it afterwards. In the
// child, the trees the other threads were growing never end, so only this
// thread's Uses count there.
void lock_before_fork() noexcept { HistBlockPool::instance().mutex.lock(); }
void unlock_in_parent() noexcept { HistBlockPool::instance().mutex.unlock(); }
void unlock_in_child() noexcept {
  HistBlockPool& pool = HistBlockPool::instance();
  pool.users = uses_on_this_thread;
  pool.mutex.unlock();
}

// Registered when the library loads, before any thread can take the lock.
[[maybe_unused]] const bool fork_handlers_registered =
    ::pthread_atfork(&lock_before_fork, &unlock_in_parent, &unlock_in_child) == 0;

}  // namespace

HistBlockPool::HistBlockPool() { sizes.max_load_factor(1.0f); }

HistBlockPool& HistBlockPool::instance() {
  // Never destroyed: a fit on a thread the process does not wait for (a
  // Python daemon thread) may still take and give blocks while exit() runs
  // the destructors of statics.
  static HistBlockPool& pool = *new HistBlockPool;
  return pool;
}

void* HistBlockPool::take(std::size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    SizeClass& size = sizes[bytes];
    size.in_use += 1;
    size.peak = std::max(size.peak, size.in_use);
    if (!size.free.empty()) {
      void* block = size.free.back();
      size.free.pop_back();
      return block;
    }
  }
  // Allocate outside the lock so other threads are not held up.
  try {
    return ::operator new(bytes);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex);
    sizes[bytes].in_use -= 1;
    throw;
  }
}

void HistBlockPool::give(void* block, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  SizeClass& size = sizes[bytes];
  // No longer in use even if the list cannot grow (the caller frees it then).
  if (size.in_use > 0) size.in_use -= 1;
  size.free.push_back(block);
}

void HistBlockPool::begin_use() {
  std::lock_guard<std::mutex> lock(mutex);
  users += 1;
  uses_on_this_thread += 1;
}

void HistBlockPool::end_use() noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  uses_on_this_thread -= 1;
  if (users > 0) users -= 1;
  if (users == 0) trim();
}

void HistBlockPool::trim() noexcept {
  for (auto it = sizes.begin(); it != sizes.end();) {
    SizeClass& size = it->second;
    // Two spans, so that trees whose shapes alternate do not free and
    // allocate again every time.
    const std::size_t wanted = std::max(size.peak, size.last_peak);
    const std::size_t keep = wanted > size.in_use ? wanted - size.in_use : 0;
    if (size.free.size() > keep) {
      // The oldest go; the most recently given stay warm in the cache.
      const std::size_t extra = size.free.size() - keep;
      for (std::size_t i = 0; i < extra; ++i) ::operator delete(size.free[i]);
      size.free.erase(size.free.begin(), size.free.begin() + static_cast<std::ptrdiff_t>(extra));
    }
    size.last_peak = size.peak;
    size.peak = size.in_use;
    if (size.free.empty() && size.in_use == 0 && size.last_peak == 0) {
      it = sizes.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t HistBlockPool::held_bytes() {
  std::lock_guard<std::mutex> lock(mutex);
  std::size_t total = 0;
  for (const auto& [bytes, size] : sizes) total += bytes * size.free.size();
  return total;
}

}  // namespace detail

Histogram::Histogram(std::size_t n_cells) {
  *this = unset(n_cells);
  std::fill(begin_, end_, HistCell{});
}

Histogram Histogram::unset(std::size_t n_cells) {
  Histogram out;
  if (n_cells == 0) return out;
  const std::size_t bytes = n_cells * sizeof(HistCell);
  auto* cells = static_cast<HistCell*>(detail::HistBlockPool::instance().take(bytes));
  out.begin_ = cells;
  out.end_ = cells + n_cells;
  out.cap_ = cells + n_cells;
  return out;
}

void Histogram::release() noexcept {
  if (begin_ == nullptr) return;
  // give() appends to a vector and could in principle fail to grow it; a
  // histogram destructor must not throw, so such a block is freed instead.
  try {
    detail::HistBlockPool::instance().give(begin_, capacity_bytes());
  } catch (...) {
    ::operator delete(begin_);
  }
  begin_ = end_ = cap_ = nullptr;
}

}  // namespace tavrel
