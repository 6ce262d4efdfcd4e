#pragma once
// The records the loaders, the fit loop, the scorers and the commands hand to
// one another (and that the Python training entry builds itself). Every data
// set is kept twice: binned, for training, and as raw float rows, since
// boosters predict from raw rows only.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/feature_matrix.hpp"
#include "data/bin_mappers.hpp"
#include "data/column_batch.hpp"
#include "data/dataset.hpp"

namespace tavrel::cli {

// Takes what a step of a fit has to say about the training itself (the
// loaders of a file that reads, but likely not as meant; the fit loop), as
// one sentence without a prefix or line break: the command prints it as a
// line, Python's train warns with it.
using Notice = std::function<void(std::string_view text)>;

// Raw feature rows, row-major: owned (`values`) or borrowed from a caller
// that keeps them alive. A buffer of device-only rows has both empty and
// must not be read.
struct FeatureBuffer {
  std::vector<float> values;
  std::span<const float> borrowed;
  std::size_t n_rows = 0;
  std::size_t n_features = 0;

  // Over `borrowed` when it is not empty, else over `values`.
  FeatureMatrix matrix() const {
    return FeatureMatrix(borrowed.size() != 0 ? borrowed.data() : values.data(), n_rows, n_features);
  }
};

struct LabeledData {
  Dataset dataset;  // empty for validation data, which is never binned
  FeatureBuffer features;
  std::vector<float> labels;
};

struct LoadedTrainValid {
  BinMappers mappers;
  LabeledData train;
  std::optional<LabeledData> valid;
};

// The bench command's input: no raw rows, no label copy.
struct LoadedTrain {
  BinMappers mappers;
  Dataset dataset;
};

// One progress report of the fit loop; the spans live only during the call
// that receives the tick.
struct FitTick {
  std::size_t iter = 0;     // the rounds the model holds, a continued model's own included
  std::size_t n_iters = 0;  // the rounds it holds at the fit's end, unless stopped early
  std::span<const float> train_scores;
  std::span<const float> train_labels;
  std::span<const float> valid_scores;
  std::span<const float> valid_labels;
};

struct ScoredBatch {
  FeatureBuffer features;
  std::vector<float> predictions;
};

struct ScoredAndLabeled {
  FeatureBuffer features;
  std::vector<float> predictions;
  std::vector<float> labels;
  detail::RowLines row_lines;  // the file line of each row, for messages
};

// A row-major owned copy of the batch's feature columns. A batch without
// feature columns still has its label count as rows.
FeatureBuffer to_feature_buffer(const detail::ColumnBatch& batch);

}  // namespace tavrel::cli
