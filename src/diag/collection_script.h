#pragma once
// The deterministic collection: one long shell script run through a single command
// execution, whose combined output is cut back into one record per command by the
// marker lines the script prints around each command ("###SECTION:…###",
// "###CMD:…###", "###RC:…###", "###CMDEND###", and inside the user block
// "###USER:…###"; the script ends with "###COLLECT_DONE###"). Also how quickly each kind
// of evidence goes stale. Pure functions; safe on any thread.
//
// The sudo password never stands in the script: when sudo needs it, the script's first
// lines read it from standard input into the shell variable __SP and every sudo call
// takes it from there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::diag {

struct CollectorUser {
  std::string name;
  std::string home;

  bool operator==(const CollectorUser&) const = default;
};

inline constexpr std::size_t kMaxCollectorUsers = 20;

// What the host collector's capability probe found. The default value stands for
// nothing known. `sudo_password` is present only when sudo was shown to accept the
// stored password; it lives in memory only and is never written into any text, log
// line or file.
struct CollectorCaps {
  std::vector<CollectorUser> users;
  std::optional<std::string> pkg;
  std::optional<std::string> sudo_password;
  bool systemd = false;
  bool sudo = false;
  bool root = false;
  bool selinux = false;
  bool apparmor = false;
  bool docker = false;
  bool podman = false;
  bool lvm = false;
};

// The status of a collected output, shared with the evidence store. Known by index:
// 0 Ok; 1 Denied, 2 NoOutput (printed nothing and did not exit 0), 3 Timeout carry no
// text; 4 Error carries the failure's text. Readers only ask whether it is Ok.
struct EvidenceStatus {
  enum class Kind : std::uint8_t { Ok = 0, Denied = 1, NoOutput = 2, Timeout = 3, Error = 4 };

  Kind kind = Kind::Ok;
  std::string error;  // only for Error

  static EvidenceStatus ok() { return {}; }
  static EvidenceStatus of(Kind k) { return EvidenceStatus{k, {}}; }
  static EvidenceStatus failed(std::string text) { return EvidenceStatus{Kind::Error, std::move(text)}; }

  bool is_ok() const { return kind == Kind::Ok; }
  std::uint8_t index() const { return static_cast<std::uint8_t>(kind); }
  bool operator==(const EvidenceStatus&) const = default;
};

// Output this long or longer counts as truncated.
inline constexpr std::size_t kTruncatedOutputBytes = 8001;

// One command's outcome.
struct CollectorEntry {
  std::string section;
  std::string cmd_id;
  std::string command;
  std::string stdout_text;
  std::string stderr_text;
  EvidenceStatus status;
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
  bool truncated = false;
};

inline constexpr char kSectionMarker[] = "###SECTION:";
inline constexpr char kCmdMarker[] = "###CMD:";
inline constexpr char kRcMarker[] = "###RC:";
inline constexpr char kCmdEndMarker[] = "###CMDEND###";
inline constexpr char kUserMarker[] = "###USER:";
inline constexpr char kCollectDoneMarker[] = "###COLLECT_DONE###";

// The section and the command id prefix under which the user block's output is kept:
// one entry per user, cmd id "user_" followed by the user's name.
inline constexpr char kUserDetailSection[] = "USER_DETAIL";
inline constexpr char kUserDetailCmdPrefix[] = "user_";

// The text put before each privileged command: empty (root, or no sudo), the password
// form reading $__SP, or "sudo -n".
std::string sudo_prefix_of(const CollectorCaps& caps);
// Whether the script reads the password from standard input (the password form).
bool script_reads_password(const CollectorCaps& caps);

// The whole script for what the capability probe found. Never fails.
std::string build_collection_script(const CollectorCaps& caps);

// The script's output cut into entries, in output order; what it does not understand
// is dropped. Carriage returns at line ends (from a terminal) are ignored.
std::vector<CollectorEntry> parse_collection_output(std::string_view output);

// 0 (slowest to go stale), 1 or 2 (fastest); exact, case-sensitive names.
std::uint8_t freshness_class_of(std::string_view section, std::string_view cmd_id);

// Shell quoting for the user block, which runs under sudo: text put between double
// quotes, and text put inside an already single-quoted word. Plain text comes back
// unchanged, so ordinary names and home folders give the usual lines byte for byte.
std::string escape_for_double_quotes(std::string_view text);
std::string escape_for_single_quotes(std::string_view text);

}  // namespace halvane::diag
