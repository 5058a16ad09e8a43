#pragma once
// Host and user facts and the secure random source. Thread-safe.

#include <cstddef>
#include <string>

namespace halvane::platform {

// The machine's host name (gethostname); empty when it cannot be had.
std::string host_name();

// The login name of the current user: $USER when set, else the passwd entry; empty
// when neither is available.
std::string user_name();

// Fills `out` from the system's secure random source (getrandom via OpenSSL's DRBG).
// Returns false when the source fails; `out` is then unspecified.
bool secure_random(void* out, std::size_t n);

}  // namespace halvane::platform
