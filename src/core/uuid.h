#pragma once
// Random (version 4) UUIDs from the system's secure random source.

#include <string>

namespace halvane::core {

// Lower-case hyphenated text, e.g. "9b2f3c1e-8a4d-4f6b-b1e2-0c9d8e7f6a5b".
// Throws std::runtime_error when the random source fails.
std::string uuid_v4();

}  // namespace halvane::core
