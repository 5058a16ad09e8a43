/*
 * Keeps the saved SSH keys by reading the whole sealed list, changing it in memory and writing the
 * whole list back. read_with_state supplies the list together with the condition of the file, and
 * save and delete hand that condition on to the write. Loading also fills in missing fingerprints
 * and sources, stores them when something changed, and then adds the matching PuTTY sessions to
 * the answer alone. Nothing here locks, so two overlapping changes could lose one of them.
 */
#include "store/key_profiles.h"

#include "core/legacy_names.h"
#include "core/log.h"
#include "core/text.h"
#include "core/white_space.h"
#include "keys/ppk.h"
#include "store/fingerprints.h"
#include "store/json_records.h"
#include "store/store_edit.h"
#include "store/store_files.h"

#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>

namespace halvane::store {

namespace {

constexpr std::string_view kLogTarget = legacy::kSettingsCommandsLog;

// What one read found: `why` holds the reason when the content was refused and, with `state`, goes
// to save_store_json_over.
struct LoadedProfiles {
  std::vector<SSHKeyProfile> list;
  FileState state;
  std::string why;
};

LoadedProfiles read_with_state() {
  LoadedProfiles out;
  struct stat st {};
  out.state.exists = ::stat((app_data_dir() / kSshKeysFileName).c_str(), &st) == 0;
  auto read = read_store_json(kSshKeysFileName);
  auto& value = read.value;
  out.state.read_failed = read.read_failed;
  if (!value) {
    out.why = value.error();
  } else if (!value->is_array()) {
    // Without a file this is just an empty list, so no reason is recorded.
    if (out.state.exists) out.why = "not an array";
  } else {
    for (const auto& v : *value) {
      auto p = read_record_value<SSHKeyProfile>(v);
      if (!p) {
        // One bad record empties the whole list: if the third of five fails, the two already read
        // are dropped too and the file counts as unusable.
        out.why = p.error();
        out.list.clear();
        break;
      }
      out.list.push_back(std::move(*p));
    }
  }
  // A failed read is kept apart from content that was read but cannot be used; `unusable` means
  // only the latter.
  out.state.unusable = out.state.exists && !out.why.empty() && !read.read_failed;
  std::stable_sort(out.list.begin(), out.list.end(),
                   [](const SSHKeyProfile& a, const SSHKeyProfile& b) { return a.created_at > b.created_at; });
  return out;
}

nlohmann::json list_to_value(const std::vector<SSHKeyProfile>& list) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& p : list) arr.push_back(key_profile_to_value(p));
  return arr;
}

bool blank(std::string_view s) { return core::trim_white_space(s).empty(); }

// The view points into `s`, so the string must outlive it and stay unchanged while it is used.
std::optional<std::string_view> none_if_empty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string_view>(s);
}

}  // namespace

nlohmann::json key_profile_to_value(const SSHKeyProfile& p) {
  return {{"id", p.id},
          {"name", p.name},
          {"key_content", p.key_content},
          {"passphrase", p.passphrase},
          {"created_at", p.created_at},
          {"source", p.source},
          {"source_name", p.source_name},
          {"fingerprint", p.fingerprint},
          {"putty_session", p.putty_session}};
}

nlohmann::ordered_json key_profile_to_ordered(const SSHKeyProfile& p) {
  nlohmann::ordered_json j;
  j["id"] = p.id;
  j["name"] = p.name;
  j["key_content"] = p.key_content;
  j["passphrase"] = p.passphrase;
  j["created_at"] = p.created_at;
  j["source"] = p.source;
  j["source_name"] = p.source_name;
  j["fingerprint"] = p.fingerprint;
  j["putty_session"] = p.putty_session;
  return j;
}

std::vector<SSHKeyProfile> read_ssh_key_profiles() { return read_with_state().list; }

// Passes no file state on, unlike save and delete.
core::Result<void> write_ssh_key_profiles(const std::vector<SSHKeyProfile>& profiles) {
  return save_store_json(kSshKeysFileName, list_to_value(profiles));
}

std::string match_putty_sessions(const SSHKeyProfile& profile, const std::vector<PuttyKeyCandidate>& candidates) {
  // Keeps "-" from matching: two keys without a fingerprint are not the same key.
  if (profile.fingerprint.size() < 7 || !profile.fingerprint.starts_with("SHA256:")) return {};
  std::vector<std::string> names;
  for (const auto& c : candidates)
    if (c.fingerprint == profile.fingerprint) names.push_back(c.session);
  if (names.size() >= 2) {
    // The flag is false for a name equal to the profile's, and false sorts first. For profile
    // "web" the sessions "beta", "WEB", "Alpha" come out as "WEB, Alpha, beta".
    std::vector<std::pair<bool, std::string>> keyed;
    for (auto& n : names) keyed.emplace_back(!core::ascii_iequals(n, profile.name), core::unicode_lower_simple(n));
    // Sorting positions instead of names keeps each name paired with its key in `keyed`.
    std::vector<std::size_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keyed[a] < keyed[b]; });
    std::vector<std::string> sorted;
    for (std::size_t i : order)
      if (sorted.empty() || sorted.back() != names[i]) sorted.push_back(names[i]);
    names = std::move(sorted);
  }
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

core::Result<void> save_ssh_key_profile(SSHKeyProfile profile, std::chrono::system_clock::time_point now) {
  // Worked out from the key text on each save, so a fingerprint sent by the caller is ignored. "-"
  // is not blank, which keeps load_ssh_key_profiles from trying the same key again.
  profile.fingerprint = derive_public_key_info(profile.key_content, none_if_empty(profile.passphrase)).value_or("-");
  profile.putty_session.clear();
  auto loaded = read_with_state();
  const auto since_epoch = now.time_since_epoch();
  // Returns before anything is written.
  if (since_epoch.count() < 0) return core::err(std::string(kClockBeforeEpochText));
  const auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  // With two profiles stored at second 1700000000 the new id is "key-1700000000-3".
  if (blank(profile.id)) profile.id = fmt::format("key-{}-{}", secs, loaded.list.size() + 1);
  if (profile.created_at == 0) profile.created_at = secs;

  auto it = std::find_if(loaded.list.begin(), loaded.list.end(),
                         [&](const SSHKeyProfile& p) { return p.id == profile.id; });
  if (it != loaded.list.end()) {
    // An edit that names no source keeps the stored one; both fields move together so that they
    // still describe the same origin.
    if (blank(profile.source)) {
      profile.source = it->source;
      profile.source_name = it->source_name;
    }
    *it = std::move(profile);
  } else {
    // The place in the list does not matter, since each read sorts by created_at.
    loaded.list.push_back(std::move(profile));
  }
  return save_store_json_over(kSshKeysFileName, list_to_value(loaded.list), loaded.state, loaded.why);
}

// An unknown id is not an error: the list is written back unchanged and the result is that of the
// write.
core::Result<void> delete_ssh_key_profile(std::string_view profile_id) {
  auto loaded = read_with_state();
  std::erase_if(loaded.list, [&](const SSHKeyProfile& p) { return p.id == profile_id; });
  return save_store_json_over(kSshKeysFileName, list_to_value(loaded.list), loaded.state, loaded.why);
}

std::string load_ssh_key_profiles() {
  auto list = read_ssh_key_profiles();
  if (list.empty()) return "[]";
  // Fetched once for the whole list, and only when there are profiles to match.
  const auto candidates = cached_putty_key_candidates();
  bool changed = false;
  for (auto& p : list) {
    if (blank(p.fingerprint)) {
      p.fingerprint = derive_public_key_info(p.key_content, none_if_empty(p.passphrase)).value_or("-");
      changed = true;
    }
    if (blank(p.source)) {
      const std::string matches = match_putty_sessions(p, candidates);
      // Takes the best match from the joined text: "WEB, Alpha" gives "WEB". Without a comma, find
      // gives npos and substr keeps the whole text.
      const std::string first = matches.substr(0, matches.find(", "));
      // A session is credited only when the key is itself in PuTTY form; an OpenSSH key with the
      // same fingerprint becomes "unknown". Both values are non-blank, so once stored the choice
      // is not made again.
      if (core::trim_white_space_start(p.key_content).starts_with(keys::kPpkPrefix) && !first.empty()) {
        p.source = "putty-session";
        p.source_name = first;
      } else {
        p.source = "unknown";
        p.source_name.clear();
      }
      changed = true;
    }
  }
  // A failed write is only logged: the caller still gets the full list, and the next load works
  // the details out again.
  if (changed) {
    if (auto written = write_ssh_key_profiles(list); !written)
      log::warn(kLogTarget, "[keys] could not record key profile details: {}", written.error());
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& p : list) {
    // Filled in after the write above, so the stored list does not carry session names that may
    // change.
    p.putty_session = match_putty_sessions(p, candidates);
    out.push_back(key_profile_to_ordered(p));
  }
  return out.dump();
}

}  // namespace halvane::store
