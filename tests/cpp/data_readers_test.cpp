#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.hpp"
#include "data/readers.hpp"
#include "data_test_util.hpp"

namespace tavrel {
namespace {

using detail::ColumnBatch;
using test::TempFile;
using test::ThreadsGuard;

std::string error_of(const std::string& path, const DataConfig& data, bool libsvm = false) {
  try {
    if (libsvm) {
      detail::libsvm::parse(path, data);
    } else {
      detail::csv::parse(path, data);
    }
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

// The message, with "{}" for the file's path.
std::string csv_error(std::string_view content, const DataConfig& data = {}) {
  TempFile f(content);
  std::string msg = error_of(f.path(), data);
  if (const auto at = msg.find(f.path()); at != std::string::npos) msg.replace(at, f.path().size(), "{}");
  return msg;
}

ColumnBatch csv(std::string_view content, const DataConfig& data = {}) {
  TempFile f(content);
  return detail::csv::parse(f.path(), data);
}

// ---------------------------------------------------------------- CSV

TEST(CsvReader, ReadsRolesNamesAndValues) {
  DataConfig data;
  data.label_column = 1;
  data.weight_column = 3;
  const ColumnBatch b = csv("a, lab ,b\t,w\n1,10,2,0.5\n3,20,4,1.5\n", data);
  EXPECT_EQ(b.feature_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b.labels, (std::vector<float>{10, 20}));
  EXPECT_EQ(b.weights, (std::vector<float>{0.5f, 1.5f}));
  ASSERT_EQ(b.columns.size(), 2u);
  EXPECT_EQ(b.columns[0], (std::vector<float>{1, 3}));
  EXPECT_EQ(b.columns[1], (std::vector<float>{2, 4}));
  // Every column's name and each feature's column, for messages about layouts.
  EXPECT_EQ(b.column_names, (std::vector<std::string>{"a", "lab", "b", "w"}));
  EXPECT_EQ(b.feature_columns, (std::vector<std::size_t>{0, 2}));
}

TEST(CsvReader, LineEndingsBlankLinesAndMissingFinalNewline) {
  const ColumnBatch b = csv("y,x\r\n1,2\r\n\r\n\n\r\n3, 4\t\r\n5,\t6");
  EXPECT_EQ(b.labels, (std::vector<float>{1, 3, 5}));
  ASSERT_EQ(b.columns.size(), 1u);
  EXPECT_EQ(b.columns[0], (std::vector<float>{2, 4, 6}));
  EXPECT_EQ(b.feature_names, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(b.weights.empty());
}

TEST(CsvReader, HeaderOnlyAndEmptyFiles) {
  const ColumnBatch b = csv("y,x1,x2");
  EXPECT_EQ(b.feature_names, (std::vector<std::string>{"x1", "x2"}));
  EXPECT_TRUE(b.labels.empty());
  ASSERT_EQ(b.columns.size(), 2u);
  EXPECT_TRUE(b.columns[0].empty());

  TempFile empty("");
  EXPECT_EQ(error_of(empty.path(), {}), "csv::parse: empty file '" + empty.path() + "'");
  DataConfig no_header;
  no_header.header = false;
  EXPECT_EQ(error_of(empty.path(), no_header),
            "csv::parse: label_column out of range: '" + empty.path() + "' has no columns, so data.label_column=0 "
            "names none");
}

TEST(CsvReader, NoHeaderNamesColumnsByPosition) {
  DataConfig data;
  data.header = false;
  const ColumnBatch b = csv("1,2,3\n4,5,6\n", data);
  EXPECT_EQ(b.feature_names, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(b.labels, (std::vector<float>{1, 4}));
}

TEST(CsvReader, FieldValues) {
  const ColumnBatch b = csv("y,a,b,c\n1, 2,\t3,nan\n0,NaN,NAN,-1.5e3\n0,inf,-0,1e-3\n");
  EXPECT_EQ(b.columns[0][0], 2.0f);
  EXPECT_EQ(b.columns[1][0], 3.0f);
  EXPECT_TRUE(std::isnan(b.columns[2][0]));
  EXPECT_TRUE(std::isnan(b.columns[0][1]));
  EXPECT_TRUE(std::isnan(b.columns[1][1]));
  EXPECT_EQ(b.columns[2][1], -1500.0f);
  EXPECT_TRUE(std::isinf(b.columns[0][2]));
  EXPECT_TRUE(std::signbit(b.columns[1][2]));
  EXPECT_EQ(b.columns[2][2], 0.001f);
}

TEST(CsvReader, ExtraFieldsAreNotRead) {
  const ColumnBatch b = csv("y,a,b\n1,2,3,junk\n4,5,6,\n");
  EXPECT_EQ(b.labels, (std::vector<float>{1, 4}));
  EXPECT_EQ(b.columns[1], (std::vector<float>{3, 6}));
}

TEST(CsvReader, RowErrors) {
  struct Case {
    const char* content;
    std::string expected;  // "{}" stands for the file path
  };
  const std::vector<Case> cases = {
      {"a,b,c\n1,2\n", "csv::parse: column count mismatch in '{}': line 2 has 2 fields where the header has 3"},
      {"a,b,c\n1,,3\n", "csv::parse: empty field at line 2, column 1 ('b') in '{}'; write missing values as 'nan'"},
      {"a,b,c\n1,2,3\n1, \t ,3\n",
       "csv::parse: empty field at line 3, column 1 ('b') in '{}'; write missing values as 'nan'"},
      {"a,b\n1,+2\n", "csv::parse: bad numeric field '+2' at line 2, column 1 ('b') in '{}'"},
      {"a,b\n1,2x\n", "csv::parse: bad numeric field '2x' at line 2, column 1 ('b') in '{}'"},
      {"a,b\n1,0x10\n", "csv::parse: bad numeric field '0x10' at line 2, column 1 ('b') in '{}'"},
      {"a,b\n1,nana\n", "csv::parse: bad numeric field 'nana' at line 2, column 1 ('b') in '{}'"},
  };
  for (const Case& c : cases) {
    TempFile f(c.content);
    std::string expected = c.expected;
    if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, f.path());
    EXPECT_EQ(error_of(f.path(), {}), expected) << c.content;
  }
}

TEST(CsvReader, LowestFailingRowWinsOnEightThreads) {
  ThreadsGuard threads(8);
  std::string content = "y,a,b\n";
  for (int r = 1; r <= 20000; ++r) {
    if (r == 3001) {
      content += "1,,2\n";  // empty field: the lowest failure
    } else if (r == 17000 || r == 9000) {
      content += "1,oops,2\n";
    } else if (r == 12000) {
      content += "1,2\n";
    } else {
      content += std::to_string(r) + ",0.5,1.5\n";
    }
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(csv_error(content),
              "csv::parse: empty field at line 3002, column 1 ('a') in '{}'; write missing values as 'nan'");
  }
}

// A message names a row by its line in the file, as an editor shows it (the
// header's line, blank lines, comments and a byte-order mark counted as the
// lines they are), and a column as the data.* settings count it, from 0,
// with its header name where the file has one: acting on "column 2" with
// data.ignore_columns=2 drops that column.
TEST(Readers, MessagesNameLinesAndColumnsAsTheSettingsDo) {
  DataConfig no_header;
  no_header.header = false;
  DataConfig label_second;
  label_second.label_column = 1;
  label_second.weight_column = 3;
  label_second.ignore_columns = {2};
  DataConfig libsvm;
  libsvm.format = "libsvm";
  struct Case {
    std::string text;
    DataConfig data;
    std::string expected;  // "{}" stands for the path
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<Case> cases = {
      {"y,a,b\n1,2,3\n4,5,x\n", {}, "csv::parse: bad numeric field 'x' at line 3, column 2 ('b') in '{}'"},
      // Blank lines (also '\r' only) are skipped but still lines.
      {"y,a,b\n\n1,2,3\n\r\n\n4,,6\n", {},
       "csv::parse: empty field at line 6, column 1 ('a') in '{}'; write missing values as 'nan'"},
      // So are lines of blanks only, in both formats.
      {"y,a,b\n \n1,2,3\n\t \r\n4,,6\n", {},
       "csv::parse: empty field at line 5, column 1 ('a') in '{}'; write missing values as 'nan'"},
      {" \t\n1,2\n3\n", no_header,
       "csv::parse: column count mismatch in '{}': line 3 has 1 field where the first row (line 2) has 2"},
      {"1 1:2\n  \n\t\r\n0 1:2 3:x\n", libsvm, "libsvm::parse: bad value 'x' at line 4 in '{}'"},
      {"y,a,b\r\n1,2,3\r\n\r\n4,5,1e39\r\n", {},
       "csv::parse: numeric field '1e39' at line 4, column 2 ('b') in '{}' is beyond the float range (largest "
       "3.4028235e+38)"},
      {bom + "y,a\n1,x\n", {}, "csv::parse: bad numeric field 'x' at line 2, column 1 ('a') in '{}'"},
      // Every role: the label, the weight and an ignored column are columns too.
      {"a,y,skip,w\n1,2,3,4\n5,6,7,?\n", label_second,
       "csv::parse: bad numeric field '?' at line 3, column 3 ('w') in '{}'"},
      {"a,y,skip,w\n1,2,oops,4\n", label_second,
       "csv::parse: bad numeric field 'oops' at line 2, column 2 ('skip') in '{}'"},
      {"a,y,skip,w\n1,,3,4\n", label_second,
       "csv::parse: empty field at line 2, column 1 ('y') in '{}'; write missing values as 'nan'"},
      // Without a header the lines count from the first, and no name is shown.
      {"1,2\n\n3,x\n", no_header, "csv::parse: bad numeric field 'x' at line 3, column 1 in '{}'"},
      {"y,a,b\n1,2,3\n\n4,5\n", {},
       "csv::parse: column count mismatch in '{}': line 4 has 2 fields where the header has 3"},
      {"\n1,2,3\n4\n", no_header,
       "csv::parse: column count mismatch in '{}': line 3 has 1 field where the first row (line 2) has 3"},
      {"# note\n\n1 1:2\n0 1:2 3:x\n", libsvm, "libsvm::parse: bad value 'x' at line 4 in '{}'"},
      {"1 1:2\r\n\r\n0 1:2 3\r\n", libsvm, "libsvm::parse: malformed pair in '{}' at line 3: '3' is not index:value"},
      {"# note\n1 2x:1\n", libsvm, "libsvm::parse: malformed pair in '{}' at line 2: '2x:1' is not index:value"},
      {"1 1:2\n1 0:1\n", libsvm, "libsvm::parse: feature indices are 1-based; got 0 in '{}' at line 2: '0:1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempFile f(c.text);
    std::string expected = c.expected;
    expected.replace(expected.find("{}"), 2, f.path());
    EXPECT_EQ(error_of(f.path(), c.data, c.data.format == "libsvm"), expected);
  }
}

// Rows are parsed in parallel chunks of the line index: the lowest failing
// row names its own line, blank lines before it counted, on every thread
// count.
TEST(CsvReader, LineNumbersHoldAcrossParallelChunks) {
  std::string content = "y,a,b\r\n";
  std::size_t line = 1;
  std::size_t failing_line = 0;
  for (int r = 0; r < 30000; ++r) {
    if (r % 7 == 3) {
      content += "\r\n";  // a blank line
      ++line;
    }
    const bool fails = r == 21111 || r == 25000;
    content += fails ? "1,2,bad\r\n" : std::to_string(r) + ",0.5,1.5\r\n";
    ++line;
    if (fails && failing_line == 0) failing_line = line;
  }
  for (const int threads : {1, 2, 8}) {
    ThreadsGuard guard(threads);
    EXPECT_EQ(csv_error(content), "csv::parse: bad numeric field 'bad' at line " + std::to_string(failing_line) +
                                      ", column 2 ('b') in '{}'")
        << threads;
  }
  EXPECT_EQ(failing_line, 2u + 21111u + (21111u + 3u) / 7u);
}

TEST(CsvReader, ParallelParseMatchesSerial) {
  std::string content = "y,a,b,c\n";
  for (int r = 0; r < 5000; ++r) {
    content += std::to_string(r) + "," + std::to_string(r * 0.25) + ",nan," + std::to_string(-r) + "\n";
  }
  ColumnBatch serial, parallel8;
  {
    ThreadsGuard threads(1);
    serial = csv(content);
  }
  {
    ThreadsGuard threads(8);
    parallel8 = csv(content);
  }
  EXPECT_EQ(serial.labels, parallel8.labels);
  EXPECT_EQ(serial.columns[0], parallel8.columns[0]);
  EXPECT_EQ(serial.columns[2], parallel8.columns[2]);
  EXPECT_EQ(serial.labels[4999], 4999.0f);
  EXPECT_EQ(serial.columns[2][7], -7.0f);
}

TEST(CsvReader, RoleChecks) {
  // A column beyond the file (a validation file without the training file's
  // weight column, say) is told with the file and its width.
  const auto beyond = [](const std::string& path, std::string_view key, std::string_view column) {
    return "csv::parse: " + std::string(key) + " out of range: '" + path + "' has 3 columns, counted from 0, so data." +
           std::string(key) + "=" + std::string(column) + " names none";
  };
  TempFile three("a,b,c\n1,2,3\n");
  DataConfig label_neg;
  label_neg.label_column = -1;
  EXPECT_EQ(error_of(three.path(), label_neg), beyond(three.path(), "label_column", "-1"));
  DataConfig label_far;
  label_far.label_column = 3;
  EXPECT_EQ(error_of(three.path(), label_far), beyond(three.path(), "label_column", "3"));
  DataConfig weight_far;
  weight_far.weight_column = 3;
  EXPECT_EQ(error_of(three.path(), weight_far), beyond(three.path(), "weight_column", "3"));
  // One column as label and weight would leave every label at 0.
  DataConfig same;
  same.label_column = 1;
  same.weight_column = 1;
  EXPECT_EQ(csv_error("a,b,c\n1,2,3\n", same), "csv::parse: weight_column must differ from label_column");
}

TEST(CsvReader, IgnoredColumnsAreSkippedButStillParsed) {
  DataConfig data;
  data.ignore_columns = {1, 1};
  const ColumnBatch b = csv("label,x,y\n1,2,3\n", data);
  EXPECT_EQ(b.feature_names, (std::vector<std::string>{"y"}));
  EXPECT_EQ(b.labels, (std::vector<float>{1}));
  EXPECT_EQ(b.columns[0], (std::vector<float>{3}));
  EXPECT_EQ(csv_error("label,x,y\n1,abc,3\n", data),
            "csv::parse: bad numeric field 'abc' at line 2, column 1 ('x') in '{}'");

  // A column beyond the file (counted for another file, most likely) was
  // silently left alone.
  data.ignore_columns = {1, 3};
  try {
    detail::csv::parse_text("label,x,y\n1,2,3\n", "mem.csv", data);
    ADD_FAILURE() << "accepted";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "config: [data].ignore_columns: column 3 is beyond the 3 columns of 'mem.csv'");
  }
}

TEST(CsvReader, UnopenablePaths) {
  const std::string missing =
      (std::filesystem::temp_directory_path() / ("tavrel_no_such_file_" + std::to_string(::getpid()) + ".csv"))
          .string();
  // Each with the system's reason.
  EXPECT_EQ(error_of(missing, {}), "csv::parse: cannot open '" + missing + "': No such file or directory");
  const std::string dir = std::filesystem::temp_directory_path().string();
  EXPECT_EQ(error_of(dir, {}), "csv::parse: cannot open '" + dir + "': Is a directory");
  EXPECT_EQ(error_of(dir, {}, true), "libsvm::parse: cannot open '" + dir + "': Is a directory");
  EXPECT_EQ(error_of(missing + "/x.csv", {}),
            "csv::parse: cannot open '" + missing + "/x.csv': No such file or directory");
  const std::string nul = missing + std::string("\0x", 2);
  EXPECT_EQ(error_of(nul, {}), "csv::parse: cannot open '" + missing + "\\0x': the path holds a NUL byte");
  if (::geteuid() != 0) {  // root reads any file
    TempFile f("y,x\n1,2\n");
    std::filesystem::permissions(f.path(), std::filesystem::perms::none);
    EXPECT_EQ(error_of(f.path(), {}), "csv::parse: cannot open '" + f.path() + "': Permission denied");
    EXPECT_EQ(error_of(f.path(), {}, true), "libsvm::parse: cannot open '" + f.path() + "': Permission denied");
  }
}

TEST(ParseInput, OnlyExactLibsvmSelectsLibsvm) {
  TempFile f("1 1:2\n");
  DataConfig data;
  data.header = false;
  data.format = "libsvm";
  EXPECT_EQ(detail::parse_input(f.path(), data).columns.size(), 1u);
  for (const char* format : {"LIBSVM", "csv", "", "libsvm "}) {
    data.format = format;
    EXPECT_EQ(error_of(f.path(), data),
              "csv::parse: bad numeric field '1 1:2' at line 1, column 0 in '" + f.path() + "'")
        << format;
    EXPECT_THROW(detail::parse_input(f.path(), data), std::runtime_error) << format;
  }
}

TEST(SplitLine, CutsAtEveryComma) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(detail::csv::split_line(""), V{""});
  EXPECT_EQ(detail::csv::split_line("a,,b,"), (V{"a", "", "b", ""}));
}

// ---------------------------------------------------------------- LIBSVM

ColumnBatch svm(std::string_view content, std::int32_t n_features = 0) {
  TempFile f(content);
  DataConfig data;
  data.libsvm_n_features = n_features;
  return detail::libsvm::parse(f.path(), data);
}

std::string svm_error(std::string_view content) {
  TempFile f(content);
  std::string msg = error_of(f.path(), {}, true);
  if (const auto at = msg.find(f.path()); at != std::string::npos) msg.replace(at, f.path().size(), "{}");
  return msg;
}

// Both readers convert as a float conversion does: below half the smallest
// subnormal a value becomes a zero of its sign, subnormals stay, and a value
// that rounds to the largest float becomes it. Only a value beyond the
// largest float after rounding (from 3.4028235677973366e38, halfway to the
// next power of two) is refused, as beyond the float range.
TEST(Readers, FloatsConvertAsAFloatConversion) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kTiny = std::numeric_limits<float>::denorm_min();
  const std::vector<std::pair<std::string, float>> read = {
      {"1e-50", 0.0f},         {"-1e-50", -0.0f},        {"1e-46", 0.0f},
      {"7e-46", 0.0f},         {"7.1e-46", kTiny},       {"1e-45", kTiny},
      {"1e-40", 1e-40f},       {"1e-400", 0.0f},         {"3.4028235e38", kMax},
      {"3.40282356e38", kMax}, {"-3.4028235e38", -kMax}, {"3.4028235677973366e38", kMax},
      {"0." + std::string(60, '0') + "1", 0.0f},
  };
  for (const auto& [text, expected] : read) {
    const float from_csv = csv("y,x\n1," + text + "\n").columns[0][0];
    const float from_svm = svm("1 1:" + text + "\n").columns[0][0];
    for (const float got : {from_csv, from_svm}) {
      EXPECT_EQ(got, expected) << text;
      EXPECT_EQ(std::signbit(got), std::signbit(expected)) << text;
    }
    EXPECT_EQ(svm(text + " 1:1\n").labels[0], expected) << text;
  }
  const std::string beyond = " is beyond the float range (largest 3.4028235e+38)";
  for (const std::string text : {"3.4028235677973367e38", "3.4028236e38", "1e39", "-1e39", "1e400"}) {
    EXPECT_EQ(csv_error("y,x\n1," + text + "\n"),
              "csv::parse: numeric field '" + text + "' at line 2, column 1 ('x') in '{}'" + beyond);
    EXPECT_EQ(svm_error("1 3:" + text + "\n"), "libsvm::parse: value '" + text + "' at line 1 in '{}'" + beyond);
    EXPECT_EQ(svm_error(text + " 1:1\n"), "libsvm::parse: label '" + text + "' at line 1 in '{}'" + beyond);
  }
  EXPECT_EQ(svm_error("+1e39 1:1\n"), "libsvm::parse: label '+1e39' at line 1 in '{}'" + beyond);
  EXPECT_EQ(csv_error("y,x\n1,1e-50x\n"), "csv::parse: bad numeric field '1e-50x' at line 2, column 1 ('x') in '{}'");
}

// An offending field is quoted up to 64 bytes, else cut (never inside a
// character) and followed by its length.
TEST(Readers, LongFieldsAreCutInMessages) {
  const std::string runaway = "1" + std::string(10 << 20, 'x');
  const std::string cut = "'1" + std::string(63, 'x') + "...' (10485761 bytes)";
  EXPECT_EQ(csv_error("y,x\n1," + runaway + "\n"),
            "csv::parse: bad numeric field " + cut + " at line 2, column 1 ('x') in '{}'");
  EXPECT_EQ(svm_error("1 1:" + runaway + "\n"), "libsvm::parse: bad value " + cut + " at line 1 in '{}'");
  EXPECT_EQ(svm_error(runaway + " 1:1\n"), "libsvm::parse: bad label " + cut + " at line 1 in '{}'");
  // A two-byte character (e acute) over the 64th byte: the cut falls before it.
  const std::string accented = std::string(63, 'a') + "\xc3\xa9" + "b";
  EXPECT_EQ(csv_error("y,x\n1," + accented + "\n"),
            "csv::parse: bad numeric field '" + std::string(63, 'a') +
                "...' (66 bytes) at line 2, column 1 ('x') in '{}'");
  const std::string exact(64, 'z');
  EXPECT_EQ(csv_error("y,x\n1," + exact + "\n"),
            "csv::parse: bad numeric field '" + exact + "' at line 2, column 1 ('x') in '{}'");
}

// A field is quoted with its control characters and the bytes that are not
// UTF-8 escaped, so that a NUL cannot cut the message short and no byte of
// the file reaches a terminal as a command. Header names are kept UTF-8
// (stray bytes as their \xNN text): they travel into model files and Python
// strings.
TEST(Readers, MessagesEscapeTheTextTheyQuote) {
  using namespace std::string_literals;
  EXPECT_EQ(csv_error("y,x\n1,2\0003\n"s), "csv::parse: bad numeric field '2\\x003' at line 2, column 1 ('x') in '{}'");
  EXPECT_EQ(csv_error("y,x\n1,\x1b[2J\x7f\xe9\n"),
            "csv::parse: bad numeric field '\\x1b[2J\\x7f\\xe9' at line 2, column 1 ('x') in '{}'");
  // A header name is quoted as a field is.
  EXPECT_EQ(csv_error("y,\x1b]0\n1,a\n"), "csv::parse: bad numeric field 'a' at line 2, column 1 ('\\x1b]0') in '{}'");
  EXPECT_EQ(svm_error("1 1:2\0003\n"s), "libsvm::parse: bad value '2\\x003' at line 1 in '{}'");
  EXPECT_EQ(svm_error("\x1b[2J 1:1\n"), "libsvm::parse: bad label '\\x1b[2J' at line 1 in '{}'");

  EXPECT_EQ(csv("y,caf\xe9,\x1b\n1,2,3\n").feature_names, (std::vector<std::string>{"caf\\xe9", "\x1b"}));
  EXPECT_EQ(csv("y,caf\xc3\xa9,\xe2\x82\xac\n1,2,3\n").feature_names,
            (std::vector<std::string>{"caf\xc3\xa9", "\xe2\x82\xac"}));
}

// A file that starts with a UTF-8 byte-order mark, as spreadsheet programs
// write it, reads as the same file without it; only the leading one is
// skipped, a mark further on is still no number.
TEST(Readers, LeadingByteOrderMarkIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  DataConfig no_header;
  no_header.header = false;
  struct Case {
    std::string text;
    DataConfig data;
  };
  const Case same[] = {
      {"y,a,b\n1,-0.5,2\n0,3,4\n", {}},
      {"-0.9169655442237854,1,2\n0,3,4\n", no_header},
      {"y\n1\n", {}},
  };
  for (const Case& c : same) {
    SCOPED_TRACE(c.text);
    const ColumnBatch plain = csv(c.text, c.data);
    const ColumnBatch marked = csv(bom + c.text, c.data);
    EXPECT_EQ(marked.feature_names, plain.feature_names);
    EXPECT_EQ(marked.labels, plain.labels);
    EXPECT_EQ(marked.columns, plain.columns);
  }
  EXPECT_EQ(csv(bom + "a,b\n1,2\n").feature_names, (std::vector<std::string>{"b"}));
  EXPECT_EQ(csv(bom + "-0.25,2\n", no_header).labels, (std::vector<float>{-0.25f}));
  EXPECT_EQ(csv_error(bom + "y,x\n" + bom + "1,2\n"),
            "csv::parse: bad numeric field '\xEF\xBB\xBF" "1' at line 2, column 0 ('y') in '{}'");

  for (const std::string svm_text : {"1 1:0.5\n-1 2:3\n", "# made by a spreadsheet\n1 1:0.5\n"}) {
    SCOPED_TRACE(svm_text);
    const ColumnBatch plain = svm(svm_text);
    const ColumnBatch marked = svm(bom + svm_text);
    EXPECT_EQ(marked.labels, plain.labels);
    EXPECT_EQ(marked.columns, plain.columns);
  }
}

TEST(LibsvmReader, DenseColumnsFromPairs) {
  const ColumnBatch b = svm("1 1:0.5 3:2\n# comment\n\r\n0 2:3 2:4\r\n-1");
  EXPECT_EQ(b.labels, (std::vector<float>{1, 0, -1}));
  ASSERT_EQ(b.columns.size(), 3u);
  EXPECT_EQ(b.columns[0], (std::vector<float>{0.5f, 0, 0}));
  EXPECT_EQ(b.columns[1], (std::vector<float>{0, 4, 0}));  // a repeated index keeps its last value
  EXPECT_EQ(b.columns[2], (std::vector<float>{2, 0, 0}));
  EXPECT_EQ(b.feature_names, (std::vector<std::string>{"f0", "f1", "f2"}));
  EXPECT_TRUE(b.weights.empty());
}

TEST(LibsvmReader, FeatureCount) {
  EXPECT_EQ(svm("1 3:1\n", 10).columns.size(), 10u);
  EXPECT_EQ(svm("1 3:1\n", 10).feature_names.back(), "f9");
  EXPECT_EQ(svm("1 3:1\n", 2).columns.size(), 3u);
  EXPECT_EQ(svm("1 3:1\n", -4).columns.size(), 3u);
  const ColumnBatch labels_only = svm("1\n0\n");
  ASSERT_EQ(labels_only.columns.size(), 1u);
  EXPECT_EQ(labels_only.columns[0], (std::vector<float>{0, 0}));
  EXPECT_TRUE(svm("").columns.empty());
  EXPECT_TRUE(svm("# only\n\n").labels.empty());
  const ColumnBatch sized = svm("", 4);
  ASSERT_EQ(sized.columns.size(), 4u);
  EXPECT_TRUE(sized.columns[3].empty());
  // A caller's lower bound (the model's or training file's feature count)
  // adds zero columns as data.libsvm_n_features does; the larger bound holds.
  DataConfig data;
  for (const auto& [configured, bound, columns] :
       {std::tuple{0, std::size_t{5}, 5u}, {6, 5, 6u}, {0, 2, 3u}, {0, 0, 3u}}) {
    data.libsvm_n_features = configured;
    const ColumnBatch b = detail::libsvm::parse_text("1 1:4 3:1\n0 2:2\n", "mem", data, bound);
    ASSERT_EQ(b.columns.size(), columns) << configured << " " << bound;
    EXPECT_EQ(b.feature_names.back(), "f" + std::to_string(columns - 1));
    EXPECT_EQ(b.columns.back(), (columns > 3 ? std::vector<float>{0, 0} : std::vector<float>{1, 0}));
  }
  EXPECT_EQ(detail::libsvm::parse_text("", "mem", {}, 2).columns.size(), 2u);
}

TEST(LibsvmReader, SignsAndTabs) {
  const ColumnBatch b = svm("+1\t1:+0.5\t \t2:-3\n-1 2:1e2\n");
  EXPECT_EQ(b.labels, (std::vector<float>{1, -1}));
  EXPECT_EQ(b.columns[0], (std::vector<float>{0.5f, 0}));
  EXPECT_EQ(b.columns[1], (std::vector<float>{-3, 100}));
}

TEST(LibsvmReader, Errors) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"1 0:1\n", "libsvm::parse: feature indices are 1-based; got 0 in '{}' at line 1: '0:1'"},
      {"1 a:1\n", "libsvm::parse: feature indices are 1-based; got 0 in '{}' at line 1: 'a:1'"},
      {"1 +1:1\n", "libsvm::parse: feature indices are 1-based; got 0 in '{}' at line 1: '+1:1'"},
      {"1 :1\n", "libsvm::parse: feature indices are 1-based; got 0 in '{}' at line 1: ':1'"},
      {"1 4294967296:1\n", "libsvm::parse: feature indices are 1-based; got 0 in '{}' at line 1: '4294967296:1'"},
      {"1 1:2 3\n", "libsvm::parse: malformed pair in '{}' at line 1: '3' is not index:value"},
      {"1 1:2 #c\n", "libsvm::parse: malformed pair in '{}' at line 1: '#c' is not index:value"},
      {"1 12x:1\n", "libsvm::parse: malformed pair in '{}' at line 1: '12x:1' is not index:value"},
      {"1 2:\n", "libsvm::parse: bad value '' at line 1 in '{}'"},
      {"1 1:1\n1 2:abc\n", "libsvm::parse: bad value 'abc' at line 2 in '{}'"},
      {"1 2:1x\n", "libsvm::parse: bad value '1x' at line 1 in '{}'"},
      {"# c\nabc 1:1\n", "libsvm::parse: bad label 'abc' at line 2 in '{}'"},
      {"1x 1:1\n", "libsvm::parse: bad label '1x' at line 1 in '{}'"},
      {"+-1 1:1\n", "libsvm::parse: bad label '+-1' at line 1 in '{}'"},
      {" 1 1:1\n", "libsvm::parse: bad label '' at line 1 in '{}'"},
      {"1 qid:1 1:0.5 2:1\n", "libsvm::parse: query id 'qid:1' at line 1 in '{}': query ids are not supported"},
      {"# c\n1 1:2\n0 qid:17 2:1\n", "libsvm::parse: query id 'qid:17' at line 3 in '{}': query ids are not supported"},
  };
  for (const auto& [content, expected] : cases) EXPECT_EQ(svm_error(content), expected) << content;
}

TEST(LibsvmReader, MissingFile) {
  const std::string missing =
      (std::filesystem::temp_directory_path() / ("tavrel_no_such_file_" + std::to_string(::getpid()) + ".svm"))
          .string();
  EXPECT_EQ(error_of(missing, {}, true), "libsvm::parse: cannot open '" + missing + "': No such file or directory");
}

// ---------------------------------------------------------------- streams

// A regular file is read whole; a pipe or a device is read up to a limit, so
// an endless stream (/dev/zero) ends with an error instead of taking all
// memory, and a pipe carrying a real file still reads.
TEST(ReadWholeFile, StreamsStopAtTheLimit) {
  using detail::ReadFailure;
  const auto zero = detail::read_whole_file("/dev/zero", 1 << 20);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), ReadFailure::too_long);
  const auto null = detail::read_whole_file("/dev/null", 1 << 20);
  ASSERT_TRUE(null);
  EXPECT_EQ((*null).size, 0u);
  TempFile big(std::string(3 << 20, '7'));  // a regular file may exceed the stream limit
  const auto whole = detail::read_whole_file(big.path(), 1 << 20);
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole).size, 3u << 20);
  EXPECT_EQ(detail::read_failure_message("csv::parse", "/dev/zero", ReadFailure::too_long),
            "csv::parse: '/dev/zero' does not end within 4 GiB; larger data must come from a regular file");

  const std::string fifo = big.path() + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto feed = [&](std::string text, std::size_t repeats) {
    return std::thread([&fifo, text = std::move(text), repeats] {
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      for (std::size_t i = 0; i < repeats && fd >= 0; ++i) {
        if (::write(fd, text.data(), text.size()) < 0) break;  // the reader stopped
      }
      if (fd >= 0) ::close(fd);
    });
  };
  std::thread writer = feed("y,x\n1,2\n3,4\n", 1);
  const ColumnBatch b = detail::csv::parse(fifo, {});
  writer.join();
  EXPECT_EQ(b.labels, (std::vector<float>{1, 3}));
  writer = feed("1 2:5\n", 1);
  EXPECT_EQ(detail::libsvm::parse(fifo, {}).columns[1], (std::vector<float>{5}));
  writer.join();

  const auto old = std::signal(SIGPIPE, SIG_IGN);
  writer = feed(std::string(1 << 16, '1'), 40);
  const auto endless = detail::read_whole_file(fifo, 1 << 20);
  writer.join();
  std::signal(SIGPIPE, old);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), ReadFailure::too_long);
  std::remove(fifo.c_str());
}

// A named pipe is opened without waiting for a writer: a writer that is
// connected (however long it takes to write) or arrives within the wait is
// read, one that comes and goes without a byte gives empty content, and
// with none every reader ends with an error instead of blocking for ever.
TEST(ReadWholeFile, NamedPipesWithoutAWriterDoNotBlock) {
  using namespace std::chrono_literals;
  TempFile dir_anchor("");
  const std::string fifo = dir_anchor.path() + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto read_text = [&](std::chrono::milliseconds wait) -> std::string {
    const auto got = detail::read_whole_file(fifo, 1 << 20, wait);
    return got ? std::string((*got).view()) : "<failed " + std::to_string(static_cast<int>(got.error().kind)) + ">";
  };
  // A writer that opens after `delay`, waits `pause`, then writes `text`.
  const auto writer = [&](std::chrono::milliseconds delay, std::chrono::milliseconds pause, std::string text) {
    return std::thread([=] {
      std::this_thread::sleep_for(delay);
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      std::this_thread::sleep_for(pause);
      if (!text.empty() && ::write(fd, text.data(), text.size()) < 0) ADD_FAILURE() << "write";
      ::close(fd);
    });
  };
  EXPECT_EQ(read_text(50ms), "<failed 2>");  // no_writer
  std::thread w = writer(100ms, 0ms, "late");
  EXPECT_EQ(read_text(5000ms), "late");
  w.join();
  w = writer(0ms, 300ms, "slow");  // connected before the wait ends, writing after it
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read_text(10ms), "slow");
  w.join();
  w = writer(50ms, 0ms, "");
  EXPECT_EQ(read_text(5000ms), "");
  w.join();

  // Every reader of a path, at once (each waits its full time).
  const auto error_later = [](auto read) {
    return std::async(std::launch::async, [read] {
      try {
        read();
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
      return std::string("<no error>");
    });
  };
  auto csv_read = error_later([&] { detail::csv::parse(fifo, {}); });
  auto svm_read = error_later([&] { detail::libsvm::parse(fifo, {}); });
  auto toml_read = error_later([&] { config::load_toml(fifo); });
  const std::string waited = "no process writes to the named pipe '" + fifo + "' (waited 5 s)";
  const std::vector<std::pair<std::future<std::string>*, std::string>> expected = {
      {&csv_read, "csv::parse: " + waited}, {&svm_read, "libsvm::parse: " + waited},
      {&toml_read, "config: TOML parse error: " + waited}};
  for (const auto& [pending, message] : expected) {
    if (pending->wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "still blocked: " << message;
      while (pending->wait_for(100ms) != std::future_status::ready) {
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the blocked open return
      }
    }
    EXPECT_EQ(pending->get(), message);
  }
  std::remove(fifo.c_str());
}

// The in-memory entries read bytes as the file readers do, naming the source.
TEST(ParseText, MatchesTheFileReaders) {
  DataConfig data;
  data.label_column = 1;
  const std::string text = "a,y,b\n1,2,3\n4,5,nan\n";
  TempFile f(text);
  const ColumnBatch from_file = detail::csv::parse(f.path(), data);
  const ColumnBatch from_text = detail::csv::parse_text(text, "mem", data);
  EXPECT_EQ(from_text.labels, from_file.labels);
  EXPECT_EQ(from_text.feature_names, from_file.feature_names);
  EXPECT_EQ(from_text.columns[0], from_file.columns[0]);
  try {
    detail::csv::parse_text("y,x\n1\n", "mem", {});
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "csv::parse: column count mismatch in 'mem': line 2 has 1 field where the header has 2");
  }
  EXPECT_EQ(detail::libsvm::parse_text("1 3:2\n", "mem", {}).columns[2], (std::vector<float>{2}));
}

}  // namespace
}  // namespace tavrel
