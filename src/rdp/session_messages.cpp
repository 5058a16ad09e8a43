/*
 * Converts agent keys to and from JSON and turns a send on a closed channel into an error.
 */
#include "rdp/session_messages.h"

namespace halvane::rdp {

void to_json(nlohmann::json& j, const NativeRdpKey& k) {
  j = nlohmann::json{{"scanCode", k.scan_code}, {"pressed", k.pressed}, {"extended", k.extended}};
}

void from_json(const nlohmann::json& j, NativeRdpKey& k) {
  j.at("scanCode").get_to(k.scan_code);
  j.at("pressed").get_to(k.pressed);
  j.at("extended").get_to(k.extended);
}

core::Result<void> send_session_command(const std::optional<CommandSender>& sender, RdpSessionCommand command) {
  // The second test catches an engaged optional holding an empty sender, whose send would
  // dereference a null core.
  if (!sender || !*sender) return {};
  if (sender->send(std::move(command)) == SendOutcome::Closed) return core::err(kInputChannelClosedText);
  return {};
}

}  // namespace halvane::rdp
