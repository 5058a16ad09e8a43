#pragma once
// PendingUpdate: the updater's one slot (a downloaded, verified package waiting to be
// installed), guarded by an asynchronous lock. Empty at start.

#include "core/locked.h"

#include <memory>

namespace halvane::app {

struct UpdatePackage;

struct PendingUpdate {
  core::AsyncLocked<std::shared_ptr<UpdatePackage>> slot;
};

}  // namespace halvane::app
