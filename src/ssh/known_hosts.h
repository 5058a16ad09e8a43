#pragma once
// The OpenSSH known_hosts text: finding the keys listed for one host form, the line
// appended for a trusted key, and the removal of a host's lines. Plain, bracketed
// ("[host]:port") and hashed ("|1|salt|hash") host patterns; "#" comments; CRLF line
// ends are read as LF.
//
// Thread-safe. Every change of the file (append_known_host, remove_known_host_lines,
// replace_known_host) runs under one process-wide lock, reads the file under it and
// replaces it atomically (a private file in a private folder), so concurrent writers
// never lose each other's lines and a reader never sees a half-written file. Readers
// take no lock, except a first-use check, which holds KnownHostsWriteLock from its
// reading to its append. All file calls block.

#include "core/result.h"

#include <libssh/libssh.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::ssh {

struct SshKeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using OwnedSshKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyFree>;

// Refuses a host that the host field cannot hold as one plain name: a comma would list
// several hosts, a blank would end the field, "*", "?" and "!" are patterns to OpenSSH,
// and control characters have no place in a name. Fails with
// "Invalid host name {host}: it may not hold a comma, blank, '*', '?', '!' or a control
// character" (the host with its control characters escaped).
core::Result<void> check_host_text(std::string_view host);

// The host field the check looks up and an append writes: the host itself for port 22,
// "[host]:port" for every other port.
std::string known_host_form(std::string_view host, std::uint16_t port);

// True when one host pattern names `form`: equal byte for byte, or a hashed pattern
// whose hash is HMAC-SHA1 of `form` keyed with its salt. Wildcards and negations are
// not interpreted.
bool host_pattern_matches(std::string_view pattern, std::string_view form);

// The SSH wire encoding of a public key; empty when libssh cannot export it.
std::vector<std::uint8_t> public_key_blob(ssh_key key);

// A key read from its base64 wire encoding by libssh. Its type comes from the blob
// itself, never from the line's type field, so an RSA key listed as "rsa-sha2-512" is
// an RSA key. Fails with a text naming the fault.
core::Result<OwnedSshKey> parse_public_key_base64(std::string_view base64);

// The keys of every line whose host patterns name `form`, in file order. A missing file
// has none. Fails when the file cannot be read for any other reason (the operating
// system's text), is not UTF-8, or a matching line's key cannot be read.
core::Result<std::vector<OwnedSshKey>> read_known_host_keys(const std::filesystem::path& file,
                                                            std::string_view form);

// "<form> <type> <padded base64 of the wire blob>\n\n", the way OpenSSH appends: RSA
// keys under "ssh-rsa", each entry followed by an empty line. Fails when the key cannot
// be exported.
core::Result<std::string> known_host_entry(std::string_view form, ssh_key key);

// `existing` with `entry` appended, a line feed put first when `existing` does not end
// with one.
std::string with_entry_appended(std::string existing, std::string_view entry);

struct LineRemoval {
  std::string text;
  std::size_t removed = 0;
};
// Drops every line one of whose host patterns names a target: a plain pattern compared
// without regard to ASCII case, a hashed one by the HMAC of the target exactly. Blank
// lines and comments stay. The kept lines are joined with line feeds (CRLF becomes LF),
// with a final line feed only when `text` had one.
LineRemoval remove_host_lines(std::string_view text, std::span<const std::string> targets);

// The forms a removal for (host, port) drops: the bracketed form always, the plain form
// only for port 22 (the check reads plain lines for port 22 only, so forgetting
// "[h]:2222" must not drop h's port-22 trust). `host` is trimmed; empty when nothing
// is left.
std::vector<std::string> removal_targets(std::string_view host, std::uint16_t port);

// One host pattern of one entry line, for a list of what is trusted: the pattern as
// written, the line's type field and key text as written, and the line's number.
struct KnownHostLine {
  std::string pattern;
  std::string type_field;
  std::string key_base64;
  std::size_t line = 0;
};
// Every host pattern of every entry line, in file order (a line naming several hosts
// gives one record each). Marker lines ("@cert-authority", "@revoked") and lines with
// fewer than three fields are left out. A missing file has none; fails with the
// operating system's text or when the file is not UTF-8.
core::Result<std::vector<KnownHostLine>> read_known_host_lines(const std::filesystem::path& file);

// The writers' lock, held by whoever must decide on what the file holds and change it
// with no other writer in between.
class KnownHostsWriteLock {
 public:
  KnownHostsWriteLock();

 private:
  std::unique_lock<std::mutex> held_;
};

// Appends the entry of `key` under `form`, creating missing folders. Fails with the
// operating system's text. The first form takes the writers' lock itself.
core::Result<void> append_known_host(const std::filesystem::path& file, std::string_view form, ssh_key key);
core::Result<void> append_known_host(const KnownHostsWriteLock& held, const std::filesystem::path& file,
                                     std::string_view form, ssh_key key);

// The lines of (host, port) removed; 0 without touching anything when the file does
// not exist or nothing matched. Failures: the I/O error's text, "Host is empty".
core::Result<std::size_t> remove_known_host_lines(const std::filesystem::path& file, std::string_view host,
                                                  std::uint16_t port);

// The removal and then the append, as one change: no other writer runs between them.
core::Result<void> replace_known_host(const std::filesystem::path& file, std::string_view host, std::uint16_t port,
                                      ssh_key key);

}  // namespace halvane::ssh
