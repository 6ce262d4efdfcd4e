/*
 * Builds a kind's report from its static field table, so a phase left out of the table is neither
 * summed nor printed.
 */
#include "common/profiler.hpp"

#include "common/numbers.hpp"

namespace tavrel::detail {

std::string GrowProfiler::extra() const {
  return " adds=" + format_fixed(adds / 1e6, 0) + "M row_s=" + format_fixed(row_s, 2) + "s";
}

template <class Kind>
std::string profile_line(const Kind& kind) {
  double total = 0.0;
  for (const auto& [name, field] : Kind::fields) total += kind.*field;
  // Also true for a NaN total. Extra figures such as adds are not in the sum, so alone they print
  // nothing.
  if (!(total > 0.0)) return {};
  std::string line = Kind::prefix;
  for (const auto& [name, field] : Kind::fields) {
    line += ' ';
    line += name;
    line += '=';
    line += format_fixed(kind.*field, 2);
    line += 's';
  }
  line += kind.extra();
  return line;
}

// The template body is visible only here, so each profiled kind needs its instantiation to link.
template std::string profile_line<IngestProfiler>(const IngestProfiler&);
template std::string profile_line<GrowProfiler>(const GrowProfiler&);
template std::string profile_line<FitProfiler>(const FitProfiler&);

}  // namespace tavrel::detail
