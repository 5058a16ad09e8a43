#pragma once
// Assembles the command table from every area's registration function. Each area
// offers `register_<area>_commands(ipc::CommandTable&)` in its commands.h, and every
// name it registers is added in its commands.cpp (the handlers may live beside the
// code they drive, as named functions), so one file per area lists its commands.
// Names of areas not built yet stay unregistered and answer the dispatcher's
// NOT_BUILT failure; app/not_built.inc lists them.

#include "ipc/dispatcher.h"

#include <span>
#include <string_view>

namespace halvane::app {

void register_updater_commands(ipc::CommandTable& t);

ipc::CommandTable build_command_table();

// The catalogue names that build_command_table leaves to the dispatcher's NOT_BUILT
// answer (app/not_built.inc).
std::span<const std::string_view> not_built_commands();

}  // namespace halvane::app
