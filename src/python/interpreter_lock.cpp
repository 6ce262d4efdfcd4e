#include "python/interpreter_lock.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>

namespace tavrel::python {
namespace {

// A thread that may never run Python again waits here until the process
// ends. It holds no lock of the interpreter or of the library.
[[noreturn]] void park() noexcept {
  for (;;) ::pause();
}

// The interpreter decides itself whether this thread must end (finalization
// began on another thread; the finalizing thread itself gets the lock as
// usual), also while this thread waits for the lock, so no check made before
// the call can stand for it. Its way to end the thread, pthread_exit, raises
// the forced unwinding caught here, before it reaches any frame that may not
// throw; the thread neither holds the lock nor the lock's mutex then. The
// handler never returns, so the unwinding is never left unfinished.
void take_lock(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    park();
  }
}

PyGILState_STATE ensure_lock() noexcept {
  try {
    return PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    park();
  }
}

// Threads inside a call of the module without the lock: computing, or
// parked for good after the interpreter began to finalize. Such a thread
// keeps the call's objects (the model, its arrays) for the rest of the
// process's life.
std::atomic<int> threads_in_calls{0};

// Run by the interpreter once it is finalized, just before the binding
// library's leak report (registered after it, so run before it): a thread
// still inside a call then never gives its objects back, which is no
// counting fault. A thread outside every call, idle or not, hides nothing.
void forgive_calls_never_ended() {
  if (threads_in_calls.load(std::memory_order_acquire) > 0) nb::set_leak_warnings(false);
}

// Python's main thread: set at import, and in a child forked from Python,
// whose main thread is the one that forked, as threading's own record.
unsigned long main_thread_ident = 0;

// The child has only the thread that forked, which holds the lock and so
// is inside no call.
void note_forking_thread() {
  main_thread_ident = PyThread_get_thread_ident();
  threads_in_calls.store(0, std::memory_order_relaxed);
}

}  // namespace

Unlocked::Unlocked() noexcept {
  threads_in_calls.fetch_add(1, std::memory_order_acq_rel);
  state_ = PyEval_SaveThread();
}

// A parked thread never gets past take_lock, so it stays counted.
Unlocked::~Unlocked() {
  take_lock(state_);
  threads_in_calls.fetch_sub(1, std::memory_order_acq_rel);
}

Relocked::Relocked() noexcept : state_(ensure_lock()) {}

Relocked::~Relocked() { PyGILState_Release(state_); }

void note_interpreter_threads() {
  main_thread_ident = nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident"));
  const nb::object after_fork = nb::cpp_function(&note_forking_thread);
  nb::module_::import_("os").attr("register_at_fork")(nb::arg("after_in_child") = after_fork);
  // The binding library registered its report when its first module
  // loaded, before this body ran; the last registered runs first.
  Py_AtExit(&forgive_calls_never_ended);
}

bool on_main_thread() { return PyThread_get_thread_ident() == main_thread_ident; }

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace tavrel::python
