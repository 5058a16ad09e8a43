/*
 * Reads one environment variable and copies it out, checked and trimmed.
 */
#include "core/env.h"

#include "core/text.h"
#include "core/white_space.h"

#include <cstdlib>

namespace halvane::core {

std::optional<std::string> env_var_trimmed(std::string_view name) {
  // getenv needs a NUL-terminated name, which a string_view does not promise.
  const char* raw = std::getenv(std::string(name).c_str());
  if (!raw) return std::nullopt;
  const std::string_view value(raw);
  if (!is_valid_utf8(value)) return std::nullopt;
  const auto trimmed = trim_white_space(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace halvane::core
