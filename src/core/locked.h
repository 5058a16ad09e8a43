#pragma once
// A value behind an asynchronous mutex, for the tables that state objects keep.
// Access `value` only while holding a lock from `lock.lock()`.

#include "core/async_sync.h"

namespace halvane::core {

template <class T>
struct AsyncLocked {
  AsyncMutex lock;
  T value{};
};

template <class T>
struct AsyncRwLocked {
  AsyncRwLock lock;
  T value{};
};

}  // namespace halvane::core
