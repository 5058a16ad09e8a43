#pragma once
// PuTTY saved sessions as key sources: which sessions name a key file, and the
// fingerprint of each such key (for matching against key profiles). PuTTY's sessions
// are only read (platform/putty_sessions.h).
//
// The candidate list is cached for 30 seconds in one process-wide cell behind a
// blocking mutex, held for the whole reading so callers that arrive meanwhile wait
// and then share the result. Reading opens up to 500 sessions and reads up to 500 key
// files of at most 1 MiB: call from a task or the blocking pool, never the GTK thread.

#include "core/result.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::store {

inline constexpr std::size_t kMaxPuttySessionsExamined = 500;
inline constexpr std::uintmax_t kMaxPuttyKeyFileBytes = 1'048'576;
inline constexpr std::size_t kMaxKeySourcesLookup = 500;
inline constexpr std::chrono::seconds kPuttyCandidateLifetime{30};
inline constexpr std::string_view kTooManyKeySourcesText = "Too many key sources";

struct PuttyKeyCandidate {
  std::string session;      // display name
  std::string fingerprint;  // "SHA256:..."
  bool operator==(const PuttyKeyCandidate&) const = default;
};

// "%XX" with two hex digits becomes that byte; anything else is copied; the bytes are
// then read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string percent_decode_session_name(std::string_view raw_name);

// The session's `PublicKeyFile` value, or an error when the session or value is
// missing.
core::Result<std::string> read_putty_session_key_file(std::string_view raw_name);

// The candidates of the given sessions (raw names, in order): at most 500 names are
// examined; sessions whose key file is missing, not a regular file, larger than 1 MiB,
// not UTF-8 or without a derivable fingerprint are skipped.
std::vector<PuttyKeyCandidate> collect_putty_key_candidates(const std::vector<std::string>& raw_names);

// The cached candidate list (re-read when older than 30 seconds). Never fails.
std::vector<PuttyKeyCandidate> cached_putty_key_candidates();
std::vector<PuttyKeyCandidate> cached_putty_key_candidates(std::chrono::steady_clock::time_point now);

// The lookup result of `lookup_session_key_sources` as compact JSON, or
// "Too many key sources" when either list has more than 500 elements.
core::Result<std::string> lookup_session_key_sources(const std::vector<std::string>& putty_sessions,
                                                     const std::vector<std::string>& key_files);

}  // namespace halvane::store
