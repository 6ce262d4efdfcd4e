#pragma once
// How much more memory this process can get: its allocations fail at the
// first of several limits, not only at the machine's physical memory.

#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>

namespace tavrel {

// The least of: the machine's physical memory; what the address-space and
// data-segment limits (RLIMIT_AS, RLIMIT_DATA, as `ulimit -v` and batch
// systems set) leave beside what the process already maps; and what the
// memory cgroup's limit (v2 memory.max, v1 memory.limit_in_bytes, at every
// level up from the process's group) leaves beside the group's usage, its
// reclaimable file cache not counted. 0 when nothing is known; at least 1
// otherwise.
std::uint64_t available_memory_bytes();

// A std::bad_alloc that says what ran out ("model: out of memory while
// writing 'm.tvl'"). Its text lives in the object, so that throwing it needs
// no memory beyond the exception's own, which the runtime takes from its
// emergency pool when the heap is exhausted.
class OutOfMemory : public std::bad_alloc {
 public:
  // The parts joined, cut (ending in "...") if longer than a path can be.
  explicit OutOfMemory(std::initializer_list<std::string_view> parts) noexcept;
  const char* what() const noexcept override { return text_; }

 private:
  char text_[4352];
};

namespace detail {

// The same from given sources, for tests: `cgroup_root` is where the cgroup
// file systems are mounted ("/sys/fs/cgroup") and `proc_cgroup` the text of
// /proc/self/cgroup.
std::uint64_t available_memory_bytes(const std::string& cgroup_root, const std::string& proc_cgroup);

}  // namespace detail
}  // namespace tavrel
