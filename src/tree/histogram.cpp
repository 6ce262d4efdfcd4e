#include "tree/histogram.hpp"

#include <pthread.h>

#include <algorithm>
#include <new>

namespace tavrel {
namespace detail {

namespace {

// A child of fork() holds only the forking thread: a lock another thread
// held at that moment would stay held in the child for ever. So a fork waits
// for the pool's lock, and both processes release it afterwards.
void lock_before_fork() noexcept { HistBlockPool::instance().mutex.lock(); }
void unlock_after_fork() noexcept { HistBlockPool::instance().mutex.unlock(); }

// Registered when the library loads, before any thread can take the lock.
[[maybe_unused]] const bool fork_handlers_registered =
    ::pthread_atfork(&lock_before_fork, &unlock_after_fork, &unlock_after_fork) == 0;

}  // namespace

HistBlockPool::HistBlockPool() { free_lists.max_load_factor(1.0f); }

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
    std::vector<void*>& list = free_lists[bytes];
    if (!list.empty()) {
      void* block = list.back();
      list.pop_back();
      return block;
    }
  }
  // Allocate outside the lock so other threads are not held up.
  return ::operator new(bytes);
}

void HistBlockPool::give(void* block, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  free_lists[bytes].push_back(block);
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
