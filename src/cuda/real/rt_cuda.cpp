// The runtime calls of the backend over the CUDA runtime itself.

#include <cuda_runtime_api.h>

#include "cuda/rt.hpp"

namespace tavrel::cuda_detail::rt {
namespace {

// Checked at compile time: the project's codes must equal CUDA's, since status() only casts. A
// differing number stops the build instead of misreporting errors.
static_assert(kSuccess == cudaSuccess);
static_assert(kErrorInvalidValue == cudaErrorInvalidValue);
static_assert(kErrorMemoryAllocation == cudaErrorMemoryAllocation);
static_assert(kErrorInvalidConfiguration == cudaErrorInvalidConfiguration);
static_assert(kErrorNoDevice == cudaErrorNoDevice);
static_assert(kErrorInvalidDevice == cudaErrorInvalidDevice);
static_assert(kErrorIllegalAddress == cudaErrorIllegalAddress);
static_assert(kErrorLaunchTimeout == cudaErrorLaunchTimeout);
static_assert(kErrorLaunchFailure == cudaErrorLaunchFailure);
static_assert(kErrorNotSupported == cudaErrorNotSupported);

// Codes without a name in rt.hpp pass through as well, and get_error_string can cast them back for
// CUDA's own text.
Status status(cudaError_t err) { return static_cast<Status>(err); }

cudaMemcpyKind copy_kind(CopyKind kind) {
  switch (kind) {
    case CopyKind::host_to_device:
      return cudaMemcpyHostToDevice;
    case CopyKind::device_to_host:
      return cudaMemcpyDeviceToHost;
    case CopyKind::device_to_device:
      return cudaMemcpyDeviceToDevice;
  }
  // Reached only by a value outside the enumerators; CUDA then infers the direction from the
  // pointers.
  return cudaMemcpyDefault;
}

}  // namespace

Status get_device_count(int& count) { return status(cudaGetDeviceCount(&count)); }
Status set_device(int device) { return status(cudaSetDevice(device)); }
Status get_device(int& device) { return status(cudaGetDevice(&device)); }

Status device_get_attribute(int& value, Attribute attribute, int device) {
  // Everything but memory_pools_supported maps to the shared-memory limit, so a new Attribute
  // needs its own branch here.
  const cudaDeviceAttr attr = attribute == Attribute::memory_pools_supported
                                  ? cudaDevAttrMemoryPoolsSupported
                                  : cudaDevAttrMaxSharedMemoryPerBlockOptin;
  return status(cudaDeviceGetAttribute(&value, attr, device));
}

Status device_get_default_mem_pool(MemPool& pool, int device) {
  // CUDA fills a typed handle, which a void* reference cannot stand in for, so a local takes it.
  // It starts null and is passed on even when the call fails.
  cudaMemPool_t handle = nullptr;
  const cudaError_t err = cudaDeviceGetDefaultMemPool(&handle, device);
  pool = handle;
  return status(err);
}

Status mem_pool_set_release_threshold(MemPool pool, std::uint64_t bytes) {
  // The setter takes the address of the value, hence a local variable of the attribute's type.
  unsigned long long threshold = bytes;  // the attribute is a 64-bit unsigned value
  return status(cudaMemPoolSetAttribute(static_cast<cudaMemPool_t>(pool), cudaMemPoolAttrReleaseThreshold, &threshold));
}

Status malloc_device(void*& ptr, std::size_t bytes) { return status(cudaMalloc(&ptr, bytes)); }
// A value-initialized stream handle is null, which CUDA takes as the default stream.
Status malloc_async(void*& ptr, std::size_t bytes) { return status(cudaMallocAsync(&ptr, bytes, cudaStream_t{})); }
Status free_device(void* ptr) { return status(cudaFree(ptr)); }
// Freed in stream order, so work queued earlier on stream 0 can still use the memory.
Status free_async(void* ptr) { return status(cudaFreeAsync(ptr, cudaStream_t{})); }
Status host_alloc(void*& ptr, std::size_t bytes) { return status(cudaHostAlloc(&ptr, bytes, cudaHostAllocDefault)); }
// Pairs with host_alloc; page-locked memory must not go to the ordinary free.
Status free_host(void* ptr) { return status(cudaFreeHost(ptr)); }
Status mem_get_info(std::size_t& free_bytes, std::size_t& total_bytes) {
  return status(cudaMemGetInfo(&free_bytes, &total_bytes));
}

Status memcpy(void* dst, const void* src, std::size_t bytes, CopyKind kind) {
  return status(cudaMemcpy(dst, src, bytes, copy_kind(kind)));
}
// May return before the copy has run, so both buffers must stay valid and the source unchanged
// until stream 0 has passed it.
Status memcpy_async(void* dst, const void* src, std::size_t bytes, CopyKind kind) {
  return status(cudaMemcpyAsync(dst, src, bytes, copy_kind(kind), cudaStream_t{}));
}
Status memset(void* ptr, int value, std::size_t bytes) { return status(cudaMemset(ptr, value, bytes)); }
Status device_synchronize() { return status(cudaDeviceSynchronize()); }

// A kernel launch expression returns no status, so this is how a refused launch is noticed.
Status get_last_error() { return status(cudaGetLastError()); }
const char* get_error_string(Status err) { return cudaGetErrorString(static_cast<cudaError_t>(err)); }

Status event_create(Event& event) {
  cudaEvent_t handle = nullptr;
  const cudaError_t err = cudaEventCreate(&handle);
  event = handle;
  return status(err);
}
// The event completes once the work queued before it on stream 0 has finished, so a pair of events
// brackets the work between them.
Status event_record(Event event) { return status(cudaEventRecord(static_cast<cudaEvent_t>(event), cudaStream_t{})); }
// Both events must have been recorded and have completed, or CUDA returns an error. The result is
// in milliseconds, whereas CudaProfile holds seconds.
Status event_elapsed_time(float& milliseconds, Event start, Event end) {
  return status(
      cudaEventElapsedTime(&milliseconds, static_cast<cudaEvent_t>(start), static_cast<cudaEvent_t>(end)));
}
Status event_destroy(Event event) { return status(cudaEventDestroy(static_cast<cudaEvent_t>(event))); }

}  // namespace tavrel::cuda_detail::rt
