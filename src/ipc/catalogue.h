#pragma once
// The fixed catalogue of front-end commands: every name the front end may call, the
// area folder that registers it, whether it runs as a task on the runtime or inline on the
// delivering thread, what state it has injected and which argument keys it reads.
// The catalogue never changes at run time.

#include <cstddef>
#include <span>
#include <string_view>

namespace halvane::ipc {

enum class CommandKind { Task, Inline };

struct CatalogueEntry {
  std::string_view name;
  CommandKind kind;
  std::string_view area;      // the folder under src/ whose commands.cpp registers it
  std::string_view injected;  // e.g. "state=SshState,sftpState,bridgeState"
  std::string_view keys;      // e.g. "sessionId:string,port:u16?"
};

std::span<const CatalogueEntry> catalogue();

// Exact, case-sensitive lookup; nullptr for unknown names.
const CatalogueEntry* find_command(std::string_view name);

}  // namespace halvane::ipc
