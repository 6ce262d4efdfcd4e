#pragma once
// A parsed input table: dense feature columns, labels, optional weights, names.

#include <cstddef>
#include <string>
#include <vector>

namespace tavrel::detail {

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
};

}  // namespace tavrel::detail
