#include "common/text.hpp"

#include <cstdint>

namespace tavrel {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, 0 when
// none starts there (the bounds of the second byte follow the standard's
// table of well-formed sequences).
std::size_t sequence_length(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  std::uint8_t low = 0x80, high = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    if (b0 == 0xe0) low = 0xa0;   // overlong
    if (b0 == 0xed) high = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    if (b0 == 0xf0) low = 0x90;   // overlong
    if (b0 == 0xf4) high = 0x8f;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
  }
  return n;
}

bool is_control(std::string_view sequence) {
  const auto b0 = static_cast<std::uint8_t>(sequence[0]);
  if (sequence.size() == 1) return b0 < 0x20 || b0 == 0x7f;
  return b0 == 0xc2 && static_cast<std::uint8_t>(sequence[1]) < 0xa0;  // U+0080..U+009F
}

void append_escaped(std::string& out, std::string_view bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
}

// `text` with its stray bytes, and its control characters too when
// `controls`, written as \xNN.
std::string escaped(std::string_view text, bool controls) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence_length(text.substr(i));
    const std::string_view piece = text.substr(i, n == 0 ? 1 : n);
    if (n == 0 || (controls && is_control(piece))) {
      append_escaped(out, piece);
    } else {
      out += piece;
    }
    i += piece.size();
  }
  return out;
}

}  // namespace

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence_length(text.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string printable_text(std::string_view text) { return escaped(text, true); }

std::string utf8_text(std::string_view text) { return escaped(text, false); }

}  // namespace tavrel
