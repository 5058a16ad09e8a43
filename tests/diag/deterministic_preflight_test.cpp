// The deterministic preflight end to end: collectors on two real OpenSSH servers
// through the bridge's preflight path, the evidence store they fill, the progress
// events, the answer, a session that fails among ones that work, repeated instance
// names, the failures, the full collection with a sudo password through the registered
// command, and known sudo passwords scrubbed out of what is filed.

#include "diag/commands.h"
#include "diag/deterministic_preflight.h"
#include "diag/evidence_store.h"
#include "diag/host_collector.h"
#include "diag_fixture.h"
#include "store/ssh_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>

namespace halvane {
namespace {

using nlohmann::json;
using testing::SshdPeer;

// Wall clock time since the epoch in milliseconds, the same measure as the number in the store
// key, so that a test can bracket that number between two readings.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The helpers hand each coroutine to run and get a plain value back, which lets the tests read as
// ordinary sequential code.
class DeterministicPreflight : public testing::DiagTest {
 protected:
  // The preflight answers with JSON text. An error is passed on unchanged, so tests can compare
  // its message, and a success is parsed here.
  core::Result<json> preflight(std::string question, std::vector<diag::SessionTarget> sessions) {
    auto r = run(diag::run_deterministic_preflight(probe_run(), std::move(question), std::move(sessions)));
    if (!r) return core::err(r.error());
    return json::parse(*r);
  }

  // A copy of the store of `key` (none when missing), taken under the map's read lock.
  std::optional<diag::EvidenceStore> store_of(const std::string& key) {
    // The lambda captures nothing and takes the map and the key as parameters, because a coroutine
    // keeps its parameters in its own frame while captures live in the lambda object. The key is
    // taken by value for the same reason.
    auto body = [](diag::EvidenceStoreMap& map, std::string key) -> boost::asio::awaitable<std::optional<diag::EvidenceStore>> {
      auto r = co_await map.lock.read();
      const diag::EvidenceStore* s = diag::find_evidence_store(map.value, key);
      if (!s) co_return std::nullopt;
      // Copies the store while the read lock is still held; the pointer itself could go stale once
      // the lock is released.
      co_return *s;
    };
    return run(body(*bridge_state->evidence_stores, key));
  }

  std::size_t store_count() {
    auto body = [](diag::EvidenceStoreMap& map) -> boost::asio::awaitable<std::size_t> {
      auto r = co_await map.lock.read();
      co_return map.value.size();
    };
    return run(body(*bridge_state->evidence_stores));
  }

  std::vector<json> progress() {
    std::vector<json> out;
    for (const auto& e : recorder.named("v3a-preflight-progress")) out.push_back(e.payload);
    return out;
  }

  static json step(const char* phase, std::string detail, std::uint64_t current, std::uint64_t total) {
    return json{{"phase", phase}, {"detail", std::move(detail)}, {"current", current}, {"total", total}};
  }
};

// The missing session stands between the two working ones, so the test shows that its failure
// neither stops the run nor disturbs the sessions around it.
TEST_F(DeterministicPreflight, TwoServersAndASessionThatIsGone) {
  REQUIRE_SSHD();
  SshdPeer a;
  SshdPeer b;
  const auto web = open("s-web", "web", a.port(), (*users)[0]);
  // No session is opened for this id, so collecting from it has to fail.
  const diag::SessionTarget ghost{"s-ghost", "ghost", "127.0.0.1", "nobody", std::nullopt};
  const auto db = open("s-db", "db", b.port(), (*users)[1]);
  const std::uint64_t before = now_ms();

  auto r = preflight("디스크 상태?", {web, ghost, db});
  ASSERT_TRUE(r.ok()) << r.error();
  const json& a_ = *r;
  std::vector<std::string> keys;
  for (auto it = a_.begin(); it != a_.end(); ++it) keys.push_back(it.key());
  // Six probes for each of the two servers that answered; the failed session adds none to the
  // count.
  EXPECT_EQ(a_["probeCount"], 12);
  EXPECT_EQ(a_["successfulProbes"], 12);
  EXPECT_EQ(a_["nonEmptyOutputProbes"], 12);
  EXPECT_EQ(a_["planElapsedMs"], 0);
  // The plan time is 0, so the execution time has to equal the whole.
  EXPECT_EQ(a_["execElapsedMs"], a_["elapsedMs"]);
  EXPECT_EQ(a_["novelEvidenceBytes"], 0);
  EXPECT_EQ(a_["executedCommands"], json::array());
  EXPECT_EQ(a_["failedProbeHints"], json::array());

  const std::string key = a_["storeKey"];
  std::smatch m;
  // The names are sorted, db before ghost before web, though the sessions came in another order,
  // and the failed one is included. The digits after them are a time in milliseconds. The match
  // must succeed before m[1] is read.
  ASSERT_TRUE(std::regex_match(key, m, std::regex("auto:db\\+ghost\\+web:(\\d+)"))) << key;
  const std::uint64_t stamp = std::stoull(m[1]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, now_ms());

  // The whole list is compared, so an extra or misplaced step fails too. The failed session sends
  // no step of its own but still counts as handled, so current goes from 1 straight to 3.
  EXPECT_EQ(progress(), (std::vector<json>{step("collect", "서버 정보 수집 중...", 0, 3),
                                           step("collect", "web 수집 완료", 1, 3),
                                           step("collect", "db 수집 완료", 3, 3),
                                           step("index", "프롬프트 선별 중...", 0, 1)}));
  EXPECT_EQ(logs->matching("[deterministic] session ghost failed: minimal collection failed: no useful command output")
                .size(),
            1u);

  auto store = store_of(key);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->entry_count(), 12u);
  // The failed session leaves no manifest, and the others keep the order of the request.
  ASSERT_EQ(store->manifests.size(), 2u);
  EXPECT_EQ(store->manifests[0].host, "web");
  EXPECT_EQ(store->manifests[1].host, "db");
  for (const auto& e : store->entries()) {
    EXPECT_TRUE(e.host == "web" || e.host == "db") << e.host;
    EXPECT_FALSE(e.round);
    EXPECT_GE(e.collected_at_ms, before);
    // The class is filed with the entry and must agree with what the function gives for the same
    // section and command.
    EXPECT_EQ(e.freshness_class, diag::freshness_class_of(e.section, e.cmd_id));
  }
  ASSERT_NE(store->find("web", "identity"), nullptr);
  // The two servers are reached as different users, so finding each login name under its own host
  // shows that the outputs were not swapped.
  EXPECT_NE(store->find("web", "identity")->stdout_text.find((*users)[0].name), std::string::npos);
  EXPECT_NE(store->find("db", "identity")->stdout_text.find((*users)[1].name), std::string::npos);

  const std::string factsheet = a_["factsheetMarkdown"];
  EXPECT_NE(factsheet.find("web"), std::string::npos);
  EXPECT_NE(factsheet.find("db"), std::string::npos);
  EXPECT_FALSE(logs->matching(fmt::format("[deterministic] evidence store '{}': 12 entries, ", key)).empty());
}

// Entries are filed under the instance name, not the session id. Two sessions both named "web"
// therefore share one place in the store, and the later one takes it over.
TEST_F(DeterministicPreflight, ALaterHostOfTheSameNameReplacesTheEarlierOnesEntries) {
  REQUIRE_SSHD();
  SshdPeer server;
  const auto first = open("s-1", "web", server.port(), (*users)[0]);
  const auto second = open("s-2", "web", server.port(), (*users)[2]);
  auto r = preflight("", {first, second});
  ASSERT_TRUE(r.ok()) << r.error();
  // The count covers both runs, 6 + 6, although only the later six entries remain in the store
  // below. The repeated name stands once in the key.
  EXPECT_EQ((*r)["probeCount"], 12);
  EXPECT_TRUE((*r)["storeKey"].get<std::string>().starts_with("auto:web:"));
  auto store = store_of((*r)["storeKey"]);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->entry_count(), 6u);
  ASSERT_EQ(store->manifests.size(), 1u);
  // The manifest and the identity output must both come from the second session; one from each
  // would mean a mixture of two accounts.
  EXPECT_EQ(store->manifests[0].user, (*users)[2].name);
  EXPECT_NE(store->find("web", "identity")->stdout_text.find((*users)[2].name), std::string::npos);
}

// A run that gathers nothing must not leave an empty store behind, and the two causes give
// different messages.
TEST_F(DeterministicPreflight, FailuresLeaveNoStore) {
  const diag::SessionTarget gone{"s-gone", "ghost", "127.0.0.1", "nobody", std::nullopt};
  const std::pair<std::vector<diag::SessionTarget>, const char*> cases[] = {
      {{}, "No connected sessions"},
      {{gone, gone}, "All sessions failed to collect"},
  };
  for (const auto& [sessions, message] : cases) {
    SCOPED_TRACE(message);
    auto r = preflight("q", sessions);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), message);
  }
  // Checked after both cases, so it covers the empty list as well as the run in which every
  // session failed.
  EXPECT_EQ(store_count(), 0u);
  // The empty list fails before anything is sent; the failed run sent its first step.
  EXPECT_EQ(progress(), (std::vector<json>{step("collect", "서버 정보 수집 중...", 0, 2)}));
}

// Through the registered command, as the front end calls it: the full collection with
// the sudoer's saved password, which the broker then holds and nothing filed carries.
// (The sudoer keeps sudo's ticket: the script calls sudo about a hundred times.)
TEST_F(DeterministicPreflight, TheCommandRunsAFullCollectionWithASudoPassword) {
  REQUIRE_SHELL_USERS();
  SshdPeer server;
  const auto& sudoer = testing::ensure_ticket_sudoer();
  store::SSHSettings saved;
  saved.password = sudoer.password;
  // The password is saved under the same instance id that the request names below. The request
  // itself carries no password, so this is how the command comes by it.
  ASSERT_TRUE(store::save_instance_ssh("i-7", saved).ok());
  open("s-sudo", "app", server.port(), sudoer);

  // The commands have to be registered before the table is moved into the harness.
  ipc::CommandTable t;
  diag::register_diag_commands(t);
  testing::CommandHarness commands(std::move(t));
  commands.states.add(ssh_state, "SshState");
  // The bridge is built on the fixture's own state, so the test can afterwards look into the same
  // evidence stores and the same sudo broker that the command used.
  commands.states.add_base<diag::PreflightBridge>(std::make_shared<bridge::BridgePreflight>(bridge_state),
                                                  "PreflightBridge");
  ::setenv(diag::kFullCollectorSwitch, "true", 1);
  const json sessions = json::array({json{{"sessionId", "s-sudo"},
                                          {"instanceName", "app"},
                                          {"connectedHost", "127.0.0.1"},
                                          {"user", sudoer.name},
                                          {"instanceId", "i-7"}}});
  // The switch for the full collection is unset right after this call and before the first
  // assertion, because a failing ASSERT leaves the test at once and would keep it on for later
  // tests.
  auto answer = commands.call("run_deterministic_preflight", {{"question", "sudo 설정은?"}, {"sessions", sessions}});
  ::unsetenv(diag::kFullCollectorSwitch);
  ASSERT_TRUE(answer.ok) << answer.text;
  // Looks at the raw text, since the parsed object sorts its keys and no longer shows which came
  // first. Finding the text at position 0 means that the answer starts with it.
  EXPECT_EQ(answer.text.rfind(R"({"factsheetMarkdown":)", 0), 0u) << answer.text.substr(0, 200);
  const json a = answer.json();

  auto store = store_of(a["storeKey"]);
  ASSERT_TRUE(store);
  ASSERT_NE(store->find("app", "sudoers"), nullptr);
  EXPECT_TRUE(store->find("app", "sudoers")->status.is_ok());
  EXPECT_NE(store->find("app", "sudoers")->stdout_text.find("Defaults"), std::string::npos);
  // With one host and no repeated name nothing is replaced, so the count equals the number of
  // stored entries.
  EXPECT_EQ(a["probeCount"], store->entry_count());
  ASSERT_EQ(store->manifests.size(), 1u);
  EXPECT_TRUE(store->manifests[0].caps.sudo);
  // The manifest keeps the fact that sudo works but must drop the password that the collection
  // used.
  EXPECT_FALSE(store->manifests[0].caps.sudo_password);
  // Both the output and the command text of each entry are searched; the answer and the log lines
  // follow.
  for (const auto& e : store->entries()) {
    EXPECT_EQ(e.stdout_text.find(sudoer.password), std::string::npos) << e.cmd_id;
    EXPECT_EQ(e.command.find(sudoer.password), std::string::npos) << e.cmd_id;
  }
  EXPECT_EQ(answer.text.find(sudoer.password), std::string::npos);
  for (const auto& line : logs->all()) EXPECT_EQ(line.find(sudoer.password), std::string::npos) << line;
  // The scope is made from the instance id and the user, so a later request for the same pair
  // finds the password.
  auto published = run(ssh::verified_sudo_password(*bridge_state->sudo_broker, ssh::sudo_instance_scope("i-7", sudoer.name)));
  ASSERT_TRUE(published);
  EXPECT_EQ(published->password.get(), sudoer.password);

  // An object without fields must fail while the arguments are read, with a message that names the
  // argument, the command and the first missing field.
  auto bad = commands.call("run_deterministic_preflight", {{"question", "q"}, {"sessions", json::array({json::object()})}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.message(),
            "invalid args `sessions` for command `run_deterministic_preflight`: missing field `sessionId`");
}

// Whatever a command printed, a sudo password the broker knows is not filed: here one
// that happens to be a word the identity command prints.
TEST_F(DeterministicPreflight, KnownSudoPasswordsAreScrubbedBeforeFiling) {
  REQUIRE_SSHD();
  SshdPeer server;
  const auto web = open("s-scrub", "web", server.port(), (*users)[0]);
  auto publish = [](ssh::SudoBroker& broker, std::string password) -> boost::asio::awaitable<bool> {
    // The password is published for a host that this run never contacts. Scrubbing must therefore
    // cover what the broker knows as a whole, not just the passwords of the host being collected.
    co_await ssh::publish_verified_sudo_password(broker, "host:elsewhere:22:x", password,
                                                 ssh::SudoPasswordSource::UserEntered);
    co_return true;
  };
  // Must run before the preflight, since the broker has to know the word when the output is filed.
  // The word is the login name, which the identity command is certain to print.
  run(publish(*bridge_state->sudo_broker, (*users)[0].name));
  auto r = preflight("q", {web});
  ASSERT_TRUE(r.ok()) << r.error();
  auto store = store_of((*r)["storeKey"]);
  ASSERT_TRUE(store);
  const std::string& identity = store->find("web", "identity")->stdout_text;
  EXPECT_EQ(identity.find((*users)[0].name), std::string::npos) << identity;
  // The replacement text is checked as well as the missing name, because an empty output would
  // satisfy the first check alone.
  EXPECT_NE(identity.find("[REDACTED]"), std::string::npos) << identity;
}

}  // namespace
}  // namespace halvane
