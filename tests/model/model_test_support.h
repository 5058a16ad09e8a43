#pragma once
// Helpers shared by the model tests: texts of minimal saved results, the compact
// whole-scan reply, and error-message matching that ignores the position suffix.

#include "model/record_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace halvane::model::testing {

using ordered_json = nlohmann::ordered_json;

inline const std::string kMetadataText =
    R"({"tenant_id":"t1","region":"eu-west-0","cloud_type":"public",)"
    R"("timestamp":"2024-05-01T10:00:00.000000100+00:00"})";

inline constexpr std::string_view kRequiredLists[] = {
    "vpcs",     "subnets",        "routing_tables", "ports",        "security_groups", "floating_ips",
    "peerings", "load_balancers", "lb_members",     "nat_gateways", "instances"};

// An AnalysisResult object holding the eleven required lists empty, with `key` set to
// `value` (replacing a required list of that name).
inline std::string result_with(std::string_view key = {}, std::string_view value = {}) {
  std::string s = "{";
  bool first = true;
  bool placed = false;
  for (std::string_view k : kRequiredLists) {
    if (!first) s += ',';
    first = false;
    s += '"';
    s += k;
    s += "\":";
    if (k == key) {
      s += value;
      placed = true;
    } else {
      s += "[]";
    }
  }
  if (!key.empty() && !placed) {
    s += ",\"";
    s += key;
    s += "\":";
    s += value;
  }
  s += '}';
  return s;
}

inline std::string saved_with(std::string_view result, std::string_view metadata = kMetadataText) {
  return "{\"metadata\":" + std::string(metadata) + ",\"result\":" + std::string(result) + "}";
}

inline std::string compact_reply(const SavedResult& s) {
  std::string out;
  CompactObject obj(out);
  write_metadata_entry(obj, s.metadata);
  write_result_entry(obj, s.result);
  obj.close();
  return out;
}

// The error's message without its " at line L column C" suffix, which must be there.
inline std::string message_of(const std::string& error) {
  auto at = error.rfind(" at line ");
  if (at == std::string::npos || error.find(" column ", at) == std::string::npos) {
    return "<no position suffix: " + error + ">";
  }
  return error.substr(0, at);
}

template <class T>
std::string message_of(const core::Result<T>& r) {
  if (r.ok()) return "<read succeeded>";
  return message_of(r.error());
}

}  // namespace halvane::model::testing
