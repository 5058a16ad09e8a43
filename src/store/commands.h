#pragma once
// The store's front-end commands: projects, the stored credentials, saved results,
// manual instances, SSH settings and key profiles, PuTTY key sources, the private key
// check, aliases, theme, routing configurations, AI keys, the cloud access key and the
// local file commands. Every command runs as a task on the runtime except
// get_hostname (inline). Commands that change a store file hold that file's lock
// (store::file_lock) from load to save; key decoding and key derivation run on the
// blocking pool.

#include "ipc/dispatcher.h"

namespace halvane::store {

void register_store_commands(ipc::CommandTable& table);

}  // namespace halvane::store
