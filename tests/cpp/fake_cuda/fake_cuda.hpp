#pragma once
// A device of our own for the tests, linked in place of the CUDA runtime:
// device memory lives in host memory (256-byte aligned; filled with a 0xA5
// pattern when allocated, so unwritten cells show; between inaccessible
// pages and guard bytes, so that a kernel's access beside a block faults or
// is found after the launch, rt_fake.cpp), every allocation is logged, any
// call can be made to fail, a failed call sets the last error as the runtime
// does, and each launch has its shape checked against the hardware limits
// and runs the real kernel (src/cuda/real/) on the host executor of
// cuda_host/. Misuse that a real device would punish or leave undefined (a
// copy past a block, a host pointer where device memory belongs, a launch of
// no blocks, a kernel fault the executor finds) is recorded as a violation;
// FakeDeviceTest fails a test that leaves one, or that leaves device or
// pinned memory behind.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cuda/launch.hpp"
#include "cuda/rt.hpp"

namespace tavrel::fake_cuda {

namespace rt = cuda_detail::rt;

enum class Call {
  get_device_count,
  set_device,
  get_device,
  device_get_attribute,
  device_get_default_mem_pool,
  mem_pool_set_release_threshold,
  malloc_device,
  malloc_async,
  free_device,
  free_async,
  host_alloc,
  free_host,
  mem_get_info,
  memcpy,
  memcpy_async,
  memset,
  device_synchronize,
  event_create,
  event_record,
  event_elapsed_time,
  event_destroy,
  launch,
  func_set_attribute,  // a kernel's dynamic shared-memory limit
  n_calls
};

struct Machine {
  int devices = 1;
  bool memory_pools = true;
  int shared_optin = 49152;           // bytes of shared memory a block may opt in to
  std::size_t memory = std::size_t{1} << 32;  // device bytes
};

// A new machine: logs, counters, injected failures, violations, the sticky
// error and this thread's last error are cleared; device 0 is current.
// Blocks still allocated stay (release_all frees them).
void reset(const Machine& machine = {});

// The (skip + 1)-th call of `call` from now on and the times - 1 calls after
// it (every later call when times is negative) fail with `status`, changing
// nothing else.
void fail(Call call, rt::Status status, int skip = 0, int times = 1);

struct AllocRecord {
  Call call;
  std::size_t bytes;
};
struct CopyRecord {
  Call call;  // memcpy, memcpy_async or memset
  rt::CopyKind kind;
  std::size_t bytes;
};
struct LaunchRecord {
  std::string kernel;
  cuda_detail::LaunchShape shape;
};

std::vector<AllocRecord> allocations();  // allocations and frees in order
std::vector<CopyRecord> copies();
std::vector<LaunchRecord> launches();    // every launch asked for, run or not
int calls(Call call);
void clear_logs();

int current_device();
std::size_t live_device_blocks();
std::size_t live_device_bytes();
std::size_t live_host_blocks();

// Moves the device clock that events read.
void advance_clock(double milliseconds);

std::vector<std::string> violations();
void clear_violations();
// Frees every block still allocated.
void release_all();

// `n` elements of device memory starting at `device` (a violation, and an
// empty result, unless they lie in one live device block).
void read_device(const void* device, std::size_t bytes, void* out);
template <class T>
std::vector<T> device_contents(const T* device, std::size_t n) {
  std::vector<T> out(n);
  read_device(device, n * sizeof(T), out.data());
  return out;
}

// Resets the machine before each test and checks after it that no violation
// was recorded and no block is left.
class FakeDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override;
};

}  // namespace tavrel::fake_cuda
