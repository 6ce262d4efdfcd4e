/*
 * Turns one configuration value, given as a parsed TOML node or as text, into a typed C++ value.
 * Each FieldCodec pairs from_toml with from_string. Integers on both routes first become a signed
 * 64-bit value (integer_of for nodes, parse_int64 for text) and are then narrowed with a range
 * check, so nothing wraps silently. A refused value comes back as the error side of Expected, with
 * a message that does not name the key; key_error adds section and key and throws.
 * value_rule_error works on a list already converted and judges its content rather than its type.
 * No state is kept between calls.
 */
#include "config/codec.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "common/numbers.hpp"

namespace tavrel::config::internal {
namespace {

using tavrel::unexpected;

// 2^63 is exact as a double, while the largest int64 is not and would round up to it. Hence the
// bound is compared with >= and not with > against the maximum.
constexpr double kTwoPow63 = 9223372036854775808.0;
// Up to this magnitude every integer has an exact double.
constexpr std::int64_t kTwoPow53 = std::int64_t{1} << 53;

// The 64-bit integer a node stands for under the integer rules: an integer,
// a boolean (0/1), or a finite whole float in [-2^63, 2^63).
std::optional<std::int64_t> integer_of(const toml::node& node) {
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* b = node.as_boolean()) return b->get() ? 1 : 0;
  if (const auto* f = node.as_floating_point()) {
    const double d = f->get();
    // Must come before the cast: converting NaN, an infinity or a value outside the int64 range is
    // undefined behaviour. -2^63 itself fits and passes.
    if (!std::isfinite(d) || d < -kTwoPow63 || d >= kTwoPow63) return std::nullopt;
    const auto v = static_cast<std::int64_t>(d);
    // The cast drops the fraction, so a value that does not survive the way back was not whole:
    // 2.5 becomes 2 and is refused, 3.0 becomes 3 and is kept.
    if (static_cast<double>(v) != d) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// The upper bound is unsigned so that the maximum of uint64_t can be printed, the lower one signed
// for the minimum of int32_t.
std::string range_message(std::int64_t lo, std::uint64_t hi) {
  return "out of range (expected " + std::to_string(lo) + ".." + std::to_string(hi) + ")";
}

// Values beyond the member's range are refused rather than truncated.
Expected<std::int32_t, std::string> int32_of(std::int64_t v) {
  using L = std::numeric_limits<std::int32_t>;
  if (v < L::min() || v > L::max()) return unexpected(range_message(L::min(), L::max()));
  return static_cast<std::int32_t>(v);
}

template <class U>
Expected<U, std::string> unsigned_of(std::int64_t v) {
  // Tested before the cast below, which would turn -1 into 2^64-1, a value that uint64_t would
  // accept.
  if (v < 0) return unexpected(std::string("must be non-negative"));
  // For uint8_t, 256 is refused with "expected 0..255". For uint64_t this never holds, as v is at
  // most 2^63-1.
  if (static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max())
    return unexpected(range_message(0, std::numeric_limits<U>::max()));
  return static_cast<U>(v);
}

template <class U>
Expected<U, std::string> unsigned_from_toml(const toml::node& node) {
  const auto v = integer_of(node);
  if (!v) return unexpected(std::string("wrong type (expected integer)"));
  return unsigned_of<U>(*v);
}

std::string quoted(std::string_view prefix, std::string_view text) {
  std::string m(prefix);
  m += '\'';
  m += text;
  m += '\'';
  return m;
}

// Strict decimal integer: an optional '-', then digits, nothing else.
std::optional<std::int64_t> parse_int64(std::string_view text) {
  std::int64_t v = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  if (first == last) return std::nullopt;
  // from_chars skips no blanks, takes no leading '+' and ignores the locale. It stops at the first
  // character that does not fit, so "12abc" or "3.0" leaves ptr short of last and is refused; a
  // number beyond 64 bits sets ec.
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc{} || ptr != last) return std::nullopt;
  return v;
}

// `text` without the blanks (' ', '\t') at either end.
std::string_view trim_blanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // A non-blank character exists here, so the second search cannot fail. For " 7 " both positions
  // are 1 and the length is 1.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Splits at every ',' (an empty text gives one empty item).
std::vector<std::string_view> split_commas(std::string_view text) {
  // The items are views into `text`, which must outlive them. "a,,b" gives "a", "" and "b", and a
  // trailing comma gives a last empty item; refusing those is left to the callers.
  std::vector<std::string_view> items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      items.push_back(text.substr(start));
      return items;
    }
    items.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace

Expected<std::int32_t, std::string> read_int_from_string(std::string_view text) {
  const auto v = parse_int64(text);
  // Bad syntax and a number outside 32 bits share one message here, unlike the unsigned reader,
  // which reports the range.
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return unexpected(quoted("cannot parse integer from ", text));
  return static_cast<std::int32_t>(*v);
}

template <class U>
Expected<U, std::string> read_uint_from_string(std::string_view text) {
  // Reading through a signed value lets "-1" be answered with "must be non-negative". It also
  // means that 2^63 and above fail to parse, even for uint64_t.
  const auto v = parse_int64(text);
  if (!v) return unexpected(quoted("cannot parse integer from ", text));
  return unsigned_of<U>(*v);
}
// The template's body is in this source file, so other files can link only against the types
// instantiated here; a further unsigned type needs its own line.
template Expected<std::uint8_t, std::string> read_uint_from_string<std::uint8_t>(std::string_view);
template Expected<std::uint32_t, std::string> read_uint_from_string<std::uint32_t>(std::string_view);
template Expected<std::uint64_t, std::string> read_uint_from_string<std::uint64_t>(std::string_view);

Expected<float, std::string> read_float_from_string(std::string_view text) {
  // An empty text (a script's unset variable) is refused, as for the
  // whole-number keys, rather than read as 0.
  std::size_t used = 0;
  const float v = c_strtof(text, used);
  // Both tests are needed: for an empty text, used and size are both 0 and the second alone would
  // pass. The second refuses trailing characters, as in "0.5x".
  if (used == 0 || used != text.size()) return unexpected(quoted("cannot parse float from ", text));
  return v;
}

Expected<std::vector<std::string>, std::string> read_string_list(std::string_view text, bool trim) {
  std::vector<std::string> out;
  // Returned before the split, which would give one empty item and so an error instead of an empty
  // list.
  if (text.empty()) return out;
  for (const auto item : split_commas(text)) {
    const std::string_view entry = trim ? trim_blanks(item) : item;
    // Refuses "a,,b" and "a,". With trim, an entry of blanks alone counts as empty too; without
    // it, such an entry is kept.
    if (entry.empty()) return unexpected(std::string("empty value in comma-separated list"));
    out.emplace_back(entry);
  }
  return out;
}

// ---- string ----
Expected<std::string, std::string> FieldCodec<std::string>::from_toml(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return unexpected(std::string("wrong type"));
}
Expected<std::string, std::string> FieldCodec<std::string>::from_string(std::string_view text) {
  return std::string(text);
}

// ---- bool ----
Expected<bool, std::string> FieldCodec<bool>::from_toml(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  // Any non-zero integer is true here, whereas the text form takes only 1 and 0.
  if (const auto* i = node.as_integer()) return i->get() != 0;
  return unexpected(std::string("wrong type"));
}
Expected<bool, std::string> FieldCodec<bool>::from_string(std::string_view text) {
  // The match is exact: "True" or " true" is refused.
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return unexpected(quoted("expected true/false, got ", text));
}

// ---- int32 ----
Expected<std::int32_t, std::string> FieldCodec<std::int32_t>::from_toml(const toml::node& node) {
  const auto v = integer_of(node);
  if (!v) return unexpected(std::string("wrong type"));
  return int32_of(*v);
}
Expected<std::int32_t, std::string> FieldCodec<std::int32_t>::from_string(std::string_view text) {
  return read_int_from_string(text);
}

// ---- unsigned ----
Expected<std::uint8_t, std::string> FieldCodec<std::uint8_t>::from_toml(const toml::node& node) {
  return unsigned_from_toml<std::uint8_t>(node);
}
Expected<std::uint8_t, std::string> FieldCodec<std::uint8_t>::from_string(std::string_view text) {
  return read_uint_from_string<std::uint8_t>(text);
}
Expected<std::uint32_t, std::string> FieldCodec<std::uint32_t>::from_toml(const toml::node& node) {
  return unsigned_from_toml<std::uint32_t>(node);
}
Expected<std::uint32_t, std::string> FieldCodec<std::uint32_t>::from_string(std::string_view text) {
  return read_uint_from_string<std::uint32_t>(text);
}
Expected<std::uint64_t, std::string> FieldCodec<std::uint64_t>::from_toml(const toml::node& node) {
  return unsigned_from_toml<std::uint64_t>(node);
}
Expected<std::uint64_t, std::string> FieldCodec<std::uint64_t>::from_string(std::string_view text) {
  return read_uint_from_string<std::uint64_t>(text);
}

// ---- float ----
Expected<float, std::string> FieldCodec<float>::from_toml(const toml::node& node) {
  if (const auto* f = node.as_floating_point()) return static_cast<float>(f->get());
  if (const auto* i = node.as_integer()) {
    const std::int64_t v = i->get();
    // Within this bound the step to double is exact and only the one to float rounds: 16777217
    // becomes 16777216. Larger integers fall through to the error, as booleans do.
    if (v >= -kTwoPow53 && v <= kTwoPow53) return static_cast<float>(static_cast<double>(v));
  }
  return unexpected(std::string("wrong type (expected float)"));
}
Expected<float, std::string> FieldCodec<float>::from_string(std::string_view text) {
  return read_float_from_string(text);
}

// ---- list of strings ----
Expected<std::vector<std::string>, std::string> FieldCodec<std::vector<std::string>>::from_toml(
    const toml::node& node) {
  // A lone string is not taken as a list of one. Entries are kept as written, blanks and empty
  // strings included, unlike those of the text form.
  const auto* arr = node.as_array();
  if (!arr) return unexpected(std::string("must be an array of strings"));
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (const auto& item : *arr) {
    const auto* s = item.as_string();
    if (!s) return unexpected(std::string("items must be strings"));
    out.push_back(s->get());
  }
  return out;
}
Expected<std::vector<std::string>, std::string> FieldCodec<std::vector<std::string>>::from_string(
    std::string_view text) {
  return read_string_list(text, true);
}

// ---- list of int32 ----
Expected<std::vector<std::int32_t>, std::string> FieldCodec<std::vector<std::int32_t>>::from_toml(
    const toml::node& node) {
  const auto* arr = node.as_array();
  if (!arr) return unexpected(std::string("must be an array of ints"));
  std::vector<std::int32_t> out;
  out.reserve(arr->size());
  for (const auto& item : *arr) {
    const auto v = integer_of(item);
    if (!v) return unexpected(std::string("items must be integers"));
    const auto narrowed = int32_of(*v);
    // Reads as "items out of range (expected -2147483648..2147483647)".
    if (!narrowed) return unexpected("items " + narrowed.error());
    out.push_back(*narrowed);
  }
  return out;
}
Expected<std::vector<std::int32_t>, std::string> FieldCodec<std::vector<std::int32_t>>::from_string(
    std::string_view text) {
  // An empty value is an empty list, as for the lists of strings, so that an
  // override can clear a list that a file set.
  std::vector<std::int32_t> out;
  if (text.empty()) return out;
  // "1, 0" as written by hand: the blanks around an entry are not part of it.
  for (const auto item : split_commas(text)) {
    const std::string_view entry = trim_blanks(item);
    // An entry of blanks alone fails either way; passing the untrimmed item makes the message
    // quote what was written, as ' ' for the middle of "1, ,2".
    const auto v = read_int_from_string(entry.empty() ? item : entry);
    if (!v) return unexpected(v.error());
    out.push_back(*v);
  }
  return out;
}

// Returns an empty string when the entry is well formed, else the message for the first bad piece.
std::string interaction_entry_error(std::string_view entry) {
  // Cut at '+' and ',' (a TOML entry may join with either); every piece,
  // without the blanks around it, is a feature id: decimal digits alone,
  // within 32 bits. A sign, a fraction or trailing letters would otherwise
  // be read as some other group (the growers read ids leniently, as model
  // files made before this check may hold them).
  const auto not_a_group = [&] {
    return quoted("", entry) + " is not a group of feature ids joined by '+' (whole numbers from 0, as in '0+1')";
  };
  std::size_t start = 0;
  for (;;) {
    // The min turns npos into the entry's size, so the last piece runs to the end and the test
    // below ends the loop. For "0+1" end is 1, then 3.
    const std::size_t end = std::min(entry.find_first_of("+,", start), entry.size());
    const std::string_view id = trim_blanks(entry.substr(start, end - start));
    if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) return not_a_group();
    const auto value = parse_int64(id);
    // The piece holds digits alone, so a failed parse can only mean overflow of 64 bits, and both
    // cases get the same message. 4294967295 is still accepted.
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) {
      return quoted("", entry) + " names feature id " + std::string(id) + ", beyond the largest id " +
             std::to_string(std::numeric_limits<std::uint32_t>::max());
    }
    // After a trailing separator, as in "0+", end is 1 and not the size 2, so one more round finds
    // an empty piece and refuses it.
    if (end == entry.size()) return {};
    start = end + 1;
  }
}

std::string value_rule_error(std::string_view section, std::string_view key, const std::vector<std::string>& value) {
  // Only this key has a rule on its content; for any other the empty result means no objection.
  if (section != "tree" || key != "interaction_constraints") return {};
  for (const std::string& entry : value) {
    if (std::string message = interaction_entry_error(entry); !message.empty()) return message;
  }
  return {};
}

}  // namespace tavrel::config::internal

namespace tavrel::config {

// Never returns normally. The text has the form "config: [tree].interaction_constraints: message".
void key_error(std::string_view section, std::string_view key, std::string_view message) {
  std::string text = "config: [";
  text += section;
  text += "].";
  text += key;
  text += ": ";
  text += message;
  throw ConfigError(text);
}

}  // namespace tavrel::config
