/*
 * Turns the JSON of a preflight request into SessionTarget values and a finished run back into
 * JSON, with the text helpers both ends need. The readers either return complete targets or throw,
 * so no half-filled target reaches a caller. Text for a refusal goes through logged_text when
 * refused_proposal builds the record; refused_proposals_json and preflight_result_json then write
 * the stored strings without masking them again. No state is kept between calls.
 */
#include "diag/preflight_types.h"

#include "core/text.h"
#include "core/white_space.h"
#include "ipc/args.h"
#include "safety/secret_redaction.h"

#include <fmt/format.h>

#include <algorithm>

namespace halvane::diag {

namespace {

std::string read_text(const nlohmann::json& v) { return ipc::ArgTraits<std::string>::read(v); }

// Only null means absent. A value of any other type goes to read_text, so a wrong type is judged
// there and not taken for a missing id.
std::optional<std::string> read_optional_text(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  return read_text(v);
}

}  // namespace

SessionTarget read_session_target(const nlohmann::json& value) {
  SessionTarget t;
  if (value.is_object()) {
    // Presence of all four keys is checked before any value is read, so a missing key is reported
    // ahead of a badly typed one: {"sessionId": 5} yields "missing field `instanceName`". It also
    // means the at() calls below cannot throw the JSON library's own exception.
    static constexpr const char* kRequired[] = {"sessionId", "instanceName", "connectedHost", "user"};
    for (const char* key : kRequired)
      if (!value.contains(key)) throw ipc::ValueError(fmt::format("missing field `{}`", key));
    t.sessionId = read_text(value.at("sessionId"));
    t.instanceName = read_text(value.at("instanceName"));
    t.connectedHost = read_text(value.at("connectedHost"));
    t.user = read_text(value.at("user"));
    if (auto it = value.find("instanceId"); it != value.end()) t.instanceId = read_optional_text(*it);
    return t;
  }
  if (value.is_array()) {
    // Four values mean no instanceId, five include it. Both length checks must stay ahead of the
    // indexing, because operator[] on a const JSON array does not check its bounds.
    const std::size_t n = value.size();
    if (n > 5) throw ipc::ValueError(fmt::format("invalid length {}, expected fewer elements in array", n));
    if (n < 4) throw ipc::ValueError(fmt::format("invalid length {}, expected struct SessionTarget with 5 elements", n));
    t.sessionId = read_text(value[0]);
    t.instanceName = read_text(value[1]);
    t.connectedHost = read_text(value[2]);
    t.user = read_text(value[3]);
    if (n == 5) t.instanceId = read_optional_text(value[4]);
    return t;
  }
  throw ipc::ValueError("invalid type: " + ipc::describe_json_value(value) + ", expected struct SessionTarget");
}

std::vector<SessionTarget> read_session_targets(const nlohmann::json& value) {
  if (!value.is_array())
    throw ipc::ValueError("invalid type: " + ipc::describe_json_value(value) + ", expected a sequence");
  std::vector<SessionTarget> out;
  out.reserve(value.size());
  // One bad element throws out of the loop and fails the whole list; an empty array gives an empty
  // vector.
  for (const auto& e : value) out.push_back(read_session_target(e));
  return out;
}

bool emit_preflight_progress(core::EventSink* events, std::string_view phase, std::string_view detail,
                             std::uint64_t current, std::uint64_t total) {
  if (!events) return false;
  nlohmann::ordered_json payload = {
      {"phase", std::string(phase)}, {"detail", std::string(detail)}, {"current", current}, {"total", total}};
  events->emit(kPreflightProgressEvent, payload);
  return true;
}

std::string logged_text(std::string_view text, std::size_t max_chars) {
  // Masking has to see the uncut text: a cut in the middle of an assignment could hide it from the
  // masker. Escaping comes last, so the result can be longer than max_chars, but no escape
  // sequence is cut in half.
  const std::string masked = safety::redact_command_for_log(text);
  return core::escape_control_chars(core::first_chars(masked, max_chars));
}

RefusedProposal refused_proposal(std::string_view target, std::string_view command, std::string_view reason) {
  // The target is held to 100 characters, while command and reason use the default of 500.
  return RefusedProposal{logged_text(target, 100), logged_text(command), logged_text(reason)};
}

nlohmann::ordered_json refused_proposals_json(const std::vector<RefusedProposal>& refused) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : refused) list.push_back({{"target", r.target}, {"command", r.command}, {"reason", r.reason}});
  return list;
}

// Takes the result by value so that its strings can be moved into the JSON; a caller that is done
// with its copy can move it in.
std::string preflight_result_json(PreflightResult result) {
  nlohmann::ordered_json j;
  j["factsheetMarkdown"] = std::move(result.factsheetMarkdown);
  j["probeCount"] = result.probeCount;
  j["successfulProbes"] = result.successfulProbes;
  j["elapsedMs"] = result.elapsedMs;
  j["planElapsedMs"] = result.planElapsedMs;
  j["execElapsedMs"] = result.execElapsedMs;
  // Created as an array up front so that a run without commands writes [] and not null. The same
  // holds for failedProbeHints.
  j["executedCommands"] = nlohmann::ordered_json::array();
  for (auto& c : result.executedCommands) j["executedCommands"].push_back(std::move(c));
  j["nonEmptyOutputProbes"] = result.nonEmptyOutputProbes;
  j["novelEvidenceBytes"] = result.novelEvidenceBytes;
  j["failedProbeHints"] = nlohmann::ordered_json::array();
  for (auto& h : result.failedProbeHints) {
    nlohmann::ordered_json o;
    o["target"] = std::move(h.target);
    o["command"] = std::move(h.command);
    o["failureType"] = std::move(h.failureType);
    j["failedProbeHints"].push_back(std::move(o));
  }
  j["storeKey"] = std::move(result.storeKey);
  j["refusedProposals"] = refused_proposals_json(result.refusedProposals);
  // The replace handler swaps invalid UTF-8 bytes for U+FFFD. The default handler would throw here
  // and lose the whole report over one bad byte.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Blank fields count as missing. With a blank name and no id, host "db1" and user "ops" give
// "ops@db1", and a blank user gives "db1". The session id is the last resort and is returned
// untrimmed.
std::string probe_label(const SessionTarget& t) {
  const std::string_view name = core::trim_white_space(t.instanceName);
  if (!name.empty()) return std::string(name);
  if (t.instanceId) {
    const std::string_view id = core::trim_white_space(*t.instanceId);
    if (!id.empty()) return std::string(id);
  }
  const std::string_view host = core::trim_white_space(t.connectedHost);
  if (!host.empty()) {
    const std::string_view user = core::trim_white_space(t.user);
    if (user.empty()) return std::string(host);
    return fmt::format("{}@{}", user, host);
  }
  return t.sessionId;
}

}  // namespace

std::string join_probe_labels(const std::vector<SessionTarget>& targets) {
  if (targets.empty()) return {};
  if (targets.size() == 1) return probe_label(targets.front());
  std::vector<std::string> labels;
  labels.reserve(targets.size());
  for (const auto& t : targets) labels.push_back(probe_label(t));
  // std::unique drops only neighbouring repeats, so the sort must come first. It also makes the
  // label independent of target order: web, db, web becomes "db+web".
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += '+';
    out += labels[i];
  }
  return out;
}

std::uint64_t ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  // A negative difference cast to unsigned would become a huge number. Fractions are dropped
  // below: 1.9 ms counts as 1.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return ms_between(start, std::chrono::steady_clock::now());
}

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    // Moves i past the character, so [at, i) is its original byte range, which the default branch
    // copies unchanged.
    const char32_t c = core::next_code_point(s, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(s.substr(at, i - at));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace halvane::diag
