#pragma once
// Between the commands and the data files: the loaders read and bin the
// training file and read the first validation file; the scorers read a file
// and predict it with a booster. Every file goes through the reader that
// data.format selects (LIBSVM for "libsvm", CSV otherwise), "csv" in the
// names notwithstanding.

#include <cstddef>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "booster/ibooster.hpp"
#include "cli/records.hpp"
#include "config/config.hpp"
#include "data/bin_mappers.hpp"

namespace tavrel::cli {

// The features a file must give, in order: a model's, or a training file's
// for the files read beside it.
struct FeatureLayout {
  bool of_model = false;  // a model's, else a training file's
  std::size_t n_features = 0;
  // One per feature where they are a CSV header's, else empty (a file is
  // then read by position only).
  std::vector<std::string> names;
  // With a model's names: the reader settings that read them, named in a
  // refusal so that the user can repeat them.
  std::optional<DataConfig> trained_with;
  // A model whose reader settings read a CSV file without a header.
  bool headerless = false;
  // A model's names of the form no header gives ("f" and rising numbers),
  // where its reader settings read a header: read by position, since they
  // may come from a first fit without one, but compared where the file's
  // header names those very features in another order.
  std::vector<std::string> numbered_names;
};

// A model's layout (`reader` the settings stored with it). Its names are
// taken for a header's where those settings read a CSV with a header and the
// names are not the ones a file without a header (f and the file column:
// f1, f2 with the label in column 0), a LIBSVM file or arrays (Python: f0,
// f1, ...) give: "f" and a whole number, the numbers rising. A continued
// model keeps its first fit's names beside the call's reader settings, so
// the names are judged by their form; a header that happens to read so is
// compared only where a file's header names the same features in another
// order (numbered_names).
FeatureLayout model_layout(const BinMappers& mappers, const DataConfig& reader);
// The training file's, of these feature names, read with `reader` (the
// settings of its fit): its names count where `reader` reads a CSV header.
FeatureLayout training_layout(std::span<const std::string> names, const DataConfig& reader);

// A CSV file read without a header has no names to check its columns by:
// the reader settings alone place its label, weights and features. Where
// the call reads so (`call`), a layout key (data.label_column,
// data.weight_column, data.ignore_columns) that the call leaves unset (not
// in `given`, the "<section>.<key>" texts config::resolve reports) and whose
// value is not the one the model was trained with (`model`, a CSV model's)
// is refused before the file is read: std::invalid_argument "<who> is read
// without a header ...", naming the model's value and the --set that reads
// the file as the model was trained. A key the call sets is used as given.
void check_headerless_layout(const DataConfig& call, const DataConfig& model, std::span<const std::string> given,
                             const std::string& who);

// The bench command's training set: mappers fitted on the file, rows binned
// on the device when the grower's name begins with "cuda" and a device can
// take them, else on the host. No raw rows are kept. A file of no feature
// columns is refused, as fit refuses it.
LoadedTrain load_train_from_csv(const Config& config, const std::string& path);

// data.train, binned with mappers fitted on it, and the first entry of
// data.valid, not binned (the caller tells of further entries). A training
// file of no feature columns is refused (std::invalid_argument naming what
// its columns were read as, and the separator where a header of one field
// meets wider rows). `notice` is told of a header that holds only numbers (a
// file without a header read as having one: its first row became the feature
// names) and of a label column without a name in the header (a data frame's
// index column, say).
LoadedTrainValid load_train_and_valid_from_csv(const Config& config, const Notice& notice = {});

// The same with the mappers of a saved model (continued training). The
// training file must have one column per mapper and, where both have names
// from a header, the model's names
// (std::invalid_argument naming the first column that differs and
// `model_reader`, the settings the model was trained with); a header that
// holds only numbers and not the model's names is refused naming
// data.header=false, or, where it numbers the columns as a data frame
// without names does, naming the model's names. `notice` is told of an
// unnamed label column.
LoadedTrainValid load_train_and_valid_with_mappers(const Config& config, BinMappers mappers,
                                                   const DataConfig& model_reader, const Notice& notice = {});

// A parsed training table: raw rows, binned rows (on the host) and labels.
LabeledData labeled_from_batch(const detail::ColumnBatch& batch, const Config& config, const BinMappers& mappers);

// A validation file: raw rows and labels only; its weights are dropped. Its
// labels are refused, naming the file, where training labels would be
// (checks.hpp). It must have the training file's features (`train`): as
// many (std::invalid_argument naming both counts) and, where both files have
// a header, of the same names (naming the first column that differs); a
// header that holds only numbers and not the training file's names is
// refused naming data.header=false (a data frame's column numbers over a
// named training file: naming its names); a LIBSVM file is read with at least that
// many, its absent entries being zeros.
// `new_model`: the fit trains a new model (a refused class id then names
// objective.n_classes).
LabeledData load_valid_from_csv(const std::string& path, const Config& config, const FeatureLayout& train,
                                bool new_model);

// The file's rows and their predictions over the first `n_iters` rounds
// (0 or more than held: all). Throws std::invalid_argument, before scoring,
// when the file has fewer feature columns than the model has features (a
// file without its label column would otherwise be scored with every
// feature shifted; the message says which columns were not read as
// features), or, where the file has a header and the model names from one,
// when a feature's name is not the model's (naming the first that differs
// and the reader settings the model was trained with), or when its header
// holds only numbers and not the model's names (a file without a header read
// as having one would lose its first row; the message names
// data.header=false, or, for a data frame's column numbers, which are no
// row, the model's names where it has them). A LIBSVM file is read
// with at least the model's columns, its absent entries being zeros; columns
// beyond the model's are not read.
ScoredBatch score_csv(const IBooster& booster, const std::string& path, const DataConfig& data,
                      std::size_t n_iters, const FeatureLayout& model);
// All rounds, with a copy of the file's labels.
ScoredAndLabeled score_and_label_csv(const IBooster& booster, const std::string& path, const DataConfig& data,
                                     const FeatureLayout& model);

// "prediction", then one value per line in the shortest form that reads
// back as the same float. Returns false when a write failed.
bool write_predictions(std::FILE* out, const std::vector<float>& predictions);

}  // namespace tavrel::cli
