#pragma once
// Paths that users hand in. A path names a file only when it is not empty
// and holds no NUL byte: the system calls read a path up to its first NUL,
// so "a\0b" would silently name the file "a".

#include <string>
#include <string_view>

namespace tavrel {

enum class PathDefect { none, empty, nul };

PathDefect path_defect(std::string_view path);

// The path for a message, each NUL byte written as the two characters \0.
std::string printable_path(std::string_view path);

// "the path is empty", "the path 'a\0b' holds a NUL byte"; empty for none.
std::string describe_path_defect(std::string_view path);

}  // namespace tavrel
