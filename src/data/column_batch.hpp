#pragma once
// A parsed input table: dense feature columns, labels, optional weights, names.

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace tavrel::detail {

// The file line each row was read from, counted from 1 with a header's line
// included, so that a message names a row as the user finds it in the file.
// The readers skip blank lines (and LIBSVM comments), so rows are kept as
// runs of consecutive lines: one run for a file without such lines. Empty
// for rows that came from no file.
class RowLines {
 public:
  // Row `row` was read from line `line`; rows come in ascending order.
  void add(std::size_t row, std::size_t line) {
    if (!runs_.empty() && row - runs_.back().row == line - runs_.back().line) return;
    runs_.push_back({row, line});
  }
  bool empty() const { return runs_.empty(); }
  // The line of a row added, or of a later row on the last run's lines.
  std::size_t line_of(std::size_t row) const {
    const auto after = std::upper_bound(runs_.begin(), runs_.end(), row,
                                        [](std::size_t r, const Run& run) { return r < run.row; });
    if (after == runs_.begin()) return 0;
    const Run& run = *(after - 1);
    return run.line + (row - run.row);
  }

  std::string source;  // the file, as messages name it

 private:
  struct Run {
    std::size_t row;
    std::size_t line;
  };
  std::vector<Run> runs_;
};

struct ColumnBatch {
  std::vector<std::vector<float>> columns;  // one vector per feature column, one value per row; NaN = missing
  std::vector<float> labels;                // one label per row
  std::vector<float> weights;               // one weight per row, or empty without a weight column
  std::vector<std::string> feature_names;   // one name per feature column, in column order
  // From the CSV reader only (empty from LIBSVM): every file column's name
  // (the header's, or f0, f1, ...), and the file column each feature was
  // read from, so that a file read by another layout than the one expected
  // can be told by its columns.
  std::vector<std::string> column_names;
  std::vector<std::size_t> feature_columns;
  // From the CSV reader: the fields of the first row, which may outnumber
  // the header's (fields beyond the header's are not read).
  std::size_t first_row_fields = 0;
  RowLines row_lines;  // from both readers
};

}  // namespace tavrel::detail
