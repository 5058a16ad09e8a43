/*
 * Groups a run's probe results by server and prints them as Markdown. build_factsheet copies the
 * results into one host per session, render_factsheet walks that structure once from top to bottom
 * and appends to a single string, and prompt_safe_factsheet masks the finished text. Nothing is
 * kept between calls, so the order of sessions and of results alone decides the order of the
 * output.
 */
#include "diag/fact_sheet.h"

#include "core/time_text.h"
#include "safety/secret_redaction.h"

#include <fmt/format.h>

#include <algorithm>

namespace halvane::diag {

FactSheet build_factsheet(const std::string& question, const std::vector<ProbeResult>& results,
                          const std::vector<SessionTarget>& sessions, std::uint64_t elapsed_ms,
                          std::chrono::system_clock::time_point now) {
  FactSheet sheet;
  sheet.collected_at = core::rfc3339_utc(now);
  sheet.question = question;
  sheet.total = results.size();
  // Counted over the whole input, so a result whose target matches no session still shows in the
  // summary line though no section lists it.
  sheet.ok = static_cast<std::size_t>(
      std::count_if(results.begin(), results.end(), [](const ProbeResult& r) { return r.status == ProbeStatus::Ok; }));
  sheet.elapsed_ms = elapsed_ms;
  std::vector<bool> taken(results.size(), false);
  for (const auto& s : sessions) {
    FactSheetHost host;
    for (std::size_t i = 0; i < results.size(); ++i) {
      // A result goes to the first session with its name. If two sessions share an instanceName,
      // the first takes all the results and the second stays empty and is dropped below.
      if (taken[i] || results[i].target != s.instanceName) continue;
      taken[i] = true;
      host.results.push_back(results[i]);
    }
    if (host.results.empty()) continue;
    host.name = s.instanceName;
    host.session_id = s.sessionId;
    host.connected_host = s.connectedHost;
    sheet.hosts.push_back(std::move(host));
  }
  return sheet;
}

std::string render_factsheet(const FactSheet& sheet) {
  std::string out;
  out.reserve(4096);
  out += fmt::format("[FactSheet — collected {} — {}/{} probes ok, {}ms]\n", sheet.collected_at, sheet.ok, sheet.total,
                     sheet.elapsed_ms);
  out += fmt::format("Question: {}\n", sheet.question);
  for (const auto& host : sheet.hosts) {
    out += fmt::format("\n## {} ({})\n", host.name, host.connected_host);
    std::string previous;
    for (const auto& r : host.results) {
      // Results are not sorted by category: a heading appears whenever the category differs from
      // the one before, so disk, net, disk prints the disk heading twice. An empty category at the
      // start gets no heading.
      if (r.category != previous) {
        out += fmt::format("\n### {}\n", r.category);
        previous = r.category;
      }
      switch (r.status) {
        case ProbeStatus::Ok: {
          const std::string source =
              r.from_cache ? fmt::format("cache, age={}s", r.cache_age_s) : fmt::format("{}ms, live", r.duration_ms);
          out += fmt::format("**{}** ({})\n", r.probe_key, source);
          out += "```text\n";
          out += r.stdout_text;
          // The closing fence must start on its own line, so a missing final newline is added;
          // empty output becomes one blank line.
          if (r.stdout_text.empty() || r.stdout_text.back() != '\n') out += '\n';
          out += "```\n";
          break;
        }
        case ProbeStatus::Timeout:
          out += fmt::format("**{}** — UNKNOWN (timeout after {}ms)\n", r.probe_key, r.duration_ms);
          if (r.error) out += fmt::format("  Error: {}\n", *r.error);
          break;
        case ProbeStatus::Error:
        case ProbeStatus::Denied:
          out += fmt::format("**{}** — UNKNOWN ({})\n", r.probe_key, r.status == ProbeStatus::Error ? "error" : "denied");
          if (r.error) out += fmt::format("  Error: {}\n", *r.error);
          if (r.stderr_text && !r.stderr_text->empty()) out += fmt::format("  Stderr: {}\n", *r.stderr_text);
          break;
        case ProbeStatus::Skipped:
          out += fmt::format("**{}** — SKIPPED (deduplicated or filtered)\n", r.probe_key);
          break;
      }
    }
  }
  if (!sheet.refused.empty()) {
    out += "\n## Refused proposals\n";
    for (const auto& r : sheet.refused) out += fmt::format("- {}: `{}` — {}\n", r.target, r.command, r.reason);
  }
  out += "\n[End FactSheet]\n";
  return out;
}

std::string prompt_safe_factsheet(const FactSheet& sheet) {
  // Masking runs on the rendered text rather than on stdout alone, so the question, error texts
  // and refused commands pass through it too.
  return safety::redact_embedded_secret_assignments(render_factsheet(sheet));
}

}  // namespace halvane::diag
