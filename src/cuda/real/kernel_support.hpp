#pragma once
// What the kernel sources use beyond C++, for either compiler, so that one
// source is both the device code nvcc builds and the code the tests run on
// the host:
// - TAVREL_SHARED(T, name, n) and TAVREL_EXTERN_SHARED(T, name) declare a
//   block's static and dynamic shared arrays;
// - cuda_detail::launch_kernel(name, threads, kernel, shape, args...) queues
//   `kernel` on stream 0. `threads` is the block size the kernel is written
//   for: a shape with another block size is refused as an invalid
//   configuration, which the caller's launch check reports. `name` names
//   the launch in the tests' launch log;
// - cuda_detail::set_max_dynamic_shared(name, kernel, bytes) is the
//   kernel's shared-memory opt-in.
// Under nvcc the CUDA built-ins are CUDA's own. A host build of the kernels
// (the tests' executor, tests/cpp/cuda_host/) finds its own header of the
// same names on its include path.

#include <cstdint>
#include <utility>

#include "cuda/launch.hpp"
#include "cuda/rt.hpp"

#if defined(__CUDACC__)

#include <cuda_runtime.h>

#define TAVREL_SHARED(T, name, n) __shared__ T name[n]
#define TAVREL_EXTERN_SHARED(T, name) extern __shared__ T name[]

namespace tavrel::cuda_detail {

inline dim3 dims(const Dim3& d) { return dim3(d.x, d.y, d.z); }

template <class... P, class... A>
void launch_kernel(const char*, std::uint32_t threads, void (*kernel)(P...), const LaunchShape& s, A&&... args) {
  if (s.block.x != threads || s.block.y != 1 || s.block.z != 1) {
    kernel<<<dim3(0), dim3(0)>>>(std::forward<A>(args)...);  // refused: no block runs
    return;
  }
  kernel<<<dims(s.grid), dims(s.block), s.shared_bytes, 0>>>(std::forward<A>(args)...);
}

template <class... P>
rt::Status set_max_dynamic_shared(const char*, void (*kernel)(P...), int bytes) {
  return static_cast<rt::Status>(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes));
}

}  // namespace tavrel::cuda_detail

#else

#include "cuda_host/builtins.hpp"

#endif
