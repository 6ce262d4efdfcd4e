/*
 * Estimates how many bytes the process can still obtain by taking the minimum over separate
 * limits: physical memory, two resource limits and the memory cgroups from the process's own group
 * up to the mount point. Small readers of /proc and cgroup text feed that minimum, and a source
 * that sets no limit yields kUnknown, the largest 64-bit value, which std::min then passes over.
 * The public call only supplies the real paths to the detail overload. Apart from that, the
 * exception's constructor builds its message in a fixed buffer.
 */
#include "common/memory.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>

#include <sys/resource.h>
#include <unistd.h>

namespace tavrel {
namespace {

constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whatever follows the digits is ignored, so "4096\n" gives 4096, while "max" gives nothing. A
// number too large for 64 bits gives nothing either.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end == text.data()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> file_number(const std::string& path) {
  const std::optional<std::string> text = read_text(path);
  return text ? leading_number(*text) : std::nullopt;
}

// The value of `key` in a "key value" listing such as memory.stat.
std::uint64_t stat_value(const std::string& path, std::string_view key) {
  const std::optional<std::string> text = read_text(path);
  if (!text) return 0;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const std::string_view l = line;
    // The blank required after the key makes the match cover the whole name, and matching at the
    // line's start keeps "inactive_file" from taking the "total_inactive_file" line.
    if (l.size() > key.size() && l.substr(0, key.size()) == key && l[key.size()] == ' ') {
      return leading_number(l.substr(key.size() + 1)).value_or(0);
    }
  }
  return 0;
}

// Clamped at zero, because usage above the limit would wrap around to a huge unsigned number.
std::uint64_t left_under(std::uint64_t limit, std::uint64_t used) { return limit > used ? limit - used : 0; }

// Field `index` of /proc/self/statm, in bytes.
std::uint64_t statm_bytes(std::size_t index) {
  const std::optional<std::string> text = read_text("/proc/self/statm");
  if (!text) return 0;
  std::istringstream fields(*text);
  std::uint64_t pages = 0;
  // Each read overwrites the last, so index 5 takes six reads and keeps the sixth field.
  for (std::size_t i = 0; i <= index; ++i) {
    if (!(fields >> pages)) return 0;
  }
  const long page = ::sysconf(_SC_PAGE_SIZE);
  return page > 0 ? pages * static_cast<std::uint64_t>(page) : 0;
}

std::uint64_t rlimit_left(int resource, std::size_t statm_field) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnknown;
  return left_under(static_cast<std::uint64_t>(limit.rlim_cur), statm_bytes(statm_field));
}

// What the groups from `dir` up to `root` leave; a group without a limit
// (or a folder this process cannot see) adds none.
std::uint64_t cgroup_left(std::string dir, const std::string& root, bool v2) {
  std::uint64_t least = kUnknown;
  for (;;) {
    const std::optional<std::uint64_t> limit = file_number(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
    // v2 writes "max" for no limit; v1 a number near 2^63.
    if (limit && *limit < (std::uint64_t{1} << 62)) {
      const std::uint64_t usage = file_number(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes")).value_or(0);
      const std::uint64_t cache = stat_value(dir + "/memory.stat", v2 ? "inactive_file" : "total_inactive_file");
      // With a limit of 1000, usage 900 and cache 300, 600 count as used and 400 are left. The
      // files are read one after another, so the inner min keeps a cache figure above the usage
      // from wrapping the subtraction.
      least = std::min(least, left_under(*limit, usage - std::min(usage, cache)));
    }
    // The root is read too before the loop ends: "/sys/fs/cgroup/a/b" is followed by
    // "/sys/fs/cgroup/a" and "/sys/fs/cgroup".
    if (dir.size() <= root.size()) return least;
    dir.resize(dir.rfind('/'));
  }
}

}  // namespace

namespace detail {

std::uint64_t available_memory_bytes(const std::string& cgroup_root, const std::string& proc_cgroup) {
  std::uint64_t least = kUnknown;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page > 0) least = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
  // statm: size (all mapped pages) is what RLIMIT_AS counts, data (data
  // and stack) what RLIMIT_DATA counts.
  least = std::min(least, rlimit_left(RLIMIT_AS, 0));
  least = std::min(least, rlimit_left(RLIMIT_DATA, 5));

  // Lines "<id>:<controllers>:<path>": "0::<path>" for v2, a list holding
  // "memory" for v1.
  std::istringstream lines(proc_cgroup);
  for (std::string line; std::getline(lines, line);) {
    // Only the first two colons split the line, so the path may contain colons itself.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    while (!path.empty() && path.back() == '/') path.pop_back();
    const bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
    bool v1 = false;
    // Names are compared whole: "cpu,memory" is tested as "cpu" at 0 and "memory" at 4, then at
    // becomes 11 and the loop ends.
    for (std::size_t at = 0; at <= controllers.size();) {
      const std::size_t comma = std::min(controllers.find(',', at), controllers.size());
      v1 = v1 || controllers.compare(at, comma - at, "memory") == 0;
      at = comma + 1;
    }
    if (!v2 && !v1) continue;
    const std::string root = v2 ? cgroup_root : cgroup_root + "/memory";
    // A group not visible here (another namespace) is looked for upwards.
    least = std::min(least, cgroup_left(root + path, root, v2));
  }
  if (least == kUnknown) return 0;
  // Zero is reserved for "nothing known", so an exhausted limit is reported as 1.
  return std::max<std::uint64_t>(least, 1);
}

}  // namespace detail

OutOfMemory::OutOfMemory(std::initializer_list<std::string_view> parts) noexcept {
  constexpr std::size_t room = sizeof(text_) - 1;
  std::size_t fill = 0;
  for (const std::string_view part : parts) {
    const std::size_t take = std::min(part.size(), room - fill);
    std::memcpy(text_ + fill, part.data(), take);
    fill += take;
    if (take < part.size()) {
      // The buffer is full here, so the dots replace its last three bytes; a message that fits
      // exactly keeps its end.
      std::memcpy(text_ + room - 3, "...", 3);
      break;
    }
  }
  text_[fill] = '\0';
}

std::uint64_t available_memory_bytes() {
  // Without a readable cgroup listing the text is empty, and only physical memory and the resource
  // limits count.
  return detail::available_memory_bytes("/sys/fs/cgroup", read_text("/proc/self/cgroup").value_or(""));
}

}  // namespace tavrel
