// Model files: the bytes written, save -> load round trips for every
// combination, continued training, and hostile or broken files and paths.

#include "io/model_file.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "booster/combinations.hpp"
#include "booster_test_util.hpp"
#include "common/file_buffer.hpp"
#include "common/temp_files.hpp"
#include "data_test_util.hpp"
#include "io/tree_dispatch.hpp"
#include "registry/registry.hpp"

namespace {

// A signal that comes to this process from another while the next pwrite
// is under way, as a user's kill or Ctrl-C would: before its first byte, or
// once half its bytes are written (the call then returns the half, as an
// interrupted write does). The pwrite notes "waiting for a signal in
// pwrite" on `g_pwrite_report`, for the test process to send it, and goes
// on once the signal has come: pending for this thread, which holds it
// back (the process has no other thread to take it), or taken by the
// handler on the thread that then writes a byte to `g_signal_taken`
// (-1: no such thread). It then notes "signal sent in pwrite" ("no signal
// came in pwrite" after two minutes without one).
std::atomic<int> g_signal_in_pwrite{0};
std::atomic<bool> g_signal_after_half{false};
std::atomic<int> g_signal_taken{-1};
std::atomic<int> g_pwrite_report{-1};

// The next pwrite writes half its bytes, notes "paused in pwrite" on
// `g_pwrite_report` and waits for a byte on this descriptor.
std::atomic<int> g_pause_in_pwrite{-1};
// The paused pwrite first forks a child that keeps every descriptor but
// the report and waits until it is killed; its id follows the note.
std::atomic<bool> g_fork_in_pause{false};

// A file system that cannot reserve room (fallocate gives EOPNOTSUPP),
// whose disk is full from this offset on (-1: never), and whose flush
// (fsync, fdatasync) reports the full disk.
std::atomic<bool> g_no_fallocate{false};
std::atomic<long long> g_disk_full_at{-1};
std::atomic<bool> g_flush_fails{false};

// A request for a rewrite's lock that must wait notes "waiting for the
// lock" here first.
std::atomic<int> g_lock_wait_report{-1};

// A file system that keeps no locks: a request for a load's shared lock
// fails with this errno (0: as the call itself).
std::atomic<int> g_shared_lock_refused{0};

void note(int fd, std::string_view text) {
  if (::write(fd, text.data(), text.size()) < 0) std::abort();
}

// Waits until `sig` has come to this process (see g_signal_in_pwrite); false
// when none came in two minutes. A handler that runs on this thread, which
// should have held the signal back, ends the wait too.
bool wait_for_signal(int sig) {
  int fd = g_signal_taken.load();
  int own = -1;
  if (fd < 0) {
    // Readable while the signal is pending; never read, so it stays so.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    own = fd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (fd < 0) std::abort();
  }
  pollfd wait{fd, POLLIN, 0};
  const bool came = ::poll(&wait, 1, 120'000) != 0;
  if (own >= 0) ::close(own);
  return came;
}

// A thread's saves rewriting in place pause at the start of each rewrite
// (a pwrite at offset 0): half the bytes go, "<number> writing" is noted on
// `g_pwrite_report`, and the thread reads a byte from its gate before the
// call returns; once the gate is closed, it no longer pauses.
thread_local int t_pwrite_gate = -1;
thread_local int t_thread_number = -1;

// Storage where removing a file is slow: each unlink of a temporary file
// (".tmp-" in its name) takes a moment first, as long as this is set.
std::atomic<bool> g_slow_temp_unlinks{false};

// Calls of umask while `g_count_umask` is set.
std::atomic<bool> g_count_umask{false};
std::atomic<int> g_umask_calls{0};

}  // namespace

// Stands in for the C library's umask in this test program, counting calls.
extern "C" mode_t umask(mode_t mask) {
  if (g_count_umask.load()) ++g_umask_calls;
  return static_cast<mode_t>(::syscall(SYS_umask, mask));
}

// Stand-ins for the C library's calls in this test program (the library
// under test is linked in statically); each acts as the call itself unless
// a test asks otherwise.
extern "C" ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
  const long long full = g_disk_full_at.load();
  if (full >= 0) {
    if (offset >= full) {
      errno = ENOSPC;
      return -1;
    }
    count = std::min<size_t>(count, static_cast<size_t>(full - offset));
  }
  if (t_pwrite_gate >= 0 && offset == 0) {
    const ssize_t put = ::syscall(SYS_pwrite64, fd, data, count / 2, offset);
    note(g_pwrite_report.load(), std::to_string(t_thread_number) + " writing\n");
    char byte;
    ssize_t got;
    while ((got = ::read(t_pwrite_gate, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (got <= 0) t_pwrite_gate = -1;
    return put;
  }
  if (const int go = g_pause_in_pwrite.exchange(-1); go >= 0) {
    const ssize_t put = ::syscall(SYS_pwrite64, fd, data, count / 2, offset);
    note(g_pwrite_report.load(), "paused in pwrite\n");
    if (g_fork_in_pause.load()) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(g_pwrite_report.load());
        for (;;) ::pause();
      }
      note(g_pwrite_report.load(), std::to_string(child) + "\n");
    }
    char byte;
    while (::read(go, &byte, 1) < 0 && errno == EINTR) {
    }
    return put;
  }
  const int sig = g_signal_in_pwrite.exchange(0);
  if (sig == 0) return ::syscall(SYS_pwrite64, fd, data, count, offset);
  const std::size_t part = g_signal_after_half.load() ? count / 2 : 0;
  const ssize_t put = part > 0 ? ::syscall(SYS_pwrite64, fd, data, part, offset) : 0;
  note(g_pwrite_report.load(), "waiting for a signal in pwrite\n");
  note(g_pwrite_report.load(), wait_for_signal(sig) ? "signal sent in pwrite\n" : "no signal came in pwrite\n");
  return part > 0 ? put : ::syscall(SYS_pwrite64, fd, data, count, offset);
}

extern "C" int unlink(const char* path) {
  if (g_slow_temp_unlinks.load() && std::strstr(path, ".tmp-") != nullptr) {
    const timespec moment{0, 20 * 1000 * 1000};
    ::nanosleep(&moment, nullptr);
  }
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

extern "C" int fallocate(int fd, int mode, off_t offset, off_t length) {
  if (g_no_fallocate.load()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fallocate, fd, mode, offset, length));
}

extern "C" int fsync(int fd) {
  if (g_flush_fails.load()) {
    errno = ENOSPC;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  if (g_flush_fails.load()) {
    errno = ENOSPC;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

// The library's lock requests (open file description record locks).
extern "C" int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (command == F_OFD_SETLK || command == F_OFD_SETLKW) {
    const short type = static_cast<const struct flock*>(arg)->l_type;
    if (const int refused = g_shared_lock_refused.load(); refused != 0 && type == F_RDLCK) {
      errno = refused;
      return -1;
    }
    const int report = g_lock_wait_report.load();
    if (report >= 0 && command == F_OFD_SETLKW && type == F_WRLCK) note(report, "waiting for the lock\n");
  }
  return static_cast<int>(::syscall(SYS_fcntl, fd, command, arg));
}

namespace {

using namespace tavrel;
using nlohmann::json;
namespace fs = std::filesystem;

template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tavrel_model_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  std::string file(std::string_view name) const { return (path_ / name).string(); }
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(path_), {})); }

 private:
  fs::path path_;
};

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Config named(std::string_view objective, std::string_view grower, std::string_view sampler) {
  Config c;
  c.dispatch.objective_name = objective;
  c.dispatch.grower_name = grower;
  c.dispatch.sampler_name = sampler;
  c.tree.min_data_in_leaf = 2;
  c.booster.learning_rate = 0.3f;
  c.sampler.subsample = 0.8f;
  return c;
}

std::unique_ptr<IBooster> trained(const Config& c, const test::Fixture& f, int rounds) {
  auto booster = make_booster(c);
  for (int r = 0; r < rounds; ++r) booster->update_one_iter(f.dataset);
  return booster;
}

// The bytes of a small mse model of `rounds` trees: more rounds, a larger
// file. Deterministic, so two calls of one count give the same bytes.
std::vector<std::uint8_t> model_of_rounds(int rounds) {
  const Config c = named("mse", "depthwise", "all_rows");
  auto f = test::make_fixture(test::labels_for(false, 60));
  return io::model_bytes(*trained(c, *f, rounds), f->mappers, c);
}

std::vector<float> predictions(const IBooster& booster, const test::Fixture& f) {
  std::vector<float> out(f.rows());
  booster.predict(f.matrix(), out);
  return out;
}

std::vector<std::uint8_t> key(std::string_view k) {
  std::vector<std::uint8_t> out(1 + k.size());
  out[0] = static_cast<std::uint8_t>(0xa0 + k.size());
  std::copy(k.begin(), k.end(), out.begin() + 1);
  return out;
}

bool contains(const std::vector<std::uint8_t>& bytes, std::vector<std::uint8_t> k, std::vector<std::uint8_t> v) {
  k.insert(k.end(), v.begin(), v.end());
  return std::search(bytes.begin(), bytes.end(), k.begin(), k.end()) != bytes.end();
}

TEST(ModelFile, BytesAsWritten) {
  TempDir dir;
  const std::string path = dir.file("m.tvl");
  const Config c;  // defaults: mse, depthwise, all_rows
  const BinMappers mappers({BinMapper::from_edges({1.0f})}, {"x"});
  io::save_booster(*make_booster(c), path, mappers, c);
  const std::vector<std::uint8_t> bytes = read_bytes(path);

  std::vector<std::uint8_t> head{0x86};
  for (auto part : {key("bin_mappers"), std::vector<std::uint8_t>{0x91, 0x82}, key("cuts"),
                    std::vector<std::uint8_t>{0x93, 0xca, 0x3f, 0x80, 0, 0, 0xca, 0x7f, 0x7f, 0xff, 0xff, 0xcb, 0x7f,
                                              0xf0, 0, 0, 0, 0, 0, 0},
                    key("name"), key("x"), key("config"), std::vector<std::uint8_t>{0x89}}) {
    head.insert(head.end(), part.begin(), part.end());
  }
  ASSERT_GE(bytes.size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));

  EXPECT_TRUE(contains(bytes, key("weight_column"), {0xff}));
  EXPECT_TRUE(contains(bytes, key("max_bin"), {0xcc, 0xff}));
  EXPECT_TRUE(contains(bytes, key("n_samples"), {0xce, 0x00, 0x03, 0x0d, 0x40}));
  EXPECT_TRUE(contains(bytes, key("lambda_l2"), {0xca, 0x3f, 0x80, 0x00, 0x00}));
  EXPECT_TRUE(contains(bytes, key("missing_sentinel"), {0xc0}));
  EXPECT_TRUE(contains(bytes, key("init_score"), {0xca, 0, 0, 0, 0}));
  EXPECT_TRUE(contains(bytes, key("trees"), {0x90}));
  EXPECT_FALSE(contains(bytes, key("device_id"), {}));
  std::vector<std::uint8_t> tail = key("magic");
  for (auto part : {key("tavrel01"), key("trees"), std::vector<std::uint8_t>{0x90}, key("version"),
                    std::vector<std::uint8_t>{0x07}}) {
    tail.insert(tail.end(), part.begin(), part.end());
  }
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.size())));
}

TEST(ModelFile, EveryCombinationRoundTripsBitForBit) {
  TempDir dir;
  std::size_t seen = 0;
  for (const auto& row : booster_registry) {
    // The softmax rows have tests of their own (booster_multiclass_test).
    if (row.factory == nullptr || row.objective == "softmax") continue;
    SCOPED_TRACE(std::string(row.objective) + "/" + std::string(row.grower) + "/" + std::string(row.sampler));
    ++seen;
    Config c = named(row.objective, row.grower, row.sampler);
    c.parallel.device_id = 2;
    auto f = test::make_fixture(test::labels_for(row.objective == "logloss", 60));
    auto booster = trained(c, *f, 3);

    const std::string first = dir.file("first.tvl");
    const std::string second = dir.file("second.tvl");
    io::save_booster(*booster, first, f->mappers, c);
    io::LoadedBooster loaded = io::load_booster(first);
    ASSERT_EQ(loaded.booster->n_trees(), 3u);
    EXPECT_EQ(predictions(*loaded.booster, *f), predictions(*booster, *f));
    EXPECT_EQ(loaded.config.parallel.device_id, 0u);
    loaded.config.parallel.device_id = 2;
    EXPECT_EQ(config::dump_toml(loaded.config), config::dump_toml(c));
    ASSERT_EQ(loaded.bin_mappers.size(), 2u);
    EXPECT_EQ(loaded.bin_mappers[0].cuts, f->mappers[0].cuts);
    EXPECT_EQ(loaded.bin_mappers.feature_names()[1], "b");

    io::save_booster(*loaded.booster, second, loaded.bin_mappers, loaded.config);
    EXPECT_EQ(read_bytes(second), read_bytes(first));
  }
  EXPECT_EQ(seen, 108u);  // the cuda rows train on the fake device
  EXPECT_EQ(dir.entries(), 2u);  // no temporary file is left behind
}

TEST(ModelFile, ContinuedTrainingMatchesUninterrupted) {
  TempDir dir;
  for (const char* grower : {"depthwise", "levelwise", "leafwise"}) {
    for (const char* objective : {"mse", "logloss", "quantile"}) {
      SCOPED_TRACE(std::string(objective) + "/" + grower);
      const Config c = named(objective, grower, "all_rows");
      auto f = test::make_fixture(test::labels_for(std::string_view(objective) == "logloss", 60));
      auto straight = trained(c, *f, 4);
      // After one round the warm start rebuilds the training scores with
      // the same two roundings as the round's own update.
      auto first = trained(c, *f, 1);
      io::save_booster(*first, dir.file("m.tvl"), f->mappers, c);
      io::LoadedBooster loaded = io::load_booster(dir.file("m.tvl"));
      io::check_continuation(loaded.config, c);
      for (int r = 0; r < 3; ++r) loaded.booster->update_one_iter(f->dataset);
      EXPECT_EQ(predictions(*loaded.booster, *f), predictions(*straight, *f));
    }
  }
}

// The text of each tree of a dump, without its "tree N:" line.
std::vector<std::string> tree_texts(const std::string& dump) {
  std::vector<std::string> trees;
  std::size_t at = 0;
  while (at < dump.size()) {
    std::size_t end = dump.find('\n', at);
    if (end == std::string::npos) end = dump.size();
    const std::string line = dump.substr(at, end - at);
    if (line.rfind("tree ", 0) == 0) {
      trees.emplace_back();
    } else if (!trees.empty()) {
      trees.back() += line + "\n";
    }
    at = end + 1;
  }
  return trees;
}

// What the draws of a DenseTree model show tree by tree: the root's cover
// (the sampled rows, where every hessian is 1) and the features its splits
// use. Sums of other values may round otherwise on a device.
std::vector<std::string> draws_of(const std::string& dump) {
  std::vector<std::string> draws;
  for (const std::string& tree : tree_texts(dump)) {
    const std::string root = tree.substr(0, tree.find('\n'));
    std::set<std::string> features;
    const std::regex split("(^|\n) *(f[0-9]+) <=");
    for (auto it = std::sregex_iterator(tree.begin(), tree.end(), split); it != std::sregex_iterator(); ++it) {
      features.insert((*it)[2].str());
    }
    std::string text = root.substr(root.rfind(" cover="));
    for (const std::string& feature : features) text += " " + feature;
    draws.push_back(text);
  }
  return draws;
}

// A model continued one round at a time from its file draws afresh each
// time: no continuation repeats the first fit's row samples, feature sets or
// DART drops. At learning rate 0 the gradients never change, so a continued
// round's trees could differ from the first round's only through the draws;
// DART's draws show in which continuations the first tree is dropped (and
// so scaled down). Continuing one file twice gives one model, and the
// device grower draws as the host's.
TEST(ModelFile, ContinuedFitsDrawAfresh) {
  struct Case {
    const char* objective;
    const char* grower;
    const char* sampler;
    float feature_fraction;
    float dart_drop_rate;
  };
  const Case cases[] = {
      {"mse", "depthwise", "bernoulli", 0.5f, 0.0f},
      // Device-resident rounds on the fake device: the host's draws.
      {"mse", "cuda_depthwise", "bernoulli", 0.5f, 0.0f},
      {"logloss", "leafwise", "goss", 1.0f, 0.0f},
      {"mse", "levelwise", "all_rows", 0.5f, 0.0f},
      {"softmax", "depthwise", "bernoulli", 0.5f, 0.0f},
      {"mse", "depthwise", "all_rows", 1.0f, 0.5f},
  };
  constexpr int kContinuations = 8;
  TempDir dir;
  const std::string path = dir.file("m.tvl");
  std::vector<std::string> chained;  // each case's last dump
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.objective) + "/" + c.grower + "/" + c.sampler);
    Config config = named(c.objective, c.grower, c.sampler);
    const bool softmax = std::string_view(c.objective) == "softmax";
    if (softmax) config.objective.n_classes = 3;
    config.tree.feature_fraction = c.feature_fraction;
    config.booster.dart_drop_rate = c.dart_drop_rate;
    config.sampler.top_rate = 0.3f;
    config.sampler.other_rate = 0.3f;
    const bool dart = c.dart_drop_rate > 0.0f;
    if (!dart) config.booster.learning_rate = 0.0f;
    auto f = test::make_fixture(softmax ? test::three_classes(60)
                                        : test::labels_for(std::string_view(c.objective) == "logloss", 60));
    io::save_booster(*trained(config, *f, 1), path, f->mappers, config);
    const std::size_t per_round = softmax ? 3 : 1;
    std::vector<std::string> before = tree_texts(io::load_booster(path).booster->dump({}));
    int repeats = 0, first_dropped = 0;
    for (int k = 0; k < kContinuations; ++k) {
      io::LoadedBooster loaded = io::load_booster(path);
      loaded.booster->update_one_iter(f->dataset);
      if (k == 0) {
        io::LoadedBooster again = io::load_booster(path);
        again.booster->update_one_iter(f->dataset);
        EXPECT_EQ(io::model_bytes(*again.booster, f->mappers, loaded.config),
                  io::model_bytes(*loaded.booster, f->mappers, loaded.config));
      }
      const std::vector<std::string> after = tree_texts(loaded.booster->dump({}));
      ASSERT_EQ(after.size(), before.size() + per_round);
      bool repeated = true;
      for (std::size_t t = 0; t < per_round; ++t) repeated = repeated && after[before.size() + t] == after[t];
      repeats += repeated ? 1 : 0;
      first_dropped += after[0] != before[0] ? 1 : 0;
      io::save_booster(*loaded.booster, path, loaded.bin_mappers, loaded.config);
      before = after;
    }
    chained.push_back(io::load_booster(path).booster->dump({}));
    if (dart) {
      // Dropped in some continuations and kept in others, as fresh draws give.
      EXPECT_GT(first_dropped, 0);
      EXPECT_LT(first_dropped, kContinuations);
    } else {
      EXPECT_LT(repeats, kContinuations);
    }
  }
  EXPECT_EQ(draws_of(chained[1]), draws_of(chained[0]));
}

TEST(ModelFile, ContinuationNeedsTheSameCombination) {
  const Config model = named("mse", "depthwise", "goss");
  EXPECT_NO_THROW(io::check_continuation(model, model));
  for (const Config& call : {named("logloss", "depthwise", "goss"), named("mse", "leafwise", "goss"),
                             named("mse", "depthwise", "all_rows")}) {
    const std::string error = error_of([&] { io::check_continuation(model, call); });
    EXPECT_EQ(error.rfind("model: cannot continue a (mse, depthwise, goss) model as (", 0), 0u) << error;
  }
}

TEST(ModelFile, SavedFileCarriesTheBoostersOwnParameters) {
  TempDir dir;
  Config built = named("huber", "depthwise", "all_rows");
  built.objective.huber_delta = 2.5f;
  auto f = test::make_fixture(test::labels_for(false, 60));
  auto booster = trained(built, *f, 2);
  // A continued fit saves under the call's configuration, which may differ.
  Config call = built;
  call.booster.learning_rate = 0.01f;
  call.objective.huber_delta = 9.0f;
  io::save_booster(*booster, dir.file("m.tvl"), f->mappers, call);
  io::LoadedBooster loaded = io::load_booster(dir.file("m.tvl"));
  EXPECT_EQ(loaded.config.booster.learning_rate, 0.3f);
  EXPECT_EQ(loaded.config.objective.huber_delta, 2.5f);
  EXPECT_EQ(predictions(*loaded.booster, *f), predictions(*booster, *f));
  EXPECT_EQ(loaded.booster->eval(f->matrix(), f->labels), booster->eval(f->matrix(), f->labels));
}

// ------------------------------------------------------------ refusals

// A valid document of a small model, to mutate.
struct Sample {
  std::unique_ptr<test::Fixture> fixture;
  json document;
};

Sample sample_document(const char* grower) {
  TempDir dir;
  Sample s;
  s.fixture = test::make_fixture(test::labels_for(false, 60));
  const Config c = named("mse", grower, "all_rows");
  io::save_booster(*trained(c, *s.fixture, 2), dir.file("m.tvl"), s.fixture->mappers, c);
  s.document = json::from_msgpack(read_bytes(dir.file("m.tvl")));
  return s;
}

std::string load_error(const json& document) {
  TempDir dir;
  write_bytes(dir.file("m.tvl"), json::to_msgpack(document));
  return error_of([&] { io::load_booster(dir.file("m.tvl")); });
}

// The document loads (empty `error`) or is refused with a message holding `error`.
void expect_load_outcome(const json& document, std::string_view error) {
  const std::string got = load_error(document);
  if (error.empty()) {
    EXPECT_EQ(got, "");
  } else {
    EXPECT_NE(got.find(error), std::string::npos) << got;
  }
}

// The index of a dense tree map's last leaf node.
std::size_t last_leaf(const json& tree) {
  const json& nodes = tree["nodes"];
  std::size_t last = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i]["feature_id"] == 4294967295u) last = i;
  }
  return last;
}

TEST(ModelFile, MalformedDocumentsAreRefused) {
  const Sample dense = sample_document("depthwise");
  const Sample oblivious = sample_document("levelwise");
  struct Case {
    const char* name;
    bool is_dense;
    void (*mutate)(json&);
    const char* error;  // empty: loads
  };
  const Case cases[] = {
      {"valid", true, [](json&) {}, ""},
      {"bad magic", true, [](json& d) { d["magic"] = "tavrel02"; }, "model: bad magic in '"},
      {"long magic", true, [](json& d) { d["magic"] = "tavrel01x"; }, "model: bad magic in '"},
      {"magic number", true, [](json& d) { d["magic"] = 1; },
       "m.tvl' is not a model file (or is damaged): [json.exception.type_error.302] type must be string, but is "
       "number"},
      {"bad magic and version", true, [](json& d) { d["magic"] = "x", d["version"] = 6; }, "model: bad magic"},
      {"version 6", true, [](json& d) { d["version"] = 6; }, "model: unsupported format version"},
      {"version 8", true, [](json& d) { d["version"] = 8; }, "model: unsupported format version"},
      {"version 2^32+7", true, [](json& d) { d["version"] = 4294967303ull; }, "model: unsupported format version"},
      {"version -7", true, [](json& d) { d["version"] = -7; }, "model: unsupported format version"},
      {"version 7.0", true, [](json& d) { d["version"] = 7.0; }, ""},
      {"version text", true, [](json& d) { d["version"] = "7"; }, "type must be number, but is string"},
      {"no trees", true, [](json& d) { d.erase("trees"); }, "key 'trees' not found"},
      {"no trees no score", true, [](json& d) { d.erase("trees"), d.erase("init_score"); }, "key 'trees' not found"},
      {"no init score", true, [](json& d) { d.erase("init_score"); }, "key 'init_score' not found"},
      {"init score true", true, [](json& d) { d["init_score"] = true; }, ""},
      {"init score text", true, [](json& d) { d["init_score"] = "0"; }, "type must be number, but is string"},
      {"trees nil", true, [](json& d) { d["trees"] = nullptr; }, ""},
      {"trees a number", true, [](json& d) { d["trees"] = 3; }, "cannot use at() with number"},
      {"not a map", true, [](json& d) { d = json::array({1}); },
       "m.tvl' is not a model file (or is damaged): [json.exception.type_error.304] cannot use at() with array"},
      {"no config", true, [](json& d) { d.erase("config"); }, "key 'config' not found"},
      {"unknown combination", true, [](json& d) { d["config"]["dispatch"]["objective_name"] = "MSE"; },
       "make_booster: no impl for (MSE, depthwise, all_rows)"},
      // Strings are UTF-8 (MessagePack's rule): stray bytes load as their
      // \xNN text, and a name that reaches a message is shown with its
      // control characters escaped.
      {"objective not UTF-8", true, [](json& d) { d["config"]["dispatch"]["objective_name"] = "caf\xe9"; },
       "make_booster: no impl for (caf\\xe9, depthwise, all_rows)"},
      {"metric not UTF-8", true, [](json& d) { d["config"]["metrics"]["eval"] = {"rmse", "\xc0\xaf"}; }, ""},
      {"feature name not UTF-8", true, [](json& d) { d["bin_mappers"][1]["name"] = "caf\xe9"; }, ""},
      {"feature name UTF-8", true, [](json& d) { d["bin_mappers"][1]["name"] = "caf\xc3\xa9 \xe2\x82\xac"; }, ""},
      {"objective with terminal controls", true,
       [](json& d) { d["config"]["dispatch"]["objective_name"] = "\x1b[2J\xc2\x9b"; },
       "make_booster: no impl for (\\x1b[2J\\xc2\\x9b, depthwise, all_rows)"},
      {"refused by the sampler", true,
       [](json& d) { d["config"]["dispatch"]["sampler_name"] = "goss", d["config"]["sampler"]["top_rate"] = 0; },
       "sampler.top_rate must be in (0, 1]"},
      {"negative lambda", true, [](json& d) { d["config"]["tree_config"]["lambda_l2"] = -1.0; },
       "tree.lambda_l2 must be finite and >= 0 (got -1)"},
      {"nan learning rate", false, [](json& d) { d["config"]["booster_config"]["learning_rate"] = std::numeric_limits<double>::quiet_NaN(); },
       "booster.learning_rate must be finite and >= 0 (got nan)"},
      {"extra keys", true, [](json& d) { d["extra"] = 1, d["config"]["parallel"]["device_id"] = 7; }, ""},
      {"no missing keys", true, [](json& d) { d["config"]["data"].erase("missing_nan"); }, ""},
      {"mappers not an array", true, [](json& d) { d["bin_mappers"] = 1; }, "type must be array, but is number"},
      {"mapper without name", true, [](json& d) { d["bin_mappers"][0].erase("name"); }, "key 'name' not found"},
      {"cut text", true, [](json& d) { d["bin_mappers"][0]["cuts"][0] = "1"; }, "type must be number"},
      {"cuts unordered", true, [](json& d) { d["bin_mappers"][0]["cuts"][0] = 2.5; },
       "model: bin mapper 0 has cuts out of order"},
      {"cut NaN", true, [](json& d) { d["bin_mappers"][1]["cuts"][0] = NAN; }, "model: bin mapper 1 has a NaN cut"},
      {"no closing infinity", true, [](json& d) { d["bin_mappers"][1]["cuts"].erase(2); },
       "model: bin mapper 1 does not end with +infinity"},
      {"no cuts", true, [](json& d) { d["bin_mappers"][0]["cuts"] = json::array(); }, "model: bin mapper 0 has no cuts"},
      {"fewer mappers than features", true, [](json& d) { d["bin_mappers"] = json::array(); },
       "but the model has 0 features"},
      {"child out of range", true, [](json& d) { d["trees"][1]["nodes"][0]["left"] = 99; },
       "model: tree 1 node 0 has a child outside its"},
      {"cycle", true, [](json& d) { d["trees"][0]["nodes"][0]["left"] = 0; }, "model: tree 0 reaches node 0 twice"},
      {"shared child", true,
       [](json& d) { d["trees"][0]["nodes"][0]["right"] = d["trees"][0]["nodes"][0]["left"]; },
       "model: tree 0 reaches node"},
      {"no nodes", true, [](json& d) { d["trees"][0]["nodes"] = json::array(); }, "model: tree 0 has no nodes"},
      {"deeper than stored", true, [](json& d) { d["trees"][0]["depth"] = 0; },
       "model: tree 0 is deeper than its stored depth 0"},
      {"stored depth 256", true, [](json& d) { d["trees"][0]["depth"] = 256; }, "model: tree 0 has depth 256"},
      {"feature beyond mappers", true, [](json& d) { d["trees"][0]["nodes"][0]["feature_id"] = 2; },
       "model: tree 0 splits on feature 2 but the model has 2 features"},
      {"feature -1", true, [](json& d) { d["trees"][0]["nodes"][0]["feature_id"] = -1; },
       "model: 'feature_id' holds -1"},
      {"trees as a map", true,
       [](json& d) {
         json trees = d["trees"];
         d["trees"] = {{"b", trees[1]}, {"a", trees[0]}};
       },
       ""},
      {"oblivious leaves", false, [](json& d) { d["trees"][0]["leaves"].erase(0); },
       "leaves; a symmetric tree has 2^levels"},
      {"oblivious 32 levels", false,
       [](json& d) {
         json& splits = d["trees"][1]["splits"];
         while (splits.size() < 32) splits.push_back(splits[0]);
       },
       "model: tree 1 has 32 levels; at most 31"},
      {"oblivious feature", false, [](json& d) { d["trees"][0]["splits"][0]["feature_id"] = 5; },
       "model: tree 0 splits on feature 5"},
      // Training refuses it now; files stored with it load, the grower stopping at 31 levels.
      {"oblivious max_depth 255", false, [](json& d) { d["config"]["tree_config"]["max_depth"] = 255; }, ""},
      // Values no training gives: every prediction through them would be NaN.
      {"NaN leaf", true, [](json& d) { d["trees"][1]["nodes"][last_leaf(d["trees"][1])]["threshold_or_value"] = NAN; },
       "model: tree 1 leaf node 14 has the value nan; leaf values must be finite"},
      {"infinite leaf", true,
       [](json& d) { d["trees"][0]["nodes"][last_leaf(d["trees"][0])]["threshold_or_value"] = -INFINITY; },
       "has the value -inf; leaf values must be finite"},
      {"infinite threshold", true, [](json& d) { d["trees"][0]["nodes"][0]["threshold_or_value"] = INFINITY; }, ""},
      {"oblivious NaN leaf", false, [](json& d) { d["trees"][1]["leaves"][3] = NAN; },
       "model: tree 1 leaf 3 has the value nan; leaf values must be finite"},
      {"NaN init score", true, [](json& d) { d["init_score"] = NAN; },
       "model: init_score is nan; initial scores must be finite"},
      {"infinite init score", false, [](json& d) { d["init_score"] = INFINITY; },
       "model: init_score is inf; initial scores must be finite"},
      // Logloss labels of one class start from an infinite score.
      {"logloss infinite init score", true,
       [](json& d) { d["config"]["dispatch"]["objective_name"] = "logloss", d["init_score"] = -INFINITY; }, ""},
      {"logloss NaN init score", true,
       [](json& d) { d["config"]["dispatch"]["objective_name"] = "logloss", d["init_score"] = NAN; },
       "model: init_score is nan; an initial score cannot be NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json document = c.is_dense ? dense.document : oblivious.document;
    c.mutate(document);
    expect_load_outcome(document, c.error);
  }
}

// Text that is not UTF-8 (a path given as bytes, a name an older build took
// from a Latin-1 header) loads with each stray byte as its \xNN text, so
// that it reaches Python and terminals as UTF-8 and nothing is refused.
TEST(ModelFile, StrayBytesInTextLoadAsTheirEscapes) {
  const Sample dense = sample_document("depthwise");
  TempDir dir;
  json document = dense.document;
  document["bin_mappers"][1]["name"] = "caf\xe9 \xc3\xa9";
  document["config"]["data"]["train"] = "/data/\xff.csv";
  write_bytes(dir.file("m.tvl"), json::to_msgpack(document));
  const io::LoadedBooster loaded = io::load_booster(dir.file("m.tvl"));
  EXPECT_EQ(loaded.bin_mappers.feature_names()[1], "caf\\xe9 \xc3\xa9");
  EXPECT_EQ(loaded.config.data.train, "/data/\\xff.csv");
}

// The writer applies the loader's rule: text given as raw bytes (a Latin-1
// path, a name from a caller that is not UTF-8) is stored as UTF-8, each
// stray byte as its \xNN text, so the file needs no repair when loaded and a
// load followed by a save gives the same bytes.
TEST(ModelFile, StrayBytesInTextAreWrittenAsTheirEscapes) {
  TempDir dir;
  Config c = named("mse", "depthwise", "all_rows");
  c.data.train = "/data/caf\xe9.csv";
  c.data.valid = {"v\xff.csv", "caf\xc3\xa9.csv"};
  c.metrics.eval = {"rmse\x80"};
  const BinMappers mappers({BinMapper::from_edges({1.0f}), BinMapper::from_edges({2.0f})}, {"caf\xe9", "\xe2\x82\xac"});
  const std::string first = dir.file("first.tvl");
  io::save_booster(*make_booster(c), first, mappers, c);

  json stored;
  {
    const std::vector<std::uint8_t> bytes = read_bytes(first);
    stored = json::from_msgpack(bytes);
  }
  EXPECT_EQ(stored["config"]["data"]["train"], "/data/caf\\xe9.csv");
  EXPECT_EQ(stored["config"]["data"]["valid"], json({"v\\xff.csv", "caf\xc3\xa9.csv"}));
  EXPECT_EQ(stored["config"]["metrics"]["eval"], json({"rmse\\x80"}));
  EXPECT_EQ(stored["bin_mappers"][0]["name"], "caf\\xe9");
  EXPECT_EQ(stored["bin_mappers"][1]["name"], "\xe2\x82\xac");

  const io::LoadedBooster loaded = io::load_booster(first);
  const std::string second = dir.file("second.tvl");
  io::save_booster(*loaded.booster, second, loaded.bin_mappers, loaded.config);
  EXPECT_EQ(read_bytes(second), read_bytes(first));
}

TEST(ModelFile, TreesReadAsTheFileHoldsThem) {
  const Sample dense = sample_document("depthwise");
  TempDir dir;
  json document = dense.document;
  document["trees"] = {{"b", dense.document["trees"][1]}, {"a", dense.document["trees"][0]}};
  document["init_score"] = true;
  write_bytes(dir.file("m.tvl"), json::to_msgpack(document));
  const io::LoadedBooster loaded = io::load_booster(dir.file("m.tvl"));
  const auto& booster = dynamic_cast<const Booster<MSEObjective, CpuDepthwiseGrower, AllRowsSampler>&>(*loaded.booster);
  ASSERT_EQ(booster.trees.size(), 2u);  // map values in key order: "a" first
  EXPECT_EQ(booster.trees[0].nodes.size(), dense.document["trees"][0]["nodes"].size());
  EXPECT_EQ(booster.init_score, 1.0f);
}

TEST(ModelFile, RestoreLeavesTheBoosterAsItWasOnFailure) {
  const Sample dense = sample_document("depthwise");
  const Config c = named("mse", "depthwise", "all_rows");
  auto booster = trained(c, *dense.fixture, 3);
  const std::vector<float> before = predictions(*booster, *dense.fixture);

  json document = dense.document;
  document.erase("init_score");  // every tree reads, then the score fails
  bool done = false, matched = false;
  EXPECT_NE(error_of([&] {
              io::internal::restore_trees_dispatch(done, c.dispatch, matched, booster.get(), document, 2);
            }).find("key 'init_score' not found"),
            std::string::npos);
  EXPECT_FALSE(done);
  EXPECT_FALSE(matched);
  EXPECT_EQ(booster->n_trees(), 3u);
  EXPECT_EQ(predictions(*booster, *dense.fixture), before);

  // Names of another row: done, not matched, nothing read.
  json empty = json::object();
  io::internal::restore_trees_dispatch(done, named("mse", "depthwise", "goss").dispatch, matched, booster.get(),
                                       empty, 2);
  EXPECT_TRUE(done);
  EXPECT_FALSE(matched);
  // Unknown names: neither flag.
  done = false;
  io::internal::restore_trees_dispatch(done, named("mse ", "depthwise", "all_rows").dispatch, matched,
                                       booster.get(), empty, 2);
  EXPECT_FALSE(done);

  // A successful restore replaces the trees rather than appending.
  io::internal::restore_trees_dispatch(done, c.dispatch, matched, booster.get(), dense.document, 2);
  EXPECT_TRUE(done && matched);
  EXPECT_EQ(booster->n_trees(), 2u);
}

// ------------------------------------------------------------ softmax

std::vector<double> probabilities(const IBooster& booster, const test::Fixture& f) {
  std::vector<double> out(f.rows() * booster.score_width());
  booster.predict_proba(f.matrix(), out);
  return out;
}

TEST(ModelFile, SoftmaxCombinationsRoundTripBitForBit) {
  TempDir dir;
  const auto f = test::make_fixture(test::three_classes(60));
  std::size_t seen = 0;
  for (const auto& row : booster_registry) {
    if (row.objective != "softmax" || row.factory == nullptr) continue;
    SCOPED_TRACE(std::string(row.grower) + "/" + std::string(row.sampler));
    ++seen;
    const Config c = named(row.objective, row.grower, row.sampler);
    auto booster = trained(c, *f, 3);
    io::save_booster(*booster, dir.file("first.tvl"), f->mappers, c);
    const json document = json::from_msgpack(read_bytes(dir.file("first.tvl")));
    EXPECT_EQ(document.at("init_scores").size(), 3u);
    EXPECT_FALSE(document.contains("init_score"));

    io::LoadedBooster loaded = io::load_booster(dir.file("first.tvl"));
    ASSERT_EQ(loaded.booster->n_trees(), 9u);
    EXPECT_EQ(predictions(*loaded.booster, *f), predictions(*booster, *f));
    EXPECT_EQ(probabilities(*loaded.booster, *f), probabilities(*booster, *f));
    EXPECT_EQ(loaded.booster->dump({}), booster->dump({}));
    EXPECT_EQ(config::dump_toml(loaded.config), config::dump_toml(c));
    io::save_booster(*loaded.booster, dir.file("second.tvl"), loaded.bin_mappers, loaded.config);
    EXPECT_EQ(read_bytes(dir.file("second.tvl")), read_bytes(dir.file("first.tvl")));
  }
  EXPECT_EQ(seen, 18u);  // the cuda rows train on the fake device

  // Continued from its file, a model trains on as if never interrupted.
  const Config c = named("softmax", "levelwise", "all_rows");
  auto straight = trained(c, *f, 4);
  io::save_booster(*trained(c, *f, 1), dir.file("m.tvl"), f->mappers, c);
  io::LoadedBooster loaded = io::load_booster(dir.file("m.tvl"));
  for (int r = 0; r < 3; ++r) loaded.booster->update_one_iter(f->dataset);
  EXPECT_EQ(probabilities(*loaded.booster, *f), probabilities(*straight, *f));

  // Saved under another configuration, the file keeps the booster's own
  // learning rate and class count.
  Config call = c;
  call.booster.learning_rate = 0.01f;
  call.objective.n_classes = 5;
  io::save_booster(*straight, dir.file("m.tvl"), f->mappers, call);
  loaded = io::load_booster(dir.file("m.tvl"));
  EXPECT_EQ(loaded.config.booster.learning_rate, 0.3f);
  EXPECT_EQ(loaded.config.objective.n_classes, 3u);
  EXPECT_EQ(probabilities(*loaded.booster, *f), probabilities(*straight, *f));
}

TEST(ModelFile, SoftmaxFilesMustHoldWholeRounds) {
  TempDir dir;
  const auto f = test::make_fixture(test::three_classes(60));
  const Config c = named("softmax", "depthwise", "goss");
  auto booster = trained(c, *f, 3);
  io::save_booster(*booster, dir.file("m.tvl"), f->mappers, c);
  const json valid = json::from_msgpack(read_bytes(dir.file("m.tvl")));
  struct Case {
    const char* name;
    void (*mutate)(json&);
    const char* error;  // empty: loads
  };
  const Case cases[] = {
      {"no initial scores", [](json& d) { d["init_scores"] = json::array(); }, ""},
      {"two initial scores", [](json& d) { d["init_scores"].erase(2); },
       "model: 'init_scores' holds 2 values for 3 classes (expected 0 or 3)"},
      {"four initial scores", [](json& d) { d["init_scores"].push_back(1.0); },
       "model: 'init_scores' holds 4 values for 3 classes (expected 0 or 3)"},
      {"an incomplete round", [](json& d) { d["trees"].erase(8); },
       "model: 8 trees do not make whole rounds of 3 classes"},
      {"another class count", [](json& d) { d["config"]["objective"]["n_classes"] = 4, d["init_scores"] = json::array(); },
       "model: 9 trees do not make whole rounds of 4 classes"},
      {"one class", [](json& d) { d["config"]["objective"]["n_classes"] = 1; },
       "objective.n_classes must be >= 2 for softmax"},
      // Nothing but the bound limits the classes of a file without trees or
      // initial scores, whose every prediction would score them all.
      {"the most classes", [](json& d) { d["config"]["objective"]["n_classes"] = 65536, d["trees"] = json::array(),
                                         d["init_scores"] = json::array(); }, ""},
      {"one class more", [](json& d) { d["config"]["objective"]["n_classes"] = 65537, d["trees"] = json::array(),
                                       d["init_scores"] = json::array(); },
       "model: objective.n_classes is 65537; at most 65536 classes are supported"},
      {"2^28 classes", [](json& d) { d["config"]["objective"]["n_classes"] = 1u << 28, d["trees"] = json::array(),
                                     d["init_scores"] = json::array(); },
       "model: objective.n_classes is 268435456; at most 65536 classes are supported"},
      {"a single score", [](json& d) { d["init_score"] = 0.0, d.erase("init_scores"); },
       "key 'init_scores' not found"},
      {"score text", [](json& d) { d["init_scores"][1] = "0"; }, "type must be number, but is string"},
      {"scores not a list", [](json& d) { d["init_scores"] = 1.5; }, "type must be array, but is number"},
      {"an infinite score", [](json& d) { d["init_scores"][1] = -INFINITY; },
       "model: init_scores[1] is -inf; initial scores must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json document = valid;
    c.mutate(document);
    expect_load_outcome(document, c.error);
  }

  // A refused restore leaves the booster as it was.
  json broken = valid;
  broken["trees"].erase(0);
  const std::vector<double> before = probabilities(*booster, *f);
  bool done = false, matched = false;
  EXPECT_EQ(error_of([&] {
              io::internal::restore_trees_dispatch(done, c.dispatch, matched, booster.get(), broken, 2);
            }),
            "model: 8 trees do not make whole rounds of 3 classes");
  EXPECT_EQ(booster->n_trees(), 9u);
  EXPECT_EQ(probabilities(*booster, *f), before);
}

TEST(ModelFile, BrokenBytesNeverCrash) {
  TempDir dir;
  const Sample dense = sample_document("depthwise");
  const std::vector<std::uint8_t> whole = json::to_msgpack(dense.document);
  const std::string path = dir.file("m.tvl");
  // Cut short at every byte.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    write_bytes(path, std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_THROW(io::load_booster(path), std::exception) << n << " bytes";
  }
  // The version is the last value: any integer form of 7 reads as 7.
  ASSERT_EQ(whole.back(), 0x07);
  for (const std::vector<std::uint8_t>& seven : {std::vector<std::uint8_t>{0xd0, 0x07},
                                                 std::vector<std::uint8_t>{0xcd, 0x00, 0x07},
                                                 std::vector<std::uint8_t>{0xca, 0x40, 0xe0, 0x00, 0x00}}) {
    std::vector<std::uint8_t> bytes(whole.begin(), whole.end() - 1);
    bytes.insert(bytes.end(), seven.begin(), seven.end());
    write_bytes(path, bytes);
    EXPECT_EQ(io::load_booster(path).booster->n_trees(), 2u);
  }
  // Random byte changes: each file is refused cleanly, or loads into a model
  // that predicts without reading outside its arrays.
  std::mt19937 rng(11);
  const test::ThreadsGuard serial(1);  // thousands of tiny predictions
  for (int trial = 0; trial < 1000; ++trial) {
    std::vector<std::uint8_t> bytes = whole;
    for (std::uint32_t k = rng() % 3; k < 3; ++k) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
    write_bytes(path, bytes);
    try {
      const io::LoadedBooster loaded = io::load_booster(path);
      std::vector<float> out(dense.fixture->rows());
      loaded.booster->predict(dense.fixture->matrix(), out);
    } catch (const std::exception&) {
    }
  }

  std::vector<std::uint8_t> trailing = whole;
  trailing.push_back(0xc0);
  write_bytes(path, trailing);
  EXPECT_EQ(error_of([&] { io::load_booster(path); }),
            "model: '" + path + "' is not a model file (or is damaged): [json.exception.parse_error.110] parse " +
                "error at byte " + std::to_string(whole.size() + 1) +
                ": syntax error while parsing MessagePack value: expected end of input; last byte: 0xC0");

  // Nesting beyond what the format needs is refused before decoding.
  std::vector<std::uint8_t> deep(10000, 0x91);
  deep.push_back(0xc0);
  write_bytes(path, deep);
  EXPECT_EQ(error_of([&] { io::load_booster(path); }), "model: '" + path + "' nests deeper than 64 levels");
  std::vector<std::uint8_t> deep_maps;
  for (int i = 0; i < 100; ++i) deep_maps.insert(deep_maps.end(), {0x81, 0xa1, 'k'});
  deep_maps.push_back(0xc0);
  write_bytes(path, deep_maps);
  EXPECT_NE(error_of([&] { io::load_booster(path); }).find("nests deeper"), std::string::npos);
  // A container claiming more elements than the file holds: the decoder
  // still recurses into those present, so their nesting counts.
  std::vector<std::uint8_t> cut_short = {0xdc, 0xff, 0xff};
  cut_short.insert(cut_short.end(), 10000, 0x91);
  write_bytes(path, cut_short);
  EXPECT_EQ(error_of([&] { io::load_booster(path); }), "model: '" + path + "' nests deeper than 64 levels");

  // Lengths far beyond the bytes present.
  for (const std::vector<std::uint8_t>& huge : {std::vector<std::uint8_t>{0xdd, 0xff, 0xff, 0xff, 0xff, 0xc0},
                                                std::vector<std::uint8_t>{0xdf, 0xff, 0xff, 0xff, 0xff},
                                                std::vector<std::uint8_t>{0xdb, 0xff, 0xff, 0xff, 0xff, 'a'},
                                                std::vector<std::uint8_t>{0xc6, 0xff, 0xff, 0xff, 0xff},
                                                std::vector<std::uint8_t>{0xc1}}) {
    write_bytes(path, huge);
    EXPECT_EQ(error_of([&] { io::load_booster(path); }).rfind("model: '" + path + "' is not a model file", 0), 0u);
  }
}

// Bytes in memory decode as the file holding them does; the given name
// stands for the path in messages.
TEST(ModelFile, LoadsFromBytesAsFromTheFile) {
  TempDir dir;
  const Sample dense = sample_document("depthwise");
  const std::string path = dir.file("m.tvl");
  write_bytes(path, json::to_msgpack(dense.document));
  const std::vector<std::uint8_t> bytes = read_bytes(path);
  const io::LoadedBooster from_file = io::load_booster(path);
  const io::LoadedBooster from_bytes = io::load_booster_from_bytes(bytes, "memory");
  EXPECT_EQ(predictions(*from_bytes.booster, *dense.fixture), predictions(*from_file.booster, *dense.fixture));
  EXPECT_EQ(from_bytes.bin_mappers.size(), from_file.bin_mappers.size());
  json other = dense.document;
  other["magic"] = "tavrel02";
  EXPECT_EQ(error_of([&] { io::load_booster_from_bytes(json::to_msgpack(other), "memory"); }),
            "model: bad magic in 'memory'");
}

// Bytes that are no model file (a CSV file given as the model, an empty,
// truncated or compressed copy, another MessagePack value) are told as such
// with the file's name, the decoder's or reader's words after it; bytes in
// memory are named by the name given.
TEST(ModelFile, BytesThatAreNoModelAreNamed) {
  TempDir dir;
  const Sample dense = sample_document("depthwise");
  const std::vector<std::uint8_t> whole = json::to_msgpack(dense.document);
  const std::string parse = "[json.exception.parse_error.110] parse error at byte ";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string detail;
  };
  const Case cases[] = {
      {"a CSV file", {'y', ',', 'a', '\n', '1', ',', '2', '\n'},
       parse + "2: syntax error while parsing MessagePack value: expected end of input; last byte: 0x2C"},
      {"empty", {}, parse + "1: syntax error while parsing MessagePack value: unexpected end of input"},
      {"gzip", {0x1f, 0x8b, 0x08, 0x00}, parse + "2: syntax error while parsing MessagePack value: expected end of "
                                                 "input; last byte: 0x8B"},
      {"truncated", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 40),
       parse + "41: syntax error while parsing MessagePack number: unexpected end of input"},
      {"a number", {0x07}, "[json.exception.type_error.304] cannot use at() with number"},
      {"a map without magic", {0x80}, "[json.exception.out_of_range.403] key 'magic' not found"},
  };
  const std::string path = dir.file("x.tvl");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path, c.bytes);
    EXPECT_EQ(error_of([&] { io::load_booster(path); }),
              "model: '" + path + "' is not a model file (or is damaged): " + c.detail);
    EXPECT_EQ(error_of([&] { io::load_booster_from_bytes(c.bytes, "memory"); }),
              "model: 'memory' is not a model file (or is damaged): " + c.detail);
    EXPECT_THROW(io::load_booster(path), std::runtime_error);
  }
}

TEST(ModelFile, OnlyRegularFilesAreOpened) {
  TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each with the system's reason, or what the path is instead.
  for (const auto& [path, reason] : {std::pair{dir.file(""), std::string("Is a directory")},
                                     std::pair{dir.file("missing.tvl"), std::string("No such file or directory")},
                                     std::pair{dir.file("missing/m.tvl"), std::string("No such file or directory")},
                                     std::pair{fifo, std::string("not a regular file")},
                                     std::pair{std::string("/dev/null"), std::string("not a regular file")}}) {
    const std::string& target = path;  // clang 14 cannot capture a structured binding
    EXPECT_EQ(error_of([&] { io::load_booster(target); }), "model: cannot open '" + path + "': " + reason);
  }
  if (::geteuid() != 0) {  // root reads any file
    const std::string unreadable = dir.file("unreadable.tvl");
    write_bytes(unreadable, {0x80});
    fs::permissions(unreadable, fs::perms::none);
    EXPECT_EQ(error_of([&] { io::load_booster(unreadable); }),
              "model: cannot open '" + unreadable + "': Permission denied");
  }
}

// A named pipe takes the model once a process reads it, also one that comes
// a little later; with none the save ends after the wait readers give a
// writer, with a message that says so, instead of blocking for ever.
TEST(ModelFile, NamedPipesWithoutAReaderDoNotBlock) {
  using namespace std::chrono_literals;
  TempDir dir;
  const Config c = named("mse", "depthwise", "all_rows");
  auto f = test::make_fixture(test::labels_for(false, 60));
  auto booster = trained(c, *f, 2);
  const std::string fifo = dir.file("out.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto save = [&] { return error_of([&] { io::save_booster(*booster, fifo, f->mappers, c); }); };

  std::future<std::vector<std::uint8_t>> received = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    return read_bytes(fifo);
  });
  EXPECT_EQ(save(), "");
  EXPECT_EQ(received.get(), io::model_bytes(*booster, f->mappers, c));

  std::future<std::string> unread = std::async(std::launch::async, save);
  if (unread.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the save still waits for a reader";
    read_bytes(fifo);  // lets it end
  }
  EXPECT_EQ(unread.get(), "model: no process reads the named pipe '" + fifo + "' (waited 5 s)");
}

TEST(ModelFile, FailedSavesKeepTheOldFile) {
  TempDir dir;
  const Config c = named("mse", "depthwise", "all_rows");
  auto f = test::make_fixture(test::labels_for(false, 60));
  auto small = trained(c, *f, 1);
  auto big = trained(c, *f, 30);
  const std::string path = dir.file("m.tvl");
  io::save_booster(*small, path, f->mappers, c);
  const std::vector<std::uint8_t> old = read_bytes(path);

  // A booster that is not the configuration's class: nothing is written.
  for (const char* sampler : {"goss", "ALL_ROWS"}) {
    EXPECT_EQ(error_of([&] { io::save_booster(*big, path, f->mappers, named("mse", "depthwise", sampler)); }),
              std::string("model: save_booster: no impl for (mse, depthwise, ") + sampler + ")");
  }
  EXPECT_EQ(read_bytes(path), old);

  // A write that fails part-way (the file size limit stands in for a full disk).
  {
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved);
    rlimit limit{}, saved_limit{};
    ::getrlimit(RLIMIT_FSIZE, &saved_limit);
    limit = saved_limit;
    limit.rlim_cur = old.size() + 16;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string error = error_of([&] { io::save_booster(*big, path, f->mappers, c); });
    ::setrlimit(RLIMIT_FSIZE, &saved_limit);
    ::sigaction(SIGXFSZ, &saved, nullptr);
    EXPECT_EQ(error, "model: cannot write '" + path + "': File too large");
  }
  EXPECT_EQ(read_bytes(path), old);
  EXPECT_EQ(dir.entries(), 1u);

  // Paths that cannot take a file, each with the system's reason.
  for (const auto& [bad, reason] : {std::pair{std::string(), std::string()},
                                    std::pair{dir.file(""), std::string(": Is a directory")},
                                    std::pair{dir.file("no/such/dir.tvl"), std::string(": No such file or directory")},
                                    std::pair{path + "/x", std::string(": Not a directory")}}) {
    const std::string& target = bad;  // clang 14 cannot capture a structured binding
    EXPECT_EQ(error_of([&] { io::save_booster(*small, target, f->mappers, c); }),
              "model: cannot write '" + bad + "'" + reason);
  }
  // A NUL byte would cut the path short to the old file's.
  const std::string cut = path + std::string("\0x", 2);
  EXPECT_THROW(io::save_booster(*big, cut, f->mappers, c), std::invalid_argument);
  EXPECT_EQ(error_of([&] { io::save_booster(*big, cut, f->mappers, c); }),
            "model: cannot write '" + path + "\\0x': the path holds a NUL byte");
  EXPECT_EQ(read_bytes(path), old);
  EXPECT_EQ(error_of([&] { io::load_booster(cut); }),
            "model: cannot open '" + path + "\\0x': the path holds a NUL byte");
  if (::access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(error_of([&] { io::save_booster(*small, "/dev/full", f->mappers, c); }),
              "model: cannot write '/dev/full': No space left on device");
    struct stat st {};
    ASSERT_EQ(::stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));  // the device is still a device
  }

  // A file the user may not write, in a folder the user may (not enforced
  // for root): not replaced behind the user's back.
  if (::geteuid() != 0) {
    ::chmod(path.c_str(), 0444);
    EXPECT_EQ(error_of([&] { io::save_booster(*big, path, f->mappers, c); }),
              "model: cannot write '" + path + "': Permission denied");
    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(read_bytes(path), old);
  }
}

TEST(ModelFile, ReplacingKeepsModeAndLinks) {
  TempDir dir;
  const Config c = named("mse", "depthwise", "all_rows");
  auto f = test::make_fixture(test::labels_for(false, 60));
  auto booster = trained(c, *f, 2);
  const std::string target = dir.file("target.tvl");
  const std::string link = dir.file("link.tvl");
  write_bytes(target, {1, 2, 3});
  ::chmod(target.c_str(), 0640);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  io::save_booster(*booster, link, f->mappers, c);
  EXPECT_TRUE(fs::is_symlink(link));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(predictions(*io::load_booster(target).booster, *f), predictions(*booster, *f));

  // A link whose target does not exist yet creates it, as opening the path
  // would, also through a chain of links and relative targets; the links
  // stay links. A loop of links cannot take a file.
  fs::create_directory(dir.file("sub"));
  ASSERT_EQ(::symlink("new.tvl", dir.file("sub/dangling.tvl").c_str()), 0);
  ASSERT_EQ(::symlink("sub/dangling.tvl", dir.file("chain.tvl").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("absent.tvl").c_str(), dir.file("absolute.tvl").c_str()), 0);
  for (const auto& [saved_to, created] : {std::pair{dir.file("chain.tvl"), dir.file("sub/new.tvl")},
                                          std::pair{dir.file("absolute.tvl"), dir.file("absent.tvl")}}) {
    io::save_booster(*booster, saved_to, f->mappers, c);
    EXPECT_TRUE(fs::is_symlink(saved_to));
    EXPECT_EQ(predictions(*io::load_booster(created).booster, *f), predictions(*booster, *f)) << created;
  }
  EXPECT_TRUE(fs::is_symlink(dir.file("sub/dangling.tvl")));
  ASSERT_EQ(::symlink("loop.tvl", dir.file("loop.tvl").c_str()), 0);
  EXPECT_EQ(error_of([&] { io::save_booster(*booster, dir.file("loop.tvl"), f->mappers, c); }),
            "model: cannot write '" + dir.file("loop.tvl") + "': Too many levels of symbolic links");
}

}  // namespace

namespace {

// What a forked child reported: the exit code (kSkipped when the child
// could not set up its case) and the text it wrote to the pipe.
constexpr int kSkipped = 77;
struct ChildReport {
  int code = -1;
  int signal = 0;  // the signal that ended the child
  std::string text;
};

// A forked child, and the end of the pipe it writes to.
struct Child {
  pid_t pid = -1;
  int from = -1;
};

// Runs `body` in a forked child, which may change its user or its mounts
// without touching this process; `body` returns the child's exit code and
// writes to the descriptor it is given.
template <class Body>
Child start_child(Body&& body) {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    int code = 1;
    try {
      code = body(ends[1]);
    } catch (...) {
    }
    ::_exit(code);
  }
  ::close(ends[1]);
  return {pid, ends[0]};
}

// The next line the child writes, without its newline; what it wrote
// before it ended when no whole line comes.
std::string next_line(const Child& child) {
  std::string line;
  char c;
  ssize_t got;
  while ((got = ::read(child.from, &c, 1)) > 0 || (got < 0 && errno == EINTR)) {
    if (got < 0) continue;
    if (c == '\n') break;
    line += c;
  }
  return line;
}

// What the child writes from here to its end, and how it ended.
ChildReport finish_child(const Child& child) {
  ChildReport report;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(child.from, buffer, sizeof buffer)) > 0) {
    report.text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(child.from);
  int status = 0;
  if (child.pid > 0 && ::waitpid(child.pid, &status, 0) == child.pid) {
    if (WIFEXITED(status)) report.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) report.signal = WTERMSIG(status);
  }
  return report;
}

template <class Body>
ChildReport in_child(Body&& body) {
  return finish_child(start_child(std::forward<Body>(body)));
}

void put(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Equal texts, or a short account of where they differ (model bytes are
// too long to print).
testing::AssertionResult same_text(const std::string& got, const std::string& expected) {
  if (got == expected) return testing::AssertionSuccess();
  const auto differ = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  return testing::AssertionFailure() << got.size() << " bytes where " << expected.size()
                                     << " were expected, first differing at " << (differ.first - got.begin());
}

// The message write_model_file throws, empty when it succeeds.
std::string write_error(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  return error_of([&] { io::write_model_file(path, bytes); });
}

// In a child: `file` stays writable while `folder`, which holds it, takes
// no new file, so that a save must rewrite the file in place. Root becomes
// nobody (root may write any folder); a user takes the folder's write
// permission away.
bool lock_out(const std::string& folder, const std::string& file) {
  if (::geteuid() == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return false;
  } else {
    ::chmod(folder.c_str(), 0555);
  }
  return ::access(file.c_str(), W_OK) == 0 && ::access(folder.c_str(), W_OK) != 0;
}

// A mount namespace of the child's own, mounts kept from the parent's: as
// root, or as a user through a user namespace where the system allows one.
bool own_mounts() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    const auto write_file = [](const char* name, const std::string& text) {
      std::ofstream out(name);
      out << text;
      return static_cast<bool>(out.flush());
    };
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

// A save's target is judged before any model exists (a command asks before
// it trains): check_save_target refuses what the save refuses, with the
// save's message, lets through what the save writes, and creates nothing.
// Run as a user that the folder `locked` takes no new file from (root
// becomes nobody).
TEST(ModelFile, SaveTargetsAreJudgedAsTheSaveFindsThem) {
  TempDir dir;
  const std::vector<std::uint8_t> model = model_of_rounds(2);
  ::chmod(dir.file("").c_str(), 0755);  // reachable for the user the child becomes
  for (const char* folder : {"locked", "open"}) fs::create_directory(dir.file(folder));
  ::chmod(dir.file("open").c_str(), 0777);
  for (const auto& [file, mode] : {std::pair{"locked/readonly.tvl", 0444}, std::pair{"locked/writable.tvl", 0666},
                                   std::pair{"open/readonly.tvl", 0444}, std::pair{"a_file", 0666}}) {
    write_bytes(dir.file(file), {'o', 'l', 'd'});
    ::chmod(dir.file(file).c_str(), static_cast<mode_t>(mode));
  }
  ASSERT_EQ(::symlink("../nowhere/m.tvl", dir.file("open/link.tvl").c_str()), 0);
  const bool root = ::geteuid() == 0;
  if (!root) ::chmod(dir.file("locked").c_str(), 0555);
  const auto as_locked_out = [&] {
    return !root || (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0);
  };

  struct Case {
    std::string path;
    std::string reason;  // empty: the save writes it
  };
  const std::vector<Case> cases = {
      {dir.file("nowhere/m.tvl"), "No such file or directory"},
      {dir.file("a_file/m.tvl"), "Not a directory"},
      {dir.file("open"), "Is a directory"},
      {dir.file("open/new/"), "Is a directory"},
      {dir.file("open/link.tvl"), "No such file or directory"},  // a link into a missing folder
      {dir.file("locked/new.tvl"), "Permission denied"},
      {dir.file("locked/readonly.tvl"), "Permission denied"},
      {dir.file("open/readonly.tvl"), "Permission denied"},  // replaceable, but not the user's to write
      {dir.file("locked/writable.tvl"), ""},                 // rewritten in place
      {dir.file("open/new.tvl"), ""},
      {"/dev/null", ""},
  };
  // Every entry under the folder, with its size.
  const auto listing = [&] {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir.file(""))) {
      std::error_code ec;
      const auto size = entry.is_regular_file(ec) ? entry.file_size(ec) : 0;
      entries.push_back(entry.path().string() + " " + std::to_string(size));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  const auto each_case = [&](auto&& act) {
    return in_child([&](int out) {
      if (!as_locked_out()) return kSkipped;
      for (const Case& c : cases) put(out, act(c.path) + "\n");
      return 0;
    });
  };
  const std::vector<std::string> before = listing();
  const ChildReport checked = each_case([](const std::string& path) {
    return error_of([&] { io::check_save_target(path); });
  });
  if (checked.code == kSkipped) GTEST_SKIP() << "cannot become another user here";
  ASSERT_EQ(checked.code, 0);
  EXPECT_EQ(listing(), before) << "the check changed the folder";
  const ChildReport saved = each_case([&](const std::string& path) { return write_error(path, model); });
  ASSERT_EQ(saved.code, 0);
  std::string expected;
  for (const Case& c : cases) {
    if (!c.reason.empty()) expected += "model: cannot write '" + c.path + "': " + c.reason;
    expected += "\n";
  }
  EXPECT_EQ(checked.text, expected);
  EXPECT_EQ(saved.text, expected);
  EXPECT_TRUE(read_bytes(dir.file("locked/writable.tvl")) == model);
  ::chmod(dir.file("locked").c_str(), 0755);
  // An empty path, refused by both before any work.
  EXPECT_EQ(error_of([] { io::check_save_target(""); }), "model: cannot write ''");
}

// A file that may be written but not replaced is written in place, once
// the whole model is in memory: a single file bind-mounted into place (the
// rename gets EBUSY) and a writable file in a folder the user cannot write
// into (the temporary file cannot be made). A full disk or the file-size
// limit still leaves the old model whole, as room is reserved first.
TEST(ModelFile, FilesThatCannotBeReplacedAreWrittenInPlace) {
  TempDir dir;
  const std::vector<std::uint8_t> model = model_of_rounds(30);
  const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
  ::chmod(dir.file("").c_str(), 0755);  // reachable for the user the folder case becomes
  fs::create_directory(dir.file("folder"));

  // A file in a folder of root's (or the user's, without write permission)
  // that the user writing it may write.
  const std::string locked = dir.file("folder/locked.tvl");
  const auto as_locked_out = [&] { return lock_out(dir.file("folder"), locked); };
  // The file `mounted` bind-mounted over `target` (in the child's own mounts).
  const std::string target = dir.file("folder/target.tvl"), mounted = dir.file("mounted.tvl");
  const auto bind_mounted = [&] { return own_mounts() && ::mount(mounted.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0; };

  struct Case {
    const char* name;
    std::string path;     // saved to, in the child
    std::string holder;   // the file that holds the bytes, seen from here
    std::function<bool()> setup;
  };
  const std::vector<Case> cases = {{"folder not writable", locked, locked, as_locked_out},
                                   {"bind-mounted file", target, mounted, bind_mounted}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const std::string& file : {locked, target, mounted}) {
      write_bytes(file, old);
      ::chmod(file.c_str(), 0666);
    }
    const ChildReport saved = in_child([&](int out) {
      if (!k.setup()) return kSkipped;
      put(out, write_error(k.path, model));
      return 0;
    });
    ::chmod(dir.file("folder").c_str(), 0755);
    if (saved.code == kSkipped) {
      std::cout << "[ SKIPPED  ] " << k.name << ": the case cannot be set up here\n";
      continue;
    }
    ASSERT_EQ(saved.code, 0);
    EXPECT_EQ(saved.text, "");
    EXPECT_TRUE(read_bytes(k.holder) == model) << "the model is not in place";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("folder")), {}), 2) << "a temporary file was left";
    if (k.holder != k.path) {
      EXPECT_EQ(read_bytes(k.path), old);  // the file under the mount
    }

    // Past the file-size limit: refused before a byte changes, whether the
    // old file is smaller than the new model or larger (the kernel refuses
    // every write past the limit, wherever the file ends).
    const std::vector<std::uint8_t> larger(model.size() * 2, 'o');
    for (const auto& [before, limit_bytes, error] :
         {std::tuple{old, model.size() / 2, std::string("File too large")},
          std::tuple{larger, model.size() / 2, std::string("File too large")},
          std::tuple{larger, model.size(), std::string()}}) {
      SCOPED_TRACE(std::to_string(before.size()) + " bytes before, limit " + std::to_string(limit_bytes));
      write_bytes(k.holder, before);
      const std::size_t limit_of = limit_bytes;  // clang 14 cannot capture a structured binding
      const ChildReport limited = in_child([&](int out) {
        if (!k.setup()) return kSkipped;
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{limit_of, limit_of};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return kSkipped;
        put(out, write_error(k.path, model));
        return 0;
      });
      ::chmod(dir.file("folder").c_str(), 0755);
      ASSERT_EQ(limited.code, 0);
      if (error.empty()) {
        EXPECT_EQ(limited.text, "");
        EXPECT_TRUE(read_bytes(k.holder) == model) << "the model is not in place";
      } else {
        EXPECT_EQ(limited.text, "model: cannot write '" + k.path + "': " + error);
        EXPECT_TRUE(read_bytes(k.holder) == before) << "the old file changed";
      }
    }
  }
}

// Where the file system cannot reserve room (ext2, NFSv3, many FUSE file
// systems), a larger model's bytes beyond the old end are written and
// flushed before the head: a disk that fills up, at the write or only at
// the flush (a network disk), fails the save with the old model whole.
// Before, the head went first and a full disk left the new head and the
// old tail.
TEST(ModelFile, RewritesWithoutAReservationKeepTheOldModelOnAFullDisk) {
  TempDir dir;
  const std::vector<std::uint8_t> small = model_of_rounds(2);
  const std::vector<std::uint8_t> big = model_of_rounds(30);
  ASSERT_GT(big.size(), small.size() + 16);
  ::chmod(dir.file("").c_str(), 0755);
  fs::create_directory(dir.file("folder"));
  const std::string locked = dir.file("folder/locked.tvl");

  struct Case {
    const char* name;
    const std::vector<std::uint8_t>& old_model;
    const std::vector<std::uint8_t>& new_model;
    long long full_at;  // the disk is full from this offset on, -1: never
    bool flush_fails;
    std::string error;
  };
  const long long past_old_end = static_cast<long long>(small.size()) + 8;
  const std::vector<Case> cases = {
      {"larger model, disk full past the old end", small, big, past_old_end, false, "No space left on device"},
      {"larger model, full disk reported at the flush", small, big, -1, true, "No space left on device"},
      {"larger model, room enough", small, big, -1, false, ""},
      {"smaller model", big, small, -1, false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    write_bytes(locked, k.old_model);
    ::chmod(locked.c_str(), 0666);
    const ChildReport saved = in_child([&](int out) {
      if (!lock_out(dir.file("folder"), locked)) return kSkipped;
      g_no_fallocate = true;
      g_disk_full_at = k.full_at;
      g_flush_fails = k.flush_fails;
      put(out, write_error(locked, k.new_model));
      return 0;
    });
    ::chmod(dir.file("folder").c_str(), 0755);
    if (saved.code == kSkipped) {
      std::cout << "[ SKIPPED  ] " << k.name << ": the case cannot be set up here\n";
      continue;
    }
    ASSERT_EQ(saved.code, 0);
    const std::vector<std::uint8_t> left = read_bytes(locked);
    if (k.error.empty()) {
      EXPECT_EQ(saved.text, "");
      EXPECT_TRUE(left == k.new_model) << left.size() << " bytes, not the new model";
    } else {
      EXPECT_EQ(saved.text, "model: cannot write '" + locked + "': " + k.error);
      EXPECT_TRUE(left == k.old_model) << left.size() << " bytes, not the old model";
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("folder")), {}), 1) << "a temporary file was left";
  }
}

// Two rewrites in place of one file follow each other: the second waits
// for the first's lock and leaves its own model whole. Before, the second
// wrote while the first was part-way through, and the first then wrote its
// tail over the second's model. A save that waits for the lock still stops
// at SIGTERM or SIGINT (by the default action or the command's handler),
// leaving the first's model; a child forked during a rewrite keeps the
// descriptor but not the lock.
TEST(ModelFile, RewritesInPlaceOfOneFileFollowEachOther) {
  TempDir dir;
  const std::vector<std::uint8_t> first = model_of_rounds(30);
  const std::vector<std::uint8_t> second = model_of_rounds(2);
  const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
  ::chmod(dir.file("").c_str(), 0755);
  fs::create_directory(dir.file("folder"));
  const std::string locked = dir.file("folder/locked.tvl");

  struct Case {
    const char* name;
    int sig;  // sent to the second save while it waits, 0: none
    bool handler;
  };
  for (const Case& k : {Case{"the second waits, then saves", 0, false},
                        Case{"SIGTERM stops the second while it waits", SIGTERM, false},
                        Case{"SIGINT to the command stops the second while it waits", SIGINT, true}}) {
    SCOPED_TRACE(k.name);
    write_bytes(locked, old);
    ::chmod(locked.c_str(), 0666);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    // The first save pauses part-way through its writing.
    const Child one = start_child([&](int out) {
      ::close(go[1]);
      if (!lock_out(dir.file("folder"), locked)) return kSkipped;
      g_pwrite_report = out;
      g_pause_in_pwrite = go[0];
      put(out, write_error(locked, first));
      return 0;
    });
    ::close(go[0]);
    const std::string paused = next_line(one);
    if (paused.empty()) {
      ::close(go[1]);
      ASSERT_EQ(finish_child(one).code, kSkipped);
      ::chmod(dir.file("folder").c_str(), 0755);
      std::cout << "[ SKIPPED  ] " << k.name << ": the case cannot be set up here\n";
      continue;
    }
    EXPECT_EQ(paused, "paused in pwrite");
    const Child two = start_child([&](int out) {
      if (!lock_out(dir.file("folder"), locked)) return kSkipped;
      if (k.sig != 0) {
        ::signal(k.sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, k.sig);
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      }
      if (k.handler) process::prepare_signals_for_writing();
      g_lock_wait_report = out;
      put(out, write_error(locked, second));
      return 0;
    });
    EXPECT_EQ(next_line(two), "waiting for the lock");
    if (k.sig != 0) ::kill(two.pid, k.sig);
    // Lets the first save go on.
    EXPECT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    const ChildReport one_ended = finish_child(one);
    const ChildReport two_ended = finish_child(two);
    ::chmod(dir.file("folder").c_str(), 0755);
    EXPECT_EQ(one_ended.code, 0);
    EXPECT_EQ(one_ended.text, "");
    const std::vector<std::uint8_t> left = read_bytes(locked);
    if (k.sig == 0) {
      EXPECT_EQ(two_ended.code, 0);
      EXPECT_EQ(two_ended.text, "");
      EXPECT_TRUE(left == second) << left.size() << " bytes, not the second model";
    } else {
      EXPECT_EQ(two_ended.signal, k.sig);
      EXPECT_TRUE(left == first) << left.size() << " bytes, not the first model";
    }
  }

  // A child forked while the rewrite holds the lock.
  write_bytes(locked, old);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const Child one = start_child([&](int out) {
    ::close(go[1]);
    if (!lock_out(dir.file("folder"), locked)) return kSkipped;
    g_pwrite_report = out;
    g_pause_in_pwrite = go[0];
    g_fork_in_pause = true;
    put(out, write_error(locked, first));
    return 0;
  });
  ::close(go[0]);
  if (next_line(one).empty()) {
    ::close(go[1]);
    ::chmod(dir.file("folder").c_str(), 0755);
    GTEST_SKIP() << "the case cannot be set up here";
  }
  const pid_t forked = static_cast<pid_t>(std::strtol(next_line(one).c_str(), nullptr, 10));
  EXPECT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  const ChildReport ended = finish_child(one);
  ::chmod(dir.file("folder").c_str(), 0755);
  EXPECT_EQ(ended.code, 0);
  EXPECT_EQ(ended.text, "");
  EXPECT_TRUE(read_bytes(locked) == first);
  const int fd = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_start = io::kModelFileLockByte;
    lock.l_len = 1;
    EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0) << "the forked child kept the lock: " << std::strerror(errno);
    ::close(fd);
  }
  ASSERT_GT(forked, 0);
  ::kill(forked, SIGKILL);
}

// Whether a request for the library's lock on `path` waits in the
// kernel's list (which shows the file's inode and the locked range).
bool waits_for_the_lock(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string mark = ":" + std::to_string(st.st_ino) + " " + std::to_string(io::kModelFileLockByte) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> OFDLCK") != std::string::npos && line.find(mark) != std::string::npos) return true;
  }
  return false;
}

// A load while another process rewrites the file in place gets the old
// model or the new one, whole: it waits for the rewrite to end (here one
// paused half-way through its bytes). Before, it read the new head over the
// old tail, refused as broken, or for two models of one size loaded a mix
// of both without an error. A file system without locks is read unlocked.
TEST(ModelFile, LoadsWaitForARewriteInPlace) {
  TempDir dir;
  const std::vector<std::uint8_t> small = model_of_rounds(2);
  const std::vector<std::uint8_t> big = model_of_rounds(30);
  ::chmod(dir.file("").c_str(), 0755);
  fs::create_directory(dir.file("folder"));
  const std::string locked = dir.file("folder/locked.tvl");
  const auto load_bytes = [&] {
    try {
      const io::LoadedBooster loaded = io::load_booster(locked);
      return io::model_bytes(*loaded.booster, loaded.bin_mappers, loaded.config);
    } catch (const std::exception& e) {
      const std::string what = e.what();
      return std::vector<std::uint8_t>(what.begin(), what.end());
    }
  };

  struct Case {
    const char* name;
    const std::vector<std::uint8_t>& old_model;
    const std::vector<std::uint8_t>& new_model;
  };
  for (const Case& k : {Case{"smaller over larger", big, small}, Case{"larger over smaller", small, big}}) {
    SCOPED_TRACE(k.name);
    write_bytes(locked, k.old_model);
    ::chmod(locked.c_str(), 0666);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const Child writer = start_child([&](int out) {
      ::close(go[1]);
      if (!lock_out(dir.file("folder"), locked)) return kSkipped;
      g_pwrite_report = out;
      g_pause_in_pwrite = go[0];
      put(out, write_error(locked, k.new_model));
      return 0;
    });
    ::close(go[0]);
    if (next_line(writer).empty()) {
      ::close(go[1]);
      ASSERT_EQ(finish_child(writer).code, kSkipped);
      ::chmod(dir.file("folder").c_str(), 0755);
      std::cout << "[ SKIPPED  ] " << k.name << ": the case cannot be set up here\n";
      continue;
    }
    // Half the new model is written: a load now waits, or reads what is there.
    std::future<std::vector<std::uint8_t>> loaded = std::async(std::launch::async, load_bytes);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool waited = false;
    while (loaded.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      if ((waited = waits_for_the_lock(locked))) break;
    }
    EXPECT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    const ChildReport ended = finish_child(writer);
    ::chmod(dir.file("folder").c_str(), 0755);
    EXPECT_EQ(ended.code, 0);
    EXPECT_EQ(ended.text, "");
    const std::vector<std::uint8_t> got = loaded.get();
    EXPECT_TRUE(waited) << "the load did not wait for the rewrite";
    EXPECT_TRUE(got == k.new_model) << (got == k.old_model ? std::string("the old model")
                                                           : "neither model: " + std::string(got.begin(), got.end()));
  }

  // Without locks (NFS without its lock service, some FUSE file systems).
  for (const int refused : {ENOLCK, EOPNOTSUPP, EINVAL}) {
    SCOPED_TRACE(refused);
    write_bytes(locked, small);
    g_shared_lock_refused = refused;
    const std::vector<std::uint8_t> got = load_bytes();
    g_shared_lock_refused = 0;
    EXPECT_TRUE(got == small) << std::string(got.begin(), got.end());
  }
}

// What the child writes until it ends, and how it ended; nothing when it
// has not ended within two minutes (it is killed then).
std::optional<ChildReport> finish_child_in_time(const Child& child) {
  pollfd ended{child.from, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::string text;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::kill(child.pid, SIGKILL);
      (void)finish_child(child);
      return std::nullopt;
    }
    char buffer[512];
    const ssize_t got = ::read(child.from, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ChildReport report = finish_child(child);
  report.text = text + report.text;
  return report;
}

// A caller's own lock on the model file (flock(1) or Python's fcntl.flock
// around a job that updates it, a lockf or record lock of the whole file)
// keeps neither a load nor a rewrite in place waiting, whether the loading
// or saving process holds it or its parent does (under flock(1), the child
// inherits the locked descriptor): the library's own lock is a byte that a
// flock or a lock of the file's bytes does not meet, and a lock to the end
// of the file, which does, is not the library's and is not waited for.
// Before, the load or the rewrite took a flock and waited until the caller
// gave its lock back: for ever, under flock(1).
TEST(ModelFile, ACallersOwnLockOnTheFileKeepsNothingWaiting) {
  TempDir dir;
  const std::vector<std::uint8_t> old_model = model_of_rounds(2);
  const std::vector<std::uint8_t> new_model = model_of_rounds(3);
  ::chmod(dir.file("").c_str(), 0755);
  fs::create_directory(dir.file("folder"));
  const std::string locked = dir.file("folder/locked.tvl");

  struct Lock {
    const char* name;
    std::function<bool(int)> take;  // on a descriptor open for reading and writing
  };
  const auto record_lock = [](int command) {
    return [command](int fd) {
      struct flock lock {};  // from the first byte to the end
      lock.l_type = F_WRLCK;
      return ::fcntl(fd, command, &lock) == 0;
    };
  };
  const std::vector<Lock> locks = {{"flock", [](int fd) { return ::flock(fd, LOCK_EX) == 0; }},
                                   {"lockf of the whole file", [](int fd) { return ::lockf(fd, F_TLOCK, 0) == 0; }},
                                   {"a process's record lock to the end", record_lock(F_SETLK)},
                                   {"an open file's record lock to the end", record_lock(F_OFD_SETLK)}};
  for (const Lock& lock : locks) {
    for (const bool parent_holds : {false, true}) {
      for (const bool rewrite : {false, true}) {
        SCOPED_TRACE(std::string(lock.name) + (parent_holds ? ", held by the parent" : ", held by the process") +
                     (rewrite ? ", rewrite in place" : ", load"));
        write_bytes(locked, old_model);
        ::chmod(locked.c_str(), 0666);
        const auto hold = [&] {
          const int fd = ::open(locked.c_str(), O_RDWR | O_CLOEXEC);
          return fd >= 0 && lock.take(fd) ? fd : -1;
        };
        const int held = parent_holds ? hold() : -1;
        ASSERT_TRUE(!parent_holds || held >= 0) << std::strerror(errno);
        const Child child = start_child([&](int out) {
          if (!parent_holds && hold() < 0) return 2;
          if (rewrite) {
            if (!lock_out(dir.file("folder"), locked)) return kSkipped;
            put(out, write_error(locked, new_model));
            return 0;
          }
          try {
            const io::LoadedBooster loaded = io::load_booster(locked);
            const bool same = io::model_bytes(*loaded.booster, loaded.bin_mappers, loaded.config) == old_model;
            put(out, same ? "" : "not the model in the file");
          } catch (const std::exception& e) {
            put(out, e.what());
          }
          return 0;
        });
        const std::optional<ChildReport> ended = finish_child_in_time(child);
        if (held >= 0) ::close(held);
        ::chmod(dir.file("folder").c_str(), 0755);
        if (!ended) {
          ADD_FAILURE() << "still waiting after two minutes";
          continue;
        }
        if (ended->code == kSkipped) {
          std::cout << "[ SKIPPED  ] the rewrite in place cannot be set up here\n";
          continue;
        }
        EXPECT_EQ(ended->code, 0);
        EXPECT_EQ(ended->text, "");
        const std::vector<std::uint8_t> left = read_bytes(locked);
        EXPECT_TRUE(left == (rewrite ? new_model : old_model)) << left.size() << " bytes, not the model expected";
      }
    }
  }
}

// SIGINT, SIGTERM or SIGHUP during an in-place rewrite act once the file
// holds the whole new model: before, a signal part-way through left the
// new bytes followed by the old file's tail, or (the new model being the
// larger) the old model followed by zeros. The signal is sent once, by the
// test process, to the process inside the writing, and the process dies by
// it, under the command's handler or by the default action, on the writing
// thread or on another that takes it.
TEST(ModelFile, SignalsWaitUntilARewriteInPlaceIsWhole) {
  TempDir dir;
  const std::vector<std::uint8_t> small = model_of_rounds(2);
  const std::vector<std::uint8_t> big = model_of_rounds(30);
  ASSERT_GT(big.size(), small.size() + 16);
  ::chmod(dir.file("").c_str(), 0755);
  fs::create_directory(dir.file("folder"));
  const std::string locked = dir.file("folder/locked.tvl");

  struct Case {
    const char* name;
    const std::vector<std::uint8_t>& old_model;
    const std::vector<std::uint8_t>& new_model;
    int sig;
    bool handler;       // the command's handler, else the default action
    bool after_half;    // else before the first byte
    bool other_thread;  // a thread that takes a signal the writing thread holds back
  };
  const std::vector<Case> cases = {
      {"smaller over larger, SIGINT to the command", big, small, SIGINT, true, true, false},
      {"smaller over larger, SIGTERM by default, another thread", big, small, SIGTERM, false, true, true},
      {"larger over smaller, SIGTERM by default, first byte", small, big, SIGTERM, false, false, false},
      {"larger over smaller, SIGHUP to the command, another thread", small, big, SIGHUP, true, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    write_bytes(locked, k.old_model);
    ::chmod(locked.c_str(), 0666);
    const Child saving = start_child([&](int out) {
      if (!lock_out(dir.file("folder"), locked)) return kSkipped;
      ::signal(k.sig, SIG_DFL);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, k.sig);
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      if (k.handler) process::prepare_signals_for_writing();
      if (k.other_thread) {
        int taken[2];
        if (::pipe(taken) != 0) return 1;
        g_signal_taken = taken[0];
        // The thread starts with the signal blocked and takes it only in
        // sigsuspend, so that a signal that comes before it waits is not
        // handled by a wait that then never ends.
        sigset_t unblocked;
        ::pthread_sigmask(SIG_BLOCK, &set, &unblocked);
        std::thread([to = taken[1], unblocked] {
          for (;;) {
            ::sigsuspend(&unblocked);  // returns once a handler has run on this thread
            if (::write(to, "x", 1) != 1) std::abort();
          }
        }).detach();
        ::pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);
      }
      g_pwrite_report = out;
      g_signal_after_half = k.after_half;
      g_signal_in_pwrite = k.sig;
      const std::string error = write_error(locked, k.new_model);
      // The signal has come: held back, it acts as the writing ends.
      put(out, "ended without the signal: '" + error + "'\n");
      return 0;
    });
    const std::string waiting = next_line(saving);
    if (waiting == "waiting for a signal in pwrite") ::kill(saving.pid, k.sig);
    const ChildReport saved = finish_child(saving);
    ::chmod(dir.file("folder").c_str(), 0755);
    if (saved.code == kSkipped) {
      std::cout << "[ SKIPPED  ] " << k.name << ": the case cannot be set up here\n";
      continue;
    }
    EXPECT_EQ(waiting, "waiting for a signal in pwrite");
    EXPECT_EQ(saved.text, "signal sent in pwrite\n");
    EXPECT_EQ(saved.signal, k.sig);
    const std::vector<std::uint8_t> left = read_bytes(locked);
    EXPECT_TRUE(left == k.new_model || left == k.old_model)
        << left.size() << " bytes, neither model (" << k.old_model.size() << " old, " << k.new_model.size()
        << " new)";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("folder")), {}), 1) << "a temporary file was left";
  }
}

// Eight threads save at once, each its own file, when SIGTERM comes, sent
// once by another process; no other thread of the process takes it. On
// the rename route, removing a file is slow, so that the handler's walk
// over the marks takes a while: saves that other threads begin meanwhile
// are refused, and no temporary file is left. Rewriting in place, every
// thread's first rewrite is under way (paused part-way) as the signal
// comes; the first to end takes it, and its next save is refused instead
// of holding the signal back again; the signal acts once the others end.
// Every file holds a model whole. Before, saves begun after the signal
// left their files, and rewrites begun after it held it back for as long
// as the threads went on saving.
TEST(ModelFile, SignalsEndSavesOnEveryThread) {
  TempDir dir;
  const std::vector<std::uint8_t> first = model_of_rounds(30);
  const std::vector<std::uint8_t> second = model_of_rounds(2);
  const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
  ::chmod(dir.file("").c_str(), 0755);
  constexpr int kThreads = 8;
  struct Case {
    const char* name;
    bool in_place;
    bool handler;  // the command's handler, else the default action
  };
  for (const Case& k : {Case{"replaced, default action", false, false}, Case{"replaced, the command's handler", false, true},
                        Case{"in place, default action", true, false}, Case{"in place, the command's handler", true, true}}) {
    SCOPED_TRACE(k.name);
    const std::string folder = dir.file(std::string("folder ") + k.name);
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    std::vector<std::string> files;
    for (int t = 0; t < kThreads; ++t) {
      files.push_back(folder + "/" + std::to_string(t) + ".tvl");
      write_bytes(files.back(), old);
      ::chmod(files.back().c_str(), 0666);
    }
    std::vector<int> gates(2 * kThreads);
    for (int t = 0; t < kThreads; ++t) ASSERT_EQ(::pipe(&gates[2 * t]), 0);
    const Child saving = start_child([&](int out) {
      for (int t = 0; t < kThreads; ++t) ::close(gates[2 * t + 1]);
      if (k.in_place && !lock_out(folder, files[0])) return kSkipped;
      ::signal(SIGTERM, SIG_DFL);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      if (k.handler) process::prepare_signals_for_writing();
      g_pwrite_report = out;
      g_slow_temp_unlinks = !k.in_place;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          t_thread_number = t;
          if (k.in_place) t_pwrite_gate = gates[2 * t];
          for (int n = 0; n < (k.in_place ? 4 : 2000); ++n) {
            const std::string error = write_error(files[static_cast<std::size_t>(t)], n % 2 == 0 ? first : second);
            put(out, std::to_string(t) + (error.empty() ? " saved\n" : " failed: " + error + "\n"));
            if (!error.empty()) return;
          }
        });
      }
      // The signal goes to a saving thread.
      ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
      for (std::thread& thread : threads) thread.join();
      put(out, "ended without the signal\n");
      return 0;
    });
    for (int t = 0; t < kThreads; ++t) ::close(gates[2 * t]);
    // Every thread under way: in its first rewrite, or done with a save.
    std::vector<bool> under_way(kThreads, false);
    std::string line;
    int seen = 0;
    while (seen < kThreads && !(line = next_line(saving)).empty()) {
      const int t = std::atoi(line.c_str());
      if (t >= 0 && t < kThreads && !under_way[static_cast<std::size_t>(t)]) {
        under_way[static_cast<std::size_t>(t)] = true;
        ++seen;
      }
    }
    if (seen == kThreads) ::kill(saving.pid, SIGTERM);
    std::string after;
    if (k.in_place && seen == kThreads) {
      // The first thread ends its rewrite and takes the signal; the others
      // still rewrite.
      EXPECT_EQ(::write(gates[1], "x", 1), 1);
      after = next_line(saving) + "\n";
      after += next_line(saving) + "\n";
    }
    for (int t = 0; t < kThreads; ++t) ::close(gates[2 * t + 1]);
    const ChildReport saved = finish_child(saving);
    if (saved.code == kSkipped) {
      std::cout << "[ SKIPPED  ] " << k.name << ": the case cannot be set up here\n";
      continue;
    }
    ASSERT_EQ(seen, kThreads) << line;
    EXPECT_EQ(saved.signal, SIGTERM) << saved.text;
    if (k.in_place) {
      EXPECT_EQ(after, "0 saved\n0 failed: model: cannot write '" + files[0] + "': Operation canceled\n");
      // Each thread ends the rewrite it began, and saves no more.
      for (int t = 1; t < kThreads; ++t) {
        const std::string saved_line = std::to_string(t) + " saved\n";
        std::size_t count = 0;
        for (std::size_t at = 0; (at = saved.text.find(saved_line, at)) != std::string::npos; ++at) {
          if (at == 0 || saved.text[at - 1] == '\n') ++count;
        }
        EXPECT_LE(count, 1u) << t << ": " << saved.text;
      }
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"0.tvl", "1.tvl", "2.tvl", "3.tvl", "4.tvl", "5.tvl", "6.tvl", "7.tvl"}))
        << "a temporary file was left";
    for (const std::string& file : files) {
      const std::vector<std::uint8_t> held = read_bytes(file);
      EXPECT_TRUE(held == first || held == second || (!k.in_place && held == old))
          << file << ": " << held.size() << " bytes, neither model";
    }
  }
}

// The end of the process (the exit step, run here on this thread as an
// interpreter's end runs it) removes the temporary file of a save under way
// on another thread. That save is refused as the saves that the end refuses
// before they begin are; before, its rename found no file, and the save
// blamed the target with "No such file or directory".
TEST(ModelFile, SavesCutOffByTheEndOfTheProcessSaySo) {
  TempDir dir;
  const std::string target = dir.file("cut.tvl");
  const std::vector<std::uint8_t> model = model_of_rounds(2);
  const ChildReport report = in_child([&](int out) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return 1;
    std::string error = "not saved";
    std::thread saving([&] {
      bool first = true;
      // Before its first write, the file made: the end comes now.
      const io::WriteInterrupted end_comes = [&] {
        char c = 0;
        if (std::exchange(first, false) && (::write(ready[1], "x", 1) != 1 || ::read(go[0], &c, 1) != 1)) {
          throw std::runtime_error("no pipe");
        }
      };
      error = error_of([&] { io::write_model_file(target, model, end_comes); });
    });
    char c = 0;
    const bool began = ::read(ready[0], &c, 1) == 1;
    if (began) process::end_saves_before_exit();
    const bool told = ::write(go[1], "x", 1) == 1;
    saving.join();
    put(out, began && told ? error : "the save did not begin");
    return 0;
  });
  EXPECT_EQ(report.code, 0);
  EXPECT_EQ(report.text, "model: cannot write '" + target + "': Operation canceled");
  EXPECT_EQ(dir.entries(), 0u) << "a file was left";
}

namespace {

// ACLs in the kernel's form, as setfacl stores them in a file's extended
// attributes: a version, then each entry's tag, permissions and id,
// little-endian.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t permissions;
  std::uint32_t id = 0xffffffffu;  // none, but for named users and groups
};
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

std::string acl(std::initializer_list<AclEntry> entries) {
  std::string bytes;
  const auto put_le = [&](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  };
  put_le(2, 4);
  for (const AclEntry& e : entries) {
    put_le(e.tag, 2);
    put_le(e.permissions, 2);
    put_le(e.id, 4);
  }
  return bytes;
}

// A file's mode, owner and group, and its access ACL as getfacl lists it.
std::string describe(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  std::string text = std::string(mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
  std::string bytes(4096, '\0');
  const ssize_t n = ::getxattr(path.c_str(), kAccessAcl, bytes.data(), bytes.size());
  if (n < 0) return text + (errno == ENODATA || errno == ENOTSUP ? " without ACL" : " ACL unreadable");
  for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(n); at += 8) {
    const auto le = [&](std::size_t from, int size) {
      std::uint32_t value = 0;
      for (int i = 0; i < size; ++i) value |= std::uint32_t{static_cast<unsigned char>(bytes[from + i])} << (8 * i);
      return value;
    };
    const std::uint32_t tag = le(at, 2), perm = le(at + 2, 2), id = le(at + 4, 4);
    const char* name = tag == kUserObj ? "user:" : tag == kUser ? "user:" : tag == kGroupObj ? "group:" :
                       tag == kMask ? "mask:" : tag == kOther ? "other:" : "group:";
    text += std::string(" ") + name + (tag == kUser || tag == 0x08 ? std::to_string(id) : "") + ":" +
            "-r"[(perm >> 2) & 1] + "-w"[(perm >> 1) & 1] + "-x"[perm & 1];
  }
  return text;
}

// The default ACL of the issue's example: the owner, the group and the user
// nobody may read and write a new file, others read it.
const std::string kSharedDefault = acl({{kUserObj, 6}, {kUser, 6, 65534}, {kGroupObj, 6}, {kMask, 6}, {kOther, 4}});

}  // namespace

// A new model gets exactly the mode and ACL a plain create (touch) gives it:
// the umask's, or in a folder with a default ACL the ACL's, which the umask
// does not narrow. The process's umask is never changed on the way, not
// even for an instant (it would change the mode of files other threads
// create meanwhile), also where no /proc shows it.
TEST(ModelFile, NewFilesGetWhatAPlainCreateGives) {
  TempDir dir;
  const std::vector<std::uint8_t> model = model_of_rounds(2);
  struct Case {
    const char* name;
    mode_t mask;
    bool default_acl;
    bool without_proc;
  };
  const std::vector<Case> cases = {{"umask 022", 022, false, false},
                                   {"umask 077", 077, false, false},
                                   {"umask 022, default ACL", 022, true, false},
                                   {"umask 077, default ACL", 077, true, false},
                                   {"umask 027, without /proc", 027, false, true}};
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string folder = dir.file("case" + std::to_string(n++));
    fs::create_directory(folder);
    if (k.default_acl &&
        ::setxattr(folder.c_str(), kDefaultAcl, kSharedDefault.data(), kSharedDefault.size(), 0) != 0) {
      std::cout << "[ SKIPPED  ] " << k.name << ": no ACLs on this file system\n";
      continue;
    }
    const std::string saved = folder + "/m.tvl", touched = folder + "/touched";
    const ChildReport report = in_child([&](int out) {
      if (k.without_proc && !(own_mounts() && ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0)) return kSkipped;
      ::umask(k.mask);
      const int fd = ::open(touched.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);  // as touch creates
      if (fd < 0) return 1;
      ::close(fd);
      g_count_umask = true;
      const std::string error = write_error(saved, model);
      g_count_umask = false;
      put(out, error + "umask calls: " + std::to_string(g_umask_calls.load()));
      return 0;
    });
    if (report.code == kSkipped) {
      std::cout << "[ SKIPPED  ] " << k.name << ": no mount namespace of its own here\n";
      continue;
    }
    ASSERT_EQ(report.code, 0);
    EXPECT_EQ(report.text, "umask calls: 0");
    EXPECT_EQ(describe(saved), describe(touched));
    EXPECT_TRUE(read_bytes(saved) == model);
  }
}

// A replaced model file hands on its owner and group where the process may
// give them (root saving over a user's file: the user could no longer read
// a private model), its access ACL, or none where it had none (the folder's
// default ACL would give a named user access the old file did not), and
// its mode with the set-ID bits, which a change of owner clears. A user who
// may not give the file away saves it all the same, as their own.
TEST(ModelFile, ReplacedFilesHandOnTheirOwnerAclAndMode) {
  TempDir dir;
  const std::vector<std::uint8_t> model = model_of_rounds(2);
  ::chmod(dir.file("").c_str(), 0755);  // reachable for the user the last case becomes
  const uid_t self = ::geteuid();
  const gid_t group = ::getegid();
  const bool root = self == 0;
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string acl;      // the old file's access ACL, empty for none
    bool folder_default;  // the folder has kSharedDefault
    bool by_nobody;       // saved by the user nobody (set up as root), else by this process
    std::string expected; // empty: as the old file was
  };
  const std::vector<Case> cases = {
      {"its own ACL", self, group, 0640,
       acl({{kUserObj, 6}, {kUser, 4, 65534}, {kGroupObj, 4}, {kMask, 4}, {kOther, 0}}), false, false, ""},
      {"no ACL, in a folder with a default ACL", self, group, 0640, "", true, false, ""},
      {"another user's private file, saved by root", 65534, 65534, 0600, "", false, false, ""},
      {"another user's set-ID program, saved by root", 65534, 65534, 06755, "", false, false, ""},
      {"root's file open to all, saved by nobody", 0, 0, 0666, "", false, true, "0666 65534:65534 without ACL"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if ((k.uid != self || k.by_nobody) && !root) {
      std::cout << "[ SKIPPED  ] " << k.name << ": needs root\n";
      continue;
    }
    const std::string folder = dir.file("case" + std::to_string(n++));
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
    const std::string path = folder + "/m.tvl";
    write_bytes(path, {'o', 'l', 'd'});
    const bool acls = (!k.folder_default ||
                       ::setxattr(folder.c_str(), kDefaultAcl, kSharedDefault.data(), kSharedDefault.size(), 0) == 0) &&
                      (k.acl.empty() || ::setxattr(path.c_str(), kAccessAcl, k.acl.data(), k.acl.size(), 0) == 0);
    if (!acls) {
      std::cout << "[ SKIPPED  ] " << k.name << ": no ACLs on this file system\n";
      continue;
    }
    ASSERT_EQ(::chown(path.c_str(), k.uid, k.gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), k.mode), 0);
    const std::string before = describe(path);
    const ChildReport saved = in_child([&](int out) {
      if (k.by_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        return kSkipped;
      }
      put(out, write_error(path, model));
      return 0;
    });
    ASSERT_EQ(saved.code, 0);
    EXPECT_EQ(saved.text, "");
    EXPECT_TRUE(read_bytes(path) == model);
    EXPECT_EQ(describe(path), k.expected.empty() ? before : k.expected);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1) << "a temporary file was left";
  }
}

// A path naming one of the process's own descriptors is written through
// that descriptor, at its offset and with its flags, whatever it leads to:
// a file opened to append keeps what it held, a deleted file and a socket
// take the bytes, and no file named after the descriptor's target appears.
TEST(ModelFile, OwnDescriptorsAreWrittenThroughThemselves) {
  TempDir dir;
  const std::vector<std::uint8_t> model = model_of_rounds(2);
  ASSERT_LT(model.size(), 60000u);  // fits a pipe's buffer: no reader thread needed
  const auto as_text = [](const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };

  // Each kind: the descriptor to save through, and how to read what it got.
  struct Kind {
    const char* name;
    std::function<std::pair<int, std::function<std::string()>>()> open;
  };
  const std::string appended = dir.file("bundle.bin");
  const std::vector<Kind> kinds = {
      {"file opened to append",
       [&] {
         write_bytes(appended, {'H', '\n'});
         const int fd = ::open(appended.c_str(), O_WRONLY | O_APPEND);
         return std::pair{fd, std::function<std::string()>([&] { return as_text(read_bytes(appended)); })};
       }},
      {"deleted file",
       [&] {
         const std::string gone = dir.file("gone.bin");
         const int fd = ::open(gone.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
         ::unlink(gone.c_str());
         const int reader = ::dup(fd);
         return std::pair{fd, std::function<std::string()>([reader] {
                            std::string text(1 << 20, '\0');
                            const ssize_t n = ::pread(reader, text.data(), text.size(), 0);
                            text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
                            ::close(reader);
                            return text;
                          })};
       }},
      {"socket",
       [&] {
         int pair[2];
         if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return std::pair{-1, std::function<std::string()>()};
         const int other = pair[1];
         return std::pair{pair[0], std::function<std::string()>([other] {
                            std::string text;
                            char buffer[4096];
                            ssize_t n;
                            while ((n = ::recv(other, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) text.append(buffer, n);
                            ::close(other);
                            return text;
                          })};
       }},
      {"pipe",
       [&] {
         int ends[2];
         if (::pipe(ends) != 0) return std::pair{-1, std::function<std::string()>()};
         const int other = ends[0];
         return std::pair{ends[1], std::function<std::string()>([other] {
                            std::string text;
                            char buffer[4096];
                            ssize_t n;
                            while ((n = ::read(other, buffer, sizeof buffer)) > 0) text.append(buffer, n);
                            ::close(other);
                            return text;
                          })};
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    auto [fd, received] = kind.open();
    ASSERT_GE(fd, 0);
    const std::string before = kind.name == std::string_view("file opened to append") ? "H\n" : "";
    for (const std::string& path : {"/dev/fd/" + std::to_string(fd), "/proc/self/fd/" + std::to_string(fd)}) {
      EXPECT_EQ(write_error(path, model), "") << path;
    }
    ::close(fd);  // the pipe's reader sees its end
    EXPECT_TRUE(same_text(received(), before + as_text(model) + as_text(model)));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("")), {}), 1) << "a file named after a target appeared";

  // Standard output itself, and a link to it.
  const int file = ::open(appended.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(file, 0);
  write_bytes(appended, {'H', '\n'});
  ASSERT_EQ(::symlink("/dev/stdout", dir.file("out.tvl").c_str()), 0);
  std::fflush(stdout);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ::dup2(file, STDOUT_FILENO);
  const std::string through_stdout = write_error("/dev/stdout", model);
  const std::string through_link = write_error(dir.file("out.tvl"), model);
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(file);
  EXPECT_EQ(through_stdout, "");
  EXPECT_EQ(through_link, "");
  EXPECT_TRUE(same_text(as_text(read_bytes(appended)), "H\n" + as_text(model) + as_text(model)));
  EXPECT_TRUE(fs::is_symlink(dir.file("out.tvl")));

  // Other spellings of the descriptor folder, another thread's among them,
  // reach the descriptor too: a file opened to append keeps its head.
  std::promise<void> finish;
  std::promise<long> started;
  std::thread other([&] {
    started.set_value(::syscall(SYS_gettid));
    finish.get_future().wait();
  });
  const std::string tid = std::to_string(started.get_future().get());
  const std::string pid = std::to_string(::getpid());
  ASSERT_EQ(::symlink("/dev/fd", dir.file("fds").c_str()), 0);
  const int again = ::open(appended.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(again, 0);
  write_bytes(appended, {'H', '\n'});
  const std::string n = std::to_string(again);
  const std::vector<std::string> spellings = {"/dev//fd/" + n, "/dev/fd/./" + n, "//proc/self/fd/" + n,
                                              "/proc/self/./fd/" + n, dir.file("fds/") + n, "/proc/" + tid + "/fd/" + n,
                                              "/proc/" + pid + "/task/" + tid + "/fd/" + n};
  std::string expected = "H\n";
  for (const std::string& path : spellings) {
    EXPECT_EQ(write_error(path, model), "") << path;
    expected += as_text(model);
  }
  ::close(again);
  EXPECT_TRUE(same_text(as_text(read_bytes(appended)), expected));

  // The spellings of a descriptor of this process, and texts that name none
  // (the kernel's names have no leading zero: /dev/fd/01 does not exist).
  for (const auto& [path, fd] : std::vector<std::pair<std::string, std::optional<int>>>{
           {"/dev/stdin", 0}, {"/dev/stdout", 1}, {"/dev/stderr", 2}, {"/dev/fd/7", 7}, {"/proc/self/fd/12", 12},
           {"/proc/thread-self/fd/3", 3}, {"/proc/" + pid + "/fd/4", 4}, {dir.file("out.tvl"), 1},
           {"/dev/fd/0", 0}, {"/dev//fd/9", 9}, {"/proc/thread-self/./fd/5", 5}, {"/proc/" + tid + "/fd/6", 6},
           {"/proc/" + pid + "/task/" + tid + "/fd/6", 6}, {"/proc/" + tid + "/task/" + pid + "/fd/6", 6},
           {dir.file("fds/8"), 8}, {dir.file("fds/../fd/8"), 8},
           {"/dev/fd/", std::nullopt}, {"/dev/fd/x1", std::nullopt}, {"/dev/fd/-1", std::nullopt},
           {"/dev/fd/+1", std::nullopt}, {"/dev/fd/01", std::nullopt}, {"/dev/fd/00", std::nullopt},
           {"/dev//fd/01", std::nullopt}, {"/dev/fd/99999999999", std::nullopt},
           {"/dev/fd/1/", std::nullopt}, {"/proc/" + pid + "0/fd/1", std::nullopt}, {"fd/1", std::nullopt},
           {"/proc/" + std::to_string(::getppid()) + "/fd/1", std::nullopt}, {dir.file("1"), std::nullopt},
           {"/dev/stdout2", std::nullopt}, {dir.file("bundle.bin"), std::nullopt}}) {
    EXPECT_EQ(detail::own_descriptor(path), fd) << path;
  }
  finish.set_value();
  other.join();
}

namespace {

// A path's descriptor as own_descriptor gives it, "none" for none.
std::string descriptor_text(const std::string& path) {
  const std::optional<int> fd = detail::own_descriptor(path);
  return fd ? std::to_string(*fd) : "none";
}

}  // namespace

// The spellings of a descriptor are read from the path's text as the
// kernel walks it, so that they hold where no /proc resolves them (a
// container, a chroot): repeated slashes, "." and ".." as the kernel takes
// them, /dev/fd and /proc/self as the links they are. With /proc and
// without, a text names a descriptor exactly where the kernel would reach
// it with /proc. Before, without /proc, /dev//fd/3 and the like failed
// with "No such file or directory".
TEST(ModelFile, OwnDescriptorsAreNamedByTheirTextWithoutProc) {
  TempDir dir;
  ASSERT_EQ(::symlink("/dev/fd", dir.file("fds").c_str()), 0);
  struct Case {
    std::string path;
    std::string with_proc, without_proc;
  };
  std::vector<Case> cases = {
      {"/dev//fd/3", "3", "3"}, {"/dev/fd/./3", "3", "3"}, {"/dev/fd//1", "1", "1"},
      {"/proc/self/../self/fd/1", "1", "1"}, {"//dev/./stdout", "1", "1"}, {"/dev/../dev/fd/5", "5", "5"},
      // /dev/fd is /proc/self/fd: its parent is /proc/self, not /dev.
      {"/dev/fd/../fd/4", "4", "4"}, {"/dev/fd/../stdout", "none", "none"},
      {"/proc/self/fd/../../self/fd/2", "2", "2"}, {"/proc/thread-self/./fd/7", "7", "7"},
      {"/proc/thread-self/../../../self/fd/6", "6", "6"}, {"/proc/thread-self/../../self/fd/6", "none", "none"},
      // Names no descriptor: a leading zero, a folder, a part that is missing.
      {"/dev//fd/01", "none", "none"}, {"/dev/fd/3/", "none", "none"}, {"/dev/fd/3/.", "none", "none"},
      {"/dev/fd/..", "none", "none"}, {"/no-such-folder/../dev/fd/3", "none", "none"},
      // Through a link to the folder: /proc resolves it, the text cannot.
      {dir.file("fds/../fd/8"), "8", "none"}, {dir.file("fds//8"), "8", "none"},
  };
  // A link's ".." is its target's parent: /bin/.. is /usr where /bin is a
  // link to usr/bin.
  std::error_code ec;
  if (fs::is_symlink("/bin", ec) && fs::canonical("/bin", ec) == "/usr/bin" && !fs::exists("/usr/dev", ec)) {
    cases.push_back({"/bin/../dev/fd/3", "none", "none"});
  }
  for (const Case& k : cases) EXPECT_EQ(descriptor_text(k.path), k.with_proc) << k.path;

  // Without /proc (an empty file system over it), in a child of its own
  // mounts; a save through one of the spellings reaches the descriptor.
  TempDir out_dir;
  const std::string appended = out_dir.file("out.bin");
  const int file = ::open(appended.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  const std::vector<std::uint8_t> model = model_of_rounds(2);
  const ChildReport seen = in_child([&](int out) {
    if (!own_mounts() || ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return kSkipped;
    std::string text;
    for (const Case& k : cases) text += k.path + " " + descriptor_text(k.path) + "\n";
    const std::string n = std::to_string(file);
    text += write_error("/proc/self/../self/fd/" + n, model) + "\n" + write_error("/dev//fd/" + n, model) + "\n";
    put(out, text);
    return 0;
  });
  ::close(file);
  if (seen.code == kSkipped) GTEST_SKIP() << "no mount namespace of its own here";
  ASSERT_EQ(seen.code, 0);
  std::string expected;
  for (const Case& k : cases) expected += k.path + " " + k.without_proc + "\n";
  EXPECT_EQ(seen.text, expected + "\n\n");
  std::vector<std::uint8_t> twice = model;
  twice.insert(twice.end(), model.begin(), model.end());
  EXPECT_TRUE(read_bytes(appended) == twice) << "the saves did not reach the descriptor";
}
