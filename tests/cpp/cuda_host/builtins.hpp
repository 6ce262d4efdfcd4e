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
#include <vector>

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

namespace tavrel::cuda_host::arguments {

// The members of an aggregate kernel argument, by counting the initializers
// it takes (a value that converts to anything stands for each) and binding
// them: the executor checks every pointer a kernel is given, also inside
// structs, without a list of each struct's members.
struct AnyMember {
  template <class T>
  operator T() const;  // NOLINT(google-explicit-constructor): only named in unevaluated contexts
};

template <class T, std::size_t... I>
constexpr bool takes_initializers(std::index_sequence<I...>) {
  return requires { T{(static_cast<void>(I), AnyMember{})...}; };
}

inline constexpr std::size_t kMaxMembers = 16;

template <class T, std::size_t N = kMaxMembers>
constexpr std::size_t member_count() {
  if constexpr (N == 0 || takes_initializers<T>(std::make_index_sequence<N>{})) {
    return N;
  } else {
    return member_count<T, N - 1>();
  }
}

template <class T, class F>
void for_each_member(const T& v, F&& f) {
  constexpr std::size_t n = member_count<T>();
  static_assert(n < kMaxMembers, "a struct argument of more members than the executor can bind");
  if constexpr (n == 0) {
  } else if constexpr (n == 1) { const auto& [a] = v; f(a);
  } else if constexpr (n == 2) { const auto& [a, b] = v; f(a); f(b);
  } else if constexpr (n == 3) { const auto& [a, b, c] = v; f(a); f(b); f(c);
  } else if constexpr (n == 4) { const auto& [a, b, c, d] = v; f(a); f(b); f(c); f(d);
  } else if constexpr (n == 5) { const auto& [a, b, c, d, e] = v; f(a); f(b); f(c); f(d); f(e);
  } else if constexpr (n == 6) { const auto& [a, b, c, d, e, g] = v; f(a); f(b); f(c); f(d); f(e); f(g);
  } else if constexpr (n == 7) { const auto& [a, b, c, d, e, g, h] = v; f(a); f(b); f(c); f(d); f(e); f(g); f(h);
  } else if constexpr (n == 8) {
    const auto& [a, b, c, d, e, g, h, i] = v; f(a); f(b); f(c); f(d); f(e); f(g); f(h); f(i);
  } else if constexpr (n == 9) {
    const auto& [a, b, c, d, e, g, h, i, j] = v; f(a); f(b); f(c); f(d); f(e); f(g); f(h); f(i); f(j);
  } else if constexpr (n == 10) {
    const auto& [a, b, c, d, e, g, h, i, j, k] = v; f(a); f(b); f(c); f(d); f(e); f(g); f(h); f(i); f(j); f(k);
  } else if constexpr (n == 11) {
    const auto& [a, b, c, d, e, g, h, i, j, k, l] = v;
    f(a); f(b); f(c); f(d); f(e); f(g); f(h); f(i); f(j); f(k); f(l);
  } else if constexpr (n == 12) {
    const auto& [a, b, c, d, e, g, h, i, j, k, l, m] = v;
    f(a); f(b); f(c); f(d); f(e); f(g); f(h); f(i); f(j); f(k); f(l); f(m);
  } else if constexpr (n == 13) {
    const auto& [a, b, c, d, e, g, h, i, j, k, l, m, o] = v;
    f(a); f(b); f(c); f(d); f(e); f(g); f(h); f(i); f(j); f(k); f(l); f(m); f(o);
  } else if constexpr (n == 14) {
    const auto& [a, b, c, d, e, g, h, i, j, k, l, m, o, p] = v;
    f(a); f(b); f(c); f(d); f(e); f(g); f(h); f(i); f(j); f(k); f(l); f(m); f(o); f(p);
  } else {
    const auto& [a, b, c, d, e, g, h, i, j, k, l, m, o, p, q] = v;
    f(a); f(b); f(c); f(d); f(e); f(g); f(h); f(i); f(j); f(k); f(l); f(m); f(o); f(p); f(q);
  }
}

// Adds the pointers in `v`, argument `argument`, to `out`; `member` is the
// member of the argument being walked (0 at the argument itself).
template <class T>
void collect(const T& v, unsigned argument, unsigned member, std::vector<PointerArgument>& out) {
  if constexpr (std::is_pointer_v<T>) {
    out.push_back({argument, member, static_cast<const void*>(v)});
  } else if constexpr (std::is_class_v<T>) {
    static_assert(std::is_aggregate_v<T>, "a struct argument whose pointers the executor can find");
    unsigned i = 0;
    for_each_member(v, [&](const auto& m) {
      ++i;
      collect(m, argument, member != 0 ? member : i, out);
    });
  } else {
    static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>, "a kernel argument the executor can check");
  }
}

}  // namespace tavrel::cuda_host::arguments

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
  std::vector<cuda_host::PointerArgument> pointers;
  std::apply(
      [&](const auto&... param) {
        unsigned argument = 0;
        (cuda_host::arguments::collect(param, ++argument, 0, pointers), ...);
      },
      call.params);
  // Every thread gets its own copies of the parameters, as on the device.
  cuda_host::run(
      name, threads, shape, pointers, [](void* c) {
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
