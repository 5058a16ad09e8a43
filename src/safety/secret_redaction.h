#pragma once
// Masking of secret assignments ("password=hunter2", "token: abc", "api_key = 'x'") in
// text that came back from a server or that is about to be logged. Pure; safe on any
// thread.

#include "core/regex.h"

#include <string>
#include <string_view>

namespace halvane::safety {

// Every match of `secret_assignment_pattern()` (left to right, without overlap) becomes
// its keyword as written followed by "=[REDACTED]": the separator, the white space around
// it and the value disappear; the rest of the text stays as it is. Never fails.
//
// It fails closed where the pattern cannot decide: text that is not valid UTF-8 is read
// with each invalid sequence replaced by U+FFFD (the matcher refuses invalid UTF-8, and a
// refusal must not hand the secrets back unmasked), and if the matcher gives up on a
// limit, everything from the point it could not search is replaced by "[REDACTED]".
std::string redact_secret_assignments(std::string_view text);

// For commands about to be logged: redact_secret_assignments, then every assignment to
// a name that holds a secret keyword inside it ("PGPASSWORD=x", "MYSQL_PWD=x",
// "AWS_SECRET_ACCESS_KEY=x", "--db-token=x"), which the shared pattern passes over
// because no word boundary stands before the keyword. Only what is logged is masked
// this far; tool output keeps the shared pattern's reading.
std::string redact_command_for_log(std::string_view command);

// The same two passes over any text that leaves for a model: collected server evidence
// (users' dot files, process lists, configuration) carries "export DB_PASSWORD=x" as
// often as a logged command does.
std::string redact_embedded_secret_assignments(std::string_view text);

// The same over a pattern of the caller's, which must have the keyword as group 1; for
// tests that need a pattern with small limits to reach the fail-closed branch.
std::string redact_assignments_with(const core::Pattern& pattern, std::string_view text);

}  // namespace halvane::safety
