#pragma once
// Front-end access control: which windows may call which built-in facilities of the
// shell. Built-in facilities are named "shell:<group>|<operation>"; every other name a
// page sends is one of the program's own commands, which any window may call (they go
// straight to the dispatcher).
//
// FrontendAccessList grants 99 facilities, each once, to the application's own pages
// in windows labelled "main", "monitor-*" or "session-*" (whole-label globs, case
// counts). Anything it does not name is refused to every window with
// "Command {} not allowed by ACL". Built once at start and read-only afterwards, so
// lookups take no lock and may run on any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::shell {

inline constexpr std::string_view kFacilityPrefix = "shell:";
inline constexpr char kFacilitySeparator = '|';

// A glob over a whole label: '*' stands for any run of characters (also none); every
// other character stands for itself.
class LabelPattern {
 public:
  explicit LabelPattern(std::string glob) : glob_(std::move(glob)) {}
  bool matches(std::string_view label) const;
  const std::string& glob() const { return glob_; }

 private:
  std::string glob_;
};

struct AccessGrant {
  // Local: only the application's own pages (the asset scheme). No grant here is
  // remote.
  bool local_origin = true;
  std::vector<LabelPattern> window_patterns;
  std::vector<LabelPattern> webview_patterns;
  std::optional<std::uint64_t> scope_id;
};

struct FrontendAccessList {
  std::map<std::string, std::vector<AccessGrant>, std::less<>> grants;
  std::map<std::string, std::vector<AccessGrant>, std::less<>> denied;
  bool own_commands_checked = false;
};

// The 99 granted identifiers, sorted.
std::span<const std::string_view> granted_facilities();

FrontendAccessList build_frontend_access_list();

// "shell:<group>|<operation>" with a non-empty group.
bool is_builtin_facility(std::string_view identifier);

struct PageOrigin {
  bool local = false;  // the page is served by the asset scheme
  std::string url;
};

enum class CallVerdict { OwnCommand, Granted, Refused };

struct CallCheck {
  CallVerdict verdict;
  std::vector<const AccessGrant*> grants;  // for Granted
};

CallCheck check_frontend_call(const FrontendAccessList& list, std::string_view identifier,
                              std::string_view window_label, std::string_view webview_label,
                              const PageOrigin& origin);

// "Command {} not allowed by ACL".
std::string not_allowed_message(std::string_view identifier);

}  // namespace halvane::shell
