#pragma once
// Text that comes from files and users: names are kept as well-formed UTF-8
// (MessagePack strings, Python strings and terminals all take them as such),
// and a message that quotes such text must not carry bytes a terminal acts
// on or a UTF-8 decoder refuses.

#include <string>
#include <string_view>

namespace tavrel {

// Whether `text` is well-formed UTF-8: no stray continuation bytes, no
// overlong forms, no surrogates, nothing beyond U+10FFFF.
bool is_utf8(std::string_view text);

// `text` for a message: control characters (C0 including NUL, DEL and the C1
// range U+0080..U+009F) and bytes that are not part of well-formed UTF-8 are
// written as \xNN, one per byte; everything else, backslashes included, is
// kept, so that a text escaped twice reads as escaped once.
std::string printable_text(std::string_view text);

// A name read from a file, made UTF-8: each byte that is not part of
// well-formed UTF-8 written as \xNN, everything else kept. Nothing is
// refused, so files written before (a Latin-1 CSV header, a model holding
// it) keep working, and no byte is silently dropped.
std::string utf8_text(std::string_view text);

}  // namespace tavrel
