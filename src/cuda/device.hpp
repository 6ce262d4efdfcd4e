#pragma once
// Devices and device memory: whether a usable CUDA device exists, making the
// configured device current, the one error form of failed runtime calls, and
// the two memory types every device step builds on. CUDA-free.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

#include "cuda/rt.hpp"

namespace tavrel {

// True when the runtime answers and reports at least one device. Never throws.
bool cuda_available() noexcept;

// Makes device `device_id` current. Id 0 without any visible device is not an
// error (nothing is selected); any other unusable id is a ConfigError.
void select_device(std::uint32_t device_id);

namespace cuda_detail {

// Throws std::runtime_error "cuda: <what>: <runtime's error text>" unless
// `err` is success. The error is taken off the runtime's last-error state
// first, so that a later launch check does not report it again.
void cuda_check(rt::Status err, const char* what);

// Takes a tolerated failure off the runtime's last-error state.
void clear_last_error() noexcept;

// Whether device memory comes from the device's stream-ordered pool: decided
// once per process, at the first device allocation.
bool use_memory_pool();

// The decision itself, made afresh on every call: no pool when
// TAVREL_CUDA_SYNC_ALLOC is present, when the current device cannot be read,
// has no pool support, or its pool cannot be had; otherwise the pool is set to
// keep freed memory and the answer is yes.
bool decide_memory_pool();

// A device block of `bytes` bytes: "mallocAsync" in pool mode, else "malloc".
void* device_allocate(std::size_t bytes);
// Frees a device block by the pool rule; null is ignored, failures too.
void device_release(void* ptr) noexcept;
// A page-locked host block ("hostAlloc"), and its release (failures ignored).
void* pinned_allocate(std::size_t bytes);
void pinned_release(void* ptr) noexcept;

// Bytes of `count` elements of `size` bytes; std::bad_alloc when that
// overflows size_t.
inline std::size_t checked_bytes(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) throw std::bad_alloc();
  return count * size;
}

// One owner of one grow-only device block of T. Contents are undefined after
// every reservation that allocates.
template <class T>
class DeviceBuffer {
 public:
  T* ptr = nullptr;           // null exactly when capacity is 0
  std::size_t capacity = 0;   // elements, not bytes

  DeviceBuffer() = default;
  ~DeviceBuffer() { device_release(ptr); }
  DeviceBuffer(DeviceBuffer&& other) noexcept : ptr(other.ptr), capacity(other.capacity) {
    other.ptr = nullptr;
    other.capacity = 0;
  }
  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
    if (this != &other) {
      device_release(ptr);
      ptr = other.ptr;
      capacity = other.capacity;
      other.ptr = nullptr;
      other.capacity = 0;
    }
    return *this;
  }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  // Capacity at least n: the first reservation allocates exactly n, later
  // growth doubles the old capacity until it covers n. Old contents are not
  // kept. When the allocation fails the buffer is left empty.
  void reserve(std::size_t n) {
    if (capacity >= n) return;
    std::size_t c = capacity > 0 ? capacity : n;
    while (c < n) c = c > std::numeric_limits<std::size_t>::max() / 2 ? n : c * 2;
    const std::size_t bytes = checked_bytes(c, sizeof(T));
    device_release(ptr);
    ptr = nullptr;
    capacity = 0;
    ptr = static_cast<T*>(device_allocate(bytes));
    capacity = c;
  }
};

// A page-locked host block paired with a device buffer, for small uploads
// that run asynchronously.
template <class T>
class PinnedUpload {
 public:
  T* host = nullptr;
  std::size_t host_capacity = 0;
  DeviceBuffer<T> device;

  PinnedUpload() = default;
  ~PinnedUpload() { pinned_release(host); }
  PinnedUpload(const PinnedUpload&) = delete;
  PinnedUpload& operator=(const PinnedUpload&) = delete;

  // Room for n elements on both sides; returns the host block for the caller
  // to fill. The host block grows to exactly n and never shrinks.
  T* prepare(std::size_t n) {
    device.reserve(n);
    if (host_capacity < n) {
      const std::size_t bytes = checked_bytes(n, sizeof(T));
      pinned_release(host);
      host = nullptr;
      host_capacity = 0;
      host = static_cast<T*>(pinned_allocate(bytes));
      host_capacity = n;
    }
    return host;
  }

  // Queues the copy of the first n host elements to the device.
  void upload(std::size_t n) {
    cuda_check(rt::memcpy_async(device.ptr, host, n * sizeof(T), rt::CopyKind::host_to_device), "pinned upload");
  }
};

}  // namespace cuda_detail
}  // namespace tavrel
