/*
 * Masks secret-looking members in a JSON result by walking it recursively: arrays and objects are
 * descended into, and a member whose name matches is replaced whole, including anything nested in
 * it.
 */
#include "agent/redaction.h"

#include <string>

namespace halvane::agent {

bool is_secret_key(std::string_view key) {
  std::string k;
  k.reserve(key.size());
  for (char c : key) {
    if (c == '-' || c == '_') continue;
    k.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (std::string_view word : {"password", "passwd", "passphrase", "keycontent", "privatekey", "secret", "apikey",
                                "authorization", "cookie"})
    if (k.find(word) != std::string::npos) return true;
  // "accessToken" becomes "accesstoken" and matches, as does a bare "token", but "maxTokens" ends
  // in "tokens" and is kept.
  if (k.size() > 4 && k.ends_with("token")) return true;
  return k == "accesskey" || k == "pwd";
}

nlohmann::json redact_object_entry(std::string_view key, nlohmann::json value) {
  if (is_secret_key(key)) return kRedacted;
  return redact_secrets(std::move(value));
}

nlohmann::json redact_secrets(nlohmann::json value) {
  if (value.is_array()) {
    for (auto& e : value) e = redact_secrets(std::move(e));
    return value;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto& [k, v] : value.items()) out[k] = redact_object_entry(k, std::move(v));
    return out;
  }
  return value;
}

}  // namespace halvane::agent
