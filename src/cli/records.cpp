/*
 * Turns a parsed batch, stored column by column, into the row-major buffer that prediction reads,
 * checking first that the columns agree in length and recording the time taken in the ingest
 * profile.
 */
#include "cli/records.hpp"

#include <stdexcept>
#include <string>

#include "common/parallel.hpp"
#include "common/profiler.hpp"

namespace tavrel::cli {

FeatureBuffer to_feature_buffer(const detail::ColumnBatch& batch) {
  detail::Stopwatch watch;
  FeatureBuffer out;
  out.n_features = batch.columns.size();
  // A table of labels alone has rows all the same.
  out.n_rows = batch.columns.empty() ? batch.labels.size() : batch.columns.front().size();
  // Must precede the copy, which indexes every column up to the first one's length.
  for (const std::vector<float>& column : batch.columns) {
    if (column.size() != out.n_rows) {
      throw std::invalid_argument("to_feature_buffer: columns of " + std::to_string(out.n_rows) + " and " +
                                  std::to_string(column.size()) + " rows");
    }
  }
  out.values.resize(out.n_rows * out.n_features);
  if (out.n_features != 0) {
    float* dst = out.values.data();
    const std::size_t width = out.n_features;
    // Each index writes only its own row: with three columns, row 2 fills values 6 to 8.
    parallel::for_each_index(out.n_rows, [&](std::size_t r) {
      float* row = dst + r * width;
      for (std::size_t f = 0; f < width; ++f) row[f] = batch.columns[f][r];
    });
  }
  detail::add_lap<detail::IngestProfiler>(watch, &detail::IngestProfiler::buffer);
  return out;
}

}  // namespace tavrel::cli
