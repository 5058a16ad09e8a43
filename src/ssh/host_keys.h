#pragma once
// Server-key trust: the known_hosts file in the data folder, the check every handshake
// runs on the offered server key, and the three process-wide tables behind the
// host-key commands (approval requirements, keys offered but not yet trusted, keys
// learned on first use).
//
// Thread-safe: each table has its own mutex; no call holds two of them, and none holds
// one across file input or output. Writers of the file (first-use appends, trust,
// forget) are serialised by one process-wide lock and replace the file atomically.

#include "core/result.h"

#include <libssh/libssh.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::ssh {

// What the check knows of one connection or hop. `host` is the host as given for a
// direct connection and a chain's first hop, else the path label of the chain
// ("target@hop2:22@hop1:2200"); `port` is always the port of the server checked.
struct HostKeyCheckContext {
  std::string host;
  std::uint16_t port = 22;
  std::filesystem::path known_hosts;
  std::string session_id;
};

struct LearnedHostKey {
  std::string host;
  std::uint16_t port = 22;
  std::string fingerprint;
};

// <profile>/.tidewell/known_hosts ("." when the profile folder is unknown), worked out
// on every call.
std::filesystem::path known_hosts_path();

// "SHA256:" + unpadded standard base64 of SHA-256 over the key's wire encoding.
std::string format_key_fingerprint(ssh_key key);

// The check on the server key offered in one handshake: accepts a trusted key, trusts
// a key on first use (appending it and recording a LearnedHostKey under the session id)
// only for a host with no key listed at all and unless approval is required for the
// session, and refuses a changed key. A key of a type the host is not known by is a
// changed key too, whose `previous` lists every key known for the host: a server that
// cannot prove one of the keys we know is not the server we know. The reading of the
// file and a first-use append run under the writers' lock, so of two first connections
// offering different keys one is trusted and the other stops as changed. Failure texts:
// "Host key verification failed: {}" (a file that cannot be read, a host text that
// check_host_text refuses), "Failed to record host key: {}", and the HOST_KEY_CHANGED /
// HOST_KEY_APPROVAL_REQUIRED texts, which end with the code, one space and a compact
// JSON payload {"host","port","offered","previous"}.
core::Result<void> verify_server_host_key(const HostKeyCheckContext& context, ssh_key offered);

// The server-key algorithms a handshake under `context` offers: those of the key types
// already known for the host first (so a server holding several keys proves one we
// know), then the rest of kServerKeyAlgorithms in its order. A known ECDSA P-384 key,
// which the fixed list leaves out, adds its algorithm. Fails as the file reading of
// verify_server_host_key does.
core::Result<std::string> server_key_algorithms_for(const HostKeyCheckContext& context);

inline constexpr std::string_view kHostKeyChangedCode = "HOST_KEY_CHANGED";
inline constexpr std::string_view kHostKeyApprovalRequiredCode = "HOST_KEY_APPROVAL_REQUIRED";

// An approval requirement holds for this long after it was set, pending keys are kept
// for kPendingHostKeyLifetime; both counted in whole seconds.
inline constexpr std::chrono::seconds kHostKeyApprovalLifetime{300};
inline constexpr std::chrono::seconds kPendingHostKeyLifetime{600};

// Labels of connections that other connections make on a session's behalf: the
// separate-connection fallback of terminal {id}, its SFTP connection and the agent
// bridge's own exec connection. An approval
// requirement set for {id} holds for them too, and their learned keys, which nobody
// takes, are kept to the last kUntakenLearnedKeysCap records.
inline constexpr std::string_view kExecFallbackSuffix = "-exec-fallback";
inline constexpr std::string_view kSftpSuffix = "-sftp";
inline constexpr std::string_view kBridgeExecSuffix = "-exec";
// A connection learns at most one key per hop, and chains are a few hops long: 16 keeps
// every record of several reconnects while bounding what builds up under a label that
// lives as long as its terminal.
inline constexpr std::size_t kUntakenLearnedKeysCap = 16;

// "Host key verification failed: the server key changed for {host}:{port}. {code} {payload}"
// when `code` is HOST_KEY_CHANGED, else "Host key approval required: first connection to
// {host}:{port}. {code} {payload}"; the payload is the compact JSON object
// {"host","port","offered","previous"} with the offered key's fingerprint.
std::string host_key_error_message(std::string_view code, std::string_view host, std::uint16_t port,
                                   ssh_key offered, const std::vector<std::string>& previous);

// Keeps `key` as the key offered for (host, port) now, replacing an older offer, after
// dropping offers kPendingHostKeyLifetime old or older.
void remember_pending_host_key(std::string_view host, std::uint16_t port, ssh_key key);
void drop_pending_host_key(std::string_view host, std::uint16_t port);

// Connections under `session_id` stop on a key not yet known, for the next
// kHostKeyApprovalLifetime, instead of trusting it. Drops requirements that ran out.
void require_host_key_approval(std::string_view session_id);

// The keys learned on first use under `session_id`, in the order learned, and forgets
// them: a second call answers an empty list.
std::vector<LearnedHostKey> take_learned_host_keys(std::string_view session_id);

// Trusts the key offered for (host, port) in a stop, when its fingerprint is exactly
// `fingerprint`: the host's lines are replaced by the key's. Failures:
// "The offered key is no longer available; connect again to see it." (no offer, or it
// expired), "The server offered a different key than the one shown; connect again."
// (the offer stays), and the texts of the removal or the append (the offer is gone).
// Blocks on the file.
core::Result<void> trust_pending_host_key(const std::filesystem::path& known_hosts, std::string_view host,
                                          std::uint16_t port, std::string_view fingerprint);

// The number of lines removed for (host, port): the bracketed form, and the plain form
// for port 22; plain patterns compared regardless of ASCII case, hashed ones by the HMAC
// of the trimmed host form. 0 when the file does not exist. Failures: the I/O error's
// text, "Host is empty". Blocks on the file.
core::Result<std::size_t> remove_known_host_entries(const std::filesystem::path& known_hosts, std::string_view host,
                                                    std::uint16_t port);

// Test seams: the clock the three tables read (the system clock unless replaced; an
// empty function restores it), and emptying the tables.
using HostKeyClock = std::function<std::chrono::system_clock::time_point()>;
void set_host_key_clock_for_tests(HostKeyClock clock);
void reset_host_key_tables_for_tests();

}  // namespace halvane::ssh
