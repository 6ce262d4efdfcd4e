#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/file_buffer.hpp"
#include "common/numbers.hpp"
#include "data/readers.hpp"

namespace tavrel::detail::libsvm {
namespace {

// The dense table may cost at most max(floor, per item x (rows + entries))
// cells, a column costing its rows plus kColumnCost: the names, bin mappers
// and binned columns of every feature make a column's fixed cost (in time)
// that of some hundreds of cells.
constexpr std::size_t kDenseCostFloor = std::size_t{1} << 23;
constexpr std::size_t kDenseCostPerItem = 4096;
constexpr std::size_t kColumnCost = 512;

bool is_separator(char c) { return c == ' ' || c == '\t'; }

// A float that fills the whole text, rounded as the CSV reader rounds; one
// leading '+' is allowed, as files written with explicit signs ("+1") are
// common for labels. Throws for text that is no number or a number beyond
// the float range, naming it as `what` (the label or a value).
float read_number(std::string_view s, const char* what, std::size_t line_no, const std::string& path) {
  const std::string_view text = s;
  const auto fail = [&](const char* prefix, const std::string& suffix) {
    throw std::runtime_error(std::string("libsvm::parse: ") + prefix + what + " " + field_excerpt(text) +
                             " at line " + std::to_string(line_no) + " in '" + path + "'" + suffix);
  };
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') fail("bad ", "");  // "+-1" is no number
  }
  float v = 0.0f;
  const FloatField read = read_float_field(s, v);
  if (read == FloatField::overflow) fail("", std::string(" ") + kBeyondFloat);
  if (read == FloatField::malformed) fail("bad ", "");
  return v;
}

struct Entry {
  std::size_t row;
  std::uint32_t feature;
  float value;
};

}  // namespace

ColumnBatch parse(const std::string& path, const DataConfig& data, std::size_t min_features) {
  const auto file = read_whole_file(path);
  if (!file) throw std::runtime_error(read_failure_message("libsvm::parse", path, file.error()));
  return parse_text((*file).view(), path, data, min_features);
}

ColumnBatch parse_text(std::string_view text, const std::string& path, const DataConfig& data,
                       std::size_t min_features) {
  text = skip_byte_order_mark(text);
  std::vector<float> labels;
  std::vector<Entry> entries;
  RowLines row_lines;
  row_lines.source = path;
  std::uint32_t max_feature = 0;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    ++line_no;
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line of blanks only is as empty as an empty one.
    if (std::all_of(line.begin(), line.end(), is_separator) || line.front() == '#') continue;

    std::size_t p = 0;
    while (p < line.size() && !is_separator(line[p])) ++p;
    const std::string_view label_text = line.substr(0, p);
    const std::size_t row = labels.size();
    row_lines.add(row, line_no);
    labels.push_back(read_number(label_text, "label", line_no, path));

    for (;;) {
      while (p < line.size() && is_separator(line[p])) ++p;
      if (p >= line.size()) break;
      std::size_t token_end = p;
      while (token_end < line.size() && !is_separator(line[token_end])) ++token_end;
      const std::string_view token = line.substr(p, token_end - p);
      // " at line 3: '12x:1'": the refused pair and its line.
      const auto place = [&] { return " at line " + std::to_string(line_no) + ": " + field_excerpt(token); };
      const std::size_t colon = token.find(':');
      if (colon == std::string_view::npos) {
        throw std::runtime_error("libsvm::parse: malformed pair in '" + path + "'" + place() +
                                 " is not index:value");
      }
      const std::string_view index_text = token.substr(0, colon);
      const std::string_view value_text = token.substr(colon + 1);
      // Ranking files group rows by a query id after the label; read as a
      // feature it would only be "index 0".
      if (index_text == "qid") {
        throw std::runtime_error("libsvm::parse: query id " + field_excerpt(token) + " at line " +
                                 std::to_string(line_no) + " in '" + path + "': query ids are not supported");
      }

      std::uint32_t index = 0;
      const auto ires = std::from_chars(index_text.data(), index_text.data() + index_text.size(), index);
      if (ires.ec != std::errc{}) index = 0;  // no digits, a sign, or too large
      if (index == 0) {
        throw std::runtime_error("libsvm::parse: feature indices are 1-based; got 0 in '" + path + "'" + place());
      }
      // Digits followed by anything else would silently name another feature.
      if (ires.ptr != index_text.data() + index_text.size()) {
        throw std::runtime_error("libsvm::parse: malformed pair in '" + path + "'" + place() +
                                 " is not index:value");
      }
      entries.push_back({row, index - 1, read_number(value_text, "value", line_no, path)});
      if (index - 1 > max_feature) max_feature = index - 1;
      p = token_end;
    }
  }

  const std::size_t n_rows = labels.size();
  std::size_t n_features = n_rows > 0 ? static_cast<std::size_t>(max_feature) + 1 : 0;
  if (data.libsvm_n_features >= 1 && static_cast<std::size_t>(data.libsvm_n_features) > n_features) {
    n_features = static_cast<std::size_t>(data.libsvm_n_features);
  }
  n_features = std::max(n_features, min_features);

  // Absent entries are stored as zeros: one large index in a short file
  // would otherwise ask for a dense table far beyond what the file holds.
  // The cost counts each column's own overhead as kColumnCost cells; the
  // width the configuration asks for is the user's own choice and not
  // counted, nor is the width of the model or training file the caller names.
  if (n_rows > 0) {
    const std::size_t file_features = static_cast<std::size_t>(max_feature) + 1;
    const std::size_t budget = std::max(kDenseCostFloor, kDenseCostPerItem * (n_rows + entries.size()));
    if (file_features > budget / (n_rows + kColumnCost)) {
      throw std::runtime_error("libsvm::parse: '" + path + "' is too sparse to hold densely (" +
                               std::to_string(n_rows) + " rows x " + std::to_string(file_features) +
                               " features for " + std::to_string(entries.size()) + " entries)");
    }
  }

  ColumnBatch batch;
  batch.columns.assign(n_features, std::vector<float>(n_rows, 0.0f));
  for (const Entry& e : entries) batch.columns[e.feature][e.row] = e.value;  // a repeated index keeps its last value
  batch.labels = std::move(labels);
  batch.row_lines = std::move(row_lines);
  batch.feature_names.reserve(n_features);
  for (std::size_t k = 0; k < n_features; ++k) {
    batch.feature_names.push_back(std::string("f").append(std::to_string(k)));
  }
  return batch;
}

}  // namespace tavrel::detail::libsvm
