#pragma once
// The handlers of the front-end commands of the migration archive, web search and
// legacy settings discovery: export_migration, import_migration, web_search,
// discover_legacy_connector_settings and discover_legacy_manual_instances
// (registered in store/commands.cpp).
//
// All are task commands. Export, import and web search hand their whole blocking work
// (key derivation, zip, file work, libcurl) to the runtime's blocking pool and await
// it; the discoveries read their few files inside the task. None keeps state. Only
// import takes locks: those of the store files it writes, for its write phase
// (import_migration_locked). When the blocking job itself fails, export and import answer
// "Migration export task failed: {}" / "Migration import task failed: {}".

#include "ipc/dispatcher.h"

namespace halvane::store {

boost::asio::awaitable<ipc::Answer> export_migration_command(ipc::CommandContext& c);
boost::asio::awaitable<ipc::Answer> import_migration_command(ipc::CommandContext& c);
boost::asio::awaitable<ipc::Answer> web_search_command(ipc::CommandContext& c);
boost::asio::awaitable<ipc::Answer> discover_legacy_connector_settings_command(ipc::CommandContext& c);
boost::asio::awaitable<ipc::Answer> discover_legacy_manual_instances_command(ipc::CommandContext& c);

}  // namespace halvane::store
