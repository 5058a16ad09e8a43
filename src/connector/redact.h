#pragma once
// Masking of secrets in the connector's log texts. Pure, thread-safe; the patterns are
// compiled once per process.
//
// redact_connector_log runs four passes in order, each over the previous one's output:
//  1. key=value assignments of __sp, password, passwd, pwd, token, api key → key=[REDACTED]
//  2. sshpass -p <password> → "sshpass -p [REDACTED]"
//  3. Bearer <token> → "Bearer [REDACTED]"
//  4. JSON members deviceToken, deviceTokens, operatorDeviceToken, authToken, token,
//     apiKey, password, passwd, secret with a string value → "name":"[REDACTED]"
// and then two passes of its own: pass 4 masks a JSON string value to its real end when
// it holds escaped quotes (else the rest of the secret would stay in the log), and a
// fifth pass masks assignments whose key merely ends in token, password, secret or api
// key (deviceToken=abc, which pass 1 misses for want of a word boundary).

#include <string>
#include <string_view>
#include <vector>

namespace halvane::connector {

std::string redact_connector_log(std::string_view text);

// The masked text, cut after 2,000 characters (Unicode scalar values) with
// "... (truncated, {} chars total)".
std::string truncate_log_text(std::string_view text);

// Every occurrence of each non-empty secret replaced by "[REDACTED]": the live gateway
// and device tokens, whatever shape the text carries them in.
std::string mask_known_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace halvane::connector
