/*
 * Refuses paths by their first characters after white space, without resolving them.
 */
#include "core/network_path.h"

#include "core/white_space.h"

namespace halvane::core {

bool is_network_path(std::string_view path) {
  const std::string_view p = trim_white_space_start(path);
  return p.starts_with("\\\\") || p.starts_with("//") || p.starts_with("\\?" "?\\") || p.starts_with("/?" "?/");
}

Result<void> reject_network_path(std::string_view path) {
  if (is_network_path(path)) return err(std::string(kNetworkPathRefusedText));
  return {};
}

}  // namespace halvane::core
