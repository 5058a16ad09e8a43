#pragma once

#include <string>
#include <string_view>

namespace halvane::core {

// `bytes` itself when it is valid UTF-8, else lossy_utf8 (core/text.h) of it kept in
// `storage`; for readers that must see every byte of text that may not be UTF-8
// (PCRE2 refuses such text outright).
std::string_view valid_utf8_view(std::string_view bytes, std::string& storage);

}  // namespace halvane::core
