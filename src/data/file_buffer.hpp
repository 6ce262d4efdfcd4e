#pragma once
// Whole-file reading shared by the text readers.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::detail {

// The bytes of one file, read with a single bulk read where the size is known.
struct FileBuffer {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  std::string_view view() const { return {bytes.get(), size}; }
};

// The whole content of `path`, or nothing when it cannot be opened or read
// (missing, unreadable, a directory, or a read error part-way).
std::optional<FileBuffer> read_whole_file(const std::string& path);

}  // namespace tavrel::detail
