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

// True when some simple command of the line, at any depth:
// - holds a word (an argument, an assignment, a redirection target or a here-document
//   body) whose value only the run knows: a parameter, a substitution or arithmetic,
//   as in ‘/etc/sh${X}adow’; quotes alone do not count (‘/etc/sh""adow’ is judged as
//   /etc/shadow);
// - runs `env` or `printenv`, or prints secrets itself: getent shadow, ps with the BSD
//   "e" option, awk's ENVIRON (or a program from a file), perl/python/ruby/node/php
//   touching the environment, jq env, systemctl show-environment, the shell's export,
//   declare, typeset, readonly and set listings, kubectl/oc on Secret objects, --raw
//   or "config view --raw/--flatten", docker/podman/nerdctl/crictl inspect and
//   "compose config";
// - reads recursively (grep -r, diff -r) a folder that holds a listed file;
// - or names (as a word, an option's attached value or a redirection source) a known
//   secret file: /etc/shadow, /etc/gshadow (and their "-" backups), the SSH host private
//   keys /etc/ssh/ssh_host_*_key, SSH private keys id_* in a .ssh folder (not *.pub),
//   anything below /etc/ssl/private, /etc/pki/tls/private or a .gnupg folder, .pgpass,
//   .my.cnf, .netrc, .git-credentials, .env and .env.*, .aws/credentials, .kube/config,
//   .docker/config.json, /proc/*/environ, and another process's files: a path through
//   /proc/PID/root (or .../task/TID/root, PID also self or thread-self) is the path below
//   it, one through .../cwd counts when its last name is listed, and .../fd/*,
//   .../map_files/* and .../mem always count.
// Path words are compared with "//" and "/./" collapsed; a word with a ".." component
// counts when its last component names a listed file; glob and brace patterns count
// when they could match one. Names such as *.key and *.pem are not judged elsewhere
// (public certificates are *.pem too). A line the shared lexer cannot read counts as
// reading a secret.
bool reads_known_secret(std::string_view command);

}  // namespace halvane::safety
