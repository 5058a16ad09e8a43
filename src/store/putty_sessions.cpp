/*
 * Finds out which PuTTY sessions use which key files. For the candidate list, session names come
 * from the platform layer, each session's key file is checked, read and reduced to a fingerprint,
 * and the outcome is kept in a cache guarded by a mutex. The lookup at the end bypasses that cache
 * and lists the sessions anew on each call. PuTTY is asked with the raw session name, while people
 * see and search the decoded one.
 */
#include "store/putty_sessions.h"

#include "core/network_path.h"
#include "core/text.h"
#include "core/white_space.h"
#include "platform/putty_sessions.h"
#include "store/fingerprints.h"
#include "store/whole_file.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <mutex>
#include <optional>

namespace halvane::store {

namespace {

// A regular file, not a link, a folder or a device.
bool is_plain_file(const std::string& path, std::uintmax_t* size = nullptr) {
  struct stat st {};
  // On false, `size` is left as it was, so callers may read it only after a true answer.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = static_cast<std::uintmax_t>(st.st_size);
  return true;
}

// `m` guards both other members. An empty `filled_at` means never read, which differs from a
// reading that found no keys and left `list` empty.
struct CandidateCache {
  std::mutex m;
  std::optional<std::chrono::steady_clock::time_point> filled_at;
  std::vector<PuttyKeyCandidate> list;
};

CandidateCache& cache() {
  static CandidateCache c;
  return c;
}

}  // namespace

std::string percent_decode_session_name(std::string_view raw) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Both digits must be present, so a "%4" at the very end is copied as it stands. In "My%20Box"
    // the digits 2 and 0 give 2 * 16 + 0 = 32, a space; `i` then skips the two digits and the loop
    // itself steps past the "%".
    if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
      i += 2;
    } else {
      bytes.push_back(raw[i]);
    }
  }
  return core::lossy_utf8(bytes);
}

core::Result<std::string> read_putty_session_key_file(std::string_view raw_name) {
  return platform::read_putty_session_value(raw_name, "PublicKeyFile");
}

std::vector<PuttyKeyCandidate> collect_putty_key_candidates(const std::vector<std::string>& raw_names) {
  std::vector<PuttyKeyCandidate> out;
  // The limit counts names looked at, not candidates found: sessions that are skipped use it up
  // too.
  for (std::size_t i = 0; i < raw_names.size() && i < kMaxPuttySessionsExamined; ++i) {
    auto value = read_putty_session_key_file(raw_names[i]);
    if (!value) continue;
    const std::string path(core::trim_white_space(*value));
    std::uintmax_t size = 0;
    // The order matters: `size` is filled in by is_plain_file, and both checks come before the
    // file is opened. A file of exactly 1,048,576 bytes still passes.
    if (path.empty() || !is_plain_file(path, &size) || size > kMaxPuttyKeyFileBytes) continue;
    auto file = detail::read_whole_file(path, false);
    if (file.error != 0) continue;
    std::string text(file.bytes.begin(), file.bytes.end());
    if (!core::is_valid_utf8(text)) continue;
    auto fingerprint = derive_public_key_info(text, std::nullopt);
    std::fill(text.begin(), text.end(), '\0');
    if (!fingerprint) continue;
    out.push_back({percent_decode_session_name(raw_names[i]), std::move(*fingerprint)});
  }
  return out;
}

std::vector<PuttyKeyCandidate> cached_putty_key_candidates(std::chrono::steady_clock::time_point now) {
  auto& c = cache();
  std::lock_guard g(c.m);
  // With a list filled at second 100, a call at 129 shares it and one at 130 reads again. A `now`
  // earlier than the filling also forces a new reading.
  if (c.filled_at && now >= *c.filled_at && now - *c.filled_at < kPuttyCandidateLifetime) return c.list;
  auto names = platform::list_putty_sessions();
  // When the sessions cannot be listed, the empty list is cached like a real one, so the next
  // attempt waits until the lifetime has passed.
  c.list = names ? collect_putty_key_candidates(*names) : std::vector<PuttyKeyCandidate>{};
  c.filled_at = now;
  return c.list;
}

std::vector<PuttyKeyCandidate> cached_putty_key_candidates() {
  return cached_putty_key_candidates(std::chrono::steady_clock::now());
}

core::Result<std::string> lookup_session_key_sources(const std::vector<std::string>& putty_sessions,
                                                     const std::vector<std::string>& key_files) {
  // Each list is measured on its own, before a session or file is touched.
  if (putty_sessions.size() > kMaxKeySourcesLookup || key_files.size() > kMaxKeySourcesLookup)
    return core::err(std::string(kTooManyKeySourcesText));

  struct Session {
    std::string display, raw;
  };
  // If the platform cannot list the sessions, this stays empty and each wanted name is answered as
  // not found; the lookup itself still succeeds.
  std::vector<Session> sessions;
  if (auto names = platform::list_putty_sessions())
    for (auto& raw : *names) sessions.push_back({percent_decode_session_name(raw), raw});

  nlohmann::ordered_json putty = nlohmann::ordered_json::array();
  for (const auto& wanted : putty_sessions) {
    // An exact match wins over one that differs in case. With "Web" and "web" both saved, "web"
    // finds the second, while "WEB" has no exact match and takes the first in stored order. The
    // pointer stays good because `sessions` no longer changes.
    const Session* found = nullptr;
    for (const auto& s : sessions)
      if (s.display == wanted) {
        found = &s;
        break;
      }
    if (!found)
      for (const auto& s : sessions)
        if (core::ascii_iequals(s.display, wanted)) {
          found = &s;
          break;
        }
    nlohmann::ordered_json entry;
    entry["name"] = wanted;
    entry["found"] = found != nullptr;
    std::string key_file;
    if (found) {
      if (auto v = read_putty_session_key_file(found->raw)) key_file = std::string(core::trim_white_space(*v));
    }
    // The reply gets the repaired text because dump() throws on invalid UTF-8; the existence check
    // below keeps the original bytes, since those name the file.
    entry["keyFile"] = core::lossy_utf8(key_file);
    entry["keyFileExists"] = !key_file.empty() && is_plain_file(key_file);
    putty.push_back(std::move(entry));
  }

  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& path : key_files) {
    nlohmann::ordered_json entry;
    entry["path"] = path;
    // A share or device path is never looked up: that alone would reach the network.
    entry["exists"] = !core::is_network_path(path) && is_plain_file(path);
    files.push_back(std::move(entry));
  }
  nlohmann::ordered_json out;
  out["putty"] = std::move(putty);
  out["files"] = std::move(files);
  return out.dump();
}

}  // namespace halvane::store
