/*
 * Turns a Config into TOML text by walking the same schema that loading uses, so a key listed
 * there is dumped without further code here. Each member is converted to a type the TOML library
 * stores, gathered in one table per section and streamed from the root table.
 */
#include <sstream>

#include "config/codec.hpp"
#include "config/schema.hpp"

namespace tavrel::config {
namespace {

// The TOML value of one key, in the type its codec reads back.
template <class T>
auto to_toml_value(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_same_v<T, float>) {
    // Widening to double is exact, so narrowing it again yields the same float.
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    // For example, 2^64 - 1 is written as -1.
    return static_cast<std::int64_t>(v);  // the same 64 bits, read as signed
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<std::int64_t>(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    toml::array arr;
    for (const auto& s : v) arr.push_back(s);
    return arr;
  } else {
    // A schema field of a new type stops the build here until it gets its own branch.
    static_assert(std::is_same_v<T, std::vector<std::int32_t>>);
    toml::array arr;
    for (const auto i : v) arr.push_back(static_cast<std::int64_t>(i));
    return arr;
  }
}

}  // namespace

std::string dump_toml(const Config& config) {
  toml::table root;
  internal::for_each_section([&](const auto& section) {
    const auto& record = config.*(section.member);
    toml::table table;
    internal::for_each_field(section, [&](const auto& field) {
      table.insert(field.name, to_toml_value(record.*(field.member)));
    });
    root.insert(section.name, std::move(table));
  });
  std::ostringstream out;
  out << root;
  return out.str();
}

}  // namespace tavrel::config
