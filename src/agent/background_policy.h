#pragma once
// The stored background-RDP preference: `rdp_background_policy.enc` in the data folder,
// a store envelope around exactly {"version": <u32>, "backgroundEnabled": <bool>}.
// Only version 1 is understood.

#include "core/legacy_names.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace halvane::agent {

inline constexpr const char* kBackgroundPolicyFile = "rdp_background_policy.enc";
inline constexpr const char* kBackgroundPolicyTarget = legacy::kRdpBackgroundPolicyLog;

inline constexpr std::string_view kNumberOutOfRangeText = "number out of range";

struct RdpBackgroundPolicy {
  std::uint32_t version = 1;
  bool background_enabled = false;
};

// <profile>/.tidewell/rdp_background_policy.enc, or "User profile directory
// unavailable" (no relative fallback). Creates nothing.
core::Result<std::filesystem::path> rdp_background_policy_path();

// Strict parse: an object with exactly the two members, each once, of the right
// types, nothing but white space after it. Errors read like "missing field `version`",
// "duplicate field `version`", "unknown field `x`, expected `version` or
// `backgroundEnabled`", "invalid type: string \"true\", expected a boolean", each with
// " at line L column C"; a number too large for a double is "number out of range" at
// the end of the text.
core::Result<RdpBackgroundPolicy> parse_rdp_background_policy(std::string_view text);

using DecryptFn = std::function<core::Result<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;

// The background flag desktop start-up seeds the input broker with: off whenever the
// file is missing (silently) or cannot be read, opened, parsed, or has another version
// (each logged as "[rdp] Background mode preference unavailable; defaulting off: {}").
bool read_background_enabled(const DecryptFn& decrypt);

}  // namespace halvane::agent
