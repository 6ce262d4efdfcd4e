#pragma once
// A parsed input table: dense feature columns, labels, optional weights, names.

#include <string>
#include <vector>

namespace tavrel::detail {

struct ColumnBatch {
  std::vector<std::vector<float>> columns;  // one vector per feature column, one value per row; NaN = missing
  std::vector<float> labels;                // one label per row
  std::vector<float> weights;               // one weight per row, or empty without a weight column
  std::vector<std::string> feature_names;   // one name per feature column, in column order
};

}  // namespace tavrel::detail
