#pragma once
// Value codecs of the configuration: one FieldCodec<T> per value type, read
// from a TOML node (files) or from a text (overrides). Conversions return a
// value or a message without section and key; the caller adds those and
// throws. Only config/*.cpp (and the config tests) include this header, so
// the TOML library stays out of every other translation unit.

#include <cstdint>
#include "common/expected.hpp"
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "config/config.hpp"

namespace tavrel::config::internal {

template <class T>
struct FieldCodec;

#define TAVREL_DECLARE_CODEC(T)                                       \
  template <>                                                         \
  struct FieldCodec<T> {                                              \
    static Expected<T, std::string> from_toml(const toml::node& node); \
    static Expected<T, std::string> from_string(std::string_view text); \
  };

TAVREL_DECLARE_CODEC(std::string)
TAVREL_DECLARE_CODEC(bool)
TAVREL_DECLARE_CODEC(std::int32_t)
TAVREL_DECLARE_CODEC(std::uint8_t)
TAVREL_DECLARE_CODEC(std::uint32_t)
TAVREL_DECLARE_CODEC(std::uint64_t)
TAVREL_DECLARE_CODEC(float)
TAVREL_DECLARE_CODEC(std::vector<std::string>)
TAVREL_DECLARE_CODEC(std::vector<std::int32_t>)
#undef TAVREL_DECLARE_CODEC

// Text codecs of the numeric types, shared by the FieldCodec specialisations.
Expected<std::int32_t, std::string> read_int_from_string(std::string_view text);
template <class U>
Expected<U, std::string> read_uint_from_string(std::string_view text);
Expected<float, std::string> read_float_from_string(std::string_view text);

// A comma-separated list of strings: empty for the empty text, and an empty
// entry refused. `trim` drops the blanks (' ', '\t') around each entry, as
// FieldCodec does for names and groups; paths (data.valid) keep theirs, as
// data.train does.
Expected<std::vector<std::string>, std::string> read_string_list(std::string_view text, bool trim);

// The rules of a key beyond those of its type, applied wherever a value is
// read (TOML files, overrides, hence Python's params): the message for a
// value the key cannot take, or "" for one it can. tree.interaction_constraints
// takes entries of one or more feature ids (decimal digits, below 2^32,
// blanks around them dropped) joined by '+', or ',' within a TOML entry.
std::string value_rule_error(std::string_view section, std::string_view key, const std::vector<std::string>& value);
template <class T>
std::string value_rule_error(std::string_view, std::string_view, const T&) {
  return {};
}
// "" when `entry` is such a group, else the message naming it.
std::string interaction_entry_error(std::string_view entry);

}  // namespace tavrel::config::internal

namespace tavrel::config {
// A default Config filled from a parsed root table.
Config from_table(const toml::table& root);
}  // namespace tavrel::config
