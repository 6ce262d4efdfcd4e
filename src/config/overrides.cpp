/*
 * Applies textual overrides to a Config by walking the schema in config/schema.hpp. Each dotted
 * key is split into section and leaf, the section is looked up among the descriptors, and the
 * leaf's codec parses the text before the member is assigned. A failure leaves as a ConfigError,
 * so a field changes only after its text and its value rule have both passed. resolve() puts the
 * file first and the overrides after it, which is why an override wins over the file.
 */
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/codec.hpp"
#include "config/schema.hpp"

namespace tavrel::config {
namespace internal {

// Splits at the first dot only: "tree.max_depth" gives "tree" and "max_depth", while "tree.a.b"
// gives the leaf "a.b", which matches no field and ends as an unknown key. Both views point into
// `key`, which must outlive them.
std::pair<std::string_view, std::string_view> split_key(std::string_view key) {
  const std::size_t dot = key.find('.');
  if (dot == std::string_view::npos) {
    throw ConfigError("override: key must be dotted (e.g. 'tree.max_depth'): '" + std::string(key) + "'");
  }
  return {key.substr(0, dot), key.substr(dot + 1)};
}

// Sets the field named `leaf` of one section from its text; false when the
// section has no such field. The field is untouched when the text is refused.
template <class SectionT>
bool apply_leaf(Config& config, const SectionT& section, std::string_view leaf, std::string_view value) {
  bool found = false;
  for_each_field(section, [&](const auto& field) {
    // The fold behind for_each_field cannot stop early, so later fields are skipped here.
    if (found || field.name != leaf) return;
    found = true;
    using T = typename std::remove_cvref_t<decltype(field)>::value_type;
    auto parsed = [&] {
      if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        // File names are taken byte for byte.
        if (section.name == "data" && leaf == "valid") return read_string_list(value, false);
      }
      return FieldCodec<T>::from_string(value);
    }();
    // key_error does not return, so *parsed below is reached only with a value.
    if (!parsed) key_error(section.name, leaf, parsed.error());
    if (const std::string refused = value_rule_error(section.name, leaf, *parsed); !refused.empty()) {
      key_error(section.name, leaf, refused);
    }
    (config.*(section.member)).*(field.member) = std::move(*parsed);
  });
  return found;
}

template <class Sections>
void apply_override(Config& config, std::string_view key, std::string_view value, const Sections& sections) {
  // Plain names rather than a structured binding, which clang 14's lambdas cannot capture.
  const std::pair<std::string_view, std::string_view> parts = split_key(key);
  const std::string_view section_name = parts.first;
  const std::string_view leaf = parts.second;
  bool section_found = false;
  std::apply(
      [&](const auto&... s) {
        (
            [&](const auto& section) {
              if (section_found || section.name != section_name) return;
              section_found = true;
              // A refused text has already thrown inside apply_leaf; false therefore means only
              // that the leaf is unknown.
              if (!apply_leaf(config, section, leaf, value)) key_error(section.name, leaf, "unknown key");
            }(s),
            ...);
      },
      sections);
  if (!section_found) throw ConfigError("override: unknown section '" + std::string(section_name) + "'");
}

}  // namespace internal

void apply_overrides(Config& config, const std::vector<Override>& overrides) {
  for (const Override& o : overrides) internal::apply_override(config, o.key, o.value, internal::all_sections);
}

Config resolve(const std::string& path, const std::vector<Override>& overrides, std::vector<std::string>* given) {
  Config config = path.empty() ? Config{} : load_toml(path, given);
  apply_overrides(config, overrides);
  if (given != nullptr) {
    // Reached only once every override was accepted. A key set by both the file and an override is
    // listed twice.
    for (const Override& o : overrides) given->push_back(o.key);
  }
  return config;
}

}  // namespace tavrel::config
