/*
 * Turns a byte count into a refusal with a readable message. Sizes travel as double, so a product
 * too large for size_t still compares and prints. The overload without `available` filters small
 * needs, then passes the measured figure to the other, which compares and throws.
 */
#include "booster/memory_checks.hpp"

#include "common/memory.hpp"
#include "common/numbers.hpp"

namespace tavrel::internal {
namespace {

// "48.8 GiB", "512.0 MiB".
std::string describe_bytes(double bytes) {
  constexpr double kMiB = 1024.0 * 1024.0;
  constexpr double kGiB = 1024.0 * kMiB;
  // Exactly 1 GiB already takes the larger unit: 1610612736 bytes give "1.5 GiB", 1 MiB short of a
  // GiB gives "1023.0 MiB".
  if (bytes >= kGiB) return format_fixed(bytes / kGiB, 1) + " GiB";
  return format_fixed(bytes / kMiB, 1) + " MiB";
}

}  // namespace

std::string class_figure(std::size_t rows, std::size_t n_classes) {
  return std::to_string(rows) + " rows x " + std::to_string(n_classes) + " classes";
}

void check_memory(const char* who, std::string_view figure, double bytes, std::string_view what,
                  std::uint64_t available) {
  // Without the zero test an unknown figure would refuse every positive need; a need equal to
  // `available` passes.
  if (available == 0 || bytes <= static_cast<double>(available)) return;
  const std::string need = describe_bytes(bytes);
  const std::string have = describe_bytes(static_cast<double>(available));
  throw OutOfMemory({who, ": ", figure, " need ", need, " for ", what, "; this process can get ", have, " more"});
}

void check_memory(const char* who, std::string_view figure, double bytes, std::string_view what) {
  if (bytes < static_cast<double>(kMemoryCheckFloorBytes)) return;
  check_memory(who, figure, bytes, what, available_memory_bytes());
}

void out_of_memory(const char* who, std::string_view figure, double bytes, std::string_view what) {
  const std::string need = describe_bytes(bytes);
  // Must throw on every path: sized_buffer has no return after its catch and relies on
  // [[noreturn]].
  throw OutOfMemory({who, ": ", figure, " need ", need, " for ", what, "; out of memory"});
}

}  // namespace tavrel::internal
