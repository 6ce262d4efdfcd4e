#include <filesystem>
#include <string>
#include <unordered_set>

#include "config/codec.hpp"
#include "config/schema.hpp"

namespace tavrel::config {
namespace internal {
namespace {

[[noreturn]] void parse_failure(const toml::parse_error& err) {
  throw ConfigError("config: TOML parse error: " + std::string(err.description()));
}

toml::table parse_file_checked(const std::string& path) {
  // The TOML library reads a directory as an empty document; refuse it as unreadable.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw ConfigError("config: TOML parse error: File could not be opened for reading");
  }
  try {
    return toml::parse_file(path);
  } catch (const toml::parse_error& err) {
    parse_failure(err);
  }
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
    record.*(field.member) = std::move(*value);
  });
  for (const auto& [key, node] : table) {
    if (!known.contains(key.str())) key_error(section.name, key.str(), "unknown key");
  }
}

template <class Sections>
void load_from_table(const toml::table& root, Config& config, const Sections& sections) {
  // Every root key must name a section before anything is loaded.
  for (const auto& [key, node] : root) {
    bool found = false;
    std::apply([&](const auto&... s) { ((found = found || s.name == key.str()), ...); }, sections);
    if (!found) throw ConfigError("config: unknown section [" + std::string(key.str()) + "]");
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

Config load_toml(const std::string& path) { return from_table(internal::parse_file_checked(path)); }

Config parse_toml(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& err) {
    internal::parse_failure(err);
  }
  return from_table(root);
}

bool toml_has_section(const std::string& path, std::string_view name) {
  const toml::table root = internal::parse_file_checked(path);
  return root.contains(name);
}

}  // namespace tavrel::config
