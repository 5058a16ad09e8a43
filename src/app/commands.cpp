#include "app/commands.h"

namespace halvane::app {

ipc::CommandTable build_command_table() {
  ipc::CommandTable t;
  register_log_commands(t);
  return t;
}

}  // namespace halvane::app
