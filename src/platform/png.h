#pragma once
// PNG encoding of 8-bit RGBA pixels into memory (libpng).

#include "core/result.h"

#include <cstdint>
#include <span>
#include <string>

namespace halvane::platform {

// `rgba` holds width x height pixels of 4 bytes (R, G, B, A), rows top to bottom
// without padding. The PNG file's bytes, or libpng's reason it could not make them.
core::Result<std::string> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                          std::span<const std::uint8_t> rgba);

}  // namespace halvane::platform
