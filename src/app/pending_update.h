#pragma once
// PendingUpdate: the updater's one slot (the release found by the last successful
// check, see updater.h), guarded by an asynchronous lock that is held only to replace
// or copy the slot, never across network work. Empty at start.
//
// `install_in_flight` is true while an update_install call downloads, verifies or
// starts an installer; a second install meanwhile is refused without touching the slot.

#include "core/locked.h"

#include <atomic>
#include <memory>

namespace halvane::app {

struct UpdatePackage;

struct PendingUpdate {
  core::AsyncLocked<std::shared_ptr<const UpdatePackage>> slot;
  std::atomic<bool> install_in_flight{false};
};

}  // namespace halvane::app
