#pragma once
// What the kernel executor (cuda_host/executor.hpp) needs of the fake
// device: the launch gate, the shared-memory limits, the checks of pointer
// arguments and guard bytes, the fault reports and guarded memory.

#include <cstddef>
#include <cstdint>
#include <string>

#include "cuda/launch.hpp"
#include "cuda/rt.hpp"

namespace tavrel::fake_cuda::internal {

namespace rt = cuda_detail::rt;

// Logs the launch and applies injected failures, the sticky error and the
// shape rules; true when the kernel is to run.
bool begin_launch(const char* kernel, const cuda_detail::LaunchShape& shape);
// Raises `kernel`'s limit of dynamic shared memory per block (the device's
// opt-in); fails like the runtime beyond the machine's opt-in maximum.
rt::Status set_max_dynamic_shared(const char* kernel, int bytes);

// The shared memory a block of `kernel` may use, static and dynamic
// together: 48 KiB (or less on a smaller device) unless the kernel opted in,
// else the device's opt-in limit.
struct SharedLimits {
  std::uint64_t total = 0;
  bool opted_in = false;
};
SharedLimits shared_limits(const char* kernel);

// A launch that failed or a kernel that faulted: a violation naming the
// kernel, and `status` as the last error (sticky: every later call reports
// it, as after a fault that leaves the device unusable).
void launch_fault(const char* kernel, const std::string& what, rt::Status status, bool sticky);

// Where `address` lies relative to the device blocks, for a fault report.
std::string describe_address(const void* address);

// Whether a kernel may be given `p`: null, or a pointer into a live device
// block or just past its end.
bool device_pointer(const void* p);

// After a launch that ran: guard bytes beside device blocks that the kernel
// changed are a violation and an illegal address (sticky) unless the launch
// already `faulted`; either way they are set again.
void end_launch(const char* kernel, bool faulted);

// `bytes` of read-write memory, rounded up to whole pages, between two
// inaccessible pages, so that an access past either end faults at once;
// null when the mapping fails. unmap_guarded takes the same `bytes`.
unsigned char* map_guarded(std::size_t bytes);
void unmap_guarded(unsigned char* usable, std::size_t bytes);

}  // namespace tavrel::fake_cuda::internal
