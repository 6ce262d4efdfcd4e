#pragma once
// Helpers for the command-line tests: captured standard streams, a scratch
// folder and small data files.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "cli/front_end.hpp"

namespace tavrel::test {

// Redirects one standard stream (stdout or stderr) into a temporary file for
// its lifetime; text() flushes and returns what was written so far.
class Capture {
 public:
  explicit Capture(std::FILE* stream) : stream_(stream), fd_(::fileno(stream)) {
    std::fflush(stream_);
    file_ = std::tmpfile();
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  ~Capture() {
    std::fflush(stream_);
    ::dup2(saved_, fd_);
    ::close(saved_);
    std::fclose(file_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::string text() {
    std::fflush(stream_);
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, got);
    return out;
  }

 private:
  std::FILE* stream_;
  int fd_;
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// What one command line gave: its exit code and the text of both streams.
struct CliResult {
  int code = 0;
  std::string out;
  std::string err;
};

// Runs the front end in this process, as `tavrel <words...>` would.
inline CliResult tavrel_cli(std::vector<std::string> words) {
  const std::vector<std::string_view> args(words.begin(), words.end());
  Capture out(stdout);
  Capture err(stderr);
  CliResult r;
  r.code = cli::run_command_line(args);
  r.out = out.text();
  r.err = err.text();
  return r;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrel_cli_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(std::string_view name) const { return (path_ / name).string(); }
  std::string write(std::string_view name, std::string_view content) const {
    const std::string p = file(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace tavrel::test
