/*
 * Holds the operator's choice of which RDP inputs agents may use, and turns an approved request
 * into a one-use grant. The permissions are atomics in the input broker, read without a lock, so
 * correctness rests on order: a foreground change stores its flag first and then voids all grants,
 * and granting looks at the keyboard flag again after the insert. The background flag follows its
 * encrypted file and changes only after a successful write.
 */
#include "agent/input_policy.h"

#include "agent/background_policy.h"
#include "core/atomic_file.h"
#include "ipc/args.h"

#include <mutex>

namespace halvane::agent {

namespace {

// Serialises writers of the stored preference, so the flag always matches the last
// completed write.
std::mutex& policy_write_lock() {
  static std::mutex m;
  return m;
}

core::Result<void> set_foreground_flag(const AgentControlState& control, rdp::InputBroker& broker,
                                       std::atomic<bool>& flag, bool enabled) {
  // Switching off skips this test, so a permission can be withdrawn even while agent control is
  // disabled.
  if (enabled && !control.enabled.load()) return core::err(kEnableMcpFirstText);
  // The store must stay ahead of the revocation, because grant_rdp_input relies on that order to
  // catch a keyboard change that races with it.
  flag.store(enabled);
  rdp::revoke_all_input_grants(broker);
  return {};
}

template <class T>
T member(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  // An explicit null counts as missing, so {"x":null} fails with the same text as {}.
  if (it == v.end() || it->is_null()) throw ipc::ValueError(std::string("missing field `") + key + "`");
  return ipc::ArgTraits<T>::read(*it);
}

}  // namespace

nlohmann::json rdp_input_policy(const rdp::InputBroker& broker) {
  // The flags are loaded one after another, so a change made meanwhile can show in one and not in
  // another.
  return {{"foregroundMouseEnabled", broker.foreground_mouse_enabled.load()},
          {"foregroundKeyboardEnabled", broker.foreground_keyboard_enabled.load()},
          {"backgroundEnabled", broker.background_enabled.load()},
          {"backgroundPersistent", true},
          {"persistent", false}};
}

core::Result<void> set_foreground_mouse_enabled(const AgentControlState& control, rdp::InputBroker& broker,
                                                bool enabled) {
  return set_foreground_flag(control, broker, broker.foreground_mouse_enabled, enabled);
}

core::Result<void> set_foreground_keyboard_enabled(const AgentControlState& control, rdp::InputBroker& broker,
                                                   bool enabled) {
  return set_foreground_flag(control, broker, broker.foreground_keyboard_enabled, enabled);
}

core::Result<void> write_rdp_background_policy(rdp::InputBroker& broker, bool enabled, const EncryptFn& encrypt) {
  // Held from building the text until the flag is stored. Two callers therefore cannot write the
  // file in one order and set the flag in the other.
  std::lock_guard held(policy_write_lock());
  auto path = rdp_background_policy_path();
  if (!path) return core::err(path.error());
  // The ordered type keeps the members as written here, giving
  // {"version":1,"backgroundEnabled":true} for enabled=true.
  const std::string plain = nlohmann::ordered_json{{"version", 1}, {"backgroundEnabled", enabled}}.dump();
  auto sealed = encrypt(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  if (!sealed) return core::err(sealed.error());
  auto written = core::write_file_atomic(*path, *sealed);
  if (!written) return core::err(written.error());
  broker.background_enabled.store(enabled);
  return {};
}

rdp::GrantInput read_grant_input(const nlohmann::json& v) {
  if (!v.is_object()) throw ipc::ValueError("invalid type: " + ipc::describe_json_value(v) + ", expected internally tagged enum Input");
  auto kind = v.find("kind");
  if (kind == v.end()) throw ipc::ValueError("missing field `kind`");
  if (!kind->is_string()) throw ipc::ValueError("invalid type: " + ipc::describe_json_value(*kind) + ", expected variant identifier");
  const auto name = kind->get<std::string>();
  if (name == "keys") {
    auto keys = v.find("keys");
    if (keys == v.end() || keys->is_null()) throw ipc::ValueError("missing field `keys`");
    if (!keys->is_array()) throw ipc::ValueError("invalid type: " + ipc::describe_json_value(*keys) + ", expected a sequence");
    std::vector<rdp::NativeRdpKey> out;
    try {
      // Each key is converted on its own, and the first bad one rejects the whole list. An empty
      // list passes this reader.
      for (const auto& k : *keys) out.push_back(k.get<rdp::NativeRdpKey>());
    } catch (const nlohmann::json::exception& e) {
      throw ipc::ValueError(e.what());
    }
    return out;
  }
  if (name == "mouse") {
    rdp::GrantMouse m;
    m.x = member<std::int32_t>(v, "x");
    m.y = member<std::int32_t>(v, "y");
    m.button = member<std::string>(v, "button");
    // An absent or null delta leaves the member at its default, while any other value must read as
    // a 32-bit integer.
    auto delta = v.find("delta");
    if (delta != v.end() && !delta->is_null()) m.delta = ipc::ArgTraits<std::int32_t>::read(*delta);
    return m;
  }
  throw ipc::ValueError("unknown variant `" + name + "`, expected `keys` or `mouse`");
}

core::Result<std::string> grant_rdp_input(AgentControlState& control, rdp::InputBroker& broker, GrantRequest request) {
  // Worked out before the input is moved into the grant, since the check after the insert needs it
  // again.
  const bool keys = std::holds_alternative<std::vector<rdp::NativeRdpKey>>(request.input);
  auto approved = control::check_agent_request_approval(control, request.request_id, keys ? "rdp.keys" : "rdp.mouse");
  if (!approved) return core::err(approved.error());
  if (!keys && !broker.foreground_mouse_enabled.load()) return core::err(kMouseNotAllowedText);
  // The caller states the mode the operator saw when approving. If true was expected but the flag
  // is now false, the input would take another route than the one approved, so a new approval is
  // needed.
  if (keys && request.expected_foreground_keyboard != broker.foreground_keyboard_enabled.load())
    return core::err(kInputModeChangedText);
  const bool expected = request.expected_foreground_keyboard;
  auto ticket = rdp::issue_input_grant(broker, std::move(request.request_id), std::move(request.session_id),
                                       std::move(request.frame_id), std::move(request.input), expected);
  if (!ticket) return ticket;
  // The keyboard permission may have changed between the test above and the insert. A
  // change stores the flag and then revokes every grant, so a change that this second
  // look misses comes before its revocation, which drops the grant just stored.
  if (keys && expected != broker.foreground_keyboard_enabled.load()) {
    (void)rdp::take_input_grant(broker, *ticket);
    return core::err(kInputModeChangedText);
  }
  return ticket;
}

}  // namespace halvane::agent
