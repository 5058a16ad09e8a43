/*
 * Four functions share one map from label to native handle, each holding the same mutex throughout
 * and answering with copies.
 */
#include "platform/app_windows.h"

#include <map>
#include <mutex>

namespace halvane::platform {

namespace {
std::mutex m;
// Built on the first call, so even a use during static initialisation finds a map.
std::map<std::string, void*>& table() {
  static std::map<std::string, void*> t;
  return t;
}
}  // namespace

void register_app_window(const std::string& label, void* native_handle) {
  std::lock_guard g(m);
  // Registering a label again replaces its handle; nothing here closes the old one.
  table()[label] = native_handle;
}

void unregister_app_window(const std::string& label) {
  std::lock_guard g(m);
  table().erase(label);
}

std::optional<void*> find_app_window(const std::string& label) {
  std::lock_guard g(m);
  auto it = table().find(label);
  if (it == table().end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, void*>> app_windows() {
  std::lock_guard g(m);
  return {table().begin(), table().end()};
}

}  // namespace halvane::platform
