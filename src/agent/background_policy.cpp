/*
 * Decides whether background mode is on from an encrypted JSON file, answering off whenever the
 * file gives no usable answer. read_background_enabled drives the rest: it gets the location from
 * rdp_background_policy_path, passes the raw bytes to the caller's decrypt function and hands the
 * plain text to parse_rdp_background_policy. Parsing and acceptance are separate steps: the parser
 * takes any version that fits 32 bits, and the reader then accepts only 1.
 */
#include "agent/background_policy.h"

#include "core/legacy_names.h"
#include "core/log.h"
#include "platform/known_folders.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <set>

namespace halvane::agent {

namespace fs = std::filesystem;

// An empty profile counts as a failure because joining onto it would give a path relative to the
// working directory.
core::Result<fs::path> rdp_background_policy_path() {
  auto profile = platform::profile_dir();
  if (!profile || profile->empty()) return core::err(legacy::kNoUserProfileText);
  return *profile / legacy::kDataFolderName / kBackgroundPolicyFile;
}

namespace {

// Line and column (1-based) of byte offset `pos` in `text`.
std::string at_position(std::string_view text, std::size_t pos) {
  std::size_t line = 1, col = 0;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return fmt::format(" at line {} column {}", line, col);
}

struct ParseFailure {
  std::string message;
};

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
  }
}

}  // namespace

core::Result<RdpBackgroundPolicy> parse_rdp_background_policy(std::string_view text) {
  const std::size_t end_pos = text.size();
  std::set<std::string> seen;
  std::string failure;
  std::size_t failure_pos = end_pos;
  // Duplicate and unknown members are caught while parsing: nlohmann would otherwise
  // keep the last of two equal keys silently.
  auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    // Depth 1 is the outermost object, so keys of nested objects are ignored here. Only the first
    // fault is kept. With {"version":1,"version":1} the second insert into seen fails and reports
    // the duplicate.
    if (ev == nlohmann::json::parse_event_t::key && depth == 1 && failure.empty()) {
      std::string k = parsed.get<std::string>();
      if (k != "version" && k != "backgroundEnabled")
        failure = fmt::format("unknown field `{}`, expected `version` or `backgroundEnabled`", k);
      else if (!seen.insert(k).second)
        failure = fmt::format("duplicate field `{}`", k);
    }
    // Returning true lets parsing run to the end, so a syntax error later in the text is reported
    // in preference to a bad key.
    return true;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const nlohmann::json::parse_error& e) {
    // byte counts from 1 while at_position takes an offset from 0; the test keeps a byte of 0 from
    // wrapping round.
    return core::err(fmt::format("{}{}", e.what(), at_position(text, e.byte > 0 ? e.byte - 1 : 0)));
  } catch (const nlohmann::json::out_of_range&) {
    // A number too large for a double ("1e999") is thrown as out_of_range, not as a
    // parse error; the reader does not say where.
    return core::err(std::string(kNumberOutOfRangeText) + at_position(text, end_pos));
  }
  if (!failure.empty()) return core::err(failure + at_position(text, failure_pos));
  if (!j.is_object())
    return core::err(fmt::format("invalid type: {}, expected struct RdpBackgroundPolicy{}", describe(j),
                                 at_position(text, end_pos)));
  RdpBackgroundPolicy p;
  auto v = j.find("version");
  if (v == j.end()) return core::err("missing field `version`" + at_position(text, end_pos));
  // The sign test comes before the unsigned read, which would turn -1 into a huge number.
  // 4294967295 passes; 4294967296 and 1.0 do not.
  if (!v->is_number_integer() || (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) ||
      v->get<std::uint64_t>() > 0xFFFFFFFFull)
    return core::err(fmt::format("invalid type: {}, expected u32{}", describe(*v), at_position(text, end_pos)));
  p.version = static_cast<std::uint32_t>(v->get<std::uint64_t>());
  auto b = j.find("backgroundEnabled");
  if (b == j.end()) return core::err("missing field `backgroundEnabled`" + at_position(text, end_pos));
  if (!b->is_boolean())
    return core::err(fmt::format("invalid type: {}, expected a boolean{}", describe(*b), at_position(text, end_pos)));
  p.background_enabled = b->get<bool>();
  return p;
}

bool read_background_enabled(const DecryptFn& decrypt) {
  auto warn = [](std::string_view why) {
    log::warn(kBackgroundPolicyTarget, "[rdp] Background mode preference unavailable; defaulting off: {}", why);
    return false;
  };
  auto path = rdp_background_policy_path();
  if (!path) return warn(path.error());
  std::error_code ec;
  // Only a file known to be missing is silent. When the check itself fails, ec is set and the open
  // below decides, with a warning if that fails too.
  if (!fs::exists(*path, ec) && !ec) return false;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return warn(fmt::format("cannot read {}", path->string()));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return warn(fmt::format("cannot read {}", path->string()));
  auto plain = decrypt(bytes);
  if (!plain) return warn(plain.error());
  std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  auto policy = parse_rdp_background_policy(text);
  if (!policy) return warn(policy.error());
  if (policy->version != 1) return warn("Unsupported background RDP preference version");
  return policy->background_enabled;
}

}  // namespace halvane::agent
