/*
 * Runs one follow-up round for information an earlier investigation lacked. The model is asked for
 * commands, those already executed are dropped, and the rest go through execute_probe_plan under
 * their own budget. The results are scrubbed of known passwords before they feed the fact sheet,
 * the evidence counts and the evidence store. Probes that brought nothing useful become failure
 * hints, in the same form that the prompt builder takes as input, so a later round can be told
 * what to do differently.
 */
#include "diag/supplementary_preflight.h"

#include "core/json/bounded.h"
#include "core/log.h"
#include "core/text.h"
#include "core/white_space.h"
#include "diag/fact_sheet.h"
#include "diag/preflight_types.h"
#include "diag/probe_plan.h"
#include "diag/think_plan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <set>

namespace halvane::diag {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The search goes on at the place of the cut. The text to remove must not be empty, as an empty
// one would match there forever.
void erase_all(std::string& text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

// Goes on behind the inserted text, so a replacement that contains the searched text is not
// replaced again. The searched text must not be empty.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// The first match wins, so a text with both a denial and a missing file counts as
// PERMISSION_DENIED. The bare "not found" comes last because it is the loosest test. Matching
// respects case, which is why the caller supplies the missing-file phrase in the spelling its text
// uses.
std::string failure_class(std::string_view text, std::string_view no_such_file, std::string_view last_resort) {
  if (contains(text, "permission denied") || contains(text, "not permitted")) return "PERMISSION_DENIED";
  if (contains(text, no_such_file) || contains(text, "cannot access")) return "FILE_NOT_FOUND";
  if (contains(text, "command not found") || contains(text, "not found")) return "COMMAND_NOT_FOUND";
  return std::string(last_resort);
}

}  // namespace

// Makes a key for comparing commands, not something to run: "sudo  ls   -l /etc 2>/dev/null"
// becomes "ls -l /etc", so variants that differ in sudo, discarded errors or spacing count as the
// same command.
std::string normalize_command_text(std::string_view command) {
  std::string text(core::trim_white_space(command));
  erase_all(text, "sudo ");
  erase_all(text, " 2>/dev/null");
  erase_all(text, " 2>&1");
  std::string out;
  for (std::string_view word : core::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Gives a hint for a probe that brought nothing to work with. A success counts as a failure here
// when its output is blank.
std::optional<FailedProbeHint> classify_probe_failure(const ProbeResult& r) {
  std::string type;
  switch (r.status) {
    case ProbeStatus::Skipped:
      return std::nullopt;
    case ProbeStatus::Ok: {
      // Any visible output is enough, even if part of it is an error message.
      if (!core::trim_white_space(r.stdout_text).empty()) return std::nullopt;
      // Standard output is blank at this point, so the class in effect comes from the error
      // stream; without a known phrase there it is EMPTY_OUTPUT.
      const std::string text =
          core::unicode_lower(r.stdout_text) + " " + core::unicode_lower(r.stderr_text.value_or(std::string()));
      type = failure_class(text, "no such file", "EMPTY_OUTPUT");
      break;
    }
    case ProbeStatus::Timeout:
      type = "TIMEOUT";
      break;
    case ProbeStatus::Error:
    case ProbeStatus::Denied:
      type = failure_class(r.error.value_or(std::string()), "No such file", "ERROR");
      break;
  }
  return FailedProbeHint{r.target, r.command, std::move(type)};
}

// All or nothing: one item that is no object, or that lacks one of the three strings, discards the
// whole list. The round then goes ahead without a failure section in its prompt.
std::vector<FailedProbeHint> read_failed_probe_hints(std::string_view json_text) {
  if (json_text.empty()) return {};
  // Text that does not parse yields a discarded value, which is no array, so the next test covers
  // it as well.
  const nlohmann::json value = core::json::parse_bounded_or_discarded(json_text);
  if (!value.is_array()) return {};
  std::vector<FailedProbeHint> hints;
  for (const auto& item : value) {
    if (!item.is_object()) return {};
    FailedProbeHint h;
    // Pairs each JSON name with the field it fills, so the presence and type checks are written
    // once.
    for (auto [key, field] : {std::pair{"target", &h.target}, std::pair{"command", &h.command},
                              std::pair{"failureType", &h.failureType}}) {
      auto it = item.find(key);
      if (it == item.end() || !it->is_string()) return {};
      *field = it->get<std::string>();
    }
    hints.push_back(std::move(h));
  }
  return hints;
}

// A session "[M] web1" with user "admin" becomes "web1(user:admin)". The last rule of the prompt
// explains this annotation to the model, so the format and that rule belong together.
std::string supplementary_servers_line(const std::vector<SessionTarget>& sessions) {
  std::vector<std::string> entries;
  for (const auto& s : sessions) {
    const std::string name = strip_target_prefix(s.instanceName);
    entries.push_back(s.user.empty() ? name : fmt::format("{}(user:{})", name, s.user));
  }
  return fmt::format("{}", fmt::join(entries, ", "));
}

std::string build_supplementary_prompt(std::string_view servers_line, std::string_view question,
                                       std::string_view missing_info, const std::vector<std::string>& executed,
                                       const std::vector<FailedProbeHint>& hints) {
  // Both optional blocks start with their own blank line and are appended straight to the missing
  // information, so an empty one leaves no gap in the prompt.
  std::string executed_block;
  if (!executed.empty()) {
    std::vector<std::string> lines;
    for (const auto& c : executed) lines.push_back(fmt::format("- {}", c));
    executed_block = fmt::format("\n\nCommands already executed (DO NOT repeat these or equivalent commands):\n{}",
                                 fmt::join(lines, "\n"));
  }
  std::string failure_block;
  if (!hints.empty()) {
    std::vector<std::string> lines = {
        "PREVIOUS ROUND FAILURE ANALYSIS:",
        "The following commands returned no useful output. Fix these issues in your new commands:",
    };
    // A line reads like "- [web1] cat /etc/x → FILE_NOT_FOUND".
    for (const auto& h : hints) lines.push_back(fmt::format("- [{}] {} → {}", h.target, h.command, h.failureType));
    // The rules refer to the class names that failure_class returns, so a renamed class has to be
    // renamed here too. TIMEOUT and ERROR appear in the list above without a rule of their own.
    for (const char* line : {
             "",
             "Recovery rules:",
             "- EMPTY_OUTPUT on files under /usr/local, /opt or /etc: the file likely needs root, so prefix sudo",
             "- COMMAND_NOT_FOUND: the program is not in PATH; use its full path (find it with find under /usr/local "
             "and /opt) or command -v",
             "- FILE_NOT_FOUND: the file name is wrong; use find with a glob",
             "- PERMISSION_DENIED: prefix sudo",
             "- At most 2 commands for the same purpose",
             "- Prefer sudo with exact paths over exploration",
         })
      lines.emplace_back(line);
    failure_block = fmt::format("\n\n{}", fmt::join(lines, "\n"));
  }
  // The rules here only steer the model. What may really run is decided when the reply is parsed
  // and the list of executed commands is applied.
  const std::vector<std::string> lines = {
      "You are a Linux systems expert. Generate diagnostic commands to find SPECIFIC missing information.",
      "Return ONLY raw JSON. No thinking, no explanation, no markdown.",
      "",
      fmt::format("Connected servers: {}", servers_line),
      fmt::format("Original question: {}", question),
      "",
      "The initial investigation found insufficient data. The analyst needs:",
      fmt::format("{}{}{}", missing_info, executed_block, failure_block),
      "",
      "Generate targeted commands to find this specific missing information.",
      "",
      "Return JSON matching this schema:",
      R"({"commands":[{"target":"server name","command":"the shell command","label":"brief description"}]})",
      "",
      "Rules:",
      "- Maximum 10 commands total across all servers",
      "- Commands must be read-only",
      "- No bash -c, sh -c, zsh -c or ksh -c wrappers",
      "- No for/while/until loops, no heredoc, no tee, truncate or dd of=, no output redirection with > or >>",
      "- No echo banners or section comments",
      "- No scans of /proc/*/fd",
      "- Focus ONLY on the missing information described above",
      "- Use discovery commands: crontab -l, find, systemctl list-timers, ls, reading configuration files",
      "- NEVER repeat commands that were already executed",
      "- Each command must complete within 8 seconds",
      "- Use the exact server names from the connected list",
      "- Pipe through head or tail to limit output",
      "- Prefix commands that usually need root (sshd -T, firewall-cmd --list-all, iptables, auditctl, "
      "/etc/sudoers) with sudo; the application answers the password prompt",
      "- Write sudo in the plain form: sudo cmd",
      "- Server entries carry a \"user:<login_account>\" annotation; use sudo crontab -l -u <user> or sudo -u <user> "
      "for another user's crontab or processes",
  };
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Ends with an error when the model call fails, its reply cannot be parsed or no new command is
// left. Once commands have been started, their failures show up as counts and hints in a
// successful result.
asio::awaitable<core::Result<PreflightResult>> run_supplementary_pipeline(ProbeRun run, SupplementaryPreflightArgs args,
                                                                            V3cDeps deps) {
  const Clock::time_point t0 = deps.now();
  L1_HIT_COUNT.store(0);
  L2_HIT_COUNT.store(0);
  core::EventSink* events = run.app.events;
  // The totals are 0 because the number of commands is unknown until the model has answered.
  emit_preflight_progress(events, "plan", "추가 조사 명령어 생성 중...", 0, 0);

  const std::vector<FailedProbeHint> hints = read_failed_probe_hints(args.failedProbeHintsJson);
  ai::LlmJsonRequest request;
  request.prompt = build_supplementary_prompt(supplementary_servers_line(args.sessions), args.question,
                                              args.missingInfo, args.previouslyExecuted, hints);
  request.model = kPlanModel;
  request.max_tokens = 2048;
  request.temperature = 0.2;
  request.thinking = false;
  auto call = call_model_timed(deps, std::move(request));
  auto [reply, plan_ms] = co_await std::move(call);
  if (!reply) co_return core::err(fmt::format("27B supplementary probe generation failed: {}", reply.error()));
  std::vector<RefusedProposal> refused;
  core::Result<std::vector<PlannedProbe>> parsed = parse_think_plan(reply->content, args.sessions, &refused);
  if (!parsed) co_return core::err(parsed.error());

  std::set<std::string> seen;
  // Stored in normalised form, so the test below has to normalise the planned command in the same
  // way.
  for (const auto& c : args.previouslyExecuted) seen.insert(normalize_command_text(c));
  std::vector<PlannedProbe> plan;
  // The set is not extended while filtering, so one new command planned for two servers is kept
  // for both.
  for (auto& p : *parsed)
    if (!seen.count(normalize_command_text(p.command))) plan.push_back(std::move(p));
  if (plan.empty()) co_return core::err(kEmptySupplementaryPlan);

  const std::size_t n = plan.size();
  log::info(kPreflightLog, "[supplementary] 27B generated {} commands in {}ms for missing: {}", n, plan_ms,
            logged_text(core::lossy_utf8(args.missingInfo), 100));
  emit_preflight_progress(events, "exec", fmt::format("추가 조사 중... (0/{} 명령)", n), 0, n);

  const Clock::time_point e0 = deps.now();
  // The plan and the run handles are passed as copies, since both are needed again further down.
  auto execution = execute_probe_plan(run, plan, args.sessions, kSupplementaryProgressLabel, kSupplementaryBudgetMs);
  std::vector<ProbeResult> results = co_await std::move(execution);
  const std::uint64_t exec_ms = ms_between(e0, deps.now());

  // No sudo password the application knows goes into the fact sheet or the store.
  {
    const WipedTexts secrets = co_await known_sudo_passwords(run.bridge->sudo_broker());
    // Changes the results in place, so it has to stay ahead of everything below that reads them.
    // The enclosing block ends the life of the password list right after its use.
    scrub_probe_results(results, secrets.texts);
  }

  emit_preflight_progress(events, "assemble", "보충 FactSheet 조립 중...", n, n);
  // The sheet gets the time up to this point; the total taken below also includes putting it
  // together.
  FactSheet sheet = build_factsheet(args.question, results, args.sessions, ms_between(t0, deps.now()));
  // Copied and not moved, because the list is handed to the caller as well.
  sheet.refused = refused;
  std::string markdown = prompt_safe_factsheet(sheet);
  // The closing marker has "End" after its bracket, so this replacement does not touch it and it
  // needs one of its own.
  replace_all(markdown, "[FactSheet", "[Supplementary FactSheet");
  replace_all(markdown, "[End FactSheet]", "[End Supplementary FactSheet]");
  const std::uint64_t total_ms = ms_between(t0, deps.now());
  log::info(kPreflightLog, "[supplementary] done: {}/{} commands ok, plan={}ms exec={}ms total={}ms md_len={}",
            sheet.ok, sheet.total, plan_ms, exec_ms, total_ms, markdown.size());

  PreflightResult out;
  out.refusedProposals = std::move(refused);
  // Taken from the plan and not from the results, so a command cancelled at the deadline, which
  // has no result, is listed as well.
  for (const auto& p : plan) out.executedCommands.push_back(fmt::format("[{}] {}", p.target, p.command));
  for (const auto& r : results) {
    if (r.status == ProbeStatus::Ok) {
      const std::string_view trimmed = core::trim_white_space(r.stdout_text);
      if (!trimmed.empty()) {
        ++out.nonEmptyOutputProbes;
        // Counts trimmed output, as shortened by truncate_middle and scrubbed: " ok\n" adds 2
        // bytes, and a lone line break adds nothing and is no evidence.
        out.novelEvidenceBytes += trimmed.size();
      }
    }
    // Asked for each result whatever its status, because a success with blank output also earns a
    // hint.
    if (auto hint = classify_probe_failure(r)) out.failedProbeHints.push_back(std::move(*hint));
  }
  log::info(kPreflightLog, "[supplementary] evidence: nonEmpty={}/{} novelBytes={} failedHints={}",
            out.nonEmptyOutputProbes, results.size(), out.novelEvidenceBytes, out.failedProbeHints.size());

  std::string key;
  // A key of blanks counts as missing. Otherwise it is used exactly as given, without trimming,
  // since it has to match the name of an existing store.
  if (args.storeKey && !core::trim_white_space(*args.storeKey).empty()) {
    key = *args.storeKey;
  } else {
    key = join_probe_labels(args.sessions);
  }
  {
    auto& map = run.bridge->evidence_stores();
    // Held across both the lookup and the ingest, so no other holder of the lock can replace or
    // change the store in between.
    auto guard = co_await map.lock.write();
    auto it = map.value.find(key);
    // An entry without a store behind it is treated like a missing one.
    if (it != map.value.end() && it->second) {
      EvidenceStore& store = it->second->store;
      // Estimated from the size of the store, as whole fifties plus one: 0 to 49 entries give
      // round 1 and 120 give round 3. It is read before the ingest, so this round's own entries do
      // not raise it.
      const auto round = static_cast<std::uint32_t>(store.entry_count() / 50 + 1);
      ingest_probe_results(store, results, round);
      log::info(kPreflightLog, "[supplementary] evidence store '{}': {} entries, {}KB after ingest", key,
                store.entry_count(), store_total_bytes(store) / 1024);
    } else {
      log::warn(kPreflightLog, "[supplementary] evidence store '{}' not found — creating new", key);
      EvidenceStore& store = open_evidence_store(map.value, key);
      // A store that was just opened starts with round 1.
      ingest_probe_results(store, results, 1);
    }
  }

  // Moved last, after the log line above has read its size; the key below likewise had to outlive
  // the store lookup.
  out.factsheetMarkdown = std::move(markdown);
  out.probeCount = sheet.total;
  out.successfulProbes = sheet.ok;
  out.elapsedMs = total_ms;
  out.planElapsedMs = plan_ms;
  out.execElapsedMs = exec_ms;
  out.storeKey = std::move(key);
  co_return out;
}

}  // namespace halvane::diag
