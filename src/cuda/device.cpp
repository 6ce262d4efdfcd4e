/*
 * Wraps the CUDA runtime's device selection and memory calls. Failures take one of two forms:
 * allocations throw through cuda_check, while releases and probes clear the runtime's last error
 * and carry on. The first device allocation or release fixes the pool choice for the process,
 * judged on the device current at that moment.
 */
#include "cuda/device.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "config/config.hpp"

namespace tavrel {
namespace cuda_detail {

void clear_last_error() noexcept { (void)rt::get_last_error(); }

void cuda_check(rt::Status err, const char* what) {
  if (err == rt::kSuccess) return;
  // Clearing loses nothing, as the message is made from err and not from the last-error state.
  clear_last_error();
  throw std::runtime_error(std::string("cuda: ") + what + ": " + rt::get_error_string(err));
}

bool decide_memory_pool() {
  // Only the variable's presence counts; even a value of 0 turns the pool off.
  if (std::getenv("TAVREL_CUDA_SYNC_ALLOC") != nullptr) return false;
  int device = 0;
  if (rt::get_device(device) != rt::kSuccess) {
    clear_last_error();
    return false;
  }
  int supported = 0;
  if (rt::device_get_attribute(supported, rt::Attribute::memory_pools_supported, device) != rt::kSuccess) {
    clear_last_error();
    return false;
  }
  if (supported == 0) return false;
  rt::MemPool pool = nullptr;
  if (rt::device_get_default_mem_pool(pool, device) != rt::kSuccess) {
    clear_last_error();
    return false;
  }
  // Keep freed memory for reuse rather than handing it back at every
  // synchronisation; a refusal only costs speed.
  if (rt::mem_pool_set_release_threshold(pool, ~std::uint64_t{0}) != rt::kSuccess) clear_last_error();
  return true;
}

bool use_memory_pool() {
  // Decided once because a block must be freed by the same family of calls that allocated it; a
  // changed answer would mix the two.
  static const bool pool = decide_memory_pool();
  return pool;
}

void* device_allocate(std::size_t bytes) {
  void* ptr = nullptr;
  if (use_memory_pool()) {
    cuda_check(rt::malloc_async(ptr, bytes), "mallocAsync");
  } else {
    cuda_check(rt::malloc_device(ptr, bytes), "malloc");
  }
  return ptr;
}

void device_release(void* ptr) noexcept {
  if (ptr == nullptr) return;
  // Buffer destructors end up here, so a failed free is cleared and never thrown.
  const rt::Status status = use_memory_pool() ? rt::free_async(ptr) : rt::free_device(ptr);
  if (status != rt::kSuccess) clear_last_error();
}

void* pinned_allocate(std::size_t bytes) {
  void* ptr = nullptr;
  cuda_check(rt::host_alloc(ptr, bytes), "hostAlloc");
  return ptr;
}

void pinned_release(void* ptr) noexcept {
  if (ptr == nullptr) return;
  if (rt::free_host(ptr) != rt::kSuccess) clear_last_error();
}

}  // namespace cuda_detail

bool cuda_available() noexcept {
  int count = 0;
  if (cuda_detail::rt::get_device_count(count) != cuda_detail::rt::kSuccess) {
    cuda_detail::clear_last_error();
    return false;
  }
  return count > 0;
}

void select_device(std::uint32_t device_id) {
  namespace rt = cuda_detail::rt;
  int count = 0;
  if (rt::get_device_count(count) != rt::kSuccess) {
    // A failed query counts as no devices, so a nonzero id then gets the out-of-range error with a
    // count of 0.
    count = 0;
    cuda_detail::clear_last_error();
  }
  if (device_id == 0) {
    if (count > 0 && rt::set_device(0) != rt::kSuccess) cuda_detail::clear_last_error();
    return;
  }
  // The sign is tested first, since a negative count would turn into a huge unsigned number and
  // let any id through. With 2 devices, id 1 passes and id 2 throws.
  if (count < 0 || device_id >= static_cast<std::uint32_t>(count)) {
    throw ConfigError("parallel.device_id " + std::to_string(device_id) + " is out of range: " +
                      std::to_string(count) + " CUDA device(s) visible");
  }
  if (rt::set_device(static_cast<int>(device_id)) != rt::kSuccess) {
    cuda_detail::clear_last_error();
    throw ConfigError("parallel.device_id " + std::to_string(device_id) + ": cudaSetDevice failed");
  }
}

}  // namespace tavrel
