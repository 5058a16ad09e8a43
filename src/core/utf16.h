#pragma once
// UTF-16 little-endian text, as Windows programs (and the RDP clipboard) exchange it.
// Pure and thread-safe.

#include <string>
#include <string_view>

namespace halvane::core {

// UTF-16 little-endian, the text of Windows clipboards. utf16le_from_utf8 decodes as
// next_code_point does (an invalid byte becomes U+FFFD) and ends with a NUL unit when
// `nul_terminated`; utf16le_to_utf8 stops at the first NUL unit (or the end), turns a
// lone surrogate into U+FFFD and ignores an odd last byte.
std::string utf16le_from_utf8(std::string_view utf8, bool nul_terminated);
std::string utf16le_to_utf8(std::string_view utf16le);

}  // namespace halvane::core
