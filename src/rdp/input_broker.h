#pragma once
// The InputBroker: one-use agent input grants for native sessions and the operator's
// three input permissions. Its flags are atomics and its grant table a blocking mutex
// held only for map edits.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace halvane::rdp {

struct InputGrant;

struct InputBroker {
  explicit InputBroker(bool background_enabled) : background_enabled(background_enabled) {}
  std::mutex grants_m;
  std::unordered_map<std::string, std::shared_ptr<InputGrant>> grants;
  std::atomic<std::uint64_t> revocation_generation{0};
  std::atomic<bool> foreground_mouse_enabled{false};
  std::atomic<bool> foreground_keyboard_enabled{false};
  std::atomic<bool> background_enabled;
};

}  // namespace halvane::rdp
