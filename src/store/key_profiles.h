#pragma once
// SSH key profiles: private keys the operator saved under a name, kept as one sealed
// JSON array in `ssh_keys.enc`. Each carries the key text and passphrase, the
// fingerprint of its public key (fingerprints.h; "-" when none can be derived), a
// source and the time it was saved. `putty_session` (the PuTTY sessions that use the
// same key) is computed on every load and never read back.
//
// Reading never fails (an unusable file reads as an empty list); a save or delete
// over an unusable file sets it aside first (store_edit.h). The synchronous functions
// block (file I/O, key decoding, PuTTY sessions) and take no lock; the commands hold
// file_lock("ssh_keys.enc") across read, change and write.

#include "core/json/record.h"
#include "core/result.h"
#include "store/putty_sessions.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::store {

inline constexpr std::string_view kSshKeysFileName = "ssh_keys.enc";
inline constexpr std::string_view kClockBeforeEpochText = "second time provided was later than self";

struct SSHKeyProfile {
  std::string id;
  std::string name;
  std::string key_content;
  std::string passphrase;
  std::uint64_t created_at = 0;
  std::string source;
  std::string source_name;
  std::string fingerprint;
  std::string putty_session;  // not part of the record form: ignored when read
  bool operator==(const SSHKeyProfile&) const = default;
};

// All nine keys; byte order (files) or declaration order (command results).
nlohmann::json key_profile_to_value(const SSHKeyProfile& p);
nlohmann::ordered_json key_profile_to_ordered(const SSHKeyProfile& p);

// Newest first (stable by created_at); empty when the file is absent or unusable.
std::vector<SSHKeyProfile> read_ssh_key_profiles();
core::Result<void> write_ssh_key_profiles(const std::vector<SSHKeyProfile>& profiles);

// The names of the candidates whose fingerprint equals the profile's, joined by ", ":
// names equal to the profile's name (ASCII case ignored) first, then by lower-cased
// name; repeated names once.
std::string match_putty_sessions(const SSHKeyProfile& profile, const std::vector<PuttyKeyCandidate>& candidates);

// The command bodies. `now` is the wall clock (a seam for the clock-before-1970 case).
core::Result<void> save_ssh_key_profile(SSHKeyProfile profile,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
core::Result<void> delete_ssh_key_profile(std::string_view profile_id);
// The JSON array answered to the front end. Never fails.
std::string load_ssh_key_profiles();

}  // namespace halvane::store

namespace halvane::core::json {
template <>
struct Record<store::SSHKeyProfile> {
  static constexpr std::string_view name = "SSHKeyProfile";
  static constexpr auto fields = std::tuple{
      required("id", &store::SSHKeyProfile::id),
      required("name", &store::SSHKeyProfile::name),
      required("key_content", &store::SSHKeyProfile::key_content),
      defaulted("passphrase", &store::SSHKeyProfile::passphrase),
      defaulted("created_at", &store::SSHKeyProfile::created_at),
      defaulted("source", &store::SSHKeyProfile::source),
      defaulted("source_name", &store::SSHKeyProfile::source_name),
      defaulted("fingerprint", &store::SSHKeyProfile::fingerprint)};
};
}  // namespace halvane::core::json
