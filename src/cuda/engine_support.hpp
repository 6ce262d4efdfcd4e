#pragma once
// Small helpers of the engine's host steps: uploads of host lists into
// grow-only device buffers, launch checks, and the 32-bit limits of the
// device path. CUDA-free.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cuda/device.hpp"
#include "cuda/rt.hpp"

namespace tavrel::cuda_detail {

// Reserves `device` to the list's length and copies the list in (blocking).
template <class T>
void upload_list(DeviceBuffer<T>& device, const T* host, std::size_t n, const char* label = "upload") {
  device.reserve(n);
  if (n == 0) return;
  cuda_check(rt::memcpy(device.ptr, host, n * sizeof(T), rt::CopyKind::host_to_device), label);
}
template <class T, class A>
void upload_list(DeviceBuffer<T>& device, const std::vector<T, A>& host, const char* label = "upload") {
  upload_list(device, host.data(), host.size(), label);
}

// Copies n elements of device memory to the host (blocking).
template <class T>
void fetch_list(T* host, const T* device, std::size_t n, const char* label) {
  if (n == 0) return;
  cuda_check(rt::memcpy(host, device, n * sizeof(T), rt::CopyKind::device_to_host), label);
}

// The check that follows every launch.
inline void check_launch(const char* label) { cuda_check(rt::get_last_error(), label); }

// Row ids, row counts and feature numbers travel to the device as unsigned
// 32-bit values: a dataset beyond them cannot be grown there. Throws
// std::invalid_argument naming the limit.
void check_device_extent(std::size_t n_rows, std::size_t n_features);

// Blocks of a grid-stride launch over n elements: 1 below one block of
// `threads`, else floor(n / threads) capped at `cap`.
constexpr std::uint32_t strided_blocks(std::uint32_t n, std::uint32_t threads, std::uint32_t cap) {
  if (n < threads) return 1;
  return n / threads < cap ? n / threads : cap;
}

// Row slices of a histogram build whose largest node has `rows` rows.
constexpr std::uint32_t row_slices(std::uint32_t rows) {
  const std::uint32_t z = rows / 32768u + (rows % 32768u != 0 ? 1u : 0u);
  return z < 1 ? 1 : (z > 64 ? 64 : z);
}

}  // namespace tavrel::cuda_detail
