#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/parallel.hpp"
#include "common/profiler.hpp"
#include "common/file_buffer.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "data/readers.hpp"

namespace tavrel::detail {

ColumnBatch parse_input(const std::string& path, const DataConfig& data, std::size_t min_libsvm_features) {
  if (data.format == "libsvm") return libsvm::parse(path, data, min_libsvm_features);
  return csv::parse(path, data);
}

std::string field_excerpt(std::string_view text) {
  std::string out(1, '\'');
  if (text.size() <= kFieldExcerptBytes) return out.append(printable_text(text)).append(1, '\'');
  // Cut before a UTF-8 continuation byte, never inside a character.
  std::size_t cut = kFieldExcerptBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return out.append(printable_text(text.substr(0, cut)))
      .append("...' (")
      .append(std::to_string(text.size()))
      .append(" bytes)");
}

std::string column_text(std::size_t column, const std::string* name) {
  std::string text = "column " + std::to_string(column);
  if (name != nullptr) text.append(" (").append(field_excerpt(*name)).append(")");
  return text;
}

std::string_view skip_byte_order_mark(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  if (text.starts_with(kMark)) text.remove_prefix(kMark.size());
  return text;
}

std::string read_failure_message(std::string_view reader, const std::string& path, const ReadError& failure) {
  std::string m(reader);
  if (failure == ReadFailure::cannot_open) {
    return m.append(": ").append(describe_cannot_open(path, failure.error_number));
  }
  if (failure == ReadFailure::no_writer) {
    return m.append(": ").append(describe_no_writer(path));
  }
  return m.append(": '").append(path).append("' does not end within ").append(describe_limit(kMaxStreamBytes))
      .append("; larger data must come from a regular file");
}

namespace csv {
namespace {

// Role of a file column: a feature number (>= 0) or one of these.
constexpr std::int32_t kLabel = -1;
constexpr std::int32_t kWeight = -2;
constexpr std::int32_t kIgnored = -3;

std::string_view drop_cr(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

std::string_view trim_blanks(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

bool is_nan_text(std::string_view s) {
  if (s.size() != 3) return false;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  return lower(s[0]) == 'n' && lower(s[1]) == 'a' && lower(s[2]) == 'n';
}

struct RowTargets {
  const std::vector<std::int32_t>* roles;
  std::vector<std::vector<float>>* columns;
  std::vector<float>* labels;
  std::vector<float>* weights;
  const std::string* path;
  const std::vector<std::string>* header;  // the header's names, or null without a header
  const RowLines* lines;
};

// "line 4, column 2 ('b') in 'f.csv'": where row `i`'s field `j` stands,
// counted as the settings count columns and as an editor counts lines.
std::string field_place(const RowTargets& t, std::size_t i, std::size_t j) {
  return "line " + std::to_string(t.lines->line_of(i)) + ", " +
         column_text(j, t.header ? &(*t.header)[j] : nullptr) + " in '" + *t.path + "'";
}

// Parses data row `i` (0-based) and stores its values by column role.
void parse_row(std::string_view line, std::size_t i, const RowTargets& t) {
  const std::vector<std::int32_t>& roles = *t.roles;
  const std::size_t n_cols = roles.size();
  const char* p = line.data();
  const char* const end = p + line.size();
  std::size_t j = 0;
  for (;;) {
    const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
    const char* field_end = comma ? comma : end;
    if (j == n_cols) return;  // later fields are not read
    const std::string_view field = trim_blanks(drop_cr(std::string_view(p, static_cast<std::size_t>(field_end - p))));
    if (field.empty()) {
      throw std::runtime_error("csv::parse: empty field at " + field_place(t, i, j) +
                               "; write missing values as 'nan'");
    }
    float value = 0.0f;
    const FloatField read = read_float_field(field, value);
    if (read == FloatField::overflow) {
      throw std::runtime_error("csv::parse: numeric field " + field_excerpt(field) + " at " + field_place(t, i, j) +
                               " " + kBeyondFloat);
    }
    if (read == FloatField::malformed) {
      if (!is_nan_text(field)) {
        throw std::runtime_error("csv::parse: bad numeric field " + field_excerpt(field) + " at " +
                                 field_place(t, i, j));
      }
      value = std::numeric_limits<float>::quiet_NaN();
    }
    const std::int32_t role = roles[j];
    if (role >= 0) {
      (*t.columns)[static_cast<std::size_t>(role)][i] = value;
    } else if (role == kLabel) {
      (*t.labels)[i] = value;
    } else if (role == kWeight) {
      (*t.weights)[i] = value;
    }
    ++j;
    if (!comma) break;
    p = comma + 1;
  }
  if (j < n_cols) {
    const std::string width = t.header ? "the header has " + std::to_string(n_cols)
                                       : "the first row (line " + std::to_string(t.lines->line_of(0)) + ") has " +
                                             std::to_string(n_cols);
    throw std::runtime_error("csv::parse: column count mismatch in '" + *t.path + "': line " +
                             std::to_string(t.lines->line_of(i)) + " has " + std::to_string(j) +
                             (j == 1 ? " field" : " fields") + " where " + width);
  }
}

}  // namespace

std::vector<std::string_view> split_line(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
}

bool reads_as_value(std::string_view field) {
  float value = 0.0f;
  return read_float_field(field, value) != FloatField::malformed || is_nan_text(field);
}

namespace {

ColumnBatch parse_text(std::string_view text, const std::string& path, const DataConfig& data,
                       detail::Stopwatch& watch) {
  text = skip_byte_order_mark(text);
  std::vector<std::string> names;
  std::size_t data_begin = 0;
  if (data.header) {
    if (text.empty()) throw std::runtime_error("csv::parse: empty file '" + path + "'");
    const std::size_t nl = text.find('\n');
    const std::string_view header_line = drop_cr(text.substr(0, nl));
    // The names end up in model files and in Python strings, which hold
    // UTF-8 only: a stray byte (a Latin-1 header, say) is kept as its \xNN text.
    for (std::string_view field : split_line(header_line)) names.push_back(utf8_text(trim_blanks(drop_cr(field))));
    data_begin = nl == std::string_view::npos ? text.size() : nl + 1;
  }

  // Line index: views into the one buffer, lines of nothing but blanks (or
  // a '\r') skipped as empty ones are, for an editor shows them alike,
  // and each row's line number for messages (the header is line 1).
  std::vector<std::string_view> lines;
  RowLines row_lines;
  row_lines.source = path;
  {
    const char* p = text.data() + data_begin;
    const char* const end = text.data() + text.size();
    std::size_t line_no = data.header ? 2 : 1;
    for (; p < end; ++line_no) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* line_end = nl ? nl : end;
      const std::string_view line = drop_cr(std::string_view(p, static_cast<std::size_t>(line_end - p)));
      if (!trim_blanks(line).empty()) {
        row_lines.add(lines.size(), line_no);
        lines.push_back(line);
      }
      if (!nl) break;
      p = nl + 1;
    }
  }
  if (!data.header && !lines.empty()) {
    const std::size_t n_fields = split_line(lines.front()).size();
    names.reserve(n_fields);
    for (std::size_t c = 0; c < n_fields; ++c) names.push_back(std::string("f").append(std::to_string(c)));
  }
  add_lap<IngestProfiler>(watch, &IngestProfiler::index);

  const std::size_t n_cols = names.size();
  // A complete row has n_cols non-empty fields and the commas between them;
  // a shorter line is sure to fail. Rows past the first such line cannot hold
  // the lowest failing row, so the table is sized without them: a wide header
  // over many short lines must not allocate what the file could never fill.
  if (n_cols > 0) {
    const std::size_t min_row_bytes = 2 * n_cols - 1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].size() < min_row_bytes) {
        lines.resize(i + 1);
        break;
      }
    }
  }
  const std::size_t n_rows = lines.size();
  const std::int64_t label_col = data.label_column;
  const std::int64_t weight_col = data.weight_column;
  // A validation or scored file without the training file's last columns
  // (its weight column, say) ends here: the file and its width are named.
  const auto out_of_range = [&](std::string_view key, std::int64_t column) {
    std::string m = "csv::parse: ";
    m.append(key).append(" out of range: '").append(path).append("' has ");
    m += n_cols == 0 ? std::string("no columns") : std::to_string(n_cols) + " columns, counted from 0";
    m.append(", so data.").append(key).append("=").append(std::to_string(column)).append(" names none");
    return std::runtime_error(m);
  };
  if (label_col < 0 || label_col >= static_cast<std::int64_t>(n_cols)) throw out_of_range("label_column", label_col);
  if (weight_col >= 0 && weight_col >= static_cast<std::int64_t>(n_cols)) {
    throw out_of_range("weight_column", weight_col);
  }
  // One column cannot be both: the labels would silently stay 0.
  if (weight_col == label_col) {
    throw std::runtime_error("csv::parse: weight_column must differ from label_column");
  }

  std::vector<bool> ignored(n_cols, false);
  for (std::int32_t c : data.ignore_columns) {
    if (c >= 0 && static_cast<std::size_t>(c) < n_cols) {
      ignored[static_cast<std::size_t>(c)] = true;
    } else if (c >= 0) {
      // Most likely counted for another file: refused rather than ignored.
      config::key_error("data", "ignore_columns",
                        "column " + std::to_string(c) + " is beyond the " + std::to_string(n_cols) + " columns of '" +
                            path + "'");
    }
  }
  std::vector<std::int32_t> roles(n_cols, kIgnored);
  roles[static_cast<std::size_t>(label_col)] = kLabel;
  if (weight_col >= 0) roles[static_cast<std::size_t>(weight_col)] = kWeight;

  ColumnBatch batch;
  std::int32_t n_features = 0;
  for (std::size_t c = 0; c < n_cols; ++c) {
    if (static_cast<std::int64_t>(c) == label_col || static_cast<std::int64_t>(c) == weight_col || ignored[c]) {
      continue;
    }
    roles[c] = n_features++;
    batch.feature_names.push_back(names[c]);
    batch.feature_columns.push_back(c);
  }
  batch.column_names = std::move(names);
  if (!lines.empty()) batch.first_row_fields = split_line(lines.front()).size();
  batch.row_lines = std::move(row_lines);
  batch.columns.assign(static_cast<std::size_t>(n_features), std::vector<float>(n_rows, 0.0f));
  batch.labels.assign(n_rows, 0.0f);
  if (weight_col >= 0) batch.weights.assign(n_rows, 0.0f);

  const RowTargets targets{&roles,        &batch.columns,
                           &batch.labels, &batch.weights,
                           &path,         data.header ? &batch.column_names : nullptr,
                           &batch.row_lines};
  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  std::atomic<std::uint64_t> first_failure{kNone};
  parallel::for_each_index(n_rows, [&](std::size_t i) {
    try {
      parse_row(lines[i], i, targets);
    } catch (...) {
      std::uint64_t seen = first_failure.load(std::memory_order_relaxed);
      while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
    }
  });

  const std::uint64_t failed = first_failure.load(std::memory_order_relaxed);
  if (failed == kNone) {
    add_lap<IngestProfiler>(watch, &IngestProfiler::parse);
    return batch;
  }
  // Rebuild the lowest failing row's own error on this thread.
  parse_row(lines[failed], failed, targets);
  throw std::runtime_error("csv::parse: malformed row in '" + path + "' at line " +
                           std::to_string(batch.row_lines.line_of(failed)));
}

}  // namespace

ColumnBatch parse(const std::string& path, const DataConfig& data) {
  detail::Stopwatch watch;
  const auto file = read_whole_file(path);
  if (!file) throw std::runtime_error(read_failure_message("csv::parse", path, file.error()));
  add_lap<IngestProfiler>(watch, &IngestProfiler::read);
  return parse_text((*file).view(), path, data, watch);
}

ColumnBatch parse_text(std::string_view text, const std::string& name, const DataConfig& data) {
  detail::Stopwatch watch;
  return parse_text(text, name, data, watch);
}

}  // namespace csv
}  // namespace tavrel::detail
