#include "cli/loaders.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cli/checks.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "cuda/device.hpp"
#include "cuda/ingest.hpp"
#include "data/readers.hpp"

namespace tavrel::cli {
namespace {

// The items with ',' between them, as a list setting or a CSV line reads
// ("0,3", "y,a,b").
template <class Items>
std::string comma_list(const Items& items) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += ',';
    if constexpr (std::is_convertible_v<decltype(item), std::string_view>) {
      text += item;
    } else {
      text += std::to_string(item);
    }
  }
  return text;
}

bool reads_csv_header(const DataConfig& data) { return data.format != "libsvm" && data.header; }

std::string owner(const FeatureLayout& layout) { return layout.of_model ? "the model" : "the training file"; }

// "column 1 ('y')", or "column 1" for a file without a header: as the
// readers name a column.
std::string column_text(const detail::ColumnBatch& batch, std::size_t c, const DataConfig& reader) {
  return detail::column_text(c, reads_csv_header(reader) ? &batch.column_names[c] : nullptr);
}

// What the reader made of file column `c`.
std::string role_text(const detail::ColumnBatch& batch, std::size_t c, const DataConfig& reader) {
  const std::string column = std::to_string(c);
  if (static_cast<std::int64_t>(c) == reader.label_column) {
    return "read as the label (data.label_column=" + column + ")";
  }
  if (static_cast<std::int64_t>(c) == reader.weight_column) {
    return "read as the weight (data.weight_column=" + column + ")";
  }
  const auto& features = batch.feature_columns;
  const auto at = std::find(features.begin(), features.end(), c);
  if (at != features.end()) return "read as feature " + std::to_string(at - features.begin());
  return "ignored (data.ignore_columns)";
}

// The reader settings that place the label, the weights and the features,
// as a user repeats them: "data.label_column=1, data.weight_column=-1 and
// data.ignore_columns=0".
std::string reader_settings_text(const DataConfig& data) {
  std::string text = "data.label_column=" + std::to_string(data.label_column) +
                     ", data.weight_column=" + std::to_string(data.weight_column) + " and ";
  if (data.ignore_columns.empty()) return text + "no data.ignore_columns";
  return text + "data.ignore_columns=" + comma_list(data.ignore_columns);
}

// Whether the file's first features bear the names `names`, every one, in
// another order: columns moved, whatever gave the names.
bool shuffled_names(std::span<const std::string> file_names, std::span<const std::string> names) {
  if (names.empty() || file_names.size() < names.size()) return false;
  const std::span<const std::string> first = file_names.first(names.size());
  if (std::equal(first.begin(), first.end(), names.begin())) return false;
  // Sorted, not is_permutation: a file may have thousands of features.
  std::vector<std::string_view> a(first.begin(), first.end()), b(names.begin(), names.end());
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Where the file's header shows that its features are not `expected`'s
// (both names from a header): the first feature whose name differs, or the
// first the file lacks, and where the expected name stands in the file; ""
// where they agree or cannot be compared. Features after the expected ones
// are left to the callers' count rules.
std::string header_difference(const detail::ColumnBatch& batch, const DataConfig& reader,
                              const FeatureLayout& expected) {
  if (!reads_csv_header(reader) || batch.column_names.empty()) return "";
  const std::vector<std::string>& expected_names =
      expected.names.empty() && shuffled_names(batch.feature_names, expected.numbered_names) ? expected.numbered_names
                                                                                              : expected.names;
  if (expected_names.empty()) return "";
  const std::size_t n_file = batch.feature_names.size(), n_expected = expected_names.size();
  std::size_t k = 0;
  while (k < std::min(n_file, n_expected) && batch.feature_names[k] == expected_names[k]) ++k;
  if (k == n_expected) return "";
  const std::string& want = expected_names[k];
  const std::string quoted = detail::field_excerpt(want);
  const auto& names = batch.column_names;
  const auto at = std::find(names.begin(), names.end(), want);
  const std::string where =
      at == names.end() ? "no column here is named " + quoted
                        : quoted + " is column " + std::to_string(at - names.begin()) + " here, " +
                              role_text(batch, static_cast<std::size_t>(at - names.begin()), reader);
  if (k == n_file) {
    return "it lacks " + owner(expected) + "'s feature " + std::to_string(k) + " (" + quoted + "); " + where;
  }
  return "its " + column_text(batch, batch.feature_columns[k], reader) + " is read as feature " + std::to_string(k) +
         ", where " + owner(expected) + " has " + quoted + "; " + where;
}

// A header whose every field reads as a number: most likely the first row
// of a file without a header, lost to the rows and read as names.
bool header_of_numbers(const detail::ColumnBatch& batch, const DataConfig& reader) {
  if (!reads_csv_header(reader) || batch.column_names.empty()) return false;
  return std::all_of(batch.column_names.begin(), batch.column_names.end(),
                     [](const std::string& name) { return detail::csv::reads_as_value(name); });
}

// "is read with a header (data.header=true), but its first line, '...',
// holds only numbers, as a row of data does: a file without a header loses
// its first row so".
std::string numbers_read_as_header(const detail::ColumnBatch& batch) {
  return "is read with a header (data.header=true), but its first line, " +
         detail::field_excerpt(comma_list(batch.column_names)) +
         ", holds only numbers, as a row of data does: a file without a header loses its first row so";
}

// A header that numbers the columns as a data frame without column names
// is written (pd.DataFrame(array).to_csv(index=False)): 0 to n - 1, or 1 to
// n, over its n fields. Such a line is no row of data.
bool frame_column_numbers(const detail::ColumnBatch& batch) {
  const auto& names = batch.column_names;
  for (const std::size_t first : {0, 1}) {
    std::size_t c = 0;
    while (c < names.size() && names[c] == std::to_string(first + c)) ++c;
    if (c == names.size()) return true;
  }
  return false;
}

// "'a', 'b', 'c'": the first few names, then how many there are in all.
std::string names_text(std::span<const std::string> names) {
  constexpr std::size_t kShown = 8;
  std::string text;
  for (std::size_t i = 0; i < std::min(names.size(), kShown); ++i) {
    if (i > 0) text += ", ";
    text += detail::field_excerpt(names[i]);
  }
  if (names.size() > kShown) text += ", ... (" + std::to_string(names.size()) + " in all)";
  return text;
}

std::string trained_with_text(const FeatureLayout& expected);

// Where a file read for `expected` has a header of numbers alone that is not
// the expected names (a model trained on such a header reads its own file):
// why it is refused and how to read it ("" where it is not).
std::string header_of_numbers_cause(const detail::ColumnBatch& batch, const DataConfig& reader,
                                    const FeatureLayout& expected) {
  if (!header_of_numbers(batch, reader)) return "";
  if (!expected.names.empty() && header_difference(batch, reader, expected).empty()) return "";
  const bool named = !expected.names.empty() &&
                     !std::all_of(expected.names.begin(), expected.names.end(),
                                  [](const std::string& name) { return detail::csv::reads_as_value(name); });
  const std::string trained_bare = expected.headerless ? "; the model was trained with data.header=false" : "";
  if (frame_column_numbers(batch)) {
    const std::string numbers =
        "has a header of column numbers, " + detail::field_excerpt(comma_list(batch.column_names)) +
        ", as a data frame without column names is written, not a row of data";
    // Read without a header, that line would be scored as a row.
    if (!named) return numbers + ": write the file without it and read it with --set data.header=false" + trained_bare;
    return numbers + ", and it lacks the names of " + owner(expected) + "'s header: its features are " +
           names_text(expected.names) + trained_with_text(expected) +
           "; write the file with that header (the data frame's columns named so)";
  }
  std::string text = numbers_read_as_header(batch);
  // One data.header reads a validation file and its training file.
  if (named && !expected.of_model) {
    text += "; the training file has a header, and data.header reads both files: give this one a header line too";
  } else {
    text += "; read it with --set data.header=false";
  }
  return text + trained_bare;
}

// What a training file read with a header may mean otherwise than it reads:
// a header of numbers alone (told where the mappers are fitted on the file;
// a continued model's file is checked against the model's names), and a
// label column or a first feature column without a name, which a data
// frame's index column has.
void tell_about_training_header(const detail::ColumnBatch& batch, const DataConfig& reader, bool fitting_mappers,
                                const Notice& notice) {
  if (!notice || !reads_csv_header(reader) || batch.column_names.empty()) return;
  const std::string file = "'" + printable_text(reader.train) + "'";
  if (fitting_mappers && header_of_numbers(batch, reader)) {
    notice(file + " " + numbers_read_as_header(batch) +
           ", its numbers becoming the feature names; if it has none, read it with --set data.header=false");
  }
  // The setting that leaves column `c` out beside the columns left out now.
  std::vector<std::int64_t> ignored;
  const auto ignore_setting_with = [&](std::int64_t c) {
    ignored.clear();
    for (const std::int32_t i : reader.ignore_columns) {
      if (i >= 0) ignored.push_back(i);
    }
    ignored.push_back(c);
    std::sort(ignored.begin(), ignored.end());
    ignored.erase(std::unique(ignored.begin(), ignored.end()), ignored.end());
    return "--set data.ignore_columns=" + comma_list(ignored);
  };
  // A data frame's index written in front and read as a feature: the model
  // learns row numbers. Told at a new model only, whose layout may change.
  const auto& features = batch.feature_columns;
  if (fitting_mappers && batch.column_names.front().empty() && !features.empty() && features.front() == 0) {
    notice("the feature " + column_text(batch, 0, reader) + " of " + file +
           " has no name in its header, as a data frame's index column has: if it is one, the model learns row "
           "numbers; leave it out with " + ignore_setting_with(0));
  }
  const auto label = static_cast<std::size_t>(reader.label_column);
  if (label >= batch.column_names.size() || !batch.column_names[label].empty()) return;
  // The index left out, the label is most likely the next column read.
  const std::string ignore_setting = ignore_setting_with(reader.label_column);
  std::int64_t next = reader.label_column + 1;
  while (next < static_cast<std::int64_t>(batch.column_names.size()) &&
         (next == reader.weight_column || std::binary_search(ignored.begin(), ignored.end(), next))) {
    ++next;
  }
  std::string way_out;
  if (next < static_cast<std::int64_t>(batch.column_names.size())) {
    way_out = "leave it out and read the label from the next column with " + ignore_setting +
              " --set data.label_column=" + std::to_string(next);
  } else {
    way_out = "leave it out with " + ignore_setting + " and name the label's column with data.label_column";
  }
  notice("the label " + column_text(batch, label, reader) + " of " + file +
         " has no name in its header, as a data frame's index column has: if it is one, the model learns row "
         "numbers, with the label among its features; " + way_out);
}

// "; the model was trained with ...", where the expected features are a
// model's whose names were compared.
std::string trained_with_text(const FeatureLayout& expected) {
  if (!expected.trained_with) return "";
  return "; " + owner(expected) + " was trained with " + reader_settings_text(*expected.trained_with);
}

// The file's columns that the reader did not take as features: "column 0
// ('a') is read as the label (data.label_column=0)", then the weight column
// and the first few ignored columns alike; "" for a LIBSVM file.
std::string non_feature_columns(const detail::ColumnBatch& batch, const DataConfig& reader) {
  constexpr std::size_t kIgnoredShown = 4;
  std::vector<bool> feature(batch.column_names.size(), false);
  for (const std::size_t c : batch.feature_columns) feature[c] = true;
  std::string text;
  std::size_t ignored = 0;
  for (std::size_t c = 0; c < feature.size(); ++c) {
    if (feature[c]) continue;
    const bool read = static_cast<std::int64_t>(c) == reader.label_column ||
                      static_cast<std::int64_t>(c) == reader.weight_column;
    if (!read && ignored++ >= kIgnoredShown) continue;
    if (!text.empty()) text += ", ";
    text += column_text(batch, c, reader) + " is " + role_text(batch, c, reader);
  }
  if (ignored > kIgnoredShown) {
    text += ", and " + std::to_string(ignored - kIgnoredShown) + " more are ignored (data.ignore_columns)";
  }
  return text;
}

// A model needs a feature to split on: a training file of none is refused,
// `who` ("fit: the training file '<path>'") naming what its columns were
// read as. A header of one field over rows of more is a file whose fields
// another character separates (a spreadsheet's export with ';' between
// fields and ',' in numbers): each row's text up to its first ',' would be
// its label.
void check_has_features(const detail::ColumnBatch& batch, const DataConfig& reader, const std::string& who) {
  if (!batch.columns.empty()) return;
  std::string message = who + " has no feature columns";
  if (reader.format == "libsvm") {
    message += ": its lines hold labels and no index:value entries";
  } else if (const std::string read = non_feature_columns(batch, reader); !read.empty()) {
    message += ": " + read;
  }
  if (reads_csv_header(reader) && batch.column_names.size() == 1 && batch.first_row_fields > 1) {
    message += "; its header is one field, but its first row (line " + std::to_string(batch.row_lines.line_of(0)) +
               ") has " + std::to_string(batch.first_row_fields) + ", split at ','";
    const std::string& header = batch.column_names.front();
    std::string separator;
    for (const auto& [c, text] : {std::pair<char, const char*>{';', ";"}, {'\t', "\\t"}, {'|', "|"}}) {
      if (header.find(c) != std::string::npos) {
        separator = text;
        break;
      }
    }
    message += separator.empty() ? ": its fields are most likely separated by another character"
                                 : ": its fields are most likely separated by '" + separator + "'";
    message += " (a spreadsheet's export where ',' is the decimal mark, say), but the reader separates fields by "
               "',' and reads '.' as the decimal mark: write the file with ',' between fields and '.' in numbers";
  }
  throw std::invalid_argument(message);
}

// A file read for `expected` (a continued model's training file, or a
// validation file beside the training file) must have its features, no more
// and no fewer: `who` is "fit: the training file '<path>'" or the like.
void check_same_features(const detail::ColumnBatch& batch, const DataConfig& reader, const FeatureLayout& expected,
                         const std::string& who, const std::string& count_hint) {
  const std::string numbers = header_of_numbers_cause(batch, reader, expected);
  if (!numbers.empty()) throw std::invalid_argument(who + " " + numbers);
  const std::size_t n = batch.columns.size();
  const std::string difference = header_difference(batch, reader, expected);
  std::string message;
  if (n != expected.n_features) {
    message = who + " has " + std::to_string(n) + " features but " + owner(expected) +
              (expected.of_model ? " was trained on " : " has ") + std::to_string(expected.n_features) +
              count_hint;
    if (!difference.empty()) message += "; " + difference;
  } else if (!difference.empty()) {
    message = who + " has other features than " + owner(expected) + ": " + difference;
  } else {
    return;
  }
  if (!difference.empty()) message += trained_with_text(expected);
  throw std::invalid_argument(message);
}

// The training file of a continued model is binned with the model's mappers,
// one per column: a LIBSVM file gets at least the model's columns, and any
// other width, or other names where both come from a header, is refused (a
// column missing in front would shift the rest). The file's feature names
// go to `names`.
LabeledData labeled_train(const Config& config, const BinMappers& mappers, const DataConfig& model_reader,
                          std::vector<std::string>& names, const Notice& notice) {
  detail::ColumnBatch batch = detail::parse_input(config.data.train, config.data, mappers.size());
  check_has_features(batch, config.data, "fit: the training file '" + config.data.train + "'");
  check_same_features(batch, config.data, model_layout(mappers, model_reader),
                      "fit: the training file '" + config.data.train + "'", "");
  tell_about_training_header(batch, config.data, false, notice);
  LabeledData out = labeled_from_batch(batch, config, mappers);
  names = std::move(batch.feature_names);
  return out;
}

// What a file to score holds, said where one lacks a column.
constexpr const char* kScoredLayout =
    "a file to score has the training file's layout, its label column included (any number, or nan)";

// Predictions read the model's features from every row: a file that lacks
// some, or whose header names others, is refused with its name before
// anything is scored.
void check_scored_file(const std::string& path, const detail::ColumnBatch& batch, const DataConfig& reader,
                       const FeatureLayout& model) {
  const std::string numbers = header_of_numbers_cause(batch, reader, model);
  if (!numbers.empty()) throw std::invalid_argument("'" + path + "' cannot be scored: it " + numbers);
  const std::size_t n = batch.columns.size();
  const std::string difference = header_difference(batch, reader, model);
  std::string cause;
  if (n < model.n_features) {
    cause = "it has " + std::to_string(n) + " feature columns but " + owner(model) + " was trained on " +
            std::to_string(model.n_features) + " features";
    const std::string others = difference.empty() ? non_feature_columns(batch, reader) : difference;
    if (!others.empty()) cause += "; " + others;
  } else {
    cause = difference;
  }
  if (cause.empty()) return;
  if (!difference.empty()) cause += trained_with_text(model);
  // New rows are often written without the label column.
  if (n < model.n_features && !batch.column_names.empty()) {
    cause += std::string("; ") + kScoredLayout;
  }
  throw std::invalid_argument("'" + path + "' cannot be scored: " + cause);
}

// A refusal of the booster's names the file too.
template <class Predict>
void predict_file(const std::string& path, Predict&& predict) {
  try {
    predict();
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument("'" + path + "' cannot be scored: " + e.what());
  }
}

// Names that no header gave: "f" and a whole number, the numbers rising (a
// file column's, or a feature's for LIBSVM files and arrays). A header
// cannot be told from them.
bool generated_names(std::span<const std::string> names) {
  std::optional<std::uint64_t> previous;
  for (const std::string& name : names) {
    const std::string_view digits = std::string_view(name).substr(name.empty() ? 0 : 1);
    if (name.empty() || name[0] != 'f' || digits.empty() || digits.size() > 18 ||
        (digits.size() > 1 && digits[0] == '0') ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const std::uint64_t number = std::stoull(std::string(digits));
    if (previous && number <= *previous) return false;
    previous = number;
  }
  return true;
}

}  // namespace

FeatureLayout model_layout(const BinMappers& mappers, const DataConfig& reader) {
  FeatureLayout layout;
  layout.of_model = true;
  layout.n_features = mappers.size();
  const std::span<const std::string> names = mappers.feature_names();
  if (reads_csv_header(reader) && names.size() == mappers.size()) {
    (generated_names(names) ? layout.numbered_names : layout.names).assign(names.begin(), names.end());
    layout.trained_with = reader;
  }
  layout.headerless = reader.format != "libsvm" && !reader.header;
  return layout;
}

void check_headerless_layout(const DataConfig& call, const DataConfig& model, std::span<const std::string> given,
                             const std::string& who) {
  if (call.format == "libsvm" || call.header || model.format == "libsvm") return;
  struct Key {
    const char* name;
    std::string model_value, call_value;
  };
  const Key keys[] = {
      {"data.label_column", std::to_string(model.label_column), std::to_string(call.label_column)},
      {"data.weight_column", std::to_string(model.weight_column), std::to_string(call.weight_column)},
      {"data.ignore_columns", comma_list(model.ignore_columns), comma_list(call.ignore_columns)},
  };
  std::string trained, settings;
  std::size_t n = 0;
  for (const Key& key : keys) {
    if (key.model_value == key.call_value || std::find(given.begin(), given.end(), key.name) != given.end()) continue;
    if (n > 0) {
      trained += ", ";
      settings += ' ';
    }
    trained += std::string(key.name) + "=" + key.model_value + " (this call leaves it at " +
               (key.call_value.empty() ? "none" : key.call_value) + ")";
    settings += "--set " + std::string(key.name) + "=" + key.model_value;
    ++n;
  }
  if (n == 0) return;
  throw std::invalid_argument(who + " is read without a header (data.header=false), so no names check its "
                                    "columns, and the model was trained with " + trained + ": give " + settings +
                              " to read it as the model was trained, or set " + (n == 1 ? "that key" : "those keys") +
                              " to this file's own layout");
}

FeatureLayout training_layout(std::span<const std::string> names, const DataConfig& reader) {
  FeatureLayout layout;
  layout.n_features = names.size();
  if (reads_csv_header(reader)) layout.names.assign(names.begin(), names.end());
  return layout;
}

LabeledData labeled_from_batch(const detail::ColumnBatch& batch, const Config& config, const BinMappers& mappers) {
  LabeledData out;
  out.features = to_feature_buffer(batch);
  out.dataset = Dataset::bin(batch, mappers, config.data, nullptr);
  out.labels = batch.labels;
  return out;
}

LabeledData load_valid_from_csv(const std::string& path, const Config& config, const FeatureLayout& train,
                                bool new_model) {
  const detail::ColumnBatch batch = detail::parse_input(path, config.data, train.n_features);
  // The model reads validation rows by the training file's positions: a
  // column more or less in front would shift every feature.
  std::string hint;
  if (config.data.format == "libsvm") hint = "; data.libsvm_n_features sets the count for both files";
  check_same_features(batch, config.data, train, "fit: the validation file '" + path + "'", hint);
  check_labels("'" + path + "'", batch.labels, config.dispatch.objective_name, config.objective.n_classes,
               new_model, batch.row_lines);
  LabeledData out;
  out.features = to_feature_buffer(batch);
  out.labels = batch.labels;
  return out;
}

LoadedTrainValid load_train_and_valid_from_csv(const Config& config, const Notice& notice) {
  LoadedTrainValid out;
  std::vector<std::string> names;
  {
    detail::ColumnBatch batch = detail::parse_input(config.data.train, config.data);
    check_has_features(batch, config.data, "fit: the training file '" + config.data.train + "'");
    tell_about_training_header(batch, config.data, true, notice);
    out.mappers = BinMappers::fit(batch, config.bin_mapper, {});
    out.train = labeled_from_batch(batch, config, out.mappers);
    names = std::move(batch.feature_names);
  }
  const std::vector<std::string>& valid = config.data.valid;
  if (!valid.empty()) {
    out.valid = load_valid_from_csv(valid.front(), config, training_layout(names, config.data), true);
  }
  return out;
}

LoadedTrainValid load_train_and_valid_with_mappers(const Config& config, BinMappers mappers,
                                                   const DataConfig& model_reader, const Notice& notice) {
  LoadedTrainValid out;
  out.mappers = std::move(mappers);
  std::vector<std::string> names;
  out.train = labeled_train(config, out.mappers, model_reader, names, notice);
  if (!config.data.valid.empty()) {
    out.valid =
        load_valid_from_csv(config.data.valid.front(), config, training_layout(names, config.data), false);
  }
  return out;
}

LoadedTrain load_train_from_csv(const Config& config, const std::string& path) {
  const detail::ColumnBatch batch = detail::parse_input(path, config.data);
  check_has_features(batch, config.data, "bench: the training file '" + path + "'");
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
                      std::size_t n_iters, const FeatureLayout& model) {
  ScoredBatch out;
  {
    const detail::ColumnBatch batch = [&] {
      try {
        return detail::parse_input(path, data, model.n_features);
      } catch (const std::runtime_error& e) {
        // The label column last and left out of the new rows: the file is
        // a column short of it.
        if (!std::string_view(e.what()).starts_with("csv::parse: label_column out of range: ")) throw;
        throw std::runtime_error(e.what() + std::string("; ") + kScoredLayout);
      }
    }();
    check_scored_file(path, batch, data, model);
    out.features = to_feature_buffer(batch);
  }
  out.predictions.assign(out.features.n_rows, 0.0f);
  predict_file(path, [&] { booster.predict_at(out.features.matrix(), out.predictions, n_iters); });
  return out;
}

ScoredAndLabeled score_and_label_csv(const IBooster& booster, const std::string& path, const DataConfig& data,
                                     const FeatureLayout& model) {
  ScoredAndLabeled out;
  {
    const detail::ColumnBatch batch = detail::parse_input(path, data, model.n_features);
    check_scored_file(path, batch, data, model);
    out.features = to_feature_buffer(batch);
    out.labels = batch.labels;
    out.row_lines = batch.row_lines;
  }
  out.predictions.assign(out.features.n_rows, 0.0f);
  predict_file(path, [&] { booster.predict(out.features.matrix(), out.predictions); });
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
