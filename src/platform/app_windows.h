#pragma once
// The application's top-level windows by label, as the shell opens and closes them
// (the native handle is the toolkit's window). Thread-safe.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvane::platform {

void register_app_window(const std::string& label, void* native_handle);
void unregister_app_window(const std::string& label);
std::optional<void*> find_app_window(const std::string& label);
std::vector<std::pair<std::string, void*>> app_windows();

}  // namespace halvane::platform
