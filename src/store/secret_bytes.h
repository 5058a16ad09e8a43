#pragma once
// Wiping of secret buffers in the store: keys, derived keys and decrypted store data
// are overwritten before their memory is released. The wiping itself is the key
// library's (one implementation for the whole program).

#include "ssh/keys/secret.h"

#include <cstdint>
#include <vector>

namespace halvane::store {

using ssh::keys::wipe;

// Owns a byte buffer and wipes it when dropped. Move-only, so no copy escapes the wipe.
using SecretBytes = ssh::keys::Wiped<std::vector<std::uint8_t>>;

}  // namespace halvane::store
