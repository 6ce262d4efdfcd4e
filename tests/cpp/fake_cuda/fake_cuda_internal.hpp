#pragma once
// What the emulated kernels need of the fake device: the launch gate and
// bounds-checked views of device memory.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "cuda/launch.hpp"

namespace tavrel::fake_cuda::internal {

// An access a real device would fault on.
struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Logs the launch and applies injected failures, the sticky error and the
// shape rules; true when the kernel is to run.
bool begin_launch(const char* kernel, const cuda_detail::LaunchShape& shape);
// A fault inside a running kernel: a violation and the sticky illegal-address
// error, which later calls report.
void kernel_fault(const char* kernel, const std::string& what);

// Bytes from `ptr` to the end of the live device block holding it; throws
// Fault when ptr lies in none.
std::size_t device_extent(const void* ptr, const char* what);

template <class T>
class View {
 public:
  View() = default;
  View(T* base, std::size_t n, const char* what) : base_(base), n_(n), what_(what) {}
  T& operator[](std::uint64_t i) const {
    if (i >= n_) {
      throw Fault(std::string(what_) + ": element " + std::to_string(i) + " of " + std::to_string(n_));
    }
    return base_[i];
  }
  // A pointer to [first, first + count), checked.
  T* range(std::uint64_t first, std::uint64_t count) const {
    if (first > n_ || count > n_ - first) {
      throw Fault(std::string(what_) + ": elements " + std::to_string(first) + " + " + std::to_string(count) +
                  " of " + std::to_string(n_));
    }
    return base_ + first;
  }

 private:
  T* base_ = nullptr;
  std::size_t n_ = 0;
  const char* what_ = "";
};

// The device memory from ptr to the end of its block; empty for null.
template <class T>
View<T> device_view(T* ptr, const char* what) {
  if (ptr == nullptr) return View<T>(nullptr, 0, what);
  return View<T>(ptr, device_extent(ptr, what) / sizeof(T), what);
}

// Runs a one-dimensional launch: make_body() (which takes the views of the
// kernel's arguments) returns the per-thread body, run for every thread in
// order with its global index, formed in 32 bits as on the device.
template <class MakeBody>
void emulate_1d(const char* kernel, const cuda_detail::LaunchShape& shape, MakeBody&& make_body) {
  if (!begin_launch(kernel, shape)) return;
  try {
    auto body = make_body();
    const std::uint64_t threads = std::uint64_t{shape.grid.x} * shape.block.x;
    for (std::uint64_t t = 0; t < threads; ++t) body(static_cast<std::uint32_t>(t));
  } catch (const Fault& fault) {
    kernel_fault(kernel, fault.what());
  }
}

}  // namespace tavrel::fake_cuda::internal
