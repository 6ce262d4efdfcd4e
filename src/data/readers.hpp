#pragma once
// Text-file readers (CSV and LIBSVM) that turn a data file into a ColumnBatch.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "data/column_batch.hpp"

namespace tavrel::detail {

// Reads `path` with the LIBSVM reader when `data.format` is exactly "libsvm",
// else with the CSV reader.
ColumnBatch parse_input(const std::string& path, const DataConfig& data);

namespace csv {

// Reads a comma-separated file: optional header, one row per non-empty line,
// fields parsed in parallel. Throws std::runtime_error ("csv::parse: ...");
// a row error is always the lowest failing row's own.
ColumnBatch parse(const std::string& path, const DataConfig& data);

// Cuts one line at every ',' (n commas give n + 1 fields; "" gives one field).
std::vector<std::string_view> split_line(std::string_view line);

}  // namespace csv

namespace libsvm {

// Reads a LIBSVM file (label, then index:value pairs with 1-based indices)
// into dense columns where an absent entry is 0. Throws std::runtime_error
// ("libsvm::parse: ...").
ColumnBatch parse(const std::string& path, const DataConfig& data);

}  // namespace libsvm
}  // namespace tavrel::detail
