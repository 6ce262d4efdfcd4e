// The host executor of the CUDA thread model, through kernels written for
// these tests in the kernel sources' own dialect (cuda/real/kernel_support.hpp):
// the built-ins behave as on a device, and every fault the executor checks
// for fails the launch with a fake-device violation, each shown by a
// deliberately faulty kernel.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "cuda/device.hpp"
#include "cuda/launch.hpp"
#include "cuda/real/kernel_support.hpp"
#include "cuda_host/executor.hpp"
#include "fake_cuda/fake_cuda.hpp"
#include "sanitizer_build.hpp"

namespace tavrel {
namespace {

using test::kAddressSanitizer;

namespace rt = cuda_detail::rt;
using cuda_detail::DeviceBuffer;
using cuda_detail::LaunchShape;
using cuda_detail::linear_shape;
using cuda_host::Mode;

constexpr unsigned kFull = 0xFFFFFFFFu;

// Every built-in once, in blocks of 64 threads: per thread its warp's
// inclusive scan, lane 0's value, the next lane's, the xor-1 lane's, and the
// value of the block's thread 63 - t through dynamic shared memory; per
// block the sum through static shared memory; the grand total by atomics.
constexpr std::uint32_t kBuiltinThreads = 64;
__global__ void builtins_kernel(const int* in, int* out, int* block_sums, float* total) {
  TAVREL_SHARED(int, partial, kBuiltinThreads);
  TAVREL_EXTERN_SHARED(int, reversed);
  const unsigned t = threadIdx.x;
  const unsigned lane = t % 32;
  const int v = in[blockIdx.x * kBuiltinThreads + t];
  int scan = v;
  for (unsigned d = 1; d < 32; d *= 2) {
    const int up = __shfl_up_sync(kFull, scan, d);
    if (lane >= d) scan += up;
  }
  const int first = __shfl_sync(kFull, v, 0);
  const int next = __shfl_down_sync(kFull, v, 1);
  const int neighbour = __shfl_xor_sync(kFull, v, 1);
  partial[t] = v;
  reversed[kBuiltinThreads - 1 - t] = v;
  __syncthreads();
  for (unsigned half = kBuiltinThreads / 2; half > 0; half /= 2) {
    if (t < half) partial[t] += partial[t + half];
    __syncthreads();
  }
  int* mine = out + 5 * (blockIdx.x * kBuiltinThreads + t);
  mine[0] = scan;
  mine[1] = first;
  mine[2] = next;
  mine[3] = neighbour;
  mine[4] = reversed[t];
  __syncwarp();
  if (t == 0) block_sums[blockIdx.x] = partial[0];
  atomicAdd(total, static_cast<float>(v));
}

// Runs the test under each mode the build allows, restoring the default.
class CudaExecutor : public fake_cuda::FakeDeviceTest {
 protected:
  void TearDown() override {
    cuda_host::set_mode(Mode::fibers);
    cuda_host::set_watchdog_seconds(60.0);
    FakeDeviceTest::TearDown();
  }
};

template <class T>
void upload(DeviceBuffer<T>& device, const std::vector<T>& host) {
  device.reserve(host.size());
  ASSERT_EQ(rt::memcpy(device.ptr, host.data(), host.size() * sizeof(T), rt::CopyKind::host_to_device), rt::kSuccess);
}

TEST_F(CudaExecutor, BuiltinsBehaveAsOnADevice) {
  constexpr std::uint32_t kBlocks = 3;
  constexpr std::uint32_t n = kBlocks * kBuiltinThreads;
  std::vector<int> in(n);
  for (std::uint32_t i = 0; i < n; ++i) in[i] = static_cast<int>((i * 37) % 101) - 50;
  for (const Mode mode : {Mode::fibers, Mode::threads}) {
    cuda_host::set_mode(mode);
    SCOPED_TRACE(cuda_host::mode() == Mode::fibers ? "fibers" : "threads");
    DeviceBuffer<int> in_dev, out_dev, sums_dev;
    DeviceBuffer<float> total_dev;
    ASSERT_NO_FATAL_FAILURE(upload(in_dev, in));
    out_dev.reserve(5 * n);
    sums_dev.reserve(kBlocks);
    ASSERT_NO_FATAL_FAILURE(upload(total_dev, std::vector<float>{0.0f}));
    cuda_detail::launch_kernel("builtins_kernel", kBuiltinThreads, builtins_kernel,
                               linear_shape(kBlocks, kBuiltinThreads, kBuiltinThreads * sizeof(int)), in_dev.ptr,
                               out_dev.ptr, sums_dev.ptr, total_dev.ptr);
    ASSERT_EQ(rt::get_last_error(), rt::kSuccess);
    const auto out = fake_cuda::device_contents(out_dev.ptr, 5 * n);
    const auto sums = fake_cuda::device_contents(sums_dev.ptr, kBlocks);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t lane = i % 32;
      const std::uint32_t warp0 = i - lane;
      const int scan = std::accumulate(in.begin() + warp0, in.begin() + i + 1, 0);
      const std::uint32_t block0 = i / kBuiltinThreads * kBuiltinThreads;
      const std::vector<int> want = {scan, in[warp0], lane == 31 ? in[i] : in[i + 1], in[i ^ 1],
                                     in[block0 + kBuiltinThreads - 1 - (i - block0)]};
      ASSERT_EQ(std::vector<int>(out.begin() + 5 * i, out.begin() + 5 * i + 5), want) << "thread " << i;
    }
    for (std::uint32_t b = 0; b < kBlocks; ++b) {
      EXPECT_EQ(sums[b], std::accumulate(in.begin() + b * kBuiltinThreads, in.begin() + (b + 1) * kBuiltinThreads, 0));
    }
    EXPECT_EQ(fake_cuda::device_contents(total_dev.ptr, 1)[0],
              static_cast<float>(std::accumulate(in.begin(), in.end(), 0)));
  }
}

// ---------------------------------------------------------------------------
// Faulty kernels.

__global__ void divergent_barrier_kernel(int* out) {
  if (threadIdx.x % 2 == 0) {
    __syncthreads();
  } else {
    __syncthreads();
  }
  out[threadIdx.x] = 1;
}

__global__ void shuffle_after_exit_kernel(int* out) {
  if (threadIdx.x >= 16) return;
  out[threadIdx.x] = __shfl_sync(kFull, static_cast<int>(threadIdx.x), 0);
}

__global__ void syncwarp_after_exit_kernel(int* out) {
  if (threadIdx.x == 5) return;
  __syncwarp();
  out[threadIdx.x] = 1;
}

// Launched with 48 threads: the second warp has 16 lanes.
__global__ void full_mask_kernel(int* out) {
  out[threadIdx.x] = __shfl_down_sync(kFull, static_cast<int>(threadIdx.x), 1);
}

__global__ void split_warp_kernel(int* out) {
  if (threadIdx.x < 16) {
    __syncthreads();
  } else {
    __syncwarp();
  }
  out[threadIdx.x] = 1;
}

__global__ void shared_kernel(int* out) {
  TAVREL_SHARED(std::uint32_t, table, 16);
  TAVREL_EXTERN_SHARED(float, scratch);
  if (threadIdx.x < 16) table[threadIdx.x] = threadIdx.x + 16;
  scratch[threadIdx.x] = 1.0f;
  __syncthreads();
  out[threadIdx.x] = static_cast<int>(table[threadIdx.x % 16] + static_cast<std::uint32_t>(scratch[0]));
}

__global__ void copy_kernel(const float* in, float* out, int n, int read_shift, int write_shift) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) out[i + write_shift] = in[i + read_shift];
}

// The same copy with its pointers inside a struct argument, one of them one
// struct further down.
struct Source {
  const float* data;
  int shift;
};
struct CopyArgs {
  Source in;
  float* out;
  int n;
};
__global__ void copy_args_kernel(CopyArgs a) {
  const int i = static_cast<int>(threadIdx.x);
  if (i < a.n) a.out[i] = a.in.data[i + a.in.shift];
}

// Writes one element outside a shared array: 0 past the end of the static
// array, 1 before its start, 2 before the start of the dynamic array.
__global__ void shared_outside_kernel(int* out, int where) {
  TAVREL_SHARED(int, table, 16);
  TAVREL_EXTERN_SHARED(int, scratch);
  if (threadIdx.x < 16) table[threadIdx.x] = 1;
  scratch[threadIdx.x] = 2;
  __syncthreads();
  if (threadIdx.x == 0) (where == 2 ? scratch : table)[where == 0 ? 16 : -1] = 3;
  out[threadIdx.x] = table[threadIdx.x % 16] + scratch[threadIdx.x];
}

// Thread 0 writes one element before a shared array, 0 the static array
// `table`, 1 the dynamic array (no static array declared yet); past a
// barrier every thread declares a static array, which lies below.
__global__ void underrun_then_declare_kernel(int* out, int where) {
  TAVREL_EXTERN_SHARED(int, scratch);
  scratch[threadIdx.x] = 2;
  int* start = scratch;
  if (where == 0) {
    TAVREL_SHARED(int, table, 16);
    start = table;
  }
  if (threadIdx.x == 0) start[-1] = 3;
  __syncthreads();
  TAVREL_SHARED(int, later, 16);
  if (threadIdx.x < 16) later[threadIdx.x] = 1;
  __syncthreads();
  out[threadIdx.x] = later[threadIdx.x % 16] + scratch[threadIdx.x];
}

__global__ void spin_kernel(const int* flag) {
  while (*static_cast<const volatile int*>(flag) == 0) {
  }
}

// How a build finds a fault: at once (the launch fails), or by guard bytes
// that the launch changed next to a device block or a shared array. Under
// AddressSanitizer every byte outside a block or array is poisoned, so any
// access there, a read too, ends the test run with the sanitizer's report
// instead.
enum class Found { at_once, by_guard_bytes, by_sanitizer_only };

struct Fault {
  const char* name;
  std::function<void()> launch;    // allocates, launches and frees
  std::vector<std::string> parts;  // of the one violation
  rt::Status error;                // the launch check's error
  bool sticky;                     // the error stays for every later call
  bool fibers_only;                // with OS threads the fault ends the process
  bool watchdog = false;           // needs a watchdog that ends the block
  Found found = Found::at_once;
};

// 32 ints on the device for the launch `run` makes.
std::function<void()> with_ints(std::function<void(int*)> run) {
  return [run] {
    DeviceBuffer<int> out;
    out.reserve(64);
    run(out.ptr);
  };
}

// Where copy() reads: a device block, one already freed, host memory or
// page-locked host memory.
enum class From { device, freed, host, pinned };

// A copy of n floats by n threads in blocks of 32, element i read from
// `in_size` floats at i + read_shift and written into `out_size` floats at
// i + write_shift.
std::function<void()> copy(std::size_t in_size, std::size_t out_size, int n, int read_shift, int write_shift = 0,
                           From from = From::device) {
  return [=] {
    DeviceBuffer<float> in, out, gone;
    in.reserve(in_size);
    out.reserve(out_size);
    ASSERT_EQ(rt::memset(in.ptr, 0, in_size * sizeof(float)), rt::kSuccess);
    std::vector<float> host(in_size);
    void* pinned = nullptr;
    const float* source = in.ptr;
    if (from == From::freed) {
      gone.reserve(in_size);
      source = gone.ptr;
      gone = DeviceBuffer<float>();
    } else if (from == From::host) {
      source = host.data();
    } else if (from == From::pinned) {
      ASSERT_EQ(rt::host_alloc(pinned, in_size * sizeof(float)), rt::kSuccess);
      source = static_cast<const float*>(pinned);
    }
    const auto blocks = cuda_detail::ceil_blocks(static_cast<std::uint32_t>(n), 32);
    cuda_detail::launch_kernel("copy_kernel", 32, copy_kernel, linear_shape(blocks, 32), source, out.ptr, n,
                               read_shift, write_shift);
    if (pinned != nullptr) (void)rt::free_host(pinned);
  };
}

// Accesses outside what a kernel was given, and pointers it must not be
// given. Device blocks start 256-byte aligned and end as near a guard page
// as that allows (a block of 64 floats touches it; one of 6 floats is
// followed by 232 guard bytes); a block of whole pages starts at one too.
std::vector<Fault> memory_faults() {
  const auto shared_outside = [](int where) {
    return with_ints([=](int* out) {
      cuda_detail::launch_kernel("shared_outside_kernel", 32, shared_outside_kernel, linear_shape(1, 32, 128), out,
                                 where);
    });
  };
  const auto underrun_then_declare = [](int where) {
    return with_ints([=](int* out) {
      cuda_detail::launch_kernel("underrun_then_declare_kernel", 32, underrun_then_declare_kernel,
                                 linear_shape(1, 32, 128), out, where);
    });
  };
  const auto host_in_struct = [] {
    DeviceBuffer<float> out;
    out.reserve(32);
    const std::vector<float> host(32);
    const CopyArgs args{{host.data(), 0}, out.ptr, 32};
    cuda_detail::launch_kernel("copy_args_kernel", 32, copy_args_kernel, linear_shape(1, 32), args);
  };
  const rt::Status illegal = rt::kErrorIllegalAddress;
  return {
      {"read past the end", copy(64, 32, 32, 33),
       {"thread (31,0,0): read at 0x", ", 0 bytes past the end of a device block of 256 bytes"}, illegal, true,
       false},
      {"read before the start", copy(1024, 32, 7, -1),
       {"thread (0,0,0): read at 0x", ", 4 bytes before the start of a device block of 4096 bytes"}, illegal, true,
       false},
      {"write past the end", copy(96, 64, 65, 0),
       {"block (2,0,0): thread (0,0,0): write at 0x", ", 0 bytes past the end of a device block of 256 bytes"},
       illegal, true, false},
      {"write into the guard bytes past the end", copy(32, 6, 7, 0),
       {"copy_kernel: write at 0x", ", 0 bytes past the end of a device block of 24 bytes (guard bytes changed)"},
       illegal, true, false, false, Found::by_guard_bytes},
      {"write into the guard bytes before the start", copy(32, 6, 6, 0, -1),
       {"copy_kernel: write at 0x", ", 4 bytes before the start of a device block of 24 bytes (guard bytes changed)"},
       illegal, true, false, false, Found::by_guard_bytes},
      {"read of the guard bytes past the end", copy(6, 32, 7, 0), {}, illegal, true, false, false,
       Found::by_sanitizer_only},
      {"read of the guard bytes before the start", copy(6, 32, 6, -1), {}, illegal, true, false, false,
       Found::by_sanitizer_only},
      {"write past a static shared array", shared_outside(0),
       {"shared_outside_kernel: block (0,0,0): a write 0 bytes past the end of the static shared array declared at "
        "cuda_executor_test.cpp:"},
       illegal, true, false, false, Found::by_guard_bytes},
      {"write before a static shared array", shared_outside(1),
       {"a write 4 bytes before the start of the static shared array declared at cuda_executor_test.cpp:"}, illegal,
       true, false, false, Found::by_guard_bytes},
      {"write before the dynamic shared array", shared_outside(2),
       {"a write 4 bytes before the start of the dynamic shared array"}, illegal, true, false, false,
       Found::by_guard_bytes},
      {"write before a static shared array, another declared after", underrun_then_declare(0),
       {"underrun_then_declare_kernel: block (0,0,0): a write 4 bytes before the start of the static shared array "
        "declared at cuda_executor_test.cpp:"},
       illegal, true, false, false, Found::by_guard_bytes},
      {"write before the dynamic shared array, a static one declared after", underrun_then_declare(1),
       {"underrun_then_declare_kernel: block (0,0,0): a write 4 bytes before the start of the dynamic shared array"},
       illegal, true, false, false, Found::by_guard_bytes},
      {"pointer to a freed block", copy(32, 32, 7, 0, 0, From::freed),
       {"copy_kernel: argument 1: a pointer to 0x", ", which is not device memory"}, illegal, true, false},
      {"pointer to host memory", copy(32, 32, 7, 0, 0, From::host),
       {"copy_kernel: argument 1: a pointer to 0x", ", which is not device memory"}, illegal, true, false},
      {"pointer to page-locked host memory", copy(32, 32, 7, 0, 0, From::pinned),
       {"copy_kernel: argument 1: a pointer to 0x", ", which is not device memory"}, illegal, true, false},
      {"pointer before its block", with_ints([](int* out) {
         cuda_detail::launch_kernel("copy_kernel", 32, copy_kernel, linear_shape(1, 32),
                                    reinterpret_cast<const float*>(out) - 1, reinterpret_cast<float*>(out), 0, 0, 0);
       }),
       {"copy_kernel: argument 1: a pointer to 0x", ", 4 bytes before the start of a device block of 256 bytes"},
       illegal, true, false},
      {"host pointer in a struct's struct", host_in_struct,
       {"copy_args_kernel: argument 1, member 1: a pointer to 0x", ", which is not device memory"}, illegal, true,
       false},
  };
}

TEST_F(CudaExecutor, FaultsFailTheLaunch) {
  const auto launch32 = [](const char* name, void (*kernel)(int*), std::uint32_t threads = 32) {
    return with_ints(
        [=](int* out) { cuda_detail::launch_kernel(name, threads, kernel, linear_shape(1, threads), out); });
  };
  const auto shared = [](std::uint32_t dynamic, int optin) {
    return with_ints([=](int* out) {
      if (optin != 0) {
        ASSERT_EQ(cuda_detail::set_max_dynamic_shared("shared_kernel", shared_kernel, optin), rt::kSuccess);
      }
      cuda_detail::launch_kernel("shared_kernel", 32, shared_kernel, linear_shape(1, 32, dynamic), out);
    });
  };
  std::vector<Fault> faults = {
      {"barriers at two statements", launch32("divergent_barrier_kernel", divergent_barrier_kernel),
       {"__syncthreads reached from different barrier statements in one phase"}, rt::kErrorLaunchFailure, true, false},
      {"shuffle naming exited lanes", launch32("shuffle_after_exit_kernel", shuffle_after_exit_kernel),
       {"mask 0xffffffff names exited lanes 0xffff0000"}, rt::kErrorLaunchFailure, true, false},
      {"__syncwarp naming an exited lane", launch32("syncwarp_after_exit_kernel", syncwarp_after_exit_kernel),
       {"names exited lanes 0x00000020"}, rt::kErrorLaunchFailure, true, false},
      {"full mask in a 48-thread block", launch32("full_mask_kernel", full_mask_kernel, 48),
       {"mask 0xffffffff names lanes outside the block (the warp has 16 lanes)"}, rt::kErrorLaunchFailure, true,
       false},
      {"static + dynamic above 48 KiB", shared(49152, 0),
       {"64 static + 49152 dynamic bytes of shared memory per block exceed the 49152 bytes a block may use without "
        "opting in"},
       rt::kErrorInvalidConfiguration, false, false},
      {"static + dynamic above the opt-in limit", shared(101376, 101376),
       {"64 static + 101376 dynamic bytes of shared memory per block exceed the device's opt-in limit of 101376 "
        "bytes"},
       rt::kErrorInvalidConfiguration, false, false},
      {"grid beyond the hardware", with_ints([](int* out) {
         LaunchShape shape = linear_shape(1, 32);
         shape.grid.y = 65536;
         cuda_detail::launch_kernel("divergent_barrier_kernel", 32, divergent_barrier_kernel, shape, out);
       }),
       {"launch of divergent_barrier_kernel with grid (1,65536,1) block (32,1,1)"}, rt::kErrorInvalidConfiguration,
       false, false},
      {"block size of another kernel", with_ints([](int* out) {
         cuda_detail::launch_kernel("shared_kernel", 32, shared_kernel, linear_shape(1, 64), out);
       }),
       {"shared_kernel: launched with block (64,1,1), written for 32 threads per block"},
       rt::kErrorInvalidConfiguration, false, false},
      {"threads split between a barrier and a warp operation", launch32("split_warp_kernel", split_warp_kernel),
       {"the block does not finish: 16 threads wait at a barrier"}, rt::kErrorLaunchFailure, true, true},
      {"a block that runs for ever",
       [] {
         cuda_host::set_watchdog_seconds(0.2);
         DeviceBuffer<int> flag;
         flag.reserve(1);
         ASSERT_EQ(rt::memset(flag.ptr, 0, sizeof(int)), rt::kSuccess);
         cuda_detail::launch_kernel("spin_kernel", 32, spin_kernel, linear_shape(1, 32), flag.ptr);
         cuda_host::set_watchdog_seconds(60.0);
       },
       {"block (0,0,0): does not finish within 0.2 s (watchdog)"}, rt::kErrorLaunchTimeout, true, true, true},
  };
  for (Fault& f : memory_faults()) faults.push_back(std::move(f));
  for (const Mode mode : {Mode::fibers, Mode::threads}) {
    cuda_host::set_mode(mode);
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(f.name) + (cuda_host::mode() == Mode::fibers ? ", fibers" : ", threads"));
      if (f.fibers_only && cuda_host::mode() == Mode::threads) continue;
      if (f.watchdog && !cuda_host::watchdog_ends_blocks()) continue;
      if (f.found == Found::by_sanitizer_only || (kAddressSanitizer && f.found == Found::by_guard_bytes)) continue;
      fake_cuda::reset({.shared_optin = 101376});
      f.launch();
      const std::vector<std::string> found = fake_cuda::violations();
      ASSERT_EQ(found.size(), 1u);
      for (const std::string& part : f.parts) EXPECT_NE(found[0].find(part), std::string::npos) << found[0];
      EXPECT_EQ(rt::get_last_error(), f.error);
      int count = 0;
      EXPECT_EQ(rt::get_device_count(count), f.sticky ? f.error : rt::kSuccess) << "sticky or not";
      fake_cuda::clear_violations();
    }
  }
  fake_cuda::reset();
}

// Under AddressSanitizer the bytes around device blocks and shared arrays
// are poisoned: an access there, a read too, ends the process with the
// sanitizer's report.
TEST_F(CudaExecutor, SanitizerCatchesAccessesBesideBlocksAndArrays) {
  if (!kAddressSanitizer) GTEST_SKIP() << "an AddressSanitizer build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Fault& f : memory_faults()) {
    if (f.found == Found::at_once) continue;
    SCOPED_TRACE(f.name);
    EXPECT_DEATH(f.launch(), "use-after-poison");
  }
}

// A kernel may be given a pointer anywhere in a device block, one just past
// its end (with nothing to read there) or null.
TEST_F(CudaExecutor, PointersIntoBlocksJustPastThemOrNull) {
  DeviceBuffer<float> in, out;
  ASSERT_NO_FATAL_FAILURE(upload(in, std::vector<float>{1, 2, 3, 4, 5, 6}));
  out.reserve(4);
  cuda_detail::launch_kernel("copy_kernel", 32, copy_kernel, linear_shape(1, 32), in.ptr + 2, out.ptr, 4, 0, 0);
  cuda_detail::launch_kernel("copy_kernel", 32, copy_kernel, linear_shape(1, 32), in.ptr + 6, out.ptr + 4, 0, 0, 0);
  cuda_detail::launch_kernel("copy_kernel", 32, copy_kernel, linear_shape(1, 32), nullptr, out.ptr, 0, 0, 0);
  EXPECT_EQ(rt::get_last_error(), rt::kSuccess);
  EXPECT_EQ(fake_cuda::device_contents(out.ptr, 4), (std::vector<float>{3, 4, 5, 6}));
}

// Within the limits the same kernels run: 64 static + 49,088 dynamic bytes
// without an opt-in, and static + dynamic up to the opt-in limit with one.
TEST_F(CudaExecutor, SharedMemoryWithinTheLimits) {
  for (const auto& [dynamic, optin] : {std::pair<std::uint32_t, int>{49088, 0}, {101312, 101376}}) {
    fake_cuda::reset({.shared_optin = 101376});
    DeviceBuffer<int> out;
    out.reserve(32);
    if (optin != 0) {
      ASSERT_EQ(cuda_detail::set_max_dynamic_shared("shared_kernel", shared_kernel, optin), rt::kSuccess);
    }
    cuda_detail::launch_kernel("shared_kernel", 32, shared_kernel, linear_shape(1, 32, dynamic), out.ptr);
    EXPECT_EQ(rt::get_last_error(), rt::kSuccess) << dynamic;
    const auto got = fake_cuda::device_contents(out.ptr, 32);
    for (int t = 0; t < 32; ++t) EXPECT_EQ(got[t], t % 16 + 16 + 1);
  }
}

}  // namespace
}  // namespace tavrel
