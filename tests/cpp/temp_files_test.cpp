// Terminating signals around a save: a marked temporary file goes before
// the signal ends the process, and a child forked during a save acts on its
// signals as it did before, also before its fork handlers have run. The end
// of a process lets rewrites under way finish and removes the marked files.
// Every signal comes once from another process, as a terminal's or a job
// runner's does: a thread that signals its own process may take the signal
// itself, which hides faults.

#include "common/temp_files.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tavrel;
namespace fs = std::filesystem;

// In a child of in_child (or a child of that child), the pipes through
// which it asks the test process for a signal and hears that it was sent.
int g_ask_for_signal = -1;
int g_signal_sent = -1;

struct SignalRequest {
  pid_t pid;
  int sig;
};

// Has the test process send `sig` to this process, once, and returns once
// the signal has acted: the test process answers only after its kill, and
// a signal pending for a process of one thread that does not block it acts
// before any call of that thread returns. A process that the signal ends
// does not return. Only async-signal-safe calls (a fork handler calls it).
void signal_from_the_test_process(int sig) {
  const SignalRequest request{::getpid(), sig};
  if (::write(g_ask_for_signal, &request, sizeof request) != static_cast<ssize_t>(sizeof request)) ::_exit(90);
  for (;;) {
    pid_t sent = 0;
    const ssize_t got = ::read(g_signal_sent, &sent, sizeof sent);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof sent)) ::_exit(91);
    // Else the answer to an earlier process, which the signal ended first.
    if (sent == request.pid) return;
  }
}

// A signal that the test process sends to the next forked child while the
// child runs its first fork handler.
std::atomic<int> g_signal_in_child{0};

void signal_in_child() {
  if (const int sig = g_signal_in_child.load()) signal_from_the_test_process(sig);
}

// Work that exit runs after the library's own exit handler.
void (*g_after_the_library_at_exit)() = nullptr;

void after_the_library_at_exit() {
  if (g_after_the_library_at_exit != nullptr) g_after_the_library_at_exit();
}

// Registered before the library registers its own fork handlers (as it
// loads, at the default priority), so that in a child this one runs first:
// the signal reaches the child before the library's handler has set the
// child's signals back. Exit runs its handlers the other way round: this one
// after the library's.
__attribute__((constructor(101))) void register_before_the_library() {
  ::pthread_atfork(nullptr, nullptr, &signal_in_child);
  std::atexit(&after_the_library_at_exit);
}

// How a process ended: "exit N" or "signal N".
std::string ending(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// In a child of in_child, the descriptor its report goes to.
int g_report = -1;

// Runs `body` in a forked child, whose signal actions it may change
// without touching this process; `body` returns a line of text for the
// report, which the child sends back and ends with exit 0 (or the child
// writes it to g_report itself). The child's own ending is appended. The
// child does not block the terminating signals, whatever this process
// (started with them blocked) does. Meanwhile this process sends the
// signals that the child and its children ask for
// (signal_from_the_test_process).
template <class Body>
std::string in_child(Body&& body) {
  int ends[2], ask[2], sent[2];
  if (::pipe(ends) != 0 || ::pipe(ask) != 0 || ::pipe(sent) != 0) return "no pipe";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    ::close(ask[0]);
    ::close(sent[1]);
    g_report = ends[1];
    g_ask_for_signal = ask[1];
    g_signal_sent = sent[0];
    sigset_t terminating;
    sigemptyset(&terminating);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&terminating, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &terminating, nullptr);
    const std::string line = body();
    const ssize_t put = ::write(ends[1], line.data(), line.size());
    ::_exit(put == static_cast<ssize_t>(line.size()) ? 0 : 1);
  }
  ::close(ends[1]);
  ::close(ask[1]);
  // sent[0] stays open here, so that an answer to a process that the
  // signal ended never meets a pipe without a reader.
  std::string text;
  pollfd waits[2] = {{ends[0], POLLIN, 0}, {ask[0], POLLIN, 0}};
  for (;;) {
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      text += "; poll failed";
      break;
    }
    if (waits[1].revents != 0) {
      SignalRequest request{};
      if (::read(ask[0], &request, sizeof request) == static_cast<ssize_t>(sizeof request)) {
        ::kill(request.pid, request.sig);
        if (::write(sent[1], &request.pid, sizeof request.pid) != static_cast<ssize_t>(sizeof request.pid)) {
          text += "; no answer sent";
        }
      } else {
        waits[1].fd = -1;  // no process is left to ask
      }
    }
    if (waits[0].revents != 0) {
      char buffer[256];
      const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(ends[0]);
  ::close(ask[0]);
  ::close(sent[0]);
  ::close(sent[1]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return text + "; not waited for";
  return text + "; " + ending(status);
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tavrel_signals_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const char* name) const {
    const std::string path = unmade(name);
    std::ofstream(path) << "temporary";
    return path;
  }
  // The path of a file not made yet.
  std::string unmade(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

void set_action(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

void (*action_of(int sig))(int) {
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  return current.sa_handler;
}

std::atomic<int> g_noted{0};
void note(int sig) { g_noted = sig; }

}  // namespace

// While a file is marked, SIGTERM or SIGHUP with the default action (a
// program that sets no handler, as Python leaves them) removes it before
// it ends the process; before, the process died and left the file (a
// full-size hidden model beside the target). A program's own handler and an
// ignored signal are left as they are, and the default action is back once
// the mark ends.
TEST(TerminatingSignals, MarkedFilesGoBeforeTheDefaultActionActs) {
  TempFolder folder;
  struct Case {
    const char* name;
    int sig;
    void (*action)(int);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"SIGTERM, default action", SIGTERM, SIG_DFL, "; signal 15"},
      {"SIGHUP, default action", SIGHUP, SIG_DFL, "; signal 1"},
      {"SIGTERM, the program's handler", SIGTERM, note, "noted 15, file kept; exit 0"},
      {"SIGHUP, ignored", SIGHUP, SIG_IGN, "noted 0, file kept; exit 0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = folder.file(k.name);
    const std::string report = in_child([&] {
      set_action(k.sig, k.action);
      {
        const detail::TempFileMark mark(path);
        signal_from_the_test_process(k.sig);
      }
      std::string line = "noted " + std::to_string(g_noted.load()) + (fs::exists(path) ? ", file kept" : ", file gone");
      if (action_of(k.sig) != k.action) line += ", action changed";
      return line;
    });
    EXPECT_EQ(report, k.expected);
    EXPECT_EQ(fs::exists(path), k.action != SIG_DFL);
  }
}

// A child forked while another thread's save holds the terminating signals
// (a rewrite in place) or has a temporary file marked, to which SIGTERM
// comes before the child's fork handler has run: the signal ends the child,
// under the default action and under the command's handler, and leaves the
// parent's file alone. Before, a held signal was noted and then cleared, so
// the child kept running, and the command's handler in the child removed
// the parent's file.
TEST(TerminatingSignals, ChildrenForkedDuringASaveActAsBefore) {
  TempFolder folder;
  struct Case {
    const char* name;
    bool holds;    // else a temporary file is marked
    bool handler;  // the command's handler, else the default action
  };
  const std::vector<Case> cases = {{"held, default action", true, false},
                                   {"held, the command's handler", true, true},
                                   {"marked, default action", false, false},
                                   {"marked, the command's handler", false, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = folder.file(k.name);
    const std::string report = in_child([&] {
      set_action(SIGTERM, SIG_DFL);
      if (k.handler) process::prepare_signals_for_writing();
      int ready[2], done[2];
      if (::pipe(ready) != 0 || ::pipe(done) != 0) return std::string("no pipe");
      std::thread saving([&] {
        {
          std::optional<detail::TerminatingSignalsHeld> held;
          std::optional<detail::TempFileMark> mark;
          if (k.holds) {
            held.emplace();
          } else {
            mark.emplace(path);
          }
          char byte = 1;
          if (::write(ready[1], &byte, 1) != 1 || ::read(done[0], &byte, 1) != 1) return;
        }
      });
      char byte = 0;
      if (::read(ready[0], &byte, 1) != 1) return std::string("the saving thread did not start");
      g_signal_in_child = SIGTERM;
      const pid_t child = ::fork();
      if (child == 0) ::_exit(0);  // reached when the signal did not end the child
      g_signal_in_child = 0;
      int status = 0;
      const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
      if (::write(done[1], &byte, 1) != 1) return std::string("the saving thread did not end");
      saving.join();
      return "child: " + (waited ? ending(status) : std::string("not forked")) +
             (fs::exists(path) || k.holds ? "" : ", the parent's file removed");
    });
    EXPECT_EQ(report, "child: signal 15; exit 0");
  }
}

// A child forked while its parent has files marked (a Python worker forked
// during a save) marks as many files of its own as any process: the
// parent's marks leave it no slot behind. Before, each parent mark took a
// slot from the child for good, and the child's last files went unmarked,
// left behind by a signal.
TEST(TerminatingSignals, ChildrenForkedDuringASaveHaveEveryMarkOfTheirOwn) {
  TempFolder folder;
  const std::string parents = folder.file("parent's");
  std::vector<std::string> own;
  for (int i = 0; i < 8; ++i) own.push_back(folder.file(("child's " + std::to_string(i)).c_str()));
  const std::string report = in_child([&] {
    set_action(SIGTERM, SIG_DFL);
    const detail::TempFileMark mark(parents);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      std::vector<std::optional<detail::TempFileMark>> marks(own.size());
      for (std::size_t i = 0; i < own.size(); ++i) marks[i].emplace(own[i]);
      signal_from_the_test_process(SIGTERM);
      ::_exit(0);
    }
    int status = 0;
    const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
    int left = 0;
    for (const std::string& path : own) left += fs::exists(path) ? 1 : 0;
    return "child: " + (waited ? ending(status) : std::string("not forked")) + ", " + std::to_string(left) +
           " of its files left" + (fs::exists(parents) ? "" : ", the parent's file removed");
  });
  EXPECT_EQ(report, "child: signal 15, 0 of its files left; exit 0");
}

namespace {

// A byte through a pipe, or false where the other end is gone.
bool send_byte(int fd) {
  const char byte = 1;
  return ::write(fd, &byte, 1) == 1;
}
bool receive_byte(int fd) {
  char byte = 0;
  return ::read(fd, &byte, 1) == 1;
}

}  // namespace

// More saves at once than a fixed table of marks would hold (a pool of 24
// threads saving), each thread's earlier saves ended first so that the
// marks they leave free are taken again: SIGTERM, sent once by another
// process, removes every file marked then and none whose save had ended.
// Before, the marks beyond the eighth were not made, and their files were
// left behind.
TEST(TerminatingSignals, EverySaveUnderWayIsMarked) {
  TempFolder folder;
  constexpr int kThreads = 24, kEnded = 3;
  std::vector<std::string> held, ended;
  for (int t = 0; t < kThreads; ++t) {
    held.push_back(folder.file(("held " + std::to_string(t)).c_str()));
    for (int k = 0; k < kEnded; ++k) {
      ended.push_back(folder.file(("ended " + std::to_string(t) + "-" + std::to_string(k)).c_str()));
    }
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    set_action(SIGTERM, SIG_DFL);
    int marked[2];
    if (::pipe(marked) != 0) ::_exit(2);
    for (int t = 0; t < kThreads; ++t) {
      std::thread([&, t] {
        for (int k = 0; k < kEnded; ++k) {
          const detail::TempFileMark ends(ended[static_cast<std::size_t>(t * kEnded + k)]);
        }
        const detail::TempFileMark stays(held[static_cast<std::size_t>(t)]);
        if (!send_byte(marked[1])) ::_exit(3);
        for (;;) ::pause();
      }).detach();
    }
    for (int t = 0; t < kThreads; ++t) {
      if (!receive_byte(marked[0])) ::_exit(4);
    }
    if (!send_byte(ready[1])) ::_exit(5);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  ASSERT_GT(child, 0);
  const bool marked = receive_byte(ready[0]);
  ::close(ready[0]);
  if (marked) ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(marked) << ending(status);
  EXPECT_EQ(ending(status), "signal 15");
  int held_left = 0, ended_left = 0;
  for (const std::string& path : held) held_left += fs::exists(path) ? 1 : 0;
  for (const std::string& path : ended) ended_left += fs::exists(path) ? 1 : 0;
  EXPECT_EQ(held_left, 0) << "marked files left behind";
  EXPECT_EQ(ended_left, kThreads * kEnded) << "files of ended saves removed";
}

namespace {

// The write end of a pipe told when the process begins to exit.
int g_exit_begins = -1;
void tell_exit_begins() { (void)send_byte(g_exit_begins); }

}  // namespace

namespace {

// A program's own handler that ends the process at once.
void end_at_once(int) { ::_exit(3); }

}  // namespace

// A process that exits (the last line of main, or an interpreter ending
// while a daemon thread saves) with a rewrite in place under way on another
// thread, and another thread's temporary file marked: the exit waits until
// the rewrite is whole, and removes the temporary file. Before, the process
// ended at once: the rewrite was cut off, and the temporary file was left.
// SIGTERM, sent once while the exit waits, acts once the exit is done,
// under its default action and under a program's handler that ends the
// process at once (before, that handler cut the rewrite off and left the
// file).
TEST(TerminatingSignals, ExitLetsRewritesFinishAndRemovesMarkedFiles) {
  TempFolder folder;
  struct Case {
    const char* name;
    int sig;  // sent while the exit waits, 0: none
    void (*action)(int);
    const char* expected;
  };
  const std::vector<Case> cases = {{"no signal", 0, SIG_DFL, "; exit 0"},
                                   {"SIGTERM, default action", SIGTERM, SIG_DFL, "; signal 15"},
                                   {"SIGTERM, a handler that ends the process", SIGTERM, end_at_once, "; exit 3"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string marked = folder.file((std::string("marked, ") + k.name).c_str());
    const std::string rewritten = folder.unmade((std::string("rewritten, ") + k.name).c_str());
    const std::string report = in_child([&] {
      set_action(SIGTERM, k.action);
      int ready[2], exiting[2], said[2];
      if (::pipe(ready) != 0 || ::pipe(exiting) != 0 || ::pipe(said) != 0) return std::string("no pipe");
      // The exit's line on standard error comes once it holds the signals
      // and waits: the point to signal at, whatever the machine's load.
      if (::dup2(said[1], STDERR_FILENO) < 0) return std::string("no dup2");
      std::thread([&] {
        const detail::TerminatingSignalsHeld held;
        if (!send_byte(ready[1]) || !receive_byte(exiting[0])) return;
        if (k.sig != 0) {
          std::string line;
          char c = 0;
          while (::read(said[0], &c, 1) == 1 && c != '\n') line += c;
          if (line.find("the process ends once") == std::string::npos) return;
          signal_from_the_test_process(k.sig);
        } else {
          // Long enough for an exit that does not wait to end the process.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        std::ofstream(rewritten) << "whole";
      }).detach();
      std::thread([&] {
        const detail::TempFileMark mark(marked);
        if (!send_byte(ready[1])) return;
        for (;;) ::pause();
      }).detach();
      if (!receive_byte(ready[0]) || !receive_byte(ready[0])) return std::string("the threads did not start");
      // Registered after the library's own handler, so run before it.
      g_exit_begins = exiting[1];
      std::atexit(&tell_exit_begins);
      std::fflush(nullptr);
      std::exit(0);
    });
    EXPECT_EQ(report, k.expected);
    EXPECT_TRUE(fs::exists(rewritten)) << "the rewrite under way was cut off";
    EXPECT_FALSE(fs::exists(marked)) << "the marked file was left";
  }
}

namespace {

// The paths that saves begun during exit create. Never destroyed: the
// exit handler that reads them runs after exit has destroyed the static
// objects (before, it read freed memory and now and then created no file).
std::string& g_other_threads_file = *new std::string;
std::string& g_exiting_threads_file = *new std::string;

// Begins a save of each kind: a temporary file created at `path` (then
// removed), and a rewrite in place.
std::string begin_saves(const std::string& path) {
  std::string line;
  {
    detail::TempFileMark mark(path);
    const int fd = mark.open(O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    line = fd >= 0 ? "file created" : std::string("file refused (") + std::strerror(errno) + ")";
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
    }
  }
  const detail::TerminatingSignalsHeld held;
  return line + (held.refused() ? ", rewrite refused" : ", rewrite begun");
}

void begin_saves_at_exit() {
  std::string other;
  std::thread([&] { other = begin_saves(g_other_threads_file); }).join();
  const std::string line = "other thread: " + other + "; exiting thread: " + begin_saves(g_exiting_threads_file);
  (void)!::write(g_report, line.data(), line.size());
}

}  // namespace

// Once the process has begun to exit, a save that begins on another thread
// would be cut off by the end of the process, or leave its file behind: it
// is refused before it creates a file or changes a byte. The thread that
// exits (an exit handler or a static object that saves) saves as before.
TEST(TerminatingSignals, SavesBegunOnOtherThreadsDuringExitAreRefused) {
  TempFolder folder;
  g_other_threads_file = folder.unmade("other thread's");
  g_exiting_threads_file = folder.unmade("exiting thread's");
  const std::string report = in_child([&]() -> std::string {
    g_after_the_library_at_exit = &begin_saves_at_exit;
    std::fflush(nullptr);
    std::exit(0);
  });
  EXPECT_EQ(report,
            "other thread: file refused (Operation canceled), rewrite refused; "
            "exiting thread: file created, rewrite begun; exit 0");
  EXPECT_FALSE(fs::exists(g_other_threads_file));
}
