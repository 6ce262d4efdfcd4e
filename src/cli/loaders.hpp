#pragma once
// Between the commands and the data files: the loaders read and bin the
// training file and read the first validation file; the scorers read a file
// and predict it with a booster. Every file goes through the reader that
// data.format selects (LIBSVM for "libsvm", CSV otherwise), "csv" in the
// names notwithstanding.

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "booster/ibooster.hpp"
#include "cli/records.hpp"
#include "config/config.hpp"
#include "data/bin_mappers.hpp"

namespace tavrel::cli {

// The bench command's training set: mappers fitted on the file, rows binned
// on the device when the grower's name begins with "cuda" and a device can
// take them, else on the host. No raw rows are kept.
LoadedTrain load_train_from_csv(const Config& config, const std::string& path);

// data.train, binned with mappers fitted on it, and the first entry of
// data.valid, not binned (a notice on standard error names how many further
// entries are left out).
LoadedTrainValid load_train_and_valid_from_csv(const Config& config);

// The same with the mappers of a saved model (continued training); no notice.
// The training file must have one column per mapper (std::invalid_argument).
LoadedTrainValid load_train_and_valid_with_mappers(const Config& config, BinMappers mappers);

// A parsed training table: raw rows, binned rows (on the host) and labels.
LabeledData labeled_from_batch(const detail::ColumnBatch& batch, const Config& config, const BinMappers& mappers);

// A validation file: raw rows and labels only; its weights are dropped. Its
// labels are refused, naming the file, where training labels would be
// (checks.hpp). It must have the training file's `train_features` columns
// (std::invalid_argument naming both counts); a LIBSVM file is read with at
// least that many, its absent entries being zeros.
LabeledData load_valid_from_csv(const std::string& path, const Config& config, std::size_t train_features);

// The file's rows and their predictions over the first `n_iters` rounds
// (0 or more than held: all). Throws std::invalid_argument, before scoring,
// when the file has fewer feature columns than the model has features
// (`model_features`, its mapper count): a file without its label column
// would otherwise be scored with every feature shifted. A LIBSVM file is read
// with at least the model's columns, its absent entries being zeros; columns
// beyond the model's are not read.
ScoredBatch score_csv(const IBooster& booster, const std::string& path, const DataConfig& data,
                      std::size_t n_iters, std::size_t model_features);
// All rounds, with a copy of the file's labels.
ScoredAndLabeled score_and_label_csv(const IBooster& booster, const std::string& path, const DataConfig& data,
                                     std::size_t model_features);

// "prediction", then one value per line in the shortest form that reads
// back as the same float. Returns false when a write failed.
bool write_predictions(std::FILE* out, const std::vector<float>& predictions);

}  // namespace tavrel::cli
