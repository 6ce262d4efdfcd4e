#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>

#include "common/file_buffer.hpp"
#include "common/file_error.hpp"
#include "common/paths.hpp"

#include "config/codec.hpp"
#include "config/schema.hpp"

namespace tavrel::config {
namespace internal {
namespace {

// The TOML library walks nested tables and arrays recursively (parsing
// arrays and inline tables, settling every node's source region, destroying
// the tree): a key or header of thousands of parts would overflow the stack.
// Real configurations nest two or three levels.
constexpr std::size_t kMaxTomlNesting = 128;
// A configuration arriving through a pipe is read up to this size.
constexpr std::size_t kMaxConfigStreamBytes = std::size_t{16} << 20;

[[noreturn]] void parse_failure(std::string_view description) {
  throw ConfigError("config: TOML parse error: " + std::string(description));
}

// The description, then where: the file (when the text came from one) and
// the line and column, as "('run.toml' line 3, column 7)".
[[noreturn]] void parse_failure(std::string_view description, const toml::source_position& at,
                                std::string_view path) {
  std::string where = " (";
  if (!path.empty()) where.append("'").append(printable_path(path)).append("' ");
  where.append("line ").append(std::to_string(at.line)).append(", column ").append(std::to_string(at.column));
  parse_failure(std::string(description) + where + ")");
}

[[noreturn]] void parse_failure(const toml::parse_error& err, std::string_view path) {
  parse_failure(err.description(), err.source().begin, path);
}

// The line and column of text[offset] as the library counts them: from 1,
// columns in code points, a leading byte-order mark not counted.
toml::source_position position_of(std::string_view text, std::size_t offset) {
  std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  toml::source_position at{1, 1};
  for (std::size_t i = start; i < offset && i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (text[i] == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++at.column;  // not a continuation byte: a code point starts here
    }
  }
  return at;
}

// Index just past the string that starts at text[i] (a quote character);
// a multi-line string ends at its closing run of quotes (at most 5 long, the
// first ones belonging to the string), a single-line one before its newline.
std::size_t skip_string(std::string_view text, std::size_t i) {
  const char q = text[i];
  const bool basic = q == '"';
  if (text.substr(i, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''")) {
    std::size_t j = i + 3;
    while (j < text.size()) {
      if (basic && text[j] == '\\') {
        j += 2;
      } else if (text[j] == q && text.substr(j, 3) == text.substr(i, 3)) {
        std::size_t run = 0;
        while (j + run < text.size() && text[j + run] == q && run < 5) ++run;
        return j + run;
      } else {
        ++j;
      }
    }
    return text.size();
  }
  std::size_t j = i + 1;
  while (j < text.size() && text[j] != '\n') {
    if (basic && text[j] == '\\') {
      j += 2;
      continue;
    }
    if (text[j] == q) return j + 1;
    ++j;
  }
  return std::min(j, text.size());
}

// Where the nesting of tables and arrays the text would build first passes
// `limit` levels, the root table being level 1 (the offset of the bracket,
// brace or dot that opens the container beyond it), or
// std::string_view::npos. Each table header part, each dot of a dotted key,
// each array and each inline table opens one container inside the one that
// holds it (an array of tables two: the array and its table); scalars and
// the keys that name them open none. Strings and comments are skipped; text
// the library would refuse may be counted too (an upper bound).
std::size_t nesting_beyond(std::string_view text, std::size_t limit) {
  struct Open {
    std::size_t level;  // of the array or inline table itself
    bool table;
  };
  std::vector<Open> open;
  std::size_t header = 1;        // level of the current [table] (the root: 1)
  std::size_t beyond = std::string_view::npos;
  bool in_key = true;            // reading a key (statement start, or after '{' / ',' in an inline table)
  bool statement_start = true;   // nothing but blanks yet on a top-level line
  std::size_t key_tables = 0;    // tables the dots of the current key opened
  std::size_t holder = 1;        // level of the container that holds the value being read
  const auto note = [&](std::size_t level, std::size_t at) {
    if (level > limit && beyond == std::string_view::npos) beyond = at;
  };

  // The library skips a leading byte-order mark: a header after it is one.
  for (std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
       i < text.size() && beyond == std::string_view::npos;) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      statement_start = false;
      i = skip_string(text, i);
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '\n' && open.empty()) {
      in_key = true;
      statement_start = true;
      key_tables = 0;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (statement_start && open.empty() && c == '[') {
      // A table header: a table per part below the root, and for an array
      // of tables the array and then its table.
      std::size_t level = 2;
      std::size_t j = i + 1;
      note(level, i);
      if (j < text.size() && text[j] == '[') {
        note(++level, j);
        ++j;
      }
      while (j < text.size() && text[j] != ']' && text[j] != '\n' && text[j] != '#') {
        if (text[j] == '"' || text[j] == '\'') {
          j = skip_string(text, j);
          continue;
        }
        if (text[j] == '.') note(++level, j);
        ++j;
      }
      header = level;
      statement_start = false;
      i = j;
      continue;
    }
    statement_start = false;
    const std::size_t table = open.empty() ? header : open.back().level;
    if (in_key) {
      if (c == '.') {
        note(table + ++key_tables, i);
      } else if (c == '=') {
        in_key = false;
        holder = table + key_tables;
      } else if (c == '}' && !open.empty()) {
        open.pop_back();  // an empty inline table
        in_key = false;
        if (!open.empty()) holder = open.back().level;
      }
      ++i;
      continue;
    }
    if (c == '[' || c == '{') {
      open.push_back({holder + 1, c == '{'});
      note(holder + 1, i);
      holder = holder + 1;
      if (c == '{') {
        in_key = true;
        key_tables = 0;
      }
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
      if (!open.empty()) holder = open.back().level;
    } else if (c == ',' && !open.empty()) {
      if (open.back().table) {
        in_key = true;
        key_tables = 0;
      } else {
        holder = open.back().level;
      }
    }
    ++i;
  }
  return beyond;
}

toml::table parse_checked(std::string_view text, std::string_view source) {
  if (const std::size_t at = nesting_beyond(text, kMaxTomlNesting); at != std::string_view::npos) {
    parse_failure("keys, tables and arrays nest deeper than " + std::to_string(kMaxTomlNesting) + " levels",
                  position_of(text, at), source);
  }
  try {
    return toml::parse(text, source);
  } catch (const toml::parse_error& err) {
    parse_failure(err, source);
  }
}

toml::table parse_file_checked(const std::string& path) {
  // Only a regular file or a pipe holds a document: the TOML library would
  // read a directory or a device such as /dev/zero as an empty one. A file
  // that cannot be opened is no parse error: it is said as the readers say
  // it, naming the file and the system's reason (a FileError with its
  // errno), or what the path is instead.
  const auto unopenable = [&](int error_number) {
    throw FileError("config: " + detail::describe_cannot_open(printable_path(path), error_number), error_number,
                    path);
  };
  if (path_defect(path) == PathDefect::nul) parse_failure(describe_path_defect(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) unopenable(errno);
  if (S_ISDIR(st.st_mode)) unopenable(EISDIR);
  if (!(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
    throw std::runtime_error("config: cannot open '" + printable_path(path) + "': not a regular file or a named pipe");
  }
  const auto file = detail::read_whole_file(path, kMaxConfigStreamBytes);
  if (!file) {
    if (file.error() == detail::ReadFailure::cannot_open) unopenable(file.error().error_number);
    if (file.error() == detail::ReadFailure::no_writer) {
      parse_failure(detail::describe_no_writer(path));
    }
    parse_failure("'" + path + "' does not end within " + detail::describe_limit(kMaxConfigStreamBytes));
  }
  return parse_checked((*file).view(), path);
}

}  // namespace

// One section's keys: the known keys' values in schema order, then the first
// unknown key in the table's (byte) order.
template <class SectionT>
void load_section(const toml::table& table, Config& config, const SectionT& section) {
  auto& record = config.*(section.member);
  std::unordered_set<std::string_view> known;
  for_each_field(section, [&](const auto& field) {
    using T = typename std::remove_cvref_t<decltype(field)>::value_type;
    known.insert(field.name);
    const toml::node* node = table.get(field.name);
    if (node == nullptr) return;
    auto value = FieldCodec<T>::from_toml(*node);
    if (!value) key_error(section.name, field.name, value.error());
    if (const std::string refused = value_rule_error(section.name, field.name, *value); !refused.empty()) {
      key_error(section.name, field.name, refused);
    }
    record.*(field.member) = std::move(*value);
  });
  for (const auto& [key, node] : table) {
    if (!known.contains(key.str())) key_error(section.name, key.str(), "unknown key");
  }
}

template <class Sections>
void load_from_table(const toml::table& root, Config& config, const Sections& sections) {
  // Every root key must name a section before anything is loaded.
  for (const auto& entry : root) {
    const std::string_view key = entry.first.str();  // not a structured binding: clang 14 lambdas cannot capture one
    bool found = false;
    std::apply([&](const auto&... s) { ((found = found || s.name == key), ...); }, sections);
    if (!found) throw ConfigError("config: unknown section [" + std::string(key) + "]");
  }
  std::apply(
      [&](const auto&... s) {
        (
            [&](const auto& section) {
              // A section name holding something other than a table is ignored.
              if (const auto* table = root.get_as<toml::table>(section.name)) load_section(*table, config, section);
            }(s),
            ...);
      },
      sections);
}

}  // namespace internal

Config from_table(const toml::table& root) {
  Config config;
  internal::load_from_table(root, config, internal::all_sections);
  return config;
}

Config load_toml(const std::string& path) { return load_toml(path, nullptr); }

Config load_toml(const std::string& path, std::vector<std::string>* given) {
  const toml::table root = internal::parse_file_checked(path);
  Config config = from_table(root);
  if (given != nullptr) {
    for (const auto& section : root) {
      const auto* table = section.second.as_table();
      if (table == nullptr) continue;
      const std::string prefix = std::string(section.first.str()) + ".";
      for (const auto& key : *table) given->push_back(prefix + std::string(key.first.str()));
    }
  }
  return config;
}

Config parse_toml(std::string_view text) { return from_table(internal::parse_checked(text, {})); }

bool toml_has_section(const std::string& path, std::string_view name) {
  const toml::table root = internal::parse_file_checked(path);
  return root.contains(name);
}

}  // namespace tavrel::config
