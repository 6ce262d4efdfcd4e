// The runtime calls of a library built without CUDA: no device exists, every
// device call fails, and a failure is remembered as the last error.

#include "cuda/rt.hpp"

namespace tavrel::cuda_detail::rt {
namespace {

// One value per thread, so a failure on one thread is neither seen nor cleared by another.
thread_local Status last_error = kSuccess;

// Returns the code and also stores it, serving callers that test the result and those that ask
// get_last_error later.
Status no_device() {
  last_error = kErrorNoDevice;
  return kErrorNoDevice;
}

}  // namespace

Status get_device_count(int& count) {
  // Outputs are set before failing, so a caller that ignores the status sees zero devices.
  count = 0;
  return no_device();
}
Status set_device(int) { return no_device(); }
// This call and the attribute query leave their output argument as the caller set it.
Status get_device(int&) { return no_device(); }
Status device_get_attribute(int&, Attribute, int) { return no_device(); }
Status device_get_default_mem_pool(MemPool& pool, int) {
  pool = nullptr;
  return no_device();
}
Status mem_pool_set_release_threshold(MemPool, std::uint64_t) { return no_device(); }
Status malloc_device(void*& ptr, std::size_t) {
  ptr = nullptr;
  return no_device();
}
Status malloc_async(void*& ptr, std::size_t) {
  ptr = nullptr;
  return no_device();
}
Status free_device(void*) { return no_device(); }
Status free_async(void*) { return no_device(); }
Status host_alloc(void*& ptr, std::size_t) {
  ptr = nullptr;
  return no_device();
}
Status free_host(void*) { return no_device(); }
Status mem_get_info(std::size_t& free_bytes, std::size_t& total_bytes) {
  free_bytes = 0;
  total_bytes = 0;
  return no_device();
}
// Fails whatever the size, so even a zero-byte copy reports an error.
Status memcpy(void*, const void*, std::size_t, CopyKind) { return no_device(); }
Status memcpy_async(void*, const void*, std::size_t, CopyKind) { return no_device(); }
Status memset(void*, int, std::size_t) { return no_device(); }
Status device_synchronize() { return no_device(); }

Status get_last_error() {
  // Read before the reset: after one failure the first call returns 100 and a second returns 0.
  const Status err = last_error;
  last_error = kSuccess;
  return err;
}

const char* get_error_string(Status status) {
  // Every other code gets the same text, whichever call produced it.
  if (status == kSuccess) return "no error";
  return "this build of the library has no CUDA support";
}

Status event_create(Event& event) {
  event = nullptr;
  return no_device();
}
Status event_record(Event) { return no_device(); }
Status event_elapsed_time(float& milliseconds, Event, Event) {
  milliseconds = 0.0f;
  return no_device();
}
Status event_destroy(Event) { return no_device(); }

}  // namespace tavrel::cuda_detail::rt
