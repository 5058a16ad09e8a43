#pragma once
// The cloud area's front-end commands: `authenticate` and `start_scan`, both task
// commands that read the keys tenantId, username, password, region, cloudType and the
// optional accessKeyId and secretKey, and use the shared AppState; the refresh
// commands (refresh_commands.h) and the instance detail commands
// (instance_commands.h) over the same services.

#include "cloud/scan_commands.h"
#include "ipc/dispatcher.h"

namespace halvane::cloud {

// Registers the commands over `services` (production: the provider's own hosts and
// default client settings).
void register_cloud_commands(ipc::CommandTable& table, CloudServices services = {});

}  // namespace halvane::cloud
