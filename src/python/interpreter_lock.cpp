#include "python/interpreter_lock.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <chrono>

namespace tavrel::python {
namespace {

// The spacing of pending_signals' looks.
constexpr std::chrono::milliseconds kSignalCheckEvery{100};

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

// Run by `atexit` on the finalizing thread, holding the lock, once the
// threads that exit joins are done: a thread still alive then (a daemon
// thread, inside a call of the module or not, asleep or waiting for work)
// is stopped with its frames, and the objects they hold are never freed,
// which is no counting fault. So the binding library's leak report is kept
// only for a process whose finalizing thread is alone.
//
// The interpreter's thread list: a Python thread links and unlinks its state
// only while it holds the lock, as this function does, and a thread state
// made without it (PyGILState_Ensure on a new thread) is put at the head.
// Only the head and this state's successor are read, and no other state is
// touched, so a state that comes or goes meanwhile is never dereferenced.
bool other_threads_live() {
  PyThreadState* self = PyThreadState_Get();
  const PyThreadState* head = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(self));
  return head != self || PyThreadState_Next(self) != nullptr;
}

void forgive_if_threads_live() {
  if (other_threads_live()) nb::set_leak_warnings(false);
}

// Python's main thread: set at import, and in a child forked from Python,
// whose main thread is the one that forked, as threading's own record.
unsigned long main_thread_ident = 0;

// Whether other Python threads lived when this process last forked, noted
// on the forking thread, holding the lock. The child has none of them, and
// the interpreter drops their frames there without releasing what they
// held (a model a thread predicts with), which is no counting fault either.
bool threads_beside_fork = false;

void note_threads_before_fork() { threads_beside_fork = other_threads_live(); }

void note_forking_thread() {
  main_thread_ident = PyThread_get_thread_ident();
  if (threads_beside_fork) nb::set_leak_warnings(false);
}

}  // namespace

void park() noexcept {
  for (;;) ::pause();
}

Unlocked::Unlocked() noexcept : state_(PyEval_SaveThread()) {}

Unlocked::~Unlocked() { take_lock(state_); }

Relocked::Relocked() noexcept : state_(ensure_lock()) {}

Relocked::~Relocked() { PyGILState_Release(state_); }

void note_interpreter_threads() {
  main_thread_ident = nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident"));
  const nb::object before_fork = nb::cpp_function(&note_threads_before_fork);
  const nb::object after_fork = nb::cpp_function(&note_forking_thread);
  nb::module_::import_("os").attr("register_at_fork")(nb::arg("before") = before_fork,
                                                       nb::arg("after_in_child") = after_fork);
  // Not Py_AtExit: by then the interpreter has dropped every thread state.
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(&forgive_if_threads_live));
}

bool on_main_thread() { return PyThread_get_thread_ident() == main_thread_ident; }

std::function<void()> pending_signals() {
  if (!on_main_thread()) return {};
  // The interpreter ran the handlers of signals that came before the call;
  // a short call never takes the lock again.
  return [next = std::chrono::steady_clock::now() + kSignalCheckEvery]() mutable {
    const auto now = std::chrono::steady_clock::now();
    if (now < next || interpreter_finalizing()) return;
    next = now + kSignalCheckEvery;
    Relocked locked;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
  };
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace tavrel::python
