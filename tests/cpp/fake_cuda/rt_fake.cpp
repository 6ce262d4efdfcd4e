// The fake device's runtime calls and its control functions.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <sanitizer/asan_interface.h>

#include "fake_cuda/fake_cuda.hpp"
#include "fake_cuda/fake_cuda_internal.hpp"

namespace tavrel::fake_cuda {
namespace {

// Device blocks start 256-byte aligned, as the runtime's do, and so do
// pinned host blocks.
constexpr std::size_t kAlign = 256;
// Fresh memory holds this byte instead of zeros, so a result that depends on an unwritten value
// does not pass for a cleared buffer.
constexpr unsigned char kFill = 0xA5;
constexpr unsigned char kGuard = 0xFD;  // the slack around a device block
// Sizes the counter array that is indexed by a call's value, so n_calls has to stay above every
// real call.
constexpr int kCalls = static_cast<int>(Call::n_calls);

// A device block lies in whole pages between two inaccessible pages, so that
// a kernel's access beyond the pages faults at once. Aligned, it ends as
// near the page after it as alignment allows (up to 255 bytes short, none
// for a size of whole 256-byte units) and starts after a slack of less than
// a page (none for a size of whole pages). Both slacks hold guard bytes that
// the end of every launch checks, which finds writes there; an
// AddressSanitizer build poisons them too, which finds any access at once.
struct Block {
  // The size asked for, without rounding. Range checks and the memory total use this number, so
  // bytes 1001 to 1024 of a 1000-byte block count as outside it.
  std::size_t bytes = 0;
  bool device = true;  // else page-locked host memory
  // Null for a pinned block, which is how free_block chooses between munmap and free.
  unsigned char* mapping = nullptr;  // device blocks: the pages around it
  // Length of the whole mapping, both inaccessible pages included, as munmap needs it.
  std::size_t mapped = 0;
};

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// With 4096-byte pages, 1 gives 4096, 4096 stays 4096, 4097 gives 8192 and 0 stays 0.
std::size_t page_rounded(std::size_t bytes) { return (bytes + page_size() - 1) / page_size() * page_size(); }

struct Span {
  unsigned char* begin;
  unsigned char* end;
};

// The guard bytes before and after a device block that starts at `start`.
std::array<Span, 2> guard_spans(std::uintptr_t start, const Block& block) {
  auto* const first = reinterpret_cast<unsigned char*>(start);
  // The mapping ends with an inaccessible page, so the usable bytes stop one page before its end.
  unsigned char* const last = block.mapping + block.mapped - page_size();
  // For 1000 bytes and 4096-byte pages the block starts 3072 bytes into its page: the first span
  // is those 3072 bytes, the second the 24 bytes left after the block. Either span may be empty.
  return {Span{block.mapping + page_size(), first}, Span{first + block.bytes, last}};
}

void set_guard(const Span& s) {
  const auto n = static_cast<std::size_t>(s.end - s.begin);
  // The span may still be poisoned from an earlier call, and AddressSanitizer would report the
  // memset itself.
  ASAN_UNPOISON_MEMORY_REGION(s.begin, n);
  std::memset(s.begin, kGuard, n);
  ASAN_POISON_MEMORY_REGION(s.begin, n);
}

// The first guard byte of a device block that is not as set, or null;
// changed guard bytes are set again.
const unsigned char* changed_guard(std::uintptr_t start, const Block& block) {
  // One page of pattern is enough for either span: the front slack is shorter than a page and the
  // back slack shorter than kAlign.
  static const std::vector<unsigned char> pattern(page_size(), kGuard);
  const unsigned char* changed = nullptr;
  for (const Span& s : guard_spans(start, block)) {
    const auto n = static_cast<std::size_t>(s.end - s.begin);
    ASAN_UNPOISON_MEMORY_REGION(s.begin, n);
    const bool intact = std::memcmp(s.begin, pattern.data(), n) == 0;
    ASAN_POISON_MEMORY_REGION(s.begin, n);
    if (intact) continue;
    // The spans come in address order, so the search in the first damaged one finds the lowest
    // changed byte. The poison was put back just above and must be lifted again for it.
    if (changed == nullptr) {
      ASAN_UNPOISON_MEMORY_REGION(s.begin, n);
      changed = std::find_if(s.begin, s.end, [](unsigned char c) { return c != kGuard; });
    }
    // Restored so that the next launch's check reports only writes made since this one.
    set_guard(s);
  }
  return changed;
}

void* map_device_block(std::size_t bytes, Block& block) {
  const std::size_t aligned = (bytes + kAlign - 1) / kAlign * kAlign;
  unsigned char* usable = internal::map_guarded(aligned);
  if (usable == nullptr) return nullptr;
  const std::size_t rounded = page_rounded(aligned);
  // guard_spans works from mapping, mapped and bytes, so these two fields must be set before the
  // guards are written; the caller has already filled in bytes.
  block.mapping = usable - page_size();
  block.mapped = rounded + 2 * page_size();
  // Pushes the block against the upper inaccessible page. For 5000 bytes and 4096-byte pages,
  // aligned is 5120 and rounded 8192, so the block starts 3072 bytes in and 120 guard bytes follow
  // it. The start stays 256-byte aligned because both sizes are multiples of 256.
  unsigned char* start = usable + (rounded - aligned);
  std::memset(start, kFill, bytes);
  for (const Span& s : guard_spans(reinterpret_cast<std::uintptr_t>(start), block)) set_guard(s);
  return start;
}

void free_block(std::uintptr_t addr, const Block& block) {
  if (block.mapping != nullptr) {
    // Pages mapped here later must not inherit the poison.
    ASAN_UNPOISON_MEMORY_REGION(block.mapping, block.mapped);
    munmap(block.mapping, block.mapped);
  } else {
    std::free(reinterpret_cast<void*>(addr));
  }
}

// A planned failure of one kind of call. It lets `skip` matching calls pass, then answers with
// `status`.
struct Injection {
  Call call;
  rt::Status status;
  int skip;
  // Failures left to give; zero or less means the injection is not used up and stays until reset.
  int times;
};

struct EventState {
  bool recorded = false;
  double at_ms = 0.0;
};

struct State {
  // Guards every field below. The helpers that take a State& expect the caller to hold it. It is
  // not recursive, so code that holds it must use those helpers and not the functions that lock
  // for themselves.
  std::mutex mutex;
  Machine machine;
  int current = 0;
  // Keyed by start address. The order matters: find_block takes the nearest start at or below an
  // address.
  std::map<std::uintptr_t, Block> blocks;
  // Sum of the requested sizes of the live device blocks; allocate and release must keep it in
  // step with `blocks`.
  std::size_t device_bytes = 0;
  std::vector<AllocRecord> allocation_log;
  std::vector<CopyRecord> copy_log;
  std::vector<LaunchRecord> launch_log;
  std::array<int, kCalls> counts{};
  std::vector<Injection> injections;
  std::vector<std::string> violation_log;
  // Once set, enter answers each call with this error until reset clears it.
  rt::Status sticky = rt::kSuccess;
  // Moves only through advance_clock, so elapsed times are exact and do not depend on the speed of
  // the test machine.
  double clock_ms = 0.0;
  // Not rewound by reset, so a handle from before a reset does not come back as a new event.
  std::uintptr_t next_event = 0x1000;
  std::map<rt::Event, EventState> events;
  std::map<std::string, int> shared_optin;  // kernel -> raised dynamic shared-memory limit
};

State& state() {
  static State s;
  return s;
}

// Kept per thread and outside State, so reset clears it only for the thread that calls it.
thread_local rt::Status last_error = rt::kSuccess;

using Lock = std::lock_guard<std::mutex>;

rt::Status failed(rt::Status status) {
  last_error = status;
  return status;
}

// Counts the call; a sticky error or an injected failure answers it.
rt::Status enter(State& s, Call call) {
  // Counted before any error is considered, so calls() includes the calls that fail.
  s.counts[static_cast<int>(call)] += 1;
  // A sticky error is answered before the injections are looked at, so they are neither skipped
  // down nor used up while it lasts.
  if (s.sticky != rt::kSuccess) return failed(s.sticky);
  for (auto it = s.injections.begin(); it != s.injections.end(); ++it) {
    if (it->call != call) continue;
    if (it->skip > 0) {
      // The search goes on, so one call can count down several injections. With A (skip 1, times
      // 1) queued before B (skip 2, times 1), call 1 lowers both, call 2 fails with A and leaves B
      // at 1, call 3 passes and lowers B to 0, and call 4 fails with B.
      --it->skip;
      continue;
    }
    // Copied first, because the erase below invalidates the iterator.
    const rt::Status status = it->status;
    if (it->times > 0 && --it->times == 0) s.injections.erase(it);
    return failed(status);
  }
  return rt::kSuccess;
}

void violation(State& s, std::string text) { s.violation_log.push_back(std::move(text)); }

// The block holding [p, p + bytes), or null.
const Block* find_block(const State& s, const void* p, std::size_t bytes) {
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  // Gives the first block that starts after the address; the one before it is the only block that
  // can hold the address.
  auto it = s.blocks.upper_bound(addr);
  if (it == s.blocks.begin()) return nullptr;
  --it;
  const std::uintptr_t end = it->first + it->second.bytes;
  // The size is compared with the room left rather than added to the address, so a huge size
  // cannot wrap around and pass. The address just past a block is outside it, even for a size of
  // 0.
  if (addr < it->first || addr >= end || bytes > end - addr) return nullptr;
  return &it->second;
}

bool is_device_range(const State& s, const void* p, std::size_t bytes) {
  const Block* b = find_block(s, p, bytes);
  return b != nullptr && b->device;
}

// Host memory: anything outside device blocks (a pinned block must hold the
// whole range).
bool is_host_range(const State& s, const void* p, std::size_t bytes) {
  if (p == nullptr) return false;
  // Looks up the first byte alone, to learn which block the range starts in. A range that starts
  // outside every block is taken as ordinary host memory, whatever its length.
  const Block* b = find_block(s, p, 1);
  if (b == nullptr) return true;
  return !b->device && find_block(s, p, bytes) == b;
}

rt::Status allocate(State& s, Call call, void*& ptr, std::size_t bytes, bool device) {
  // Cleared before anything can fail, so a failed call leaves null behind and not an old pointer.
  ptr = nullptr;
  if (const rt::Status status = enter(s, call); status != rt::kSuccess) return status;
  // A request for 0 bytes succeeds with a null pointer. It is counted but not logged, and release
  // accepts that null.
  if (bytes == 0) return rt::kSuccess;
  // Only device blocks count against the machine's memory; pinned host memory has no limit here.
  if (device && s.device_bytes + bytes > s.machine.memory) return failed(rt::kErrorMemoryAllocation);
  Block block{bytes, device};
  void* p = nullptr;
  if (device) {
    p = map_device_block(bytes, block);
  } else {
    // aligned_alloc is given a multiple of the alignment, as the C standard first required: 1000
    // bytes become 1024.
    const std::size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
    p = std::aligned_alloc(kAlign, rounded);
    if (p != nullptr) std::memset(p, kFill, rounded);
  }
  if (p == nullptr) return failed(rt::kErrorMemoryAllocation);
  s.blocks[reinterpret_cast<std::uintptr_t>(p)] = block;
  if (device) s.device_bytes += bytes;
  // Reached only on success, so the log holds no refused requests.
  s.allocation_log.push_back({call, bytes});
  ptr = p;
  return rt::kSuccess;
}

rt::Status release(State& s, Call call, void* ptr, bool device) {
  // Memory goes back even after a sticky error, so that the leak check sees
  // only real leaks.
  const rt::Status status = enter(s, call);
  // Only an injected failure stops here, and it leaves the block live. A sticky error goes on to
  // free the block and is still returned at the end.
  if (status != rt::kSuccess && status != s.sticky) return status;
  if (ptr == nullptr) return status;
  // The pointer must be the exact start of a block; one into its middle is a violation.
  const auto it = s.blocks.find(reinterpret_cast<std::uintptr_t>(ptr));
  if (it == s.blocks.end() || it->second.device != device) {
    violation(s, std::string("free of a pointer that is not a live ") + (device ? "device" : "pinned") + " block");
    return failed(rt::kErrorInvalidValue);
  }
  if (device) s.device_bytes -= it->second.bytes;
  s.allocation_log.push_back({call, it->second.bytes});
  // The entry must outlive this call, which reads the mapping from it, so the erase comes after.
  free_block(it->first, it->second);
  s.blocks.erase(it);
  return status;
}

rt::Status copy(State& s, Call call, void* dst, const void* src, std::size_t bytes, rt::CopyKind kind) {
  if (const rt::Status status = enter(s, call); status != rt::kSuccess) return status;
  // Logged before the ranges are checked, so copies of 0 bytes and refused copies appear too. A
  // copy that enter fails does not.
  s.copy_log.push_back({call, kind, bytes});
  if (bytes == 0) return rt::kSuccess;
  // A side is device memory unless the kind says host: host_to_device checks dst as device and src
  // as host, device_to_device checks both as device.
  const bool dst_device = kind != rt::CopyKind::device_to_host;
  const bool src_device = kind != rt::CopyKind::host_to_device;
  const bool dst_ok = dst_device ? is_device_range(s, dst, bytes) : is_host_range(s, dst, bytes);
  const bool src_ok = src_device ? is_device_range(s, src, bytes) : is_host_range(s, src, bytes);
  if (!dst_ok || !src_ok) {
    violation(s, "copy of " + std::to_string(bytes) + " bytes with a " + (dst_ok ? "source" : "destination") +
                     " outside its memory kind or past its block");
    return failed(rt::kErrorInvalidValue);
  }
  // Source and destination may overlap within one block, which memmove allows.
  std::memmove(dst, src, bytes);
  return rt::kSuccess;
}

bool valid_shape(const char* kernel, const cuda_detail::LaunchShape& shape, const State& s) {
  const Machine& machine = s.machine;
  const auto& g = shape.grid;
  const auto& b = shape.block;
  if (g.x < 1 || g.x > cuda_detail::kMaxGridX) return false;
  if (g.y < 1 || g.y > cuda_detail::kMaxGridYZ || g.z < 1 || g.z > cuda_detail::kMaxGridYZ) return false;
  if (b.x < 1 || b.y < 1 || b.z < 1 || b.x > 1024 || b.y > 1024 || b.z > 64) return false;
  // Axes that are each in range can still give too many threads together, so the product has its
  // own limit.
  if (std::uint64_t{b.x} * b.y * b.z > cuda_detail::kMaxBlockThreads) return false;
  // Beyond the static 48 KiB a kernel must opt in.
  int limit = std::min(49152, machine.shared_optin);
  // A kernel that has set its own limit is held to that value, also when it is lower: after
  // setting 1024, a launch with 2048 bytes is refused.
  if (const auto it = s.shared_optin.find(kernel); it != s.shared_optin.end()) limit = it->second;
  return static_cast<std::int64_t>(shape.shared_bytes) <= limit;
}

// Gives, for example, "grid (4,1,1) block (256,1,1) shared 0".
std::string shape_text(const cuda_detail::LaunchShape& shape) {
  const auto dim = [](const cuda_detail::Dim3& d) {
    std::string text = "(";
    text += std::to_string(d.x);
    text += ',';
    text += std::to_string(d.y);
    text += ',';
    text += std::to_string(d.z);
    text += ')';
    return text;
  };
  return "grid " + dim(shape.grid) + " block " + dim(shape.block) + " shared " + std::to_string(shape.shared_bytes);
}

// Where `address` lies relative to the device blocks.
std::string describe(const State& s, const void* address) {
  const auto addr = reinterpret_cast<std::uintptr_t>(address);
  // Room for "0x", 16 hexadecimal digits and the terminating null.
  char where[32];
  std::snprintf(where, sizeof where, "%#lx", static_cast<unsigned long>(addr));
  for (const auto& [start, block] : s.blocks) {
    if (!block.device) continue;
    const std::uintptr_t end = start + block.bytes;
    const auto low = reinterpret_cast<std::uintptr_t>(block.mapping);
    const std::string size = " of a device block of " + std::to_string(block.bytes) + " bytes";
    // Covers the slack after the block and the inaccessible page behind it. The first byte after
    // the block is reported as 0 bytes past the end.
    if (addr >= end && addr < low + block.mapped) {
      return std::string(where) + ", " + std::to_string(addr - end) + " bytes past the end" + size;
    }
    if (addr >= low && addr < start) {
      return std::string(where) + ", " + std::to_string(start - addr) + " bytes before the start" + size;
    }
    if (addr >= start && addr < end) return std::string(where) + ", inside" + size;
  }
  return std::string(where) + ", which is not device memory";
}

}  // namespace

// Leaves live blocks and their byte total alone, so memory held across a reset can still be freed;
// release_all is what drops it.
void reset(const Machine& machine) {
  State& s = state();
  Lock lock(s.mutex);
  s.machine = machine;
  s.current = 0;
  s.allocation_log.clear();
  s.copy_log.clear();
  s.launch_log.clear();
  s.counts.fill(0);
  s.injections.clear();
  s.violation_log.clear();
  s.sticky = rt::kSuccess;
  s.clock_ms = 0.0;
  s.events.clear();
  s.shared_optin.clear();
  last_error = rt::kSuccess;
}

// Injections are tried in the order they were added, so of two that are ready for the same call
// the earlier one answers.
void fail(Call call, rt::Status status, int skip, int times) {
  State& s = state();
  Lock lock(s.mutex);
  s.injections.push_back({call, status, skip, times});
}

// The copy is made while the lock is held, so the caller can read it while other threads go on
// logging.
std::vector<AllocRecord> allocations() {
  Lock lock(state().mutex);
  return state().allocation_log;
}
std::vector<CopyRecord> copies() {
  Lock lock(state().mutex);
  return state().copy_log;
}
std::vector<LaunchRecord> launches() {
  Lock lock(state().mutex);
  return state().launch_log;
}
int calls(Call call) {
  Lock lock(state().mutex);
  return state().counts[static_cast<int>(call)];
}
// Keeps injections, violations and a sticky error, so a test can count afresh in the middle of a
// scenario.
void clear_logs() {
  State& s = state();
  Lock lock(s.mutex);
  s.allocation_log.clear();
  s.copy_log.clear();
  s.launch_log.clear();
  s.counts.fill(0);
}
int current_device() {
  Lock lock(state().mutex);
  return state().current;
}
std::size_t live_device_blocks() {
  Lock lock(state().mutex);
  return static_cast<std::size_t>(
      std::count_if(state().blocks.begin(), state().blocks.end(), [](const auto& b) { return b.second.device; }));
}
std::size_t live_device_bytes() {
  Lock lock(state().mutex);
  return state().device_bytes;
}
std::size_t live_host_blocks() {
  Lock lock(state().mutex);
  return static_cast<std::size_t>(
      std::count_if(state().blocks.begin(), state().blocks.end(), [](const auto& b) { return !b.second.device; }));
}
void advance_clock(double milliseconds) {
  Lock lock(state().mutex);
  state().clock_ms += milliseconds;
}
std::vector<std::string> violations() {
  Lock lock(state().mutex);
  return state().violation_log;
}
void clear_violations() {
  Lock lock(state().mutex);
  state().violation_log.clear();
}
// Frees without counting or logging. Pointers that callers still hold dangle afterwards.
void release_all() {
  State& s = state();
  Lock lock(s.mutex);
  for (const auto& [addr, block] : s.blocks) free_block(addr, block);
  s.blocks.clear();
  s.device_bytes = 0;
}

// Does not go through enter, so it is not counted, takes no injected failure and still works after
// a sticky error. On a bad range `out` is left unwritten.
void read_device(const void* device, std::size_t bytes, void* out) {
  State& s = state();
  Lock lock(s.mutex);
  if (bytes == 0) return;
  if (!is_device_range(s, device, bytes)) {
    violation(s, "test read of " + std::to_string(bytes) + " bytes outside device memory");
    return;
  }
  std::memcpy(out, device, bytes);
}

namespace internal {

// For 5000 bytes and 4096-byte pages this maps four pages, closes the first and last and returns
// the start of the second. The caller gets the start of the usable pages; placing a block against
// their end is up to map_device_block.
unsigned char* map_guarded(std::size_t bytes) {
  const std::size_t page = page_size();
  const std::size_t usable = page_rounded(bytes);
  void* base = mmap(nullptr, usable + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  auto* low = static_cast<unsigned char*>(base);
  if (mprotect(low, page, PROT_NONE) != 0 || mprotect(low + page + usable, page, PROT_NONE) != 0) {
    munmap(base, usable + 2 * page);
    return nullptr;
  }
  return low + page;
}

// The length is worked out again from `bytes`, so it must be the size given to map_guarded or one
// that rounds to the same pages.
void unmap_guarded(unsigned char* usable, std::size_t bytes) {
  munmap(usable - page_size(), page_rounded(bytes) + 2 * page_size());
}

// False means the kernel must not run; the reason is then in this thread's last error.
bool begin_launch(const char* kernel, const cuda_detail::LaunchShape& shape) {
  State& s = state();
  Lock lock(s.mutex);
  // Logged first, so launches that are refused or made to fail appear in the log as well.
  s.launch_log.push_back({kernel, shape});
  if (enter(s, Call::launch) != rt::kSuccess) return false;
  if (!valid_shape(kernel, shape, s)) {
    violation(s, std::string("launch of ") + kernel + " with " + shape_text(shape));
    failed(rt::kErrorInvalidConfiguration);
    return false;
  }
  return true;
}

rt::Status set_max_dynamic_shared(const char* kernel, int bytes) {
  State& s = state();
  Lock lock(s.mutex);
  if (const rt::Status status = enter(s, Call::func_set_attribute); status != rt::kSuccess) return status;
  // Both ends are allowed, 0 and the machine's limit itself. A refused value leaves the kernel's
  // earlier limit in place.
  if (bytes < 0 || bytes > s.machine.shared_optin) return failed(rt::kErrorInvalidValue);
  s.shared_optin[kernel] = bytes;
  return rt::kSuccess;
}

SharedLimits shared_limits(const char* kernel) {
  State& s = state();
  Lock lock(s.mutex);
  SharedLimits limits;
  limits.total = static_cast<std::uint64_t>(std::max(0, std::min(49152, s.machine.shared_optin)));
  if (s.shared_optin.count(kernel) != 0) {
    // Once a kernel has set any limit, the total is the machine's, not the kernel's own. With
    // 65536 on the machine and 50000 set, this gives 65536, while valid_shape holds each launch to
    // 50000. The max keeps a negative setting from turning into a huge unsigned number.
    limits.total = static_cast<std::uint64_t>(std::max(0, s.machine.shared_optin));
    limits.opted_in = true;
  }
  return limits;
}

void launch_fault(const char* kernel, const std::string& what, rt::Status status, bool sticky) {
  State& s = state();
  Lock lock(s.mutex);
  violation(s, std::string(kernel) + ": " + what);
  // Without `sticky` only this thread's last error is set, and later calls go on as usual.
  if (sticky) s.sticky = status;
  last_error = status;
}

// Takes the lock, so code that already holds it calls describe instead, as end_launch does.
std::string describe_address(const void* address) {
  State& s = state();
  Lock lock(s.mutex);
  return describe(s, address);
}

// Accepts null and the address just past a device block, both of which a kernel may be handed
// without reading through them. find_block would refuse either.
bool device_pointer(const void* p) {
  if (p == nullptr) return true;
  State& s = state();
  Lock lock(s.mutex);
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  auto it = s.blocks.upper_bound(addr);
  if (it == s.blocks.begin()) return false;
  --it;
  return it->second.device && addr <= it->first + it->second.bytes;
}

void end_launch(const char* kernel, bool faulted) {
  State& s = state();
  Lock lock(s.mutex);
  const unsigned char* first = nullptr;
  for (const auto& [start, block] : s.blocks) {
    if (!block.device) continue;
    // Every device block is checked even after a change is found or the launch has faulted,
    // because changed_guard also restores the bytes. Stopping early would blame the next launch
    // for this one's writes.
    const unsigned char* changed = changed_guard(start, block);
    if (first == nullptr) first = changed;
  }
  if (first == nullptr || faulted) return;
  violation(s, std::string(kernel) + ": write at " + describe(s, first) + " (guard bytes changed)");
  // The write has already happened, so the error is sticky: later calls fail until reset.
  s.sticky = rt::kErrorIllegalAddress;
  last_error = rt::kErrorIllegalAddress;
}

}  // namespace internal
}  // namespace tavrel::fake_cuda

namespace tavrel::cuda_detail::rt {

using fake_cuda::Call;
using fake_cuda::Lock;

Status get_device_count(int& count) {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  if (const Status status = fake_cuda::enter(s, Call::get_device_count); status != kSuccess) return status;
  if (s.machine.devices <= 0) {
    // With no device the count is set to 0 as well as the error returned; a failure from enter
    // leaves it untouched.
    count = 0;
    return fake_cuda::failed(kErrorNoDevice);
  }
  count = s.machine.devices;
  return kSuccess;
}

Status set_device(int device) {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  if (const Status status = fake_cuda::enter(s, Call::set_device); status != kSuccess) return status;
  if (device < 0 || device >= s.machine.devices) return fake_cuda::failed(kErrorInvalidDevice);
  // One value for the whole fake, shared by every thread.
  s.current = device;
  return kSuccess;
}

Status get_device(int& device) {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  if (const Status status = fake_cuda::enter(s, Call::get_device); status != kSuccess) return status;
  if (s.machine.devices <= 0) return fake_cuda::failed(kErrorNoDevice);
  device = s.current;
  return kSuccess;
}

Status device_get_attribute(int& value, Attribute attribute, int device) {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  if (const Status status = fake_cuda::enter(s, Call::device_get_attribute); status != kSuccess) return status;
  if (device < 0 || device >= s.machine.devices) return fake_cuda::failed(kErrorInvalidDevice);
  // Any attribute other than memory_pools_supported is answered with the shared-memory limit.
  value = attribute == Attribute::memory_pools_supported ? (s.machine.memory_pools ? 1 : 0) : s.machine.shared_optin;
  return kSuccess;
}

Status device_get_default_mem_pool(MemPool& pool, int device) {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  if (const Status status = fake_cuda::enter(s, Call::device_get_default_mem_pool); status != kSuccess) return status;
  if (device < 0 || device >= s.machine.devices) return fake_cuda::failed(kErrorInvalidDevice);
  if (!s.machine.memory_pools) return fake_cuda::failed(kErrorNotSupported);
  // A made-up handle that is not null and differs per device: 0x100 for device 0, 0x101 for device
  // 1.
  pool = reinterpret_cast<MemPool>(std::uintptr_t{0x100} + static_cast<std::uintptr_t>(device));
  return kSuccess;
}

// The arguments are ignored; the call is only counted and can be made to fail.
Status mem_pool_set_release_threshold(MemPool, std::uint64_t) {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  return fake_cuda::enter(s, Call::mem_pool_set_release_threshold);
}

Status malloc_device(void*& ptr, std::size_t bytes) {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  return fake_cuda::allocate(s, Call::malloc_device, ptr, bytes, true);
}
Status malloc_async(void*& ptr, std::size_t bytes) {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  return fake_cuda::allocate(s, Call::malloc_async, ptr, bytes, true);
}
// Release checks only that the block is device memory, so a block from malloc_async may be freed
// here too; the logs tell the two calls apart.
Status free_device(void* ptr) {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  return fake_cuda::release(s, Call::free_device, ptr, true);
}
Status free_async(void* ptr) {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  return fake_cuda::release(s, Call::free_async, ptr, true);
}
Status host_alloc(void*& ptr, std::size_t bytes) {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  return fake_cuda::allocate(s, Call::host_alloc, ptr, bytes, false);
}
Status free_host(void* ptr) {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  return fake_cuda::release(s, Call::free_host, ptr, false);
}

Status mem_get_info(std::size_t& free_bytes, std::size_t& total_bytes) {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  if (const Status status = fake_cuda::enter(s, Call::mem_get_info); status != kSuccess) return status;
  total_bytes = s.machine.memory;
  // Counts requested sizes only, so guard pages and rounding do not show up as used memory.
  free_bytes = s.machine.memory - s.device_bytes;
  return kSuccess;
}

Status memcpy(void* dst, const void* src, std::size_t bytes, CopyKind kind) {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  return fake_cuda::copy(s, Call::memcpy, dst, src, bytes, kind);
}
Status memcpy_async(void* dst, const void* src, std::size_t bytes, CopyKind kind) {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  // The bytes are copied before this returns, so a test cannot see a missing synchronization
  // through stale data.
  return fake_cuda::copy(s, Call::memcpy_async, dst, src, bytes, kind);
}

Status memset(void* ptr, int value, std::size_t bytes) {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  if (const Status status = fake_cuda::enter(s, Call::memset); status != kSuccess) return status;
  // Shares the copy log; the entry's call tells it from a real device-to-device copy.
  s.copy_log.push_back({Call::memset, CopyKind::device_to_device, bytes});
  if (bytes == 0) return kSuccess;
  if (!fake_cuda::is_device_range(s, ptr, bytes)) {
    fake_cuda::violation(s, "memset of " + std::to_string(bytes) + " bytes outside device memory");
    return fake_cuda::failed(kErrorInvalidValue);
  }
  std::memset(ptr, value, bytes);
  return kSuccess;
}

Status device_synchronize() {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  // There is no pending work to wait for, so this only reports a sticky or injected error.
  return fake_cuda::enter(s, Call::device_synchronize);
}

Status get_last_error() {
  const Status err = fake_cuda::last_error;
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  // Reading clears an ordinary error, so a second call returns success, but a sticky error comes
  // back each time. This call does not go through enter and is not counted.
  fake_cuda::last_error = s.sticky;
  return err;
}

const char* get_error_string(Status status) {
  switch (status) {
    case kSuccess:
      return "no error";
    case kErrorInvalidValue:
      return "invalid argument";
    case kErrorMemoryAllocation:
      return "out of memory";
    case kErrorInvalidConfiguration:
      return "invalid configuration argument";
    case kErrorNoDevice:
      return "no CUDA-capable device is detected";
    case kErrorInvalidDevice:
      return "invalid device ordinal";
    case kErrorIllegalAddress:
      return "an illegal memory access was encountered";
    case kErrorLaunchTimeout:
      return "the launch timed out and was terminated";
    case kErrorLaunchFailure:
      return "unspecified launch failure";
    case kErrorNotSupported:
      return "operation not supported";
    default:
      return "unrecognized error code";
  }
}

Status event_create(Event& event) {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  if (const Status status = fake_cuda::enter(s, Call::event_create); status != kSuccess) return status;
  event = reinterpret_cast<Event>(s.next_event);
  // Handles run 0x1000, 0x1010 and so on. They serve only as map keys and point at nothing.
  s.next_event += 16;
  s.events[event] = {};
  return kSuccess;
}

Status event_record(Event event) {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  if (const Status status = fake_cuda::enter(s, Call::event_record); status != kSuccess) return status;
  const auto it = s.events.find(event);
  if (it == s.events.end()) {
    fake_cuda::violation(s, "record of an event that does not exist");
    return fake_cuda::failed(kErrorInvalidValue);
  }
  // Recording again overwrites the earlier time.
  it->second = {true, s.clock_ms};
  return kSuccess;
}

Status event_elapsed_time(float& milliseconds, Event start, Event end) {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  if (const Status status = fake_cuda::enter(s, Call::event_elapsed_time); status != kSuccess) return status;
  const auto a = s.events.find(start);
  const auto b = s.events.find(end);
  // An unknown event and one that was created but not recorded give the same error, and neither is
  // logged as a violation.
  if (a == s.events.end() || b == s.events.end() || !a->second.recorded || !b->second.recorded) {
    return fake_cuda::failed(kErrorInvalidValue);
  }
  // Subtracted as doubles and narrowed afterwards, so a short interval late on the clock keeps its
  // precision. It is negative when `end` was recorded at an earlier time than `start`.
  milliseconds = static_cast<float>(b->second.at_ms - a->second.at_ms);
  return kSuccess;
}

Status event_destroy(Event event) {
  auto& s = fake_cuda::state();
  Lock lock(s.mutex);
  const Status status = fake_cuda::enter(s, Call::event_destroy);
  // Erased whatever enter answered, as release does after a sticky error, but here an injected
  // failure does not keep the event alive either. The status from enter is still returned.
  if (s.events.erase(event) == 0) {
    fake_cuda::violation(s, "destroy of an event that does not exist");
    return fake_cuda::failed(kErrorInvalidValue);
  }
  return status;
}

}  // namespace tavrel::cuda_detail::rt
