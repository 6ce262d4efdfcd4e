#pragma once
// The interpreter lock released around work that touches no Python object,
// and taken back in a way that survives the end of the interpreter's life.
//
// A thread other than the finalizing one that asks for the lock while the
// interpreter finalizes is ended by the interpreter: it calls pthread_exit,
// whose forced unwinding runs up the thread's stack. Through a destructor (or
// any frame that may not throw) that unwinding aborts the process, and through
// the binding library's catch-all it aborts it too. So the lock is only ever
// taken back here, in a frame that stops that unwinding and parks the thread
// for good instead, without the lock, as newer interpreters do to their own
// daemon threads. The process then ends as if the thread had exited. Python
// code that the module runs, which may let the lock go and take it back
// itself, runs through python_call, which parks the thread alike.

#include <Python.h>
#include <cxxabi.h>

#include <functional>

#include <nanobind/nanobind.h>

namespace tavrel::python {

namespace nb = nanobind;

// The lock released for the life of the object (as nb::gil_scoped_release),
// taken back at its end, on return and on exception alike.
class Unlocked {
 public:
  Unlocked() noexcept;
  ~Unlocked();
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  PyThreadState* state_;
};

// The lock taken for the life of the object by a thread that released it
// (as nb::gil_scoped_acquire), released again at its end.
class Relocked {
 public:
  Relocked() noexcept;
  ~Relocked();
  Relocked(const Relocked&) = delete;
  Relocked& operator=(const Relocked&) = delete;

 private:
  PyGILState_STATE state_;
};

// Waits until the process ends, holding no lock of the interpreter or of the
// library: where a thread goes that may never run Python again.
[[noreturn]] void park() noexcept;

// Runs `call`, a call of Python's own functions that may run Python code or
// let the lock go and take it back (numpy's conversions, a path object's
// __fspath__, the warnings machinery), and returns its result. A thread the
// interpreter ends there is parked in this frame, before the unwinding
// reaches a frame of the binding library (its dispatch may not throw and
// swallows it with a catch-all: either way the process aborts) or runs a
// destructor without the lock. So `call` owns nothing with a destructor: it
// returns Python's raw result, and the caller takes it over.
template <class Call>
auto python_call(Call&& call) noexcept -> decltype(call()) {
  try {
    return call();
  } catch (abi::__forced_unwind&) {
    park();
  }
}

// At import: notes Python's main thread, and registers what keeps the
// binding library's leak report honest at exit: the objects that a thread
// still alive at exit holds (a daemon thread's model, inside a call or
// not) are never freed, and that is no counting fault. The report is
// silenced then, and kept when the finalizing thread is alone.
void note_interpreter_threads();

// Whether the interpreter has begun to finalize: a thread other than the
// finalizing one that asks for the lock then never runs again.
bool interpreter_finalizing();

// Whether the calling thread is Python's main thread, the one that runs
// signal handlers. Runs no Python code: a thread other than the finalizing
// one that runs Python code while the interpreter finalizes may be ended
// there by the interpreter, unwinding C++ frames that cannot take that.
bool on_main_thread();

// Ctrl-C while a long call (a fit, a prediction over many rows) runs
// without the lock: the interpreter's own handler only notes the signal, and
// the Python handler (KeyboardInterrupt for SIGINT) runs when the lock is
// taken to check. The check returned here, run by the call on the calling
// thread (between rounds, between blocks of rows), takes the lock for that
// check alone, 100 ms into the call and at most every 100 ms after, so that
// the call does not wait for the lock after every step while another Python
// thread holds it, and a short call never does; the exception
// of a handler ends the call. Python runs signal handlers on its main thread
// only, so a call on any other thread gets no check and never takes the lock
// for it; nor does a check while the interpreter finalizes, when a thread
// that asks for the lock never runs again. Made holding the lock.
std::function<void()> pending_signals();

}  // namespace tavrel::python
