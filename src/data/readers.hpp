#pragma once
// Text-file readers (CSV and LIBSVM) that turn a data file into a ColumnBatch.

#include <string>
#include <string_view>
#include <vector>

#include "common/file_buffer.hpp"
#include "config/config.hpp"
#include "data/column_batch.hpp"

namespace tavrel::detail {

// Reads `path` with the LIBSVM reader when `data.format` is exactly "libsvm",
// else with the CSV reader. A LIBSVM file gets at least `min_libsvm_features`
// columns (see libsvm::parse); a CSV file's columns are its own.
ColumnBatch parse_input(const std::string& path, const DataConfig& data, std::size_t min_libsvm_features = 0);

// "<reader>: cannot open '<path>': <the system's reason>" ("No such file or
// directory"), for a stream that did not end within kMaxStreamBytes
// "<reader>: '<path>' does not end within 4 GiB; ...", for a named pipe
// without a writer "<reader>: no process writes to the named pipe '<path>'
// (waited 5 s)".
std::string read_failure_message(std::string_view reader, const std::string& path, const ReadError& failure);

// A data field as an error message quotes it: whole up to
// kFieldExcerptBytes, else its first bytes (whole characters only), "..."
// and its length ("'12345...' (10485760 bytes)"), so that a runaway field
// cannot flood the message; control characters and bytes that are not
// UTF-8 are shown as printable_text shows them ("'2\x003'"), so that a NUL
// cannot cut the message short.
inline constexpr std::size_t kFieldExcerptBytes = 64;
std::string field_excerpt(std::string_view text);

// A file column as messages name it: counted from 0, as the data.* settings
// count columns, with its header name where the file has a header ("column
// 2 ('b')"; `name` null for a file without one: "column 2").
std::string column_text(std::size_t column, const std::string* name);

// Ends the message for a number beyond the float range.
inline constexpr const char* kBeyondFloat = "is beyond the float range (largest 3.4028235e+38)";

// `text` without a leading UTF-8 byte-order mark (EF BB BF), which
// spreadsheet programs and some editors write before the first line; both
// readers skip it, so it neither joins the first name nor spoils the first
// number.
std::string_view skip_byte_order_mark(std::string_view text);

namespace csv {

// Reads a comma-separated file: optional header (a byte that is not UTF-8 kept in a name as its \xNN text),
// one row per line that holds more than blanks, fields parsed in parallel.
// Throws std::runtime_error ("csv::parse: ...");
// a row error is always the lowest failing row's own, and names its line in the file (the header's
// counted) and its column as column_text does.
ColumnBatch parse(const std::string& path, const DataConfig& data);
// The same for a file's bytes in memory; `name` stands for the path in messages.
ColumnBatch parse_text(std::string_view text, const std::string& name, const DataConfig& data);

// Whether a field (blanks trimmed) holds what a data row may hold: a number,
// one beyond the float range included, or 'nan'. A header whose every field
// does is most likely a first row of data.
bool reads_as_value(std::string_view field);

// Cuts one line at every ',' (n commas give n + 1 fields; "" gives one field).
std::vector<std::string_view> split_line(std::string_view line);

}  // namespace csv

namespace libsvm {

// Reads a LIBSVM file (label, then index:value pairs with 1-based indices;
// lines of blanks only and lines starting with '#' skipped) into dense
// columns where an absent entry is 0. Throws std::runtime_error
// ("libsvm::parse: ..."), also for a file so sparse that its dense form would
// cost more than max(2^23, 4096 x (rows + entries)) cells, each column
// costing its rows + 512 (the width data.libsvm_n_features adds is not
// counted): a short file naming feature 100,000 is refused, a file with at
// least one entry in every 4,000 cells or so is not.
// The file has at least max(data.libsvm_n_features, min_features) columns:
// an absent entry is 0, so a file read for a model (or beside a training
// file) that never names its last features still has them, as zeros.
// A query id ("qid:3") is refused by name: rows are not grouped.
ColumnBatch parse(const std::string& path, const DataConfig& data, std::size_t min_features = 0);
// The same for a file's bytes in memory; `name` stands for the path in messages.
ColumnBatch parse_text(std::string_view text, const std::string& name, const DataConfig& data,
                       std::size_t min_features = 0);

}  // namespace libsvm
}  // namespace tavrel::detail
