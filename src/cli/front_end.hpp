#pragma once
// The `tavrel` command line: `tavrel <command> [options]` mapped onto the
// commands' options records. It only parses and dispatches: a usage error is
// one line on standard error and exit code 2; a command's exception is
// "error: <message>" on standard error and exit code 1; otherwise the
// command's own exit code, or 1 when standard output could not be written.

#include <span>
#include <string_view>

namespace tavrel::cli {

// `args` are the words after the program name.
int run_command_line(std::span<const std::string_view> args);

}  // namespace tavrel::cli
