#pragma once
// The one cloud access key pair the operator may keep: sealed in
// `vyr_access_key.enc` as {"access_key_id", "secret_key"}. The secret never leaves the
// back end: loading answers it as "[SAVED]". Blocking file I/O; the commands hold
// file_lock("vyr_access_key.enc").

#include "core/result.h"

#include <string>
#include <string_view>

namespace halvane::store {

inline constexpr std::string_view kAccessKeyFileName = "vyr_access_key.enc";

// Refuses a secret that, trimmed, is the placeholder; stores both exactly as sent.
core::Result<void> save_vyr_access_key(const std::string& access_key_id, const std::string& secret_key);
// "null", or {"access_key_id": trimmed id, "secret_key": "[SAVED]"}; every reading
// problem answers "null".
std::string load_vyr_access_key();
// Removes the file (nothing to remove is success); the system's error text otherwise.
core::Result<void> delete_vyr_access_key();

}  // namespace halvane::store
