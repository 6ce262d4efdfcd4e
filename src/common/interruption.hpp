#pragma once
// A check for an interruption (Ctrl-C) that the caller of a long call wants
// to be told of. The caller installs it on its own thread for the call; the
// long row loops run it between blocks of rows on that thread, and it ends
// the call by throwing. With none installed, the default for every C++
// caller, nothing is checked.
//
// Loops look for it on the thread that runs the body: only the thread that
// installed it (the one that opened the loop's team) finds one, so the
// team's other threads never run it, and a throw there ends the loop as any
// body's exception does.

#include <functional>

namespace tavrel::interruption {

using Check = std::function<void()>;

namespace internal {
inline thread_local const Check* installed = nullptr;
}  // namespace internal

// Runs the calling thread's check, if any; it may throw.
inline void poll() {
  if (internal::installed != nullptr) (*internal::installed)();
}

// `check` (when not empty) installed on the calling thread for the life of
// the object; the one it replaces comes back after.
class Installed {
 public:
  explicit Installed(const Check& check) noexcept : saved_(internal::installed) {
    if (check) internal::installed = &check;
  }
  ~Installed() { internal::installed = saved_; }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  const Check* saved_;
};

}  // namespace tavrel::interruption
