/*
 * Converts floating-point numbers to text and back through std::to_chars, std::from_chars and the
 * strtof and strtod variants that take an explicit locale, so the process's current locale plays
 * no part. The C-style wrappers report how many bytes they read, and the whole-text parsers
 * compare that count with the input's length to reject leftovers. The field reader relies on
 * from_chars and turns to strtof only for values out of range.
 */
#include "common/numbers.hpp"

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <system_error>

namespace tavrel {
namespace {

// Created on the first call, once even if several threads arrive together, and kept for the life
// of the process.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

template <class T>
std::string shortest(T value) {
  // The text form of a NaN has no sign, whatever bit pattern it carries.
  if (std::isnan(value)) return "nan";
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  return std::string(buf.data(), res.ptr);
}

}  // namespace

std::string format_shortest(float value) { return shortest(value); }
std::string format_shortest(double value) { return shortest(value); }

std::string format_fixed(double value, int precision) {
  if (std::isnan(value)) return "nan";
  std::array<char, 400> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, precision);
  // A negative value with 309 integer digits leaves room for 89 decimals in the 400 bytes. Text
  // that does not fit falls back to the shortest form, which ignores the precision.
  if (res.ec != std::errc{}) return shortest(value);
  return std::string(buf.data(), res.ptr);
}

std::string format_general17(double value) {
  if (std::isnan(value)) return "nan";
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::general, 17);
  return std::string(buf.data(), res.ptr);
}

float c_strtof(std::string_view text, std::size_t& consumed) {
  const std::string owned(text);  // strtof needs a terminated string
  char* end = nullptr;
  const float v = strtof_l(owned.c_str(), &end, c_locale());
  // A zero byte inside the text ends the conversion there, so the count stays below the text's
  // size.
  consumed = static_cast<std::size_t>(end - owned.c_str());
  return v;
}

double c_strtod(std::string_view text, std::size_t& consumed) {
  const std::string owned(text);
  char* end = nullptr;
  const double v = strtod_l(owned.c_str(), &end, c_locale());
  consumed = static_cast<std::size_t>(end - owned.c_str());
  return v;
}

FloatField read_float_field(std::string_view text, float& value) {
  const char* const end = text.data() + text.size();
  const auto res = std::from_chars(text.data(), end, value);
  // from_chars moves past a well-formed number even when it is out of range, so "1e99" gets
  // through here and "1e99x" does not.
  if (res.ptr != end || res.ec == std::errc::invalid_argument) return FloatField::malformed;
  if (res.ec == std::errc{}) return FloatField::ok;
  // Out of range: from_chars leaves the value alone both below the smallest
  // subnormal and above the largest float; strtof rounds the same digits
  // into a signed zero or an infinity.
  std::size_t used = 0;
  const float rounded = c_strtof(text, used);
  if (used != text.size()) return FloatField::malformed;
  // "1e99" becomes an infinity and is reported as overflow, while "-1e-60" becomes -0 and is
  // accepted.
  if (std::isinf(rounded)) return FloatField::overflow;
  value = rounded;
  return FloatField::ok;
}

// Unlike read_float_field, this takes a value out of range as strtof rounds it: "1e99" returns an
// infinity.
std::optional<float> parse_float_exact(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t used = 0;
  const float v = c_strtof(text, used);
  if (used == 0 || used != text.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_double_exact(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t used = 0;
  const double v = c_strtod(text, used);
  if (used == 0 || used != text.size()) return std::nullopt;
  return v;
}

}  // namespace tavrel
