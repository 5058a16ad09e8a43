#pragma once
// The secrets test of the unattended gates: a command that only reads may still read a
// secret (password hashes, private keys, stored passwords, other processes'
// environments), and such a command must not run without the operator. Kept apart from
// is_read_only_command, whose answer the front end shows as the command's form. Pure
// functions; safe on any thread.

#include <string_view>

namespace halvane::safety {

// The word the unattended gates log when they refuse a command that reads a secret.
inline constexpr std::string_view kReadsSecretReason = "reads a secret";

// True when some simple command of the line, at any depth, runs `env` or `printenv`,
// prints secrets itself (getent shadow, ps e, jq env, kubectl get secret), reads
// recursively (grep -r, diff -r) a folder that holds a listed file, or
// names (as a word, an option's attached value or a redirection source) a known secret
// file: /etc/shadow, /etc/gshadow (and their "-" backups), the SSH host private keys
// /etc/ssh/ssh_host_*_key, SSH private keys id_* in a .ssh folder (not *.pub),
// .pgpass, .my.cnf, .netrc and /proc/*/environ. Path words are compared with "//" and
// "/./" collapsed; a word with a ".." component counts when its last component names a
// listed file; glob and brace patterns count when they could match one. Names such as
// *.key and *.pem are not judged (public certificates are *.pem too). A line the shared
// lexer cannot read counts as reading a secret.
bool reads_known_secret(std::string_view command);

}  // namespace halvane::safety
