/*
 * Turns a model's free-text reply into probes that may run without confirmation. The reply is cut
 * down to its JSON, parsed within bounds, and matched element by element against the connected
 * sessions; a catalog key brings its fixed command, while an ad-hoc command has to pass the
 * refusal gates first. Normalising comes after parsing, because it spreads the keys that were
 * accepted over all sessions. The read gate also decides which denied probes may be repeated with
 * sudo.
 */
#include "diag/probe_plan.h"

#include "core/json/bounded.h"
#include "core/log.h"
#include "core/white_space.h"
#include "diag/probe_catalog.h"
#include "safety/command_risk.h"
#include "safety/command_style.h"
#include "safety/known_secrets.h"
#include "safety/read_only.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <unordered_set>

namespace halvane::diag {

// Counts just the kind of bracket the block opened with; the other kind needs no count, since the
// parser judges the syntax later.
std::optional<std::string_view> extract_json_block(std::string_view text) {
  const std::size_t brace = text.find('{');
  const std::size_t bracket = text.find('[');
  if (brace == std::string_view::npos && bracket == std::string_view::npos) return std::nullopt;
  // npos is the largest value of its type, so the minimum also picks the right one when only one
  // of the two was found.
  const std::size_t start = std::min(brace, bracket);
  const char open = text[start];
  const char close = open == '{' ? '}' : ']';
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == open) {
      ++depth;
    } else if (c == close) {
      // At depth 1 this closes the outermost bracket. In "ok {"a":{}} bye" the block starts at 3
      // and closes at 10, which gives 8 characters.
      if (depth == 1) return text.substr(start, i - start + 1);
      --depth;
    }
  }
  // Reached when the block never closed, for instance in a reply that was cut off. What is
  // returned may be broken JSON, which the caller then reports as a parse error.
  const std::size_t last = text.rfind(close);
  if (last == std::string_view::npos || last <= start) return std::nullopt;
  return text.substr(start, last - start + 1);
}

// Removes one prefix at most: "[M] [RDP] x" becomes "[RDP] x".
std::string strip_target_prefix(std::string_view name) {
  std::string_view s = core::trim_white_space(name);
  // A name that is only a prefix lost its blank to the trim; it names nothing.
  if (s == "[M]" || s == "[RDP]") return {};
  if (s.starts_with("[M] ")) {
    s.remove_prefix(4);
  } else if (s.starts_with("[RDP] ")) {
    s.remove_prefix(6);
  }
  return std::string(s);
}

// The field names in the schema line are the ones parse_probe_plan looks up, so the two have to
// change together. Labels and question go in as given.
std::string build_probe_plan_prompt(std::string_view question, const std::vector<std::string>& server_labels) {
  std::string servers;
  for (std::size_t i = 0; i < server_labels.size(); ++i) {
    if (i) servers += ", ";
    servers += server_labels[i];
  }
  const std::string lines[] = {
      "You are a JSON-only function. Return ONLY raw JSON. No thinking, no explanation, no markdown.",
      "",
      fmt::format("Connected servers: {}", servers),
      fmt::format("User question: {}", question),
      "",
      "Available probe keys:",
      probe_key_list(),
      "",
      "Select the most relevant probe keys for each target server to answer the user's question.",
      "Use \"adhoc:<command>\" only if no existing probe key fits (keep commands short, read-only).",
      "",
      "Return JSON matching this schema:",
      R"({"intent":"string","probes":[{"target":"server name","probe_key":"key from list above"}]})",
      "",
      "Rules:",
      "- Maximum 8 probes per server",
      "- Pick only probes relevant to the question",
      "- Use exact server names from the connected list",
      "- Prefer specific probes over broad ones",
      "- For adhoc commands: no bash/sh/zsh/ksh -c wrappers, no for/while loops, no echo section markers, no > or >> "
      "redirection, no heredoc, no tee/truncate/dd of=, no /proc/*/fd sweeps",
      "- When comparing or migrating between servers, select the SAME probe set for all involved servers so "
      "comparison axes are symmetric",
  };
  std::string out;
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::optional<PlannedProbe> planned_probe_from_catalog(const std::string& target, std::string_view key) {
  const ProbeSpec* spec = find_probe_spec(key);
  if (!spec) return std::nullopt;
  PlannedProbe p;
  p.target = target;
  p.probe_key = std::string(key);
  p.command = std::string(spec->command);
  p.category = std::string(probe_category_name(spec->category));
  p.timeout_ms = spec->timeout_ms;
  // A lifetime of 0 tells the execution step not to store the result.
  p.cache_ttl_s = spec->cacheable ? spec->cache_ttl_s : 0;
  return p;
}

// A command that both writes and touches a secret is reported as not read-only, since that test
// comes first.
std::optional<std::string> unattended_read_refusal(std::string_view command) {
  if (!safety::is_read_only_command(command)) return std::string(safety::kNotReadOnlyReason);
  if (safety::reads_known_secret(command)) return std::string(safety::kReadsSecretReason);
  return std::nullopt;
}

std::optional<std::string> unattended_command_refusal(std::string_view command) {
  if (auto style = safety::check_auto_exec_command_style(command)) return style;
  safety::CommandRisk risk = safety::classify_command_risk(command);
  // Tests for the one level that passes, so any other level is refused without being listed here.
  if (risk.level != safety::kRiskSafe) return risk.reason;
  return unattended_read_refusal(command);
}

namespace {

// A value of the wrong kind reads as empty instead of throwing, so the caller's test for empty
// fields also covers an element that is no object and a target that is a number.
std::string string_member(const nlohmann::json& element, const char* key) {
  if (!element.is_object()) return {};
  auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// Just a reply that is unusable as a whole is an error. If all its elements are skipped, the
// result is a success with an empty plan.
core::Result<std::vector<PlannedProbe>> parse_probe_plan(std::string_view reply,
                                                         const std::vector<SessionTarget>& sessions,
                                                         std::vector<RefusedProposal>* refused) {
  const auto block = extract_json_block(reply);
  if (!block) return core::err("No JSON found in 27B response");
  nlohmann::json value;
  try {
    value = core::json::parse_bounded(*block);
  } catch (const nlohmann::json::exception& e) {
    return core::err(fmt::format("JSON parse error: {}", e.what()));
  }
  if (!value.is_object()) return core::err("No 'probes' array in 27B response");
  auto probes = value.find("probes");
  if (probes == value.end() || !probes->is_array()) return core::err("No 'probes' array in 27B response");

  std::map<std::string, std::string> names;
  // Both sides are stripped before they are compared, so a reply of "web1" or "[M] web1" finds the
  // session "[M] web1". If two sessions strip to the same name, the later one is used.
  for (const auto& s : sessions) names[strip_target_prefix(s.instanceName)] = s.instanceName;

  std::vector<PlannedProbe> plan;
  std::unordered_set<std::string> seen;
  for (const auto& element : *probes) {
    const std::string target = strip_target_prefix(string_member(element, "target"));
    const std::string probe_key = string_member(element, "probe_key");
    if (probe_key.empty() || target.empty()) continue;
    auto name = names.find(target);
    if (name == names.end()) {
      log::warn(kPreflightLog, "[v3a-preflight] 27B referenced unknown target: {}", logged_text(target));
      continue;
    }
    // Comes before the gates, so a refused command that the model repeats is logged and reported
    // once.
    if (!seen.insert(fmt::format("{}:{}", target, probe_key)).second) continue;
    // The catalog is asked first; its commands are fixed, so they do not go through the gates for
    // model-written text.
    if (auto p = planned_probe_from_catalog(name->second, probe_key)) {
      plan.push_back(std::move(*p));
      continue;
    }
    if (probe_key.size() >= kAdHocPrefix.size() && probe_key.starts_with(kAdHocPrefix)) {
      const std::string command = probe_key.substr(kAdHocPrefix.size());
      if (auto refusal = unattended_command_refusal(command)) {
        log::warn(kPreflightLog, "[v3a-preflight] adhoc command blocked by safety: {} — {}", logged_text(command),
                  logged_text(*refusal));
        if (refused) refused->push_back(refused_proposal(name->second, command, *refusal));
        continue;
      }
      PlannedProbe p;
      // The session's full name and not the stripped one, because execute_probe_plan looks its
      // sessions up by exactly this text.
      p.target = name->second;
      // Keeps the command inside the key, so two different ad-hoc commands for one server remain
      // distinct probes.
      p.probe_key = probe_key;
      p.command = command;
      p.category = std::string(probe_category_name(ProbeCategory::AdHoc));
      p.timeout_ms = kAdHocTimeoutMs;
      p.cache_ttl_s = 0;
      plan.push_back(std::move(p));
      continue;
    }
    log::warn(kPreflightLog, "[v3a-preflight] unknown probe_key: {}", logged_text(probe_key));
  }
  return plan;
}

// If one of two servers was given "disk.usage", the other gets it too. The set of "target:key"
// pairs grows with each addition, so running this a second time adds nothing.
void normalize_probe_plan(std::vector<PlannedProbe>& plan, const std::vector<SessionTarget>& sessions) {
  std::unordered_set<std::string> have;
  for (const auto& p : plan) have.insert(fmt::format("{}:{}", p.target, p.probe_key));
  auto add_everywhere = [&](std::string_view key) {
    // Ad-hoc keys have no row and end here, so a model-written command stays on the server it was
    // planned for.
    if (!find_probe_spec(key)) return;
    for (const auto& s : sessions) {
      if (!have.insert(fmt::format("{}:{}", s.instanceName, key)).second) continue;
      if (auto p = planned_probe_from_catalog(s.instanceName, key)) plan.push_back(std::move(*p));
    }
  };
  // Distinct keys in first-seen order, taken before anything is appended.
  std::vector<std::string> keys;
  // Copies are needed because appending may move the plan's storage, which would invalidate a loop
  // over it.
  std::set<std::string> distinct;
  for (const auto& p : plan)
    if (distinct.insert(p.probe_key).second) keys.push_back(p.probe_key);
  for (const auto& key : keys) add_everywhere(key);
  // Comes last, so base probes that were missing follow the ones chosen for the question. An empty
  // plan for two sessions gains at most 14 probes.
  for (std::string_view key : BASE_PROBE_KEYS) add_everywhere(key);
}

}  // namespace halvane::diag
