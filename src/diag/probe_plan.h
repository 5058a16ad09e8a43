#pragma once
// The probe plan: which diagnostic probes to run on which connected server. The
// planning model answers the prompt built here with JSON naming catalog keys (or, where
// none fits, a short "adhoc:" command); parse_probe_plan turns that reply into validated
// PlannedProbe records and normalize_probe_plan gives every server the same axes and a
// fixed base set. Pure functions apart from warning log lines; safe from any thread.
//
// An ad-hoc command runs on a server with nobody confirming it, so it must pass, in
// this order, the unattended style policy, the risk check ("safe" only), the read-only
// analyser and the secrets test; a refusal is logged as "[v3a-preflight] adhoc command
// blocked by safety: {command} — {reason}".

#include "core/result.h"
#include "diag/preflight_types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::diag {

struct PlannedProbe {
  std::string target;  // the session's instanceName, as the caller gave it
  std::string probe_key;
  std::string command;
  std::string category;
  std::uint64_t timeout_ms = 0;
  std::uint32_t cache_ttl_s = 0;

  bool operator==(const PlannedProbe&) const = default;
};

inline constexpr std::uint64_t kAdHocTimeoutMs = 8000;
inline constexpr std::string_view kAdHocPrefix = "adhoc:";

// Every session always gets these (a key the catalog lacks adds nothing).
inline constexpr std::string_view BASE_PROBE_KEYS[] = {"id.whoami",     "os.release",  "disk.usage", "mem.free",
                                                       "listeners.all", "process.top", "load.uptime"};

// The JSON text in a model reply: from the first "{" or "[" (whichever comes first) to
// its matching close, strings and escapes respected; an unclosed block runs to the last
// closing character after it, or there is none. A view into `text`.
std::optional<std::string_view> extract_json_block(std::string_view text);

// Trimmed, then one leading "[M] " or "[RDP] " removed.
std::string strip_target_prefix(std::string_view name);

std::string build_probe_plan_prompt(std::string_view question, const std::vector<std::string>& server_labels);

// Fails with "No JSON found in 27B response", "JSON parse error: {}" or
// "No 'probes' array in 27B response"; bad elements are skipped. Ad-hoc commands a gate
// refuses are added to `refused` when given.
core::Result<std::vector<PlannedProbe>> parse_probe_plan(std::string_view reply,
                                                         const std::vector<SessionTarget>& sessions,
                                                         std::vector<RefusedProposal>* refused = nullptr);

// Appends the symmetric catalog probes and the base set; never removes or reorders.
void normalize_probe_plan(std::vector<PlannedProbe>& plan, const std::vector<SessionTarget>& sessions);

// A planned probe for `target` from a catalog key; nothing when the key is not a row.
std::optional<PlannedProbe> planned_probe_from_catalog(const std::string& target, std::string_view key);

// Why a command may not run unattended on its own as a diagnostic: "not read-only" or
// "reads a secret"; nothing when it only reads and reads no listed secret.
std::optional<std::string> unattended_read_refusal(std::string_view command);

// Why a model-written command may not run unattended, from the first gate that refuses
// it in this order: the unattended style policy, the risk check ("safe" only), the
// read-only analyser and the secrets test; nothing when every gate lets it through.
std::optional<std::string> unattended_command_refusal(std::string_view command);

}  // namespace halvane::diag
