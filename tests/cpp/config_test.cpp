/*
 * Pins down how a configuration is built from TOML text, a file or key=value overrides, and how it
 * is written back. The helpers near the top turn a thrown exception into its message, so that
 * tables of cases can compare exact wording. The tests then follow a configuration's path: the
 * schema walk, loading with its order of checks and nesting bound, overrides laid on top, and
 * finally the dump, which must load back to the same text. Temporary files and a named pipe stand
 * in for real configuration files, and each must exist for as long as a load reads it.
 */
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/file_error.hpp"
#include "config/config.hpp"
#include "config/schema.hpp"

namespace {

using tavrel::Config;
using tavrel::ConfigError;
using tavrel::config::Override;

// Message of the ConfigError thrown by fn, or "" when it does not throw.
template <class Fn>
std::string error_of(Fn&& fn) {
  // Only ConfigError is turned into text. An exception of another type passes through and fails
  // the calling test, so a match also proves the type thrown.
  try {
    fn();
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "";
}

// The message and errno of the FileError `fn` throws.
template <class Fn>
std::pair<std::string, int> file_error_of(Fn&& fn) {
  // Returning the errno beside the text lets one comparison check both. When nothing is thrown the
  // pair is empty text and 0, which matches no expected failure.
  try {
    fn();
  } catch (const tavrel::FileError& e) {
    return {e.what(), e.error_number()};
  }
  return {"", 0};
}

// The message of the std::runtime_error `fn` throws.
template <class Fn>
std::string runtime_error_of(Fn&& fn) {
  // Catches by the base class, so it accepts whichever runtime_error subclass is thrown. The
  // device checks use it because they compare only the wording.
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// The parsed Config is dropped, because only the message matters here. A text that loads gives an
// empty string, so an expected message then fails to match.
std::string load_error(const std::string& text) {
  return error_of([&] { tavrel::config::parse_toml(text); });
}

// Starts from a default Config each time, so one case cannot affect the next.
std::string override_error(const std::string& key, const std::string& value) {
  Config c;
  return error_of([&] { tavrel::config::apply_overrides(c, {{key, value}}); });
}

// Unlike override_error, this lets a ConfigError escape, so a value refused by mistake fails the
// test with the exception.
Config with_override(const std::string& key, const std::string& value) {
  Config c;
  tavrel::config::apply_overrides(c, {{key, value}});
  return c;
}

// A file of its own (mkstemps creates it exclusively), so that test
// processes run side by side never share one.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    // mkstemps rewrites the XXXXXX in place, so path_ holds the real name only after the call. The
    // 5 passed to it is the length of the ".toml" suffix and must change together with it.
    path_ = (std::filesystem::temp_directory_path() / "tavrel_config_XXXXXX.toml").string();
    const int fd = ::mkstemps(path_.data(), 5);
    if (fd < 0) throw std::runtime_error("mkstemps " + path_);
    ::close(fd);
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the constructor returns. A named stream still open during a load could leave the file
    // looking empty.
    std::ofstream(path_) << text;
  }
  // The file goes away with the object, so a test must keep the TempFile in scope until its last
  // load of path().
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---------------------------------------------------------------- schema

TEST(ConfigSchema, WalkOrderAndNames) {
  // Section names are wrapped in brackets to tell them from keys in one flat list. The order is
  // part of the behaviour: when a document has several faults, it decides which is reported first.
  // A new key has to be added here and, in its alphabetical place, in kDefaultDump.
  std::vector<std::string> names;
  tavrel::config::internal::for_each_section([&](const auto& s) {
    names.push_back("[" + std::string(s.name) + "]");
    tavrel::config::internal::for_each_field(s, [&](const auto& f) { names.emplace_back(f.name); });
  });
  const std::vector<std::string> expected = {
      "[data]", "train", "test", "format", "header", "label_column", "weight_column", "valid", "ignore_columns",
      "libsvm_n_features", "[bin_mapper]", "max_bin", "n_samples", "seed", "min_data_in_bin", "[tree]",
      "min_child_hess", "min_gain_to_split", "lambda_l2", "lambda_l1", "max_depth", "min_data_in_leaf",
      "max_leaves", "feature_fraction", "feature_seed", "monotone_constraints", "interaction_constraints",
      "[sampler]", "subsample", "top_rate", "other_rate", "[booster]", "n_iters", "learning_rate", "random_seed",
      "log_intervals", "early_stopping_rounds", "dart_drop_rate", "[dispatch]", "objective_name", "grower_name",
      "sampler_name", "[metrics]", "fit", "eval", "[parallel]", "n_threads", "device_id", "[objective]",
      "huber_delta", "quantile_alpha", "n_classes"};
  EXPECT_EQ(names, expected);  // 9 sections + 43 keys
}

TEST(ConfigSchema, DefaultsAndCopies) {
  const Config c;
  EXPECT_EQ(c.data.train, "");
  EXPECT_EQ(c.data.format, "csv");
  EXPECT_EQ(c.data.weight_column, -1);
  EXPECT_TRUE(c.data.valid.empty());
  EXPECT_EQ(c.dispatch.objective_name, "mse");
  EXPECT_EQ(c.dispatch.grower_name, "depthwise");
  EXPECT_EQ(c.dispatch.sampler_name, "all_rows");
  EXPECT_EQ(c.objective.n_classes, 3u);
  EXPECT_EQ(c.booster.learning_rate, 0.05f);
  EXPECT_EQ(c.bin_mapper.n_samples, 200000u);

  // Changing the copy's list must leave the original's empty, so copies share no list storage.
  Config copy = c;
  copy.metrics.fit.push_back("rmse");
  EXPECT_TRUE(c.metrics.fit.empty());
  // ConfigError adds nothing to its text, which the exact message comparisons below depend on.
  EXPECT_STREQ(ConfigError("exact text").what(), "exact text");
}

// ---------------------------------------------------------------- TOML loading

TEST(TomlLoad, EmptyAndCommentOnlyGiveDefaults) {
  // Comparing dumps checks the whole configuration at once and names the differing key in the
  // failure text.
  EXPECT_EQ(tavrel::config::dump_toml(tavrel::config::parse_toml("")), tavrel::config::dump_toml(Config{}));
  EXPECT_EQ(tavrel::config::dump_toml(tavrel::config::parse_toml("# nothing\n")),
            tavrel::config::dump_toml(Config{}));
}

TEST(TomlLoad, AcceptedValues) {
  const Config c = tavrel::config::parse_toml(R"(
[data]
header = 0
label_column = 2.0
weight_column = true
ignore_columns = [1, 2.0, true]
valid = []
[bin_mapper]
n_samples = 1e3
[tree]
max_depth = 255
lambda_l1 = 3
[booster]
learning_rate = 1
dart_drop_rate = nan
[dispatch]
objective_name = "anything"
)");
  // A boolean key takes an integer, with 0 as false and other values as true; the value 2 below
  // shows that it is not limited to 0 and 1. A float is refused even when whole, as ValueErrors
  // shows for 1.0.
  EXPECT_FALSE(c.data.header);
  // Integer keys take a whole float and a boolean, so 2.0 becomes 2 and true becomes 1. Lists
  // convert item by item under the same rule, which turns [1, 2.0, true] into 1, 2, 1.
  EXPECT_EQ(c.data.label_column, 2);
  EXPECT_EQ(c.data.weight_column, 1);
  EXPECT_EQ(c.data.ignore_columns, (std::vector<int32_t>{1, 2, 1}));
  // TOML reads 1e3 as a float, which is accepted here because it is whole and in range.
  EXPECT_EQ(c.bin_mapper.n_samples, 1000u);
  EXPECT_EQ(c.tree.max_depth, 255);
  EXPECT_EQ(c.tree.lambda_l1, 3.0f);
  EXPECT_EQ(c.booster.learning_rate, 1.0f);
  EXPECT_TRUE(std::isnan(c.booster.dart_drop_rate));
  EXPECT_EQ(c.dispatch.objective_name, "anything");
  EXPECT_TRUE(tavrel::config::parse_toml("[data]\nheader = 2\n").data.header);
  // This is 2^53, up to which a double holds every integer exactly. The next integer,
  // 9007199254740993, has no exact double and is refused in ValueErrors instead of being rounded.
  EXPECT_EQ(tavrel::config::parse_toml("[booster]\nlearning_rate = 9007199254740992\n").booster.learning_rate,
            9007199254740992.0f);
  EXPECT_TRUE(std::isinf(tavrel::config::parse_toml("[booster]\nlearning_rate = -inf\n").booster.learning_rate));
}

TEST(TomlLoad, ValueErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each text holds one fault, so the order of checks plays no part. Conversions depend on the
  // target: true is taken for an integer key but refused for a float key, and 1e20, too large for
  // 64 bits, is a type error while 300 for max_depth is a range error. Without the range check 300
  // would be cut to 8 bits and become 44, and 4294967296 would become 0 in 32 bits.
  const std::vector<Case> cases = {
      {"[data]\nheader = 1.0", "config: [data].header: wrong type"},
      {"[data]\nlabel_column = 2.5", "config: [data].label_column: wrong type"},
      {"[data]\nlabel_column = '2'", "config: [data].label_column: wrong type"},
      {"[data]\nignore_columns = [1.5]", "config: [data].ignore_columns: items must be integers"},
      {"[data]\nignore_columns = 3", "config: [data].ignore_columns: must be an array of ints"},
      {"[data]\nvalid = 'a.csv'", "config: [data].valid: must be an array of strings"},
      {"[data]\nvalid = ['a', 1]", "config: [data].valid: items must be strings"},
      {"[tree]\nmax_depth = -1", "config: [tree].max_depth: must be non-negative"},
      {"[tree]\nmax_depth = 6.5", "config: [tree].max_depth: wrong type (expected integer)"},
      {"[bin_mapper]\nn_samples = 1e20", "config: [bin_mapper].n_samples: wrong type (expected integer)"},
      {"[booster]\nlearning_rate = true", "config: [booster].learning_rate: wrong type (expected float)"},
      {"[booster]\nlearning_rate = 9007199254740993", "config: [booster].learning_rate: wrong type (expected float)"},
      {"[dispatch]\nobjective_name = 3", "config: [dispatch].objective_name: wrong type"},
      {"[data]\ntrain = 1979-05-27", "config: [data].train: wrong type"},
      // Values beyond the member's range are refused, not truncated.
      {"[tree]\nmax_depth = 300", "config: [tree].max_depth: out of range (expected 0..255)"},
      {"[tree]\nmin_data_in_leaf = 256", "config: [tree].min_data_in_leaf: out of range (expected 0..255)"},
      {"[booster]\nn_iters = 4294967296", "config: [booster].n_iters: out of range (expected 0..4294967295)"},
      {"[data]\nlabel_column = 2147483648",
       "config: [data].label_column: out of range (expected -2147483648..2147483647)"},
      {"[tree]\nmonotone_constraints = [1, 4294967298]",
       "config: [tree].monotone_constraints: items out of range (expected -2147483648..2147483647)"},
      // Interaction groups as overrides take them (',' joins too in a TOML entry).
      {"[tree]\ninteraction_constraints = ['0,1', '2+x']",
       "config: [tree].interaction_constraints: '2+x' is not a group of feature ids joined by '+' (whole numbers "
       "from 0, as in '0+1')"},
      {"[tree]\ninteraction_constraints = ['0+1.5']",
       "config: [tree].interaction_constraints: '0+1.5' is not a group of feature ids joined by '+' (whole numbers "
       "from 0, as in '0+1')"},
      {"[tree]\ninteraction_constraints = ['']",
       "config: [tree].interaction_constraints: '' is not a group of feature ids joined by '+' (whole numbers "
       "from 0, as in '0+1')"},
      {"[tree]\ninteraction_constraints = ['0+-1']",
       "config: [tree].interaction_constraints: '0+-1' is not a group of feature ids joined by '+' (whole numbers "
       "from 0, as in '0+1')"},
  };
  // The case's text is added to a failure, since the loop gives the same source line for every
  // row.
  for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.message) << c.text;
}

// The cases together fix the search order: unknown root keys first, then the sections in schema
// order, and within a section the known keys in schema order before the unknown ones. So
// [bin_mapper].extra is reported before a bad [tree].max_depth, even though [tree] is written
// first.
TEST(TomlLoad, FirstErrorInSearchOrder) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      // Byte order puts upper case first.
      {"[trees]\n[Data]\n", "config: unknown section [Data]"},
      // Unknown root keys before any section's problem.
      {"[tree]\nmax_depth = -1\n[zzz]\n", "config: unknown section [zzz]"},
      // A bad value of a known key before an unknown key of the same section, even one that sorts first.
      {"[tree]\naaa = 1\nmax_depth = -1\n", "config: [tree].max_depth: must be non-negative"},
      // Schema order among bad values: header before valid.
      {"[data]\nvalid = 1\nheader = 'x'\n", "config: [data].header: wrong type"},
      // Sections in schema order: bin_mapper before tree.
      {"[tree]\nmax_depth = -1\n[bin_mapper]\nextra = 1\n", "config: [bin_mapper].extra: unknown key"},
      // A sub-table is an unknown key of its section.
      {"[tree.extra]\nx = 1\n", "config: [tree].extra: unknown key"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.message) << c.text;
}

// Only a plain table counts as a section. A scalar under a known name and an array of tables are
// both passed over without an error, so the 'libsvm' inside [[data]] is not read and the default
// stays.
TEST(TomlLoad, NonTableSectionIsIgnored) {
  EXPECT_EQ(tavrel::config::parse_toml("data = 3\n").data.format, "csv");
  EXPECT_EQ(tavrel::config::parse_toml("[[data]]\nformat = 'libsvm'\n").data.format, "csv");
}

// A parse error says where: the line and column the library reports, and
// the file when the text came from one (its path as messages show paths).
TEST(TomlLoad, ParseErrors) {
  struct Case {
    std::string text;
    std::string where;
  };
  const Case cases[] = {
      {"[tree]\nmax_depth = 3\nmax_depth = 4\n", "line 3, column 13"},  // the library points at the value
      {"[tree\n", "line 1, column 6"},
      {"# comment\n[data]\ntrain = 'a.csv\n", "line 3, column 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text_error = load_error(c.text);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(text_error.rfind("config: TOML parse error: ", 0), 0u) << text_error;
    EXPECT_TRUE(text_error.ends_with(" (" + c.where + ")")) << text_error;
    // The same text is now loaded from a file. The only change allowed in the message is the
    // quoted path, placed before the position inside the final parentheses.
    TempFile f(c.text);
    const std::string file_error = error_of([&] { tavrel::config::load_toml(f.path()); });
    EXPECT_EQ(file_error.rfind("config: TOML parse error: ", 0), 0u) << file_error;
    EXPECT_TRUE(file_error.ends_with(" ('" + f.path() + "' " + c.where + ")")) << file_error;
    // The same description in both.
    EXPECT_EQ(file_error.substr(0, file_error.rfind(" (")), text_error.substr(0, text_error.rfind(" (")));
  }
  // A file that cannot be opened is said as the readers say it, with its errno.
  using Failure = std::pair<std::string, int>;
  EXPECT_EQ(file_error_of([] { tavrel::config::load_toml("/nonexistent/dir/none.toml"); }),
            Failure("config: cannot open '/nonexistent/dir/none.toml': No such file or directory", ENOENT));
  // The temporary folder serves as a directory sure to exist. It has to fail with EISDIR in the
  // same wording as a missing file, not load as an empty document.
  const std::string temp = std::filesystem::temp_directory_path().string();
  EXPECT_EQ(file_error_of([&] { tavrel::config::load_toml(temp); }),
            Failure("config: cannot open '" + temp + "': Is a directory", EISDIR));
  // Root can open a file whatever its permission bits, so the case would not fail there and is
  // skipped. Removing the file afterwards needs rights on the folder, not on the file, so TempFile
  // still cleans up.
  if (::geteuid() != 0) {
    TempFile unreadable("[tree]\n");
    std::filesystem::permissions(unreadable.path(), std::filesystem::perms::none);
    EXPECT_EQ(file_error_of([&] { tavrel::config::load_toml(unreadable.path()); }),
              Failure("config: cannot open '" + unreadable.path() + "': Permission denied", EACCES));
  }
}

TEST(TomlLoad, FileAndHasSection) {
  TempFile f("bin_mapper = 3\n[tree]\nmax_depth = 9\nlambda_l2 = 2.0\n[data]\n");
  EXPECT_EQ(tavrel::config::load_toml(f.path()).tree.max_depth, 9);
  // This is true although bin_mapper holds the number 3 and not a table. The function answers for
  // the name at the root, so true does not mean that the loader took any key from that section.
  EXPECT_TRUE(tavrel::config::toml_has_section(f.path(), "bin_mapper"));
  EXPECT_TRUE(tavrel::config::toml_has_section(f.path(), "tree"));
  EXPECT_FALSE(tavrel::config::toml_has_section(f.path(), "objective"));
  using Keys = std::vector<std::string>;
  // The keys the file sets: a key holding no table is no section, as the
  // loader reads it; an empty table and an absent one give none.
  Keys given;
  tavrel::config::load_toml(f.path(), &given);
  // The keys are dotted and do not follow the file: lambda_l2 comes first although max_depth is
  // written before it.
  EXPECT_EQ(given, (Keys{"tree.lambda_l2", "tree.max_depth"}));
}

// The TOML library recurses once per nested table or array: a key or header
// of tens of thousands of parts would overflow the stack, so nesting beyond
// the bound is refused before parsing. The root table is level 1; every
// header part, dot of a dotted key, array and inline table opens one level
// (an array of tables two), keys of scalars none. Each kind is accepted at
// 128 levels, parsed whole (the deepest the library then recurses), and
// refused at 129. Dots in strings, comments and values do not count, and
// legitimate documents keep loading.
TEST(TomlLoad, DeepNestingIsRefusedBeforeParsing) {
  // Gives n parts joined by n - 1 separators, so parts(3) is "k.k.k". With one-character parts,
  // dot j of a key at the start of a line is at column 2j, which is how the expected columns below
  // are found.
  const auto parts = [](std::size_t n, std::string_view sep = ".") {
    std::string key = "k";
    for (std::size_t i = 1; i < n; ++i) key.append(sep).append("k");
    return key;
  };
  const auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // Each "{a = " is 5 characters after a 4-character start. With the root as level 1, brace 128
  // opens level 129, at column 4 + 127 * 5 + 1 = 640.
  const auto inline_tables = [&](std::size_t n) { return "a = " + repeat("{a = ", n) + "1" + repeat("}", n) + "\n"; };
  // Bracket 128 opens level 129 at column 4 + 128 = 132. Deeper arrays report the same column,
  // because the scan stops at the first bracket past the bound.
  const auto arrays = [&](std::size_t n) { return "a = " + repeat("[", n) + repeat("]", n) + "\n"; };
  // Like every parse error, it says where: the dot, bracket or brace that
  // passes the bound, its column counted in code points as the library does.
  const std::string deep = "config: TOML parse error: keys, tables and arrays nest deeper than 128 levels";
  struct Case {
    std::string text;
    std::string where;  // empty: parsed (no parse error)
  };
  // Cases come mostly in pairs on either side of the bound. A key of 129 parts has 128 dots, so
  // its last dot, at column 256, opens level 129. In a header the opening bracket shifts this: dot
  // 127 of [k.k...] is at column 255. A "{b.c = " costs two levels, one for the brace and one for
  // the dot. An empty {} beside a deeper table gives its level back when it closes, so 63 repeats
  // still fit; in repeat 64 that {} itself reaches level 129, at column 5 + 63 * 10 + 1 = 636.
  const Case cases[] = {
      // Inline tables count once each: 64 of them are 65 levels.
      {inline_tables(64), ""},
      {inline_tables(127), ""},
      {inline_tables(128), "line 1, column 640"},
      {arrays(127), ""},
      {arrays(128), "line 1, column 132"},
      {"a = " + repeat("[", 200) + repeat("]", 200) + "\n", "line 1, column 132"},
      // Dotted keys: a table per dot.
      {parts(128) + " = 1\n", ""},
      {parts(129) + " = 1\n", "line 1, column 256"},
      {"[a]\n" + parts(127) + " = 1\n", ""},
      {"[tree]\n" + parts(40000) + " = 1\n", "line 2, column 254"},
      // Headers: a table per part; the header that passes the bound is
      // refused, not the key below it.
      {"[" + parts(127) + "]\nx = 1\n", ""},
      {"[" + parts(128) + "]\nx = 1\n", "line 1, column 255"},
      {"[" + parts(40000) + "]\n", "line 1, column 255"},
      {"\xEF\xBB\xBF[" + parts(40000) + "]\n", "line 1, column 255"},
      {"[[" + parts(126) + "]]\n", ""},
      {"[[" + parts(127) + "]]\n", "line 1, column 254"},
      {"[[" + parts(40000) + "]]\n", "line 1, column 254"},
      // Mixes.
      {"# \xC3\xA9\n[" + parts(100) + "]\n" + parts(28) + " = 1\n", ""},
      {"# \xC3\xA9\n[" + parts(100) + "]\n" + parts(30) + " = 1\n", "line 3, column 56"},
      {"[" + parts(126) + "]\nx = {y = 1}\n", ""},
      {"[" + parts(126) + "]\nx = {y = {z = 1}}\n", "line 2, column 10"},
      {"[[" + parts(125) + "]]\nx = [1]\n", ""},
      {"[[" + parts(125) + "]]\nx = [[1]]\n", "line 2, column 6"},
      {"b = " + repeat("{b.c = ", 63) + "[1]" + repeat("}", 63) + "\n", ""},
      {"a = \"\xC3\xA9\" \nb = " + repeat("{b.c = ", 64) + "1" + repeat("}", 64) + "\n", "line 2, column 448"},
      {"a = [" + repeat("{b = [", 63) + repeat("]}", 63) + "]\n", ""},
      {"a = [" + repeat("{b = [", 64) + repeat("]}", 64) + "]\n", "line 1, column 384"},
      {"a = [" + repeat("{}, {b = [", 63) + repeat("]}", 63) + "]\n", ""},
      {"a = [" + repeat("{}, {b = [", 64) + repeat("]}", 64) + "]\n", "line 1, column 636"},
      // Not nesting.
      {"\"" + parts(40000) + "\" = 1\n", ""},
      {"'" + parts(40000) + "' = 1\n", ""},
      {"a = \"\"\"\n" + parts(40000) + "\"\"\"\"\n", ""},
      {"# " + parts(40000) + "\n", ""},
      {"a = [" + repeat("1.5, ", 40000) + "1.5]\n", ""},
      {"a = " + repeat("[{}, ", 40000) + "1" + repeat("]", 40000) + "\n", "line 1, column 636"},
  };
  for (const Case& c : cases) {
    // Some texts run to tens of thousands of characters, so the trace shows only the start.
    SCOPED_TRACE(c.text.substr(0, 60));
    const std::string e = load_error(c.text);
    if (!c.where.empty()) {
      EXPECT_EQ(e, deep + " (" + c.where + ")");
    } else {
      // A text within the bound may still be refused for its content, such as an unknown section
      // [k]. The test therefore excludes only parse errors and does not ask for an empty message.
      EXPECT_FALSE(e.starts_with("config: TOML parse error")) << e;
    }
  }
  // The library counts columns so too: a byte-order mark is not counted, a
  // two-byte character is one column.
  EXPECT_TRUE(load_error("\xEF\xBB\xBF[tree\n").ends_with(" (line 1, column 6)"));
  EXPECT_TRUE(load_error("# \xC3\xA9\n[tree\n").ends_with(" (line 2, column 6)"));
  // The second bracket position is counted with the accented letter as one column, which puts it
  // at 9; counting bytes would give 10.
  EXPECT_TRUE(load_error("a = \"\xC3\xA9\" [\n").ends_with(" (line 1, column 9)"));
  // A configuration with dots in strings, floats and comments loads as before.
  const Config c = tavrel::config::parse_toml(
      "# data.train = 'x.y'\n[data]\ntrain = \"a.b.c.csv\"\nvalid = ['v.1.csv', \"v.2.csv\"]\n"
      "[booster]\nlearning_rate = 0.125 # 1.2.3\n");
  EXPECT_EQ(c.data.train, "a.b.c.csv");
  EXPECT_EQ(c.data.valid, (std::vector<std::string>{"v.1.csv", "v.2.csv"}));
  EXPECT_EQ(c.booster.learning_rate, 0.125f);
  TempFile f("[tree]\n" + parts(40000) + " = 1\n");
  // Loading from a file applies the same bound and gives the same position. Since [tree] already
  // is level 2, dot 127 on the second line passes it, at column 254.
  EXPECT_EQ(error_of([&] { tavrel::config::load_toml(f.path()); }), deep + " ('" + f.path() + "' line 2, column 254)");
}

// Only a regular file or a pipe holds a configuration: a device is refused
// like a directory instead of reading as an empty document, and a pipe that
// does not end stops at a size limit.
TEST(TomlLoad, DevicesAreRefusedAndPipesRead) {
  // The two devices fail differently if they are read: /dev/zero has no end, and /dev/null looks
  // like an empty document and would silently give the defaults. Both entry points that take a
  // path must refuse them.
  for (const std::string device : {"/dev/zero", "/dev/null"}) {
    const std::string unopenable = "config: cannot open '" + device + "': not a regular file or a named pipe";
    EXPECT_EQ(runtime_error_of([&] { tavrel::config::load_toml(device); }), unopenable) << device;
    EXPECT_EQ(runtime_error_of([&] { tavrel::config::resolve(device, {}); }), unopenable) << device;
  }

  // The process id keeps test processes that run at the same time from using the same pipe name.
  const std::string fifo = (std::filesystem::temp_directory_path() /
                            ("tavrel_config_fifo_" + std::to_string(::getpid())))
                               .string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for writing waits until a reader opens it, so the writer needs a thread of its
  // own while load_toml reads on this one. The text is moved into the thread, but fifo is held by
  // reference, so each thread must be joined before fifo goes out of scope.
  const auto feed = [&](std::string text, std::size_t repeats) {
    return std::thread([&fifo, text = std::move(text), repeats] {
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      for (std::size_t i = 0; i < repeats && fd >= 0; ++i) {
        if (::write(fd, text.data(), text.size()) < 0) break;  // the reader stopped
      }
      if (fd >= 0) ::close(fd);
    });
  };
  std::thread writer = feed("[tree]\nmax_depth = 9\n", 1);
  EXPECT_EQ(tavrel::config::load_toml(fifo).tree.max_depth, 9);
  // The join must come before writer is assigned again, because assigning to a std::thread that is
  // still joinable ends the program.
  writer.join();

  // Once the loader stops reading and closes its end, the next write raises SIGPIPE, which would
  // kill the test process. Ignored, it makes write return -1, and the loop in feed breaks off.
  const auto old = std::signal(SIGPIPE, SIG_IGN);
  // Sends 17 blocks of 1 MiB, one more than the limit. Newlines alone are a valid empty document,
  // so only the size can cause the error.
  writer = feed(std::string(1 << 20, '\n'), 17);
  EXPECT_EQ(error_of([&] { tavrel::config::load_toml(fifo); }),
            "config: TOML parse error: '" + fifo + "' does not end within 16 MiB");
  writer.join();
  // Restored only after the join, since until then the writer may still hit the closed pipe.
  std::signal(SIGPIPE, old);
  std::remove(fifo.c_str());
}

// ---------------------------------------------------------------- overrides

TEST(Overrides, AcceptedValues) {
  EXPECT_EQ(with_override("tree.max_depth", "8").tree.max_depth, 8);
  // Leading zeros do not switch to octal; the digits are read as decimal.
  EXPECT_EQ(with_override("tree.max_depth", "007").tree.max_depth, 7);
  // This is 2^63 - 1, the largest value taken even though the member can hold more. One more is
  // refused in the Errors test as unparsable.
  EXPECT_EQ(with_override("bin_mapper.n_samples", "9223372036854775807").bin_mapper.n_samples,
            9223372036854775807ull);
  EXPECT_EQ(with_override("data.label_column", "-2147483648").data.label_column,
            std::numeric_limits<int32_t>::min());
  EXPECT_EQ(with_override("data.label_column", "-0").data.label_column, 0);
  EXPECT_TRUE(with_override("data.header", "1").data.header);
  EXPECT_FALSE(with_override("data.header", "false").data.header);
  // Float text may start with a blank but not end with one, and integer text may do neither; the
  // refused halves are in the Errors test.
  EXPECT_EQ(with_override("booster.learning_rate", " 0.1").booster.learning_rate, 0.1f);
  // A hexadecimal float: 1 * 2^-3 is 0.125, which a float holds exactly.
  EXPECT_EQ(with_override("booster.learning_rate", "0x1p-3").booster.learning_rate, 0.125f);
  // 1e50 is beyond the largest float, about 3.4e38, and becomes infinity. Floats thus have no
  // range error, unlike integers.
  EXPECT_TRUE(std::isinf(with_override("booster.learning_rate", "1e50").booster.learning_rate));
  EXPECT_TRUE(std::isnan(with_override("booster.learning_rate", "nan").booster.learning_rate));
  EXPECT_TRUE(with_override("metrics.fit", "").metrics.fit.empty());
  // Blanks around the entries of a list are not part of them, but for file
  // names, which are taken as written.
  EXPECT_EQ(with_override("metrics.fit", "rmse, mae").metrics.fit, (std::vector<std::string>{"rmse", "mae"}));
  EXPECT_EQ(with_override("metrics.eval", " rmse\t,mae ").metrics.eval, (std::vector<std::string>{"rmse", "mae"}));
  // Blanks are trimmed only at the ends of an entry, so the ones around the '+' in "2 + 3" stay in
  // the stored text.
  EXPECT_EQ(with_override("tree.interaction_constraints", "0+1, 2 + 3 ").tree.interaction_constraints,
            (std::vector<std::string>{"0+1", "2 + 3"}));
  EXPECT_EQ(with_override("data.valid", "a.csv, b.csv ").data.valid, (std::vector<std::string>{"a.csv", " b.csv "}));
  EXPECT_EQ(with_override("tree.monotone_constraints", "1,-1,0").tree.monotone_constraints,
            (std::vector<int32_t>{1, -1, 0}));
  EXPECT_EQ(with_override("tree.monotone_constraints", "1, 0 ,\t-1").tree.monotone_constraints,
            (std::vector<int32_t>{1, 0, -1}));
  EXPECT_EQ(with_override("data.ignore_columns", " 2, 3").data.ignore_columns, (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(with_override("data.format", "").data.format, "");
  // Groups are checked but stored as written, so "007+1" keeps its zeros. 4294967295 is the
  // largest id accepted.
  EXPECT_EQ(with_override("tree.interaction_constraints", "007+1,4294967295").tree.interaction_constraints,
            (std::vector<std::string>{"007+1", "4294967295"}));
}

// An empty value of a list key is an empty list, whatever the list holds, so
// that an override can clear a list that a configuration file set.
TEST(Overrides, EmptyListsClearWhatAFileSet) {
  // Walking the schema covers each list key, including ones added later, without naming them here.
  tavrel::config::internal::for_each_section([&](const auto& section) {
    tavrel::config::internal::for_each_field(section, [&](const auto& field) {
      using T = typename std::remove_cvref_t<decltype(field)>::value_type;
      if constexpr (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<std::int32_t>>) {
        const std::string key = std::string(section.name) + "." + std::string(field.name);
        SCOPED_TRACE(key);
        // The item must pass the checks of whichever key is being visited. '1' works for plain
        // strings and also as a group of one feature id, which interaction_constraints demands.
        const std::string item = std::is_same_v<T, std::vector<std::string>> ? "'1'" : "1";
        TempFile f("[" + std::string(section.name) + "]\n" + std::string(field.name) + " = [" + item + "]\n");
        // Proves that the file really set one entry; otherwise an empty list after the override
        // would show nothing. The two member pointers lead from the Config to the section and from
        // there to the value.
        ASSERT_EQ((tavrel::config::load_toml(f.path()).*(section.member).*(field.member)).size(), 1u);
        const Config c = tavrel::config::resolve(f.path(), {{key, ""}});
        EXPECT_TRUE((c.*(section.member).*(field.member)).empty());
      }
    });
  });
}

std::string not_a_group(const std::string& entry) {
  return "config: [tree].interaction_constraints: '" + entry +
         "' is not a group of feature ids joined by '+' (whole numbers from 0, as in '0+1')";
}

TEST(Overrides, Errors) {
  struct Case {
    std::string key;
    std::string value;
    std::string message;
  };
  // Keys are split at the first dot, so "tree.max_depth.x" is looked up in [tree] as
  // "max_depth.x", and ".max_depth" has an empty section name. Integers are parsed before the
  // range is checked: 300 for max_depth parses and is then out of range, while
  // 9223372036854775808, which is 2^63, already fails to parse. A label_column of 2147483648 also
  // fails as unparsable, although the TOML loader calls the same number out of range. List errors
  // quote only the entry at fault, not the whole value.
  const std::vector<Case> cases = {
      {"tree.max_depth", "-1", "config: [tree].max_depth: must be non-negative"},
      {"tree.max_depth", "9223372036854775808",
       "config: [tree].max_depth: cannot parse integer from '9223372036854775808'"},
      {"bin_mapper.n_samples", "9223372036854775808",
       "config: [bin_mapper].n_samples: cannot parse integer from '9223372036854775808'"},
      {"data.label_column", "2147483648", "config: [data].label_column: cannot parse integer from '2147483648'"},
      {"data.label_column", " 1", "config: [data].label_column: cannot parse integer from ' 1'"},
      {"data.label_column", "+1", "config: [data].label_column: cannot parse integer from '+1'"},
      {"data.header", "True", "config: [data].header: expected true/false, got 'True'"},
      {"data.header", "yes", "config: [data].header: expected true/false, got 'yes'"},
      {"booster.learning_rate", "0.1 ", "config: [booster].learning_rate: cannot parse float from '0.1 '"},
      {"booster.learning_rate", "", "config: [booster].learning_rate: cannot parse float from ''"},
      {"tree.lambda_l2", "", "config: [tree].lambda_l2: cannot parse float from ''"},
      {"metrics.fit", "rmse,", "config: [metrics].fit: empty value in comma-separated list"},
      {"metrics.fit", ",rmse", "config: [metrics].fit: empty value in comma-separated list"},
      {"metrics.fit", "rmse, ,mae", "config: [metrics].fit: empty value in comma-separated list"},
      {"tree.monotone_constraints", "1, ,0", "config: [tree].monotone_constraints: cannot parse integer from ' '"},
      {"tree.monotone_constraints", "1, +1", "config: [tree].monotone_constraints: cannot parse integer from '+1'"},
      {"tree.monotone_constraints", "1,x", "config: [tree].monotone_constraints: cannot parse integer from 'x'"},
      {"tree.monotone_constraints", "1.5", "config: [tree].monotone_constraints: cannot parse integer from '1.5'"},
      {"data.ignore_columns", "1x", "config: [data].ignore_columns: cannot parse integer from '1x'"},
      // An interaction group is whole feature ids joined by '+': a sign, a
      // fraction, letters or a missing id would be read as another group.
      {"tree.interaction_constraints", "0+1x", not_a_group("0+1x")},
      {"tree.interaction_constraints", "2+3,0+1.5", not_a_group("0+1.5")},
      {"tree.interaction_constraints", "0+-1", not_a_group("0+-1")},
      {"tree.interaction_constraints", "+1", not_a_group("+1")},
      {"tree.interaction_constraints", "0+", not_a_group("0+")},
      {"tree.interaction_constraints", "0++1", not_a_group("0++1")},
      {"tree.interaction_constraints", "0 1", not_a_group("0 1")},
      {"tree.interaction_constraints", "0x1", not_a_group("0x1")},
      {"tree.interaction_constraints", "1e2", not_a_group("1e2")},
      {"tree.interaction_constraints", "0+4294967296",
       "config: [tree].interaction_constraints: '0+4294967296' names feature id 4294967296, beyond the largest id "
       "4294967295"},
      {"tree.interaction_constraints", "18446744073709551616+0",
       "config: [tree].interaction_constraints: '18446744073709551616+0' names feature id 18446744073709551616, "
       "beyond the largest id 4294967295"},
      {"max_depth", "3", "override: key must be dotted (e.g. 'tree.max_depth'): 'max_depth'"},
      {"trees.max_depth", "3", "override: unknown section 'trees'"},
      {".max_depth", "3", "override: unknown section ''"},
      {"Tree.max_depth", "3", "override: unknown section 'Tree'"},
      {"tree.", "3", "config: [tree].: unknown key"},
      {"tree.max_dept", "3", "config: [tree].max_dept: unknown key"},
      {"tree.max_depth.x", "3", "config: [tree].max_depth.x: unknown key"},
      // Values beyond the member's range are refused, not truncated.
      {"tree.max_depth", "300", "config: [tree].max_depth: out of range (expected 0..255)"},
      {"tree.max_depth", "256", "config: [tree].max_depth: out of range (expected 0..255)"},
      {"booster.n_iters", "4294967297", "config: [booster].n_iters: out of range (expected 0..4294967295)"},
  };
  for (const auto& c : cases) EXPECT_EQ(override_error(c.key, c.value), c.message) << c.key << "=" << c.value;
}

// An empty value (a script's unset variable) is no number: every number key
// refuses it by name, as the whole-number keys always did, rather than
// taking 0.
TEST(Overrides, EmptyNumbersAreRefused) {
  tavrel::config::internal::for_each_section([&](const auto& section) {
    tavrel::config::internal::for_each_field(section, [&](const auto& field) {
      using T = typename std::remove_cvref_t<decltype(field)>::value_type;
      // std::is_arithmetic is true for bool as well, so it is excluded by hand; boolean keys
      // refuse with another message, "expected true/false".
      if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
        const std::string key = std::string(section.name) + "." + std::string(field.name);
        const std::string kind = std::is_floating_point_v<T> ? "float" : "integer";
        const std::string refused = "config: [" + std::string(section.name) + "]." + std::string(field.name) +
                                    ": cannot parse " + kind + " from '";
        EXPECT_EQ(override_error(key, ""), refused + "'");
        // A lone blank must fail too, and the message quotes it unchanged. This matters for
        // floats, which otherwise allow a blank in front.
        EXPECT_EQ(override_error(key, " "), refused + " '");
      }
    });
  });
}

TEST(Overrides, AppliedInOrderWithoutRollback) {
  Config c;
  // A repeated key is not an error, and the last value wins.
  tavrel::config::apply_overrides(c, {{"tree.max_depth", "3"}, {"tree.max_depth", "4"}});
  EXPECT_EQ(c.tree.max_depth, 4);

  // Overrides are written straight into the Config given, one after the other. After a ConfigError
  // the object may therefore hold part of the list, and a caller needing all or nothing has to
  // work on a copy.
  Config d;
  EXPECT_THROW(tavrel::config::apply_overrides(
                   d, {{"tree.max_depth", "5"}, {"tree.max_leaves", "x"}, {"booster.n_iters", "7"}}),
               ConfigError);
  EXPECT_EQ(d.tree.max_depth, 5);        // earlier override stays
  EXPECT_EQ(d.tree.max_leaves, 31u);     // failing one changed nothing
  EXPECT_EQ(d.booster.n_iters, 100u);    // later ones never ran
}

TEST(Overrides, ResolveFileThenOverrides) {
  TempFile f("[tree]\nmax_depth = 9\nmax_leaves = 7\n");
  // The file is loaded first and the override laid over it, so max_depth goes from 9 to 2 while
  // max_leaves keeps the file's 7.
  const Config c = tavrel::config::resolve(f.path(), {{"tree.max_depth", "2"}});
  EXPECT_EQ(c.tree.max_depth, 2);
  EXPECT_EQ(c.tree.max_leaves, 7u);
  EXPECT_EQ(tavrel::config::dump_toml(tavrel::config::resolve("", {})), tavrel::config::dump_toml(Config{}));
}

// ---------------------------------------------------------------- dump

const char* const kDefaultDump = R"([bin_mapper]
max_bin = 255
min_data_in_bin = 1
n_samples = 200000
seed = 0

[booster]
dart_drop_rate = 0.0
early_stopping_rounds = 0
learning_rate = 0.05000000074505806
log_intervals = 0
n_iters = 100
random_seed = 42

[data]
format = 'csv'
header = true
ignore_columns = []
label_column = 0
libsvm_n_features = 0
test = ''
train = ''
valid = []
weight_column = -1

[dispatch]
grower_name = 'depthwise'
objective_name = 'mse'
sampler_name = 'all_rows'

[metrics]
eval = []
fit = []

[objective]
huber_delta = 1.0
n_classes = 3
quantile_alpha = 0.5

[parallel]
device_id = 0
n_threads = 0

[sampler]
other_rate = 0.10000000149011612
subsample = 1.0
top_rate = 0.20000000298023224

[tree]
feature_fraction = 1.0
feature_seed = 2
interaction_constraints = []
lambda_l1 = 0.0
lambda_l2 = 1.0
max_depth = 6
max_leaves = 31
min_child_hess = 1.0
min_data_in_leaf = 20
min_gain_to_split = 0.0
monotone_constraints = [])";

// The dump sorts sections and keys by name, not in schema order, and ends without a newline. A
// changed default or a new key must be entered in the expected text as well.
TEST(TomlDump, DefaultsGolden) { EXPECT_EQ(tavrel::config::dump_toml(Config{}), kDefaultDump); }

// A float is widened to double before printing, so 0.1f shows the digits of its nearest float,
// 0.10000000149011612. Reading that text back gives the same float. Whole values keep a ".0", so
// that TOML still sees a float.
TEST(TomlDump, FloatText) {
  struct Case {
    float value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0.1f, "learning_rate = 0.10000000149011612"},
      {3.0f, "learning_rate = 3.0"},
      {1e20f, "learning_rate = 1.0000000200408773e+20"},
      {1e-7f, "learning_rate = 1.0000000116860974e-07"},
      {std::numeric_limits<float>::infinity(), "learning_rate = inf"},
      {-std::numeric_limits<float>::infinity(), "learning_rate = -inf"},
      {std::numeric_limits<float>::quiet_NaN(), "learning_rate = nan"},
      {-0.0f, "learning_rate = -0.0"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.booster.learning_rate = c.value;
    // Searches for the line inside the full dump, so the case does not depend on the other keys.
    EXPECT_NE(tavrel::config::dump_toml(cfg).find(c.text), std::string::npos) << c.text;
  }
}

TEST(TomlDump, RoundTripIsIdentical) {
  Config c;
  // The second name holds both kinds of quote, so the writer cannot simply wrap it in either one
  // and has to keep the content intact.
  c.data.valid = {"a.csv", "it's \"quoted\""};
  c.data.weight_column = -1;
  c.data.ignore_columns = {3, 1};
  c.tree.max_depth = 255;
  c.tree.monotone_constraints = {1, -1, 0};
  // The comma is part of one entry here. The same text given as an override would be split into
  // "0" and "1+2".
  c.tree.interaction_constraints = {"0,1+2"};
  c.tree.lambda_l1 = 1e-7f;
  // The largest value a signed 64-bit TOML integer can hold, so it must be written and read
  // without passing through a float.
  c.bin_mapper.n_samples = 9223372036854775807ull;
  c.bin_mapper.seed = 12345678901234ull;
  // With a NaN in it, comparing this member by value would fail even after a perfect round trip.
  // The final check compares the two dumps as text, where both say nan.
  c.booster.learning_rate = std::numeric_limits<float>::quiet_NaN();
  c.sampler.subsample = -std::numeric_limits<float>::infinity();
  c.metrics.fit = {"rmse", " mae"};
  c.objective.n_classes = 4294967295u;
  const std::string once = tavrel::config::dump_toml(c);
  EXPECT_NE(once.find("monotone_constraints = [ 1, -1, 0 ]"), std::string::npos);
  EXPECT_NE(once.find("n_samples = 9223372036854775807"), std::string::npos);

  TempFile f(once);
  const Config back = tavrel::config::load_toml(f.path());
  EXPECT_EQ(back.data.valid, c.data.valid);
  EXPECT_EQ(back.bin_mapper.seed, c.bin_mapper.seed);
  EXPECT_EQ(back.objective.n_classes, c.objective.n_classes);
  // The checks above name a few members for a clearer failure; this one covers the remaining keys
  // too, since the dump writes the whole configuration.
  EXPECT_EQ(tavrel::config::dump_toml(back), once);
}

}  // namespace
