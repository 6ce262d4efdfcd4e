// C entry points of the fake device for the Python tests (through ctypes):
// device memory to hand out as DLPack arrays, the launch log and the
// device's leftovers.

#include <cstddef>
#include <cstring>

#include "fake_cuda/fake_cuda.hpp"

namespace rt = tavrel::cuda_detail::rt;
namespace fake = tavrel::fake_cuda;

extern "C" {

// A new machine of `devices` devices (logs and violations cleared).
void tavrel_fake_reset(int devices) {
  fake::Machine machine;
  machine.devices = devices;
  fake::reset(machine);
}

// `bytes` of device memory holding a copy of `host`; null on failure.
void* tavrel_fake_device_copy(const void* host, std::size_t bytes) {
  void* ptr = nullptr;
  if (rt::malloc_device(ptr, bytes) != rt::kSuccess) return nullptr;
  if (rt::memcpy(ptr, host, bytes, rt::CopyKind::host_to_device) != rt::kSuccess) return nullptr;
  return ptr;
}

void tavrel_fake_device_free(void* ptr) { (void)rt::free_device(ptr); }

// Launches whose kernel name begins with `prefix`.
int tavrel_fake_launches(const char* prefix) {
  int n = 0;
  for (const auto& l : fake::launches()) n += l.kernel.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

void tavrel_fake_clear_logs() { fake::clear_logs(); }
std::size_t tavrel_fake_live_blocks() { return fake::live_device_blocks(); }
int tavrel_fake_violations() { return static_cast<int>(fake::violations().size()); }
int tavrel_fake_current_device() { return fake::current_device(); }

}  // extern "C"
