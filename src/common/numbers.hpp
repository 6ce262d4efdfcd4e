#pragma once
// Locale-independent number text. A host program (Python) may change
// LC_NUMERIC, so nothing here goes through printf or plain strtof. Every
// formatter writes a NaN as "nan", never with a sign (the tree dump adds the
// sign itself).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

// Shortest text that reads back to the same value ("0.1", "1e-05", "nan", "inf").
std::string format_shortest(float value);
std::string format_shortest(double value);

// Fixed notation with `precision` decimals ("0.41" for 0.4123 and precision 2).
std::string format_fixed(double value, int precision);

// %.17g-style text: 17 significant digits, trailing zeros dropped,
// exponent as e+NN / e-NN when the exponent is below -4 or at least 17.
std::string format_general17(double value);

// strtof / strtod in the "C" locale. `consumed` receives the number of bytes
// read (0 when no number could be read). Accepts what strtof accepts: leading
// white space, a sign, decimal or hexadecimal digits, inf, infinity, nan.
float c_strtof(std::string_view text, std::size_t& consumed);
double c_strtod(std::string_view text, std::size_t& consumed);

// A data file's field as a float: the whole text in std::from_chars' general
// format (no sign but '-', no hexadecimal), rounded as a conversion to float
// rounds, so a value below half the smallest subnormal becomes a zero of its
// sign and one that rounds to the largest float becomes it. `overflow`: the
// value lies beyond the float range even after rounding; `malformed`: the
// text is no number of that format. `value` is set only for `ok`.
enum class FloatField { ok, malformed, overflow };
FloatField read_float_field(std::string_view text, float& value);

// The whole text as a float, or nothing when any byte is left unread.
std::optional<float> parse_float_exact(std::string_view text);
std::optional<double> parse_double_exact(std::string_view text);

}  // namespace tavrel
