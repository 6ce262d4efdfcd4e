#include "cli/loaders.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "cli/checks.hpp"
#include "common/numbers.hpp"
#include "cuda/device.hpp"
#include "cuda/ingest.hpp"
#include "data/readers.hpp"

namespace tavrel::cli {
namespace {

// The training file of a continued model is binned with the model's mappers,
// one per column: a LIBSVM file gets at least the model's columns, and any
// other width is refused (a column missing in front would shift the rest).
LabeledData labeled_train(const Config& config, const BinMappers& mappers) {
  const detail::ColumnBatch batch = detail::parse_input(config.data.train, config.data, mappers.size());
  if (batch.columns.size() != mappers.size()) {
    throw std::invalid_argument("fit: the training file '" + config.data.train + "' has " +
                                std::to_string(batch.columns.size()) + " features but the model was trained on " +
                                std::to_string(mappers.size()));
  }
  return labeled_from_batch(batch, config, mappers);
}

// Predictions read the model's features from every row: a file that lacks
// some is refused with its name before anything is scored.
template <class Predict>
void predict_file(const std::string& path, const FeatureBuffer& features, std::size_t model_features,
                  Predict&& predict) {
  try {
    if (features.n_features < model_features) {
      throw std::invalid_argument("it has " + std::to_string(features.n_features) +
                                  " feature columns but the model was trained on " + std::to_string(model_features) +
                                  " features");
    }
    predict();
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument("'" + path + "' cannot be scored: " + e.what());
  }
}

}  // namespace

LabeledData labeled_from_batch(const detail::ColumnBatch& batch, const Config& config, const BinMappers& mappers) {
  LabeledData out;
  out.features = to_feature_buffer(batch);
  out.dataset = Dataset::bin(batch, mappers, config.data, nullptr);
  out.labels = batch.labels;
  return out;
}

LabeledData load_valid_from_csv(const std::string& path, const Config& config, std::size_t train_features) {
  const detail::ColumnBatch batch = detail::parse_input(path, config.data, train_features);
  // The model reads validation rows by the training file's positions: a
  // column more or less in front would shift every feature.
  if (batch.columns.size() != train_features) {
    std::string hint;
    if (config.data.format == "libsvm") hint = "; data.libsvm_n_features sets the count for both files";
    throw std::invalid_argument("fit: the validation file '" + path + "' has " + std::to_string(batch.columns.size()) +
                                " features but the training file has " + std::to_string(train_features) + hint);
  }
  check_labels("'" + path + "'", batch.labels, config.dispatch.objective_name, config.objective.n_classes);
  LabeledData out;
  out.features = to_feature_buffer(batch);
  out.labels = batch.labels;
  return out;
}

LoadedTrainValid load_train_and_valid_from_csv(const Config& config) {
  LoadedTrainValid out;
  {
    const detail::ColumnBatch batch = detail::parse_input(config.data.train, config.data);
    out.mappers = BinMappers::fit(batch, config.bin_mapper, {});
    out.train = labeled_from_batch(batch, config, out.mappers);
  }
  const std::vector<std::string>& valid = config.data.valid;
  if (!valid.empty()) {
    if (valid.size() > 1) {
      const std::string notice = "fit: data.valid has " + std::to_string(valid.size()) +
                                 " entries; only the first is used for per-iter eval metrics\n";
      std::fputs(notice.c_str(), stderr);
    }
    out.valid = load_valid_from_csv(valid.front(), config, out.train.features.n_features);
  }
  return out;
}

LoadedTrainValid load_train_and_valid_with_mappers(const Config& config, BinMappers mappers) {
  LoadedTrainValid out;
  out.mappers = std::move(mappers);
  out.train = labeled_train(config, out.mappers);
  if (!config.data.valid.empty()) {
    out.valid = load_valid_from_csv(config.data.valid.front(), config, out.train.features.n_features);
  }
  return out;
}

LoadedTrain load_train_from_csv(const Config& config, const std::string& path) {
  const detail::ColumnBatch batch = detail::parse_input(path, config.data);
  LoadedTrain out;
  out.mappers = BinMappers::fit(batch, config.bin_mapper, {});
  std::shared_ptr<const IngestPlane> plane;
  if (std::string_view(config.dispatch.grower_name).starts_with("cuda")) {
    select_device(config.parallel.device_id);
    plane = cuda_detail::ingest_columns(batch, out.mappers);
  }
  out.dataset = Dataset::bin(batch, out.mappers, config.data, std::move(plane));
  return out;
}

ScoredBatch score_csv(const IBooster& booster, const std::string& path, const DataConfig& data,
                      std::size_t n_iters, std::size_t model_features) {
  ScoredBatch out;
  {
    const detail::ColumnBatch batch = detail::parse_input(path, data, model_features);
    out.features = to_feature_buffer(batch);
  }
  out.predictions.assign(out.features.n_rows, 0.0f);
  predict_file(path, out.features, model_features,
               [&] { booster.predict_at(out.features.matrix(), out.predictions, n_iters); });
  return out;
}

ScoredAndLabeled score_and_label_csv(const IBooster& booster, const std::string& path, const DataConfig& data,
                                     std::size_t model_features) {
  ScoredAndLabeled out;
  {
    const detail::ColumnBatch batch = detail::parse_input(path, data, model_features);
    out.features = to_feature_buffer(batch);
    out.labels = batch.labels;
  }
  out.predictions.assign(out.features.n_rows, 0.0f);
  predict_file(path, out.features, model_features,
               [&] { booster.predict(out.features.matrix(), out.predictions); });
  return out;
}

bool write_predictions(std::FILE* out, const std::vector<float>& predictions) {
  std::string text = "prediction\n";
  for (const float p : predictions) {
    text += format_shortest(p);
    text += '\n';
  }
  return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

}  // namespace tavrel::cli
