#pragma once
// The CUDA runtime as the backend's host code sees it: every runtime call the
// backend makes, in the project's own types, so that host code compiles
// without CUDA headers. Exactly one implementation is linked: the real one
// over the CUDA runtime, one without a device, or a test double. All calls
// act on the calling thread's current device and on the legacy default
// stream (stream 0).

#include <cstddef>
#include <cstdint>

namespace tavrel::cuda_detail::rt {

// A call's result in the runtime's own numbering, so codes pass through the
// real implementation unchanged. Only the codes the other implementations
// produce are named here.
using Status = int;
inline constexpr Status kSuccess = 0;
inline constexpr Status kErrorInvalidValue = 1;
inline constexpr Status kErrorMemoryAllocation = 2;
inline constexpr Status kErrorInvalidConfiguration = 9;
inline constexpr Status kErrorNoDevice = 100;
inline constexpr Status kErrorInvalidDevice = 101;
inline constexpr Status kErrorIllegalAddress = 700;
inline constexpr Status kErrorLaunchTimeout = 702;
inline constexpr Status kErrorLaunchFailure = 719;
inline constexpr Status kErrorNotSupported = 801;

enum class Attribute : int {
  memory_pools_supported,            // nonzero when the device has stream-ordered pools
  max_shared_memory_per_block_optin  // bytes of shared memory a block may opt in to
};

enum class CopyKind : int { host_to_device, device_to_host, device_to_device };

using MemPool = void*;  // opaque handle of a device's memory pool
using Event = void*;    // opaque handle of a timing event

Status get_device_count(int& count);
Status set_device(int device);
Status get_device(int& device);
Status device_get_attribute(int& value, Attribute attribute, int device);
Status device_get_default_mem_pool(MemPool& pool, int device);
// The pool keeps up to `bytes` of freed memory instead of returning it.
Status mem_pool_set_release_threshold(MemPool pool, std::uint64_t bytes);

Status malloc_device(void*& ptr, std::size_t bytes);  // synchronous allocation
Status malloc_async(void*& ptr, std::size_t bytes);   // from the current device's pool, ordered on stream 0
Status free_device(void* ptr);
Status free_async(void* ptr);                         // ordered on stream 0
Status host_alloc(void*& ptr, std::size_t bytes);     // page-locked host memory, default flags
Status free_host(void* ptr);
Status mem_get_info(std::size_t& free_bytes, std::size_t& total_bytes);

// Blocking copy: waits for earlier work on stream 0 and returns when done.
Status memcpy(void* dst, const void* src, std::size_t bytes, CopyKind kind);
// Copy queued on stream 0.
Status memcpy_async(void* dst, const void* src, std::size_t bytes, CopyKind kind);
Status memset(void* ptr, int value, std::size_t bytes);
Status device_synchronize();

// The last error of any call on this thread, which it resets (an error that
// leaves the device unusable stays).
Status get_last_error();
const char* get_error_string(Status status);

Status event_create(Event& event);
Status event_record(Event event);  // on stream 0
Status event_elapsed_time(float& milliseconds, Event start, Event end);
Status event_destroy(Event event);

}  // namespace tavrel::cuda_detail::rt
