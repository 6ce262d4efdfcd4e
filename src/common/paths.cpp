/*
 * Classifies a path once and words the defect from that same check, so the test and its message
 * cannot disagree.
 */
#include "common/paths.hpp"

namespace tavrel {

PathDefect path_defect(std::string_view path) {
  if (path.empty()) return PathDefect::empty;
  if (path.find('\0') != std::string_view::npos) return PathDefect::nul;
  return PathDefect::none;
}

std::string printable_path(std::string_view path) {
  std::string out;
  // Only a lower bound: each NUL becomes two characters, so the three bytes of "a\0b" come out as
  // four.
  out.reserve(path.size());
  for (const char c : path) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

std::string describe_path_defect(std::string_view path) {
  switch (path_defect(path)) {
    case PathDefect::empty:
      return "the path is empty";
    case PathDefect::nul:
      return "the path '" + printable_path(path) + "' holds a NUL byte";
    case PathDefect::none:
      break;
  }
  return {};
}

}  // namespace tavrel
