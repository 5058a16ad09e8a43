#pragma once
// The fact sheet: the Markdown text in which a run's probe results go to the language
// model and to the user (a summary line, the question, one section per server, one
// block per probe). Pure; safe from any thread. Texts are inserted as they came back:
// a caller that puts the sheet into a prompt masks secret assignments in the rendered
// text first (prompt_safe_factsheet) and shows that same text.

#include "diag/preflight_types.h"
#include "diag/probe_cache.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace halvane::diag {

struct FactSheetHost {
  std::string name;
  std::string session_id;
  std::string connected_host;
  std::vector<ProbeResult> results;
};

struct FactSheet {
  std::string collected_at;
  std::string question;
  std::vector<FactSheetHost> hosts;
  std::size_t total = 0;
  std::size_t ok = 0;
  std::uint64_t elapsed_ms = 0;
  // Proposed commands a gate refused, shown at the end so the operator sees what was
  // not run and why.
  std::vector<RefusedProposal> refused;
};

FactSheet build_factsheet(const std::string& question, const std::vector<ProbeResult>& results,
                          const std::vector<SessionTarget>& sessions, std::uint64_t elapsed_ms,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

std::string render_factsheet(const FactSheet& sheet);

// render_factsheet with every secret assignment masked, also those to names that hold a
// secret keyword inside them ("DB_PASSWORD=", "PGPASSWORD="), as the evidence is: the
// one text that both goes into a prompt and is shown as the run's fact sheet.
std::string prompt_safe_factsheet(const FactSheet& sheet);

}  // namespace halvane::diag
