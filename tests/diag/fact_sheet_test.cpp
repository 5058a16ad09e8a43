// The fact sheet: grouping by server in session order, one block per probe by status,
// category headings per run of results, and the masked form that goes into prompts.

#include "diag/fact_sheet.h"

#include <gtest/gtest.h>

namespace halvane {
namespace {

using diag::ProbeResult;
using diag::ProbeStatus;
using diag::SessionTarget;

// A fixed time, with its rendered form beside it, lets the tests compare whole sheets. The two
// constants must change together.
const auto kAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
constexpr char kAtText[] = "2027-01-15T08:00:00+00:00";

// The status is left at the default of ProbeResult, which the sheet counts as ok. The duration of
// 12 ms is what the expected "(12ms, live)" lines show.
ProbeResult ok(std::string target, std::string key, std::string category, std::string out, std::uint64_t ms = 12) {
  ProbeResult r;
  r.target = std::move(target);
  r.probe_key = std::move(key);
  r.category = std::move(category);
  r.stdout_text = std::move(out);
  r.duration_ms = ms;
  r.exit_code = 0;
  return r;
}

// The category is fixed, so failures that follow one another for a host land under a single
// DiskOverview heading.
ProbeResult failed(std::string target, std::string key, ProbeStatus status, std::optional<std::string> error,
                   std::optional<std::string> stderr_text = std::nullopt, std::uint64_t ms = 5000) {
  ProbeResult r;
  r.target = std::move(target);
  r.probe_key = std::move(key);
  r.category = "DiskOverview";
  r.status = status;
  r.error = std::move(error);
  r.stderr_text = std::move(stderr_text);
  r.duration_ms = ms;
  return r;
}

std::string render(const std::vector<ProbeResult>& results, const std::vector<SessionTarget>& sessions,
                   std::uint64_t elapsed = 99) {
  return diag::render_factsheet(diag::build_factsheet("disk?", results, sessions, elapsed, kAt));
}

// The second field is the name that a result's target is matched against, and the third is the
// address shown in the heading. Web stands before db, which sets the order of the host blocks.
const std::vector<SessionTarget> kTwo{{"s-a", "web", "10.0.0.1", "root", std::nullopt},
                                      {"s-b", "db", "10.0.0.2", "root", std::nullopt}};

// Sessions without results get no heading, even though two are passed in.
TEST(FactSheet, EmptyRunHasOnlyTheFrame) {
  EXPECT_EQ(render({}, kTwo, 7),
            std::string("[FactSheet — collected ") + kAtText + " — 0/0 probes ok, 7ms]\nQuestion: disk?\n\n[End FactSheet]\n");
}

TEST(FactSheet, BlocksByStatusUnderHostsInSessionOrder) {
  ProbeResult cached = ok("web", "mem.free", "MemoryOverview", "Mem: 1\n");
  cached.from_cache = true;
  cached.cache_age_s = 42;
  // The db result comes first on purpose: its block must still follow web's. The last result names
  // a target that no session has, so it gets no block, yet it counts in the header: five ok out of
  // nine.
  const std::vector<ProbeResult> results{
      ok("db", "id.whoami", "Identity", "uid=0"),
      ok("web", "id.whoami", "Identity", ""),
      cached,
      ok("web", "os.release", "Identity", "PRETTY_NAME=x\n"),
      failed("web", "disk.usage", ProbeStatus::Timeout, "timeout after 5000ms", "never shown"),
      failed("web", "disk.inodes", ProbeStatus::Error, "exec error: boom\nline2", "err text"),
      failed("web", "df.x", ProbeStatus::Denied, std::nullopt, ""),
      failed("web", "df.y", ProbeStatus::Skipped, std::nullopt),
      ok("elsewhere", "id.whoami", "Identity", "not shown"),
  };
  // Results keep their order within a host and are not gathered by category, so Identity appears
  // again once MemoryOverview has come between. Output gets a closing newline before the fence
  // only if it lacks one: "uid=0" and "Mem: 1\n" both end with exactly one. Error text from a
  // command is printed for the failed disk.inodes but not for the timed-out disk.usage. A skipped
  // probe reads SKIPPED, not UNKNOWN.
  const std::string expected = std::string("[FactSheet — collected ") + kAtText +
                               " — 5/9 probes ok, 99ms]\n"
                               "Question: disk?\n"
                               "\n## web (10.0.0.1)\n"
                               "\n### Identity\n"
                               "**id.whoami** (12ms, live)\n```text\n\n```\n"
                               "\n### MemoryOverview\n"
                               "**mem.free** (cache, age=42s)\n```text\nMem: 1\n```\n"
                               "\n### Identity\n"
                               "**os.release** (12ms, live)\n```text\nPRETTY_NAME=x\n```\n"
                               "\n### DiskOverview\n"
                               "**disk.usage** — UNKNOWN (timeout after 5000ms)\n  Error: timeout after 5000ms\n"
                               "**disk.inodes** — UNKNOWN (error)\n  Error: exec error: boom\nline2\n  Stderr: err text\n"
                               "**df.x** — UNKNOWN (denied)\n"
                               "**df.y** — SKIPPED (deduplicated or filtered)\n"
                               "\n## db (10.0.0.2)\n"
                               "\n### Identity\n"
                               "**id.whoami** (12ms, live)\n```text\nuid=0\n```\n"
                               "\n[End FactSheet]\n";
  EXPECT_EQ(render(results, kTwo), expected);
}

TEST(FactSheet, FirstOfTwoSessionsWithOneNameTakesTheResults) {
  const std::vector<SessionTarget> same{{"s-1", "web", "10.0.0.1", "", std::nullopt},
                                        {"s-2", "web", "10.0.0.9", "", std::nullopt}};
  // Results carry a session name and no session id, so two sessions called web cannot be told
  // apart. The first takes the result, and the second, left with none, is absent from the sheet.
  auto sheet = diag::build_factsheet("q", {ok("web", "id.whoami", "", "x\n")}, same, 0, kAt);
  ASSERT_EQ(sheet.hosts.size(), 1u);
  EXPECT_EQ(sheet.hosts[0].session_id, "s-1");
  // An empty category at the start of a host has no heading.
  EXPECT_NE(diag::render_factsheet(sheet).find("## web (10.0.0.1)\n**id.whoami**"), std::string::npos);
}

TEST(FactSheet, ThePromptFormMasksSecretAssignments) {
  auto sheet = diag::build_factsheet(
      "q", {ok("web", "adhoc:cat app.env", "AdHoc", "DB_HOST=db\npassword = hunter2\napi_key: abc123\n")}, kTwo, 0, kAt);
  // Both "=" and ":" assignments are masked by the name on their left. The spaces round the equals
  // sign go too: "password = hunter2" becomes "password=[REDACTED]". DB_HOST shows that ordinary
  // settings survive, which the prompt needs to stay useful.
  const std::string masked = diag::prompt_safe_factsheet(sheet);
  EXPECT_EQ(masked.find("hunter2"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("abc123"), std::string::npos) << masked;
  EXPECT_NE(masked.find("password=[REDACTED]"), std::string::npos) << masked;
  EXPECT_NE(masked.find("DB_HOST=db"), std::string::npos) << masked;
}

}  // namespace
}  // namespace halvane
