#pragma once
// How much more memory this process can get: its allocations fail at the
// first of several limits, not only at the machine's physical memory.

#include <cstdint>
#include <string>

namespace tavrel {

// The least of: the machine's physical memory; what the address-space and
// data-segment limits (RLIMIT_AS, RLIMIT_DATA, as `ulimit -v` and batch
// systems set) leave beside what the process already maps; and what the
// memory cgroup's limit (v2 memory.max, v1 memory.limit_in_bytes, at every
// level up from the process's group) leaves beside the group's usage, its
// reclaimable file cache not counted. 0 when nothing is known; at least 1
// otherwise.
std::uint64_t available_memory_bytes();

namespace detail {

// The same from given sources, for tests: `cgroup_root` is where the cgroup
// file systems are mounted ("/sys/fs/cgroup") and `proc_cgroup` the text of
// /proc/self/cgroup.
std::uint64_t available_memory_bytes(const std::string& cgroup_root, const std::string& proc_cgroup);

}  // namespace detail
}  // namespace tavrel
