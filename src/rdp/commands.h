#pragma once
// The RDP area's front-end commands of the built-in client: opening, closing and
// querying sessions, their keyboard, mouse, resize and full-frame input, and the
// certificate approval pair. The two certificate commands answer inline; the rest are
// tasks on the runtime that follow the registry's lock order (session.h).
#include "ipc/dispatcher.h"
namespace halvane::rdp {
void register_rdp_commands(ipc::CommandTable& table);

// rdp_connect's and rdp_resize's size rule: each side into 200..8192, and the width
// made even (never below 200).
std::uint16_t clamp_desktop_width(std::uint32_t width);
std::uint16_t clamp_desktop_height(std::uint32_t height);
}  // namespace halvane::rdp
