#include "safety/server_file_tools.h"

#include <array>

namespace halvane::safety {

bool is_restricted_system_path(std::string_view path) {
  static constexpr std::array<std::string_view, 7> kRestricted = {"/proc", "/sys", "/dev", "/run",
                                                                  "/tmp",  "/var/tmp", "/root"};
  for (std::string_view r : kRestricted) {
    if (path == r) return true;
    if (path.size() > r.size() && path.starts_with(r) && path[r.size()] == '/') return true;
  }
  return false;
}

}  // namespace halvane::safety
