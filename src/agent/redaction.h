#pragma once
// What an agent gets back of a result: values under secret-looking member names are
// replaced by "[REDACTED]", at any depth. Bare strings are never touched.

#include <nlohmann/json.hpp>

#include <string_view>

namespace halvane::agent {

inline constexpr const char* kRedacted = "[REDACTED]";

// Whether a member name looks secret: with "-" and "_" dropped and ASCII lower-cased it
// contains password, passwd, passphrase, keycontent, privatekey, secret, apikey,
// authorization or cookie; or ends with "token" and is longer than four bytes; or is
// exactly accesskey or pwd.
bool is_secret_key(std::string_view key);

// One member: its value redacted, or replaced when the key looks secret.
nlohmann::json redact_object_entry(std::string_view key, nlohmann::json value);

nlohmann::json redact_secrets(nlohmann::json value);

}  // namespace halvane::agent
