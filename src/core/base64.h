#pragma once
// Strict base64 (RFC 4648) in the standard and the URL-safe alphabet. Decoding is
// canonical: "=" padding is required where the length calls for it, the unused bits of
// the last symbol must be zero, and nothing outside the alphabet is accepted (no blanks
// or line breaks). Pure and thread-safe.

#include "core/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::core {

enum class Base64Alphabet { Standard, UrlSafe };

// With `pad` false the trailing "=" are left out.
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          bool pad = true);

// Failures describe the first fault: "Invalid symbol {byte}, offset {offset}.",
// "Invalid input length.", "Invalid padding", "Invalid last symbol {byte}, offset
// {offset}." (bytes in decimal, offsets 0-based).
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                Base64Alphabet alphabet = Base64Alphabet::Standard);

}  // namespace halvane::core
