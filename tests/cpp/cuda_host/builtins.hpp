#pragma once
// The CUDA names the kernel sources use, mapped onto the host executor
// (cuda_host/executor.hpp), for the host build of the kernels. Only what the
// kernels of this project use is here; cuda/real/kernel_support.hpp
// includes this header when the compiler is not nvcc.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cuda/device_math.hpp"
#include "cuda/launch.hpp"
#include "cuda/rt.hpp"
#include "cuda_host/executor.hpp"

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline

#define threadIdx (::tavrel::cuda_host::coordinates.thread)
#define blockIdx (::tavrel::cuda_host::coordinates.block)
#define blockDim (::tavrel::cuda_host::coordinates.block_dim)
#define gridDim (::tavrel::cuda_host::coordinates.grid_dim)

// The device's vector types. float2 and double2 are the host images the
// launch functions already use; the others keep only the fields' alignment,
// so that a load through them never assumes more than the data has.
using float2 = ::tavrel::cuda_detail::Float2;
using double2 = ::tavrel::cuda_detail::Double2;
struct uint2 {
  unsigned x, y;
};
struct uint4 {
  unsigned x, y, z, w;
};
inline float2 make_float2(float x, float y) { return float2{x, y}; }
inline double2 make_double2(double x, double y) { return double2{x, y}; }

inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }

template <class T>
T atomicAdd(T* address, T value) {
  return std::atomic_ref<T>(*address).fetch_add(value, std::memory_order_relaxed);
}

inline void __syncthreads(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
  ::tavrel::cuda_host::sync_block({file, line});
}
inline void __syncwarp(unsigned mask = 0xFFFFFFFFu, const char* file = __builtin_FILE(),
                       unsigned line = __builtin_LINE()) {
  ::tavrel::cuda_host::sync_warp(mask, {file, line});
}

namespace tavrel::cuda_host {

template <class T>
T shuffle_value(Shuffle kind, unsigned mask, T value, int arg, int width, Site site) {
  static_assert(sizeof(T) <= sizeof(std::uint64_t) && std::is_trivially_copyable_v<T>);
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  bits = shuffle(kind, mask, bits, arg, width, site);
  T out;
  std::memcpy(&out, &bits, sizeof(T));
  return out;
}

}  // namespace tavrel::cuda_host

template <class T>
T __shfl_sync(unsigned mask, T value, int src_lane, int width = 32, const char* file = __builtin_FILE(),
              unsigned line = __builtin_LINE()) {
  return ::tavrel::cuda_host::shuffle_value(::tavrel::cuda_host::Shuffle::index, mask, value, src_lane, width,
                                            {file, line});
}
template <class T>
T __shfl_up_sync(unsigned mask, T value, unsigned delta, int width = 32, const char* file = __builtin_FILE(),
                 unsigned line = __builtin_LINE()) {
  return ::tavrel::cuda_host::shuffle_value(::tavrel::cuda_host::Shuffle::up, mask, value, static_cast<int>(delta),
                                            width, {file, line});
}
template <class T>
T __shfl_down_sync(unsigned mask, T value, unsigned delta, int width = 32, const char* file = __builtin_FILE(),
                   unsigned line = __builtin_LINE()) {
  return ::tavrel::cuda_host::shuffle_value(::tavrel::cuda_host::Shuffle::down, mask, value, static_cast<int>(delta),
                                            width, {file, line});
}
template <class T>
T __shfl_xor_sync(unsigned mask, T value, int lane_mask, int width = 32, const char* file = __builtin_FILE(),
                  unsigned line = __builtin_LINE()) {
  return ::tavrel::cuda_host::shuffle_value(::tavrel::cuda_host::Shuffle::bfly, mask, value, lane_mask, width,
                                            {file, line});
}

// One array per block: the declaration yields a reference to the block's
// array, made by the first of its threads to reach it.
#define TAVREL_SHARED(T, name, n)                                                                                   \
  T(&name)[n] = *static_cast<T(*)[n]>(::tavrel::cuda_host::static_shared({__FILE__, __LINE__}, sizeof(T[n]), \
                                                                          alignof(T)))
#define TAVREL_EXTERN_SHARED(T, name) T* const name = static_cast<T*>(::tavrel::cuda_host::dynamic_shared())

namespace tavrel::cuda_detail {

template <class... P, class... A>
void launch_kernel(const char* name, std::uint32_t threads, void (*kernel)(P...), const LaunchShape& shape,
                   A&&... args) {
  using Params = std::tuple<std::decay_t<P>...>;
  struct Call {
    void (*kernel)(P...);
    Params params;
  };
  Call call{kernel, Params(std::forward<A>(args)...)};
  // Every thread gets its own copies of the parameters, as on the device.
  cuda_host::run(
      name, threads, shape, [](void* c) {
        Call& k = *static_cast<Call*>(c);
        std::apply(k.kernel, k.params);
      },
      &call);
}

template <class... P>
rt::Status set_max_dynamic_shared(const char* name, void (*)(P...), int bytes) {
  return cuda_host::set_max_dynamic_shared(name, bytes);
}

}  // namespace tavrel::cuda_detail
