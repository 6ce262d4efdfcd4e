#pragma once
// Text that comes from files and users: names must be well-formed UTF-8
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

}  // namespace tavrel
