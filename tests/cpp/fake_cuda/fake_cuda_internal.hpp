#pragma once
// What the emulated kernels need of the fake device: the launch gate and
// bounds-checked views of device memory.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "cuda/launch.hpp"
#include "cuda/rt.hpp"

namespace tavrel::fake_cuda::internal {

namespace rt = cuda_detail::rt;

// An access a real device would fault on.
struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Logs the launch and applies injected failures, the sticky error and the
// shape rules; true when the kernel is to run.
bool begin_launch(const char* kernel, const cuda_detail::LaunchShape& shape);
// Raises `kernel`'s limit of dynamic shared memory per block (the device's
// opt-in); fails like the runtime beyond the machine's opt-in maximum.
rt::Status set_max_dynamic_shared(const char* kernel, int bytes);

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

// Runs a launch block by block: make_body() (which takes the views of the
// kernel's arguments) returns the per-block body, called for every block
// (x fastest, then y, then z) with its block index. The body does the work
// of all the block's threads; it may throw Fault.
template <class MakeBody>
void emulate_blocks(const char* kernel, const cuda_detail::LaunchShape& shape, MakeBody&& make_body) {
  if (!begin_launch(kernel, shape)) return;
  try {
    auto body = make_body();
    for (std::uint32_t z = 0; z < shape.grid.z; ++z) {
      for (std::uint32_t y = 0; y < shape.grid.y; ++y) {
        for (std::uint32_t x = 0; x < shape.grid.x; ++x) body(cuda_detail::Dim3{x, y, z});
      }
    }
  } catch (const Fault& fault) {
    kernel_fault(kernel, fault.what());
  }
}

}  // namespace tavrel::fake_cuda::internal
