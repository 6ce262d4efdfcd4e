#pragma once
// A file that could not be opened, read or written for a reason the system
// gave.

#include <stdexcept>
#include <string>
#include <utility>

namespace tavrel {

// The message is the caller's ("model: cannot open 'm.tvl': No such file or
// directory"); the errno and the path ride along for callers that sort
// failures by the system's reason, as Python's OSError kinds do.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& message, int error_number, std::string path)
      : std::runtime_error(message), error_number_(error_number), path_(std::move(path)) {}

  int error_number() const noexcept { return error_number_; }
  const std::string& path() const noexcept { return path_; }

 private:
  int error_number_;
  std::string path_;
};

}  // namespace tavrel
