#pragma once
// Reading the process environment for settings a user may set by hand.

#include <optional>
#include <string>
#include <string_view>

namespace halvane::core {

// The variable's value with surrounding Unicode white space removed; nothing when it
// is unset, not valid UTF-8, or empty after trimming. Never fails; any thread.
std::optional<std::string> env_var_trimmed(std::string_view name);

}  // namespace halvane::core
