#pragma once
// Small helpers of the store's command entries: a failed store call becomes the
// command's failure message.

#include "core/result.h"
#include "ipc/answer.h"

#include <utility>

namespace halvane::store {

inline void fail_on(const core::Result<void>& r) {
  if (!r) throw ipc::CommandError(r.error());
}

template <class T>
T value_or_fail(core::Result<T> r) {
  if (!r) throw ipc::CommandError(r.error());
  return std::move(*r);
}

}  // namespace halvane::store
