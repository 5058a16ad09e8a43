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

// Standard padded base64 written straight into a caller's buffer, which must hold
// base64_encoded_size(bytes.size()) characters; answers the end of what was written.
// Several calls can continue one stream only where each but the last takes a multiple
// of 3 bytes. Vectorised where the processor allows; same output everywhere.
std::size_t base64_encoded_size(std::size_t byte_count);
char* base64_encode_into(std::span<const std::uint8_t> bytes, char* out);

// Failures describe the first fault: "Invalid symbol {byte}, offset {offset}.",
// "Invalid input length.", "Invalid padding", "Invalid last symbol {byte}, offset
// {offset}." (bytes in decimal, offsets 0-based).
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                Base64Alphabet alphabet = Base64Alphabet::Standard);

}  // namespace halvane::core
