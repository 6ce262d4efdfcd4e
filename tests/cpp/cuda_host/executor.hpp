#pragma once
// An executor of the CUDA thread model on the host, the fake device's way of
// running kernels: the kernel sources of src/cuda/real/ compiled by the host
// compiler against cuda_host/builtins.hpp, launched on the fake device.
//
// A launch passes the fake device's gate (launch log, injected failures, the
// sticky error, the hardware's shape limits), then runs its blocks one after
// another. Each CUDA thread of a block is a fiber on the launching thread
// (the default: fast and deterministic; announced to AddressSanitizer and
// ThreadSanitizer as such) or an OS thread (set_mode, or the environment
// variable TAVREL_CUDA_HOST_THREADS=1: ThreadSanitizer then sees races
// between the threads of a block, as scripts/tsan.sh runs them).
// __syncthreads is a block barrier; warp shuffles and __syncwarp are warp
// barriers through which the lanes exchange values; atomics are host
// atomics; shared memory is one arena per block (static arrays below the
// dynamic array, which ends at a guard page, with guard bytes between and
// below them).
//
// What a device would refuse, punish or leave undefined becomes a fake
// device violation (FakeDeviceTest fails the test) and an error the next
// launch check reports, and the launch stops:
// - arrivals at a block barrier from different barrier statements in one
//   phase; warp operations of one phase at different statements or with
//   different masks;
// - a warp operation whose mask names an exited lane or a lane outside the
//   block, or leaves out a lane that takes part;
// - static + dynamic shared memory above 48 KiB without the kernel's
//   opt-in, or above the device's opt-in limit;
// - a launch shape beyond the hardware limits, or a block size other than
//   the one the kernel is written for;
// - a pointer argument (also a struct argument's member) that is neither
//   null nor into a live device block or just past its end: host memory,
//   pinned host memory too, or a freed block;
// - an access to the guard pages around a device block (past its last
//   256-byte unit, or before a block of whole pages), or any other fault of
//   the kernel's memory accesses; a write to the guard bytes beside a device
//   block (found after the launch) or beside a shared array (found after
//   the block). Reads of those guard bytes are found only by
//   AddressSanitizer, which ends the process (scripts/sanitize.sh);
// - a block that does not finish: its live threads all wait and no barrier
//   can complete, or (watchdog) it runs past the time limit.
// A warp operation completes when every live lane of the warp has reached
// one; a barrier when every live thread of the block has. Threads that
// have returned are out of both, as on current devices.

#include <cstddef>
#include <cstdint>
#include <span>

#include "cuda/launch.hpp"
#include "cuda/rt.hpp"

namespace tavrel::cuda_host {

struct Index3 {
  std::uint32_t x = 0, y = 0, z = 0;
};

// The current CUDA thread's coordinates (threadIdx, blockIdx, blockDim,
// gridDim), kept up to date by the executor.
struct Coordinates {
  Index3 thread;
  Index3 block;
  cuda_detail::Dim3 block_dim;
  cuda_detail::Dim3 grid_dim;
};
inline thread_local Coordinates coordinates;

// A source statement, by which barriers and warp operations are told apart.
struct Site {
  const char* file;
  unsigned line;
};

// A pointer among a launch's arguments: the argument (from 1) and, in an
// argument of struct type, its member (from 1; 0 for the argument itself)
// that holds the pointer or a struct holding it.
struct PointerArgument {
  unsigned argument;
  unsigned member;
  const void* value;
};

// Runs a launch of `kernel`, a kernel written for blocks of `threads`
// threads, given the pointers among its arguments: body(context) is the
// work of one CUDA thread.
void run(const char* kernel, std::uint32_t threads, const cuda_detail::LaunchShape& shape,
         std::span<const PointerArgument> pointers, void (*body)(void*), void* context);

// The built-ins' work, from inside a CUDA thread.
void sync_block(Site site);
void sync_warp(unsigned mask, Site site);
enum class Shuffle { index, up, down, bfly };
// Publishes the calling lane's `bits` and returns the bits of the source
// lane the shuffle names (the lane's own bits when that is not a lane of its
// segment of `width` lanes).
std::uint64_t shuffle(Shuffle kind, unsigned mask, std::uint64_t bits, int arg, int width, Site site);
// The block's static shared array declared at `site` (the first thread to
// reach the declaration makes it), and its dynamic shared array.
void* static_shared(Site site, std::size_t bytes, std::size_t align);
void* dynamic_shared();

// The opt-in of a kernel's dynamic shared memory, on the fake device.
cuda_detail::rt::Status set_max_dynamic_shared(const char* kernel, int bytes);

enum class Mode { fibers, threads };
Mode mode();
// For tests of the executor itself.
void set_mode(Mode mode);
// The watchdog's limit on the run time of one block (default 60 s, or
// TAVREL_CUDA_HOST_WATCHDOG seconds).
void set_watchdog_seconds(double seconds);
// Whether the watchdog ends a block that runs too long and the launch goes
// on (fibers), rather than ending the process (OS threads; and fibers under
// ThreadSanitizer, which holds back the watchdog's signal from a thread that
// only computes).
bool watchdog_ends_blocks();

}  // namespace tavrel::cuda_host
