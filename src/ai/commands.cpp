#include "ai/commands.h"

namespace halvane::ai {

void register_ai_commands(ipc::CommandTable& table) { (void)table; }

}  // namespace halvane::ai
