#pragma once
// Buffers whose size the input decides (rows x classes score matrices, the
// outputs of a prediction): one that cannot be had is refused with an
// OutOfMemory (a std::bad_alloc) that names its figure and size, never a
// bare std::bad_alloc, and before any of it is written when the process
// plainly cannot get it.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::internal {

// Needs below this are not checked against what the process can get
// (finding that out costs a few file reads).
inline constexpr std::uint64_t kMemoryCheckFloorBytes = std::uint64_t{64} << 20;

// "<rows> rows x <K> classes".
std::string class_figure(std::size_t rows, std::size_t n_classes);

// Throws OutOfMemory "<who>: <figure> need <size> for <what>; this process
// can get <size> more" when `bytes` is above `available` (0: not known,
// nothing is checked).
void check_memory(const char* who, std::string_view figure, double bytes, std::string_view what,
                  std::uint64_t available);

// check_memory against available_memory_bytes(), for `bytes` of at least
// kMemoryCheckFloorBytes.
void check_memory(const char* who, std::string_view figure, double bytes, std::string_view what);

// OutOfMemory "<who>: <figure> need <size> for <what>; out of memory", for
// an allocation that failed.
[[noreturn]] void out_of_memory(const char* who, std::string_view figure, double bytes, std::string_view what);

// `count` value-initialised values of T for `what` of `figure`: checked
// first (check_memory), and a failed allocation is out_of_memory.
template <class T>
std::vector<T> sized_buffer(const char* who, std::string_view figure, std::size_t count, std::string_view what) {
  const double bytes = static_cast<double>(count) * static_cast<double>(sizeof(T));
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) out_of_memory(who, figure, bytes, what);
  check_memory(who, figure, bytes, what);
  try {
    return std::vector<T>(count);
  } catch (const std::bad_alloc&) {
    out_of_memory(who, figure, bytes, what);
  }
}

}  // namespace tavrel::internal
