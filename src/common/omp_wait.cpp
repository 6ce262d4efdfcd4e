#include "common/omp_wait.hpp"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tavrel::process {
namespace {

// The value of `name` in `envp` as getenv finds it (the first entry), or null.
const char* value_in(char** envp, const char* name) {
  const std::size_t length = std::strlen(name);
  for (char** entry = envp; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
  }
  return nullptr;
}

bool set_in(char** envp, const char* name) {
  const char* value = value_in(envp, name);
  return value != nullptr && *value != '\0';
}

// Whether `entry` sets a variable of kEmptyIsUnset whose value (as getenv
// finds it) is empty: then every entry of that name goes, as unsetenv does.
bool dropped(char** envp, const char* entry) {
  for (const char* name : kEmptyIsUnset) {
    const std::size_t length = std::strlen(name);
    if (std::strncmp(entry, name, length) != 0 || entry[length] != '=') continue;
    const char* value = value_in(envp, name);
    return value != nullptr && *value == '\0';
  }
  return false;
}

// The path the program was started with, when it names the same file as
// /proc/self/exe, or null. Started through the dynamic loader (`ld.so prog
// ...`) or a tool such as valgrind, /proc/self/exe is the loader or the
// tool, whose argv the loader has already shifted, so executing it again
// would not run the program. The loader and the tools name the program
// itself in the auxiliary vector's AT_EXECFN.
const char* started_path() {
  const char* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (started == nullptr) return nullptr;
  struct stat program {};
  struct stat exe {};
  if (::stat(started, &program) != 0 || ::stat("/proc/self/exe", &exe) != 0) return nullptr;
  return program.st_dev == exe.st_dev && program.st_ino == exe.st_ino ? started : nullptr;
}

}  // namespace

void apply_default_omp_wait(char** argv, char** envp) {
  if (argv == nullptr || argv[0] == nullptr || envp == nullptr) return;
  const bool add_spin = !set_in(envp, "OMP_WAIT_POLICY") && !set_in(envp, kSpinCountVariable);
  std::size_t entries = 0;
  bool drop = false;
  for (char** entry = envp; *entry != nullptr; ++entry, ++entries) drop = drop || dropped(envp, *entry);
  if (!add_spin && !drop) return;
  const char* started = started_path();
  if (started == nullptr) return;

  constexpr std::size_t name_length = std::char_traits<char>::length(kSpinCountVariable);
  constexpr std::size_t value_length = std::char_traits<char>::length(kDefaultSpinCount);
  static char spin[name_length + 1 + value_length + 1];
  std::memcpy(spin, kSpinCountVariable, name_length);
  spin[name_length] = '=';
  std::memcpy(spin + name_length + 1, kDefaultSpinCount, value_length + 1);

  char** changed = static_cast<char**>(std::malloc((entries + 2) * sizeof(char*)));
  if (changed == nullptr) return;
  std::size_t n = 0;
  for (char** entry = envp; *entry != nullptr; ++entry) {
    if (!dropped(envp, *entry)) changed[n++] = *entry;
  }
  if (add_spin) changed[n++] = spin;
  changed[n] = nullptr;
  // Through the path it was started with, so that the process keeps the
  // name the kernel gives it from that path (/proc/PID/comm, which ps -C,
  // pgrep and killall match), where /proc/self/exe would name it "exe", and
  // keeps that path as its AT_EXECFN. No code has run since the start that
  // could change the working directory a relative path depends on, and the
  // check and the execution read it alike. Should the path be replaced
  // between the check and the execution (an upgrade, say), the program
  // found there starts as a start a moment later would have, and the
  // environment it is given asks for no further execution.
  ::execve(started, argv, changed);
  // The file cannot be executed by that path any more: the same file by
  // /proc/self/exe, named "exe".
  ::execve("/proc/self/exe", argv, changed);
  // Not re-executed (no /proc, say): the program goes on as it was started.
  std::free(changed);
}

}  // namespace tavrel::process
