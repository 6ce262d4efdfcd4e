#pragma once
// Whether this test program is built with AddressSanitizer (GCC names it by
// a macro, clang by a feature).

namespace tavrel::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace tavrel::test
