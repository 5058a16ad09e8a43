#pragma once
// The deterministic host collector: a broad, fixed picture of one Linux server behind
// one SSH session, gathered without any model. It probes what the server offers
// (systemd, sudo, SELinux, AppArmor, Docker, Podman, LVM, package tool, login users),
// then runs the framed collection script (collection_script.h) in one go and cuts its
// output into entries. The full collection is opt-in (VYR_AI_ALLOW_FULL_COLLECTOR set
// to 1, on, yes or true, any letter case, read at every call); otherwise, on a session
// that only has an interactive shell, or when the script fails, six small fixed
// commands run instead.
//
// Every command goes through the bridge's preflight execution. The sudo password saved
// with the server's SSH settings (or the defaults) reaches the server only on standard
// input and only once the probe has shown that sudo takes it; it stands in no command,
// log line, error or returned manifest (the deterministic preflight scrubs whatever a
// command printed before it files the entries). After a successful full collection it is
// handed to the sudo broker as verified.
//
// A coroutine on the runtime; several may run at once on different sessions, and the
// commands of one collection run one after the other. Errors: "capability detection
// failed: {execution error}" and "minimal collection failed: no useful command output".

#include "core/legacy_names.h"
#include "core/result.h"
#include "diag/collection_script.h"
#include "diag/evidence_store.h"
#include "diag/preflight_types.h"
#include "diag/probe_execution.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::diag {

inline constexpr auto& kCollectorLog = legacy::kDeterministicCollectorLog;
inline constexpr char kFullCollectorSwitch[] = "VYR_AI_ALLOW_FULL_COLLECTOR";
inline constexpr std::uint64_t kCapabilityProbeLimitMs = 10'000;
inline constexpr std::uint64_t kCollectionScriptLimitMs = 60'000;
inline constexpr std::size_t kMinimalOutputKeepChars = 8000;

struct MinimalCommand {
  std::string_view section;
  std::string_view cmd_id;
  std::string_view command;
  std::uint64_t limit_ms;
};

inline constexpr MinimalCommand MINIMAL_COMMANDS[] = {
    {"SYSTEM", "identity", "hostname; whoami; id; uname -a", 10000},
    {"SYSTEM", "os_release", "cat /etc/os-release 2>/dev/null || uname -a", 8000},
    {"SYSTEM", "uptime_memory", "uptime; free -h 2>/dev/null", 8000},
    {"DISK", "df", "df -hT -x tmpfs -x devtmpfs -x squashfs 2>/dev/null || df -h", 12000},
    {"DISK", "findmnt", "findmnt -rn -o TARGET,SOURCE,FSTYPE,OPTIONS 2>/dev/null | head -120", 12000},
    {"DISK", "lsblk", "lsblk -f 2>/dev/null | head -120", 12000},
};

// One server's collection. The manifest's caps never hold the sudo password.
struct HostCollection {
  CollectorManifest manifest;
  std::vector<CollectorEntry> entries;
};

// Whether a value of the switch allows the full collection: exactly "1", "on", "yes" or
// "true" with ASCII letters in any case, nothing trimmed, valid UTF-8.
bool full_collection_allowed(std::optional<std::string_view> switch_value);

// The probe script, with or without the line that reads the password from standard
// input.
std::string capability_script(bool with_password);
// The probe's output read into caps; `sudo_password` is set from `stored_password` only
// when the probe reported that sudo accepted it.
CollectorCaps parse_capabilities(std::string_view output, const std::optional<std::string>& stored_password);

boost::asio::awaitable<core::Result<HostCollection>> collect_host_facts(ProbeRun run, SessionTarget target);

// The six fixed commands; `reason` ("audit-safe default", "shell-only session", "full
// collection failed") goes only to the log.
boost::asio::awaitable<core::Result<HostCollection>> collect_minimal_facts(
    const ProbeRun& run, CollectorCaps caps, std::chrono::steady_clock::time_point start, const SessionTarget& target,
    std::string_view reason);

}  // namespace halvane::diag
