/*
 * Turns the front end's JSON settings object into a ConnectorConfig and throws at the first member
 * that is missing or of the wrong type. One helper reads the string members; the device token gets
 * an extra check because it may be null.
 */
#include "connector/config.h"

#include "core/json/reader.h"
#include "ipc/args.h"

namespace halvane::connector {

namespace {

// The flag governs absence alone: a present member that is not a string, null included, throws
// either way.
std::string text_member(const nlohmann::json& obj, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) throw std::runtime_error(core::json::missing_field(key));
    return {};
  }
  if (!it->is_string())
    throw std::runtime_error("invalid type: " + ipc::describe_json_value(*it) + ", expected a string");
  return it->get<std::string>();
}

}  // namespace

ConnectorConfig read_connector_config(const nlohmann::json& v) {
  if (!v.is_object()) throw std::runtime_error("invalid type: " + ipc::describe_json_value(v) + ", expected a map");
  ConnectorConfig c;
  c.gateway_url = text_member(v, "gatewayUrl", true);
  c.auth_token = text_member(v, "authToken", true);
  c.device_id = text_member(v, "deviceId", true);
  c.self_exe_path = text_member(v, "selfExePath", true);
  c.display_name = text_member(v, "displayName", false);
  auto it = v.find("deviceToken");
  // An empty string still counts as a set token here.
  if (it != v.end() && !it->is_null()) c.device_token = text_member(v, "deviceToken", true);
  return c;
}

}  // namespace halvane::connector
