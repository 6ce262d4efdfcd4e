#pragma once
// Per-node, per-feature gradient histograms and the process-wide pool that
// recycles their storage. Growing a tree creates and destroys many histograms
// of the same few sizes, so blocks go back to the pool instead of the
// allocator and are handed out again for exactly the same byte size.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tavrel {

// One histogram bin: the gradient and hessian sums of the node's rows whose
// bin this is. Also carries a child's totals where the growers need them.
struct HistCell {
  float grad = 0.0f;
  float hess = 0.0f;
};
static_assert(sizeof(HistCell) == 8, "a histogram cell is two packed floats");

namespace detail {

// Free lists of histogram blocks keyed by their exact byte size. The pool
// lives as long as the process. While a tree grows every block comes back
// for reuse; when the last tree growing in the process ends, each size keeps
// only as many blocks as were in use at once during the last two such spans
// and frees the rest, so trainings with other sizes (another max_bin, other
// features) do not pile up blocks that nothing takes again.
class HistBlockPool {
 public:
  static HistBlockPool& instance();

  // A block of exactly `bytes` bytes, not zeroed: the most recently given
  // block of that size, else a fresh one (allocated outside the lock).
  void* take(std::size_t bytes);
  // Keeps `block` for reuse by a later take of the same size.
  void give(void* block, std::size_t bytes);

  // Held by each growing tree (see Use): the end of the last one trims the
  // free lists.
  void begin_use();
  void end_use() noexcept;

  class Use {
   public:
    Use() { instance().begin_use(); }
    ~Use() { instance().end_use(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
  };

  // Bytes of the blocks on the free lists (the blocks in use not counted).
  std::size_t held_bytes();

  HistBlockPool(const HistBlockPool&) = delete;
  HistBlockPool& operator=(const HistBlockPool&) = delete;
  ~HistBlockPool() = delete;

  // The blocks of one byte size.
  struct SizeClass {
    std::vector<void*> free;     // last in, first out
    std::size_t in_use = 0;      // taken and not given back
    std::size_t peak = 0;        // most in use at once since the last trim
    std::size_t last_peak = 0;   // the same over the span before
  };

  std::mutex mutex;  // guards sizes and users
  std::unordered_map<std::size_t, SizeClass> sizes;
  std::size_t users = 0;  // Uses alive

 private:
  HistBlockPool();
  // Under the mutex: frees the free blocks beyond what the last two spans
  // had in use at once, and forgets sizes that hold nothing.
  void trim() noexcept;
};

}  // namespace detail

// One node's histogram of one feature: an owning buffer of cells whose block
// comes from and returns to the pool. A histogram of a feature that is not
// sampled is empty and owns no block.
class Histogram {
 public:
  Histogram() noexcept = default;
  // n cells, all zero; n = 0 gives an empty histogram without a block.
  explicit Histogram(std::size_t n_cells);
  // n cells whose values are unspecified, for a writer that sets every cell
  // before any is read (so a reused block is not written twice).
  static Histogram unset(std::size_t n_cells);

  Histogram(Histogram&& other) noexcept
      : begin_(other.begin_), end_(other.end_), cap_(other.cap_) {
    other.begin_ = other.end_ = other.cap_ = nullptr;
  }
  Histogram& operator=(Histogram&& other) noexcept {
    if (this != &other) {
      release();
      begin_ = other.begin_;
      end_ = other.end_;
      cap_ = other.cap_;
      other.begin_ = other.end_ = other.cap_ = nullptr;
    }
    return *this;
  }
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;
  ~Histogram() { release(); }

  std::size_t size() const noexcept { return static_cast<std::size_t>(end_ - begin_); }
  bool empty() const noexcept { return begin_ == end_; }
  // Size of the owned block in bytes (0 when empty).
  std::size_t capacity_bytes() const noexcept {
    return static_cast<std::size_t>(reinterpret_cast<const char*>(cap_) -
                                    reinterpret_cast<const char*>(begin_));
  }

  HistCell* data() noexcept { return begin_; }
  const HistCell* data() const noexcept { return begin_; }
  HistCell* begin() noexcept { return begin_; }
  HistCell* end() noexcept { return end_; }
  const HistCell* begin() const noexcept { return begin_; }
  const HistCell* end() const noexcept { return end_; }
  HistCell& operator[](std::size_t bin) noexcept { return begin_[bin]; }
  const HistCell& operator[](std::size_t bin) const noexcept { return begin_[bin]; }

 private:
  void release() noexcept;

  HistCell* begin_ = nullptr;
  HistCell* end_ = nullptr;
  HistCell* cap_ = nullptr;
};

}  // namespace tavrel
