// Batch execution through the five commands against real OpenSSH servers (and the
// paramiko stub where sshd cannot misbehave on demand): pooled hosts by password, key
// and jump host; test batches with unknown ids and odd probe answers; execution
// batches over many ids with scripts on stdin, their outcomes, their limits and the
// guard behind them, one event per host and the answer in the order asked; reconnects
// and disconnects; and the log lines, which carry no secret, command or script.

#include "remote/batch.h"

#include "peers/ssh_stub/ssh_stub_peer.h"
#include "remote/remote_fixture.h"

#include <gmock/gmock.h>

#include <fmt/format.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace halvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// The forms the answers' time stamps may take.
const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00$)");

// Returns the keys as they stand in the answer. ordered_json keeps insertion order where plain
// json would sort, so comparing the result with a list checks the order of the fields as well as
// their names.
std::vector<std::string> keys_of(const ordered& o) {
  std::vector<std::string> k;
  for (const auto& [key, value] : o.items()) k.push_back(key);
  return k;
}

// The order counts: keys_of is compared with this list element by element, so a reordered field
// fails as surely as a missing one.
const std::vector<std::string> kHostResultKeys = {"host_id", "status",      "exit_code", "stdout",
                                                  "stderr",  "duration_ms", "error",     "truncated"};

// Lines of the server's log that end with the disconnect message `text` (reason 11).
std::size_t disconnects(const SshdPeer& server, const std::string& text) {
  // Reads the whole log so far, so the count covers the server's entire life. Tests that expect an
  // exact number start a server of their own.
  std::istringstream in(server.log_text());
  const std::string tail = ":11: " + text;
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Matches at the end of the line, which keeps the two messages apart: a line ending in
    // "Ansible disconnect all" does not count as "Ansible disconnect". That is also why trailing
    // blanks and carriage returns are stripped first.
    if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) ++n;
  }
  return n;
}

// Fixture that sends the ansible commands through call and parses their answers. by_password,
// by_key and to_stub build connect arguments, connect pools the host under its id, and test_batch
// or exec_batch then refer to it by that id alone. On a failed call the batch helpers record the
// failure and return an empty array or object, so the caller still has a value to index.
class BatchTest : public RemoteTest {
 protected:
  static json by_password(const std::string& id, std::uint16_t port, const TestUser& user) {
    return {{"hostId", id}, {"host", "127.0.0.1"}, {"port", port}, {"username", user.name}, {"password", user.password}};
  }
  // Passes the text of the private key itself, not a path, and no password, so the connection can
  // succeed through the key alone.
  static json by_key(const std::string& id, std::uint16_t port, const TestUser& user) {
    return {{"hostId", id}, {"host", "127.0.0.1"}, {"port", port}, {"username", user.name}, {"keyContent", user.private_key}};
  }
  // The password has to match the one set in stub_behaviour, or the connect step fails before the
  // behaviour under test is reached.
  static json to_stub(const std::string& id, const SshStubPeer& stub) {
    return {{"hostId", id}, {"host", "127.0.0.1"}, {"port", stub.port()}, {"username", "stub"}, {"password", "pw"}};
  }
  static SshStubBehaviour stub_behaviour() {
    SshStubBehaviour b;
    b.password = "pw";
    return b;
  }

  void connect(const json& args) {
    auto a = call("ansible_connect", args);
    // ASSERT_TRUE returns from this helper only; after a failed connect the test goes on with the
    // failure recorded.
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "true");
  }
  ordered test_batch(const std::vector<std::string>& ids) {
    auto a = call("ansible_test_batch", {{"hostIds", ids}});
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? ordered::parse(a.text) : ordered::array();
  }
  ordered exec_batch(const json& args) {
    auto a = call("ansible_exec_batch", args);
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? ordered::parse(a.text) : ordered::object();
  }
  // The one result of a batch over a single host.
  ordered run_one(const std::string& id, json args) {
    // args is a copy, so the caller's object stays as it was. Without a runId the run is named
    // after the host: "mute" becomes "one-mute", and its event is then
    // "ansible-host-result-one-mute".
    args["hostIds"] = {id};
    if (!args.contains("runId")) args["runId"] = "one-" + id;
    auto batch = exec_batch(args);
    EXPECT_EQ(batch["results"].size(), 1u) << batch.dump();
    return batch["results"].empty() ? ordered::object() : batch["results"][0];
  }
  // Asks through a test batch, so a pooled host also runs a probe. Only the exact "not found"
  // error counts as absent; a host whose probe fails for another reason is still reported as
  // pooled.
  bool pooled(const std::string& id) { return test_batch({id})[0]["error"] != ordered(fmt::format("Host '{}' not found in Ansible pool", id)); }

  // No log line holds any of `secrets`.
  void expect_logs_free_of(const std::vector<std::string>& secrets) {
    // Looks at the lines captured up to now, so tests call it last, after the steps that might log
    // a secret.
    for (const auto& line : logs->all())
      for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << "secret in log line: " << line;
  }
};

TEST_F(BatchTest, PooledHostsAnswerTheProbeAndUnknownIdsDoNot) {
  REQUIRE_SSHD();
  SshdPeer server;
  const auto& u1 = (*users)[0];
  const auto& u2 = (*users)[1];
  connect(by_password("probe-pw", server.port(), u1));
  connect(by_key("probe-key", server.port(), u2));

  // The unknown id sits between two pooled ones: it must get a record in its own place, without
  // failing the batch or shifting its neighbours. The order also differs from the order of
  // connecting.
  auto results = test_batch({"probe-key", "probe-nobody", "probe-pw"});
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_EQ(keys_of(r), (std::vector<std::string>{"host_id", "connected", "latency_ms", "error"}));
  EXPECT_EQ(results[0]["host_id"], "probe-key");
  EXPECT_EQ(results[0]["connected"], true);
  EXPECT_TRUE(results[0]["latency_ms"].is_number_unsigned());
  EXPECT_TRUE(results[0]["error"].is_null());
  EXPECT_EQ(results[1]["host_id"], "probe-nobody");
  EXPECT_EQ(results[1]["connected"], false);
  EXPECT_EQ(results[1]["error"], "Host 'probe-nobody' not found in Ansible pool");
  EXPECT_EQ(results[2]["host_id"], "probe-pw");
  EXPECT_EQ(results[2]["connected"], true);

  const std::string target = fmt::format("target=127.0.0.1:{}", server.port());
  // The start line names the kind of credential, never its value, and "jump=-" stands for a direct
  // connection.
  for (const auto& expected :
       {fmt::format("[ansible_connect] start host_id=probe-pw {} user={} auth=password jump=-", target, u1.name),
        fmt::format("[ansible_connect] start host_id=probe-key {} user={} auth=key jump=-", target, u2.name),
        fmt::format("[ansible_connect] connected host_id=probe-key {} user={}", target, u2.name),
        std::string("[ansible_connect] ready host_id=probe-key"), std::string("[ansible_test_batch] testing 3 hosts"),
        std::string("[ansible_test_batch] done: 3 results")})
    EXPECT_TRUE(logs->has(expected)) << expected;
  // The key's first line of base64 stands for the whole key text.
  const std::string key_line = u2.private_key.substr(u2.private_key.find('\n') + 1, 40);
  expect_logs_free_of({u1.password, key_line});
}

TEST_F(BatchTest, AScriptOnStdinRunsUnderBashOnEveryHostInTheOrderAsked) {
  REQUIRE_SSHD();
  SshdPeer server;
  const auto& u = (*users)[0];
  // Three ids lead to the same server and user, which shows that the pool goes by id and not by
  // target.
  for (const char* id : {"many-a", "many-b", "many-c"}) connect(by_password(id, server.port(), u));
  connect(by_key("many-d", server.port(), (*users)[1]));

  // Neither sorted nor in the order of connecting, and "many-a" appears twice. Four pooled hosts
  // must therefore give five results, matched to the request by position.
  const std::vector<std::string> ids = {"many-c", "many-a", "many-d", "many-b", "many-a"};
  const std::string command = "echo the-command-ran";
  // $0 reveals which shell reads the script, and the arithmetic proves that it was evaluated: the
  // output holds out-42, while the source text out-$((6*7)) can be searched for in the logs
  // without matching that output.
  const std::string script = "echo shell=$0; echo out-$((6*7)); echo err >&2";
  auto batch = exec_batch({{"runId", "run-7f"}, {"hostIds", ids}, {"command", command}, {"stdinData", script}});

  EXPECT_EQ(keys_of(batch), (std::vector<std::string>{"run_id", "command", "started_at", "completed_at", "results"}));
  EXPECT_EQ(batch["run_id"], "run-7f");
  EXPECT_EQ(batch["command"], command);
  const std::string started = batch["started_at"], completed = batch["completed_at"];
  EXPECT_TRUE(std::regex_match(started, kStamp)) << started;
  EXPECT_TRUE(std::regex_match(completed, kStamp)) << completed;
  // The fraction may have no digits, three, six or nine, so the comparison stops after the
  // seconds, at 19 characters. At that fixed width the order of the texts is the order of the
  // times.
  EXPECT_LE(started.substr(0, 19), completed.substr(0, 19));

  ASSERT_EQ(batch["results"].size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& r = batch["results"][i];
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(keys_of(r), kHostResultKeys);
    EXPECT_EQ(r["host_id"], ids[i]);
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["exit_code"], 0);
    // "bash -s" ran the script; the command itself never reached the host.
    EXPECT_EQ(r["stdout"], "shell=bash\nout-42\n");
    EXPECT_EQ(r["stderr"], "err\n");
    EXPECT_TRUE(r["duration_ms"].is_number_unsigned());
    EXPECT_TRUE(r["error"].is_null());
    EXPECT_EQ(r["truncated"], false);
  }

  // Every host's event was out before the answer.
  auto events = recorder.named("ansible-host-result-run-7f");
  // The host that was asked for twice also reports twice, so the count follows the ids and not the
  // distinct hosts.
  ASSERT_EQ(events.size(), ids.size());
  std::vector<std::string> emitted, answered;
  for (const auto& e : events) emitted.push_back(e.payload.dump());
  // A pass through plain json sorts the keys, so the dumped text no longer depends on the field
  // order of the answer.
  for (const auto& r : batch["results"]) answered.push_back(json::parse(r.dump()).dump());
  // The hosts run side by side and may finish in any order, so both lists are sorted before
  // comparing. Keeping lists rather than sets preserves the duplicate host.
  std::sort(emitted.begin(), emitted.end());
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(emitted, answered);

  // No timeoutSecs was given, so the 60 seconds are the default. cmd_len counts the command, not
  // the script, and the text of neither is logged.
  EXPECT_TRUE(logs->has(fmt::format("[ansible_exec_batch] run_id=run-7f hosts=5 cmd_len={} timeout=60s stdin=true",
                                    command.size())));
  EXPECT_TRUE(logs->has("[ansible_exec_batch] run_id=run-7f completed: 5 results"));
  expect_logs_free_of({"the-command-ran", "out-$((6*7))", u.password});
}

TEST(BatchOutputCut, EachRecordKeepsItsShareAtCharacterBoundaries) {
  const std::string e_acute = "\xC3\xA9";  // two bytes
  struct Case {
    const char* name;
    std::string out, err;
    std::size_t limit;
    std::string want_out, want_err;
    bool truncated;
  };
  // The limit counts bytes over both streams together. With a limit of 6, two streams of 8 keep 3
  // each, but beside a stream of 1 the longer one keeps 5. In the character case the two-byte
  // letter fills bytes 3 and 4, so a limit of 3 would split it and just "ab" remains.
  const Case cases[] = {
      {"within the limit nothing changes", "abcd", "ef", 6, "abcd", "ef", false},
      {"standard error keeps half, output the rest", "abcdefgh", "12345678", 6, "abc", "123", true},
      {"a short standard error leaves its room to the output", "abcdefgh", "1", 6, "abcde", "1", true},
      {"a short output leaves its room to standard error", "a", "12345678", 6, "a", "12345", true},
      {"a cut inside a character drops the whole character", "ab" + e_acute + "cd", "", 3, "ab", "", true},
      {"nothing at all fits", "abc", "def", 0, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote::AnsibleHostResult r;
    r.stdout_text = c.out;
    r.stderr_text = c.err;
    // Cuts both texts in place and sets the flag, so the same record is read back below.
    remote::cut_host_output(r, c.limit);
    EXPECT_EQ(r.stdout_text, c.want_out);
    EXPECT_EQ(r.stderr_text, c.want_err);
    EXPECT_EQ(r.truncated, c.truncated);
  }
}

// Many hosts printing much: the answer stays within its bound, and every record says
// it was cut.
TEST_F(BatchTest, TheAnswerOfManyChattyHostsIsBounded) {
  // All 128 entries name one pooled host, so the runs that go at once land on this one server.
  // OpenSSH allows ten sessions per connection by default, too few for that.
  REQUIRE_SSHD();
  SshdOptions options;
  options.max_sessions = 40;  // the pool runs up to 20 hosts at once
  SshdPeer server(options);
  connect(by_password("chatty", server.port(), (*users)[0]));
  const std::size_t hosts = 128;
  // The answer's limit divided evenly among the entries, rounded down, so that 128 full shares
  // cannot add up to more than the limit.
  const std::size_t share = remote::kBatchAnswerOutputLimit / hosts;
  // Two-byte characters with a line end (3 bytes a line), a little over the share: a
  // cut at the share may land inside a character.
  const std::size_t printed = share + (32u << 10);
  const std::vector<std::string> ids(hosts, "chatty");
  // yes repeats the letter and a line end without stopping, and head ends it after the exact
  // number of bytes. That is 32 KiB more than the share, so each record has to be cut.
  const std::string command = fmt::format("yes '\xC3\xA9' | head -c {}; echo err >&2", printed);
  // Goes through call and not exec_batch because the size of the raw text matters here, and so
  // that a failure prints 500 characters instead of the whole answer.
  auto a = call("ansible_exec_batch", {{"runId", "chatty"}, {"hostIds", ids}, {"command", command}});
  ASSERT_TRUE(a.ok) << a.text.substr(0, 500);
  // Line ends are written as two characters each.
  EXPECT_LT(a.text.size(), 2 * remote::kBatchAnswerOutputLimit);
  // Parsing checks that every cut left valid UTF-8.
  auto batch = ordered::parse(a.text);
  ASSERT_EQ(batch["results"].size(), hosts);
  std::size_t kept = 0;
  for (const auto& r : batch["results"]) {
    kept += r["stdout"].get<std::string>().size() + r["stderr"].get<std::string>().size();
    ASSERT_EQ(r["status"], "success") << r["error"].dump();
    EXPECT_EQ(keys_of(r), kHostResultKeys);
    EXPECT_EQ(r["truncated"], true);
    EXPECT_EQ(r["stderr"], "err\n");
    const std::string out = r["stdout"];
    // The 4 bytes are "err" and its line end, which come out of the same share. The output takes
    // what is left, less at most 3 bytes given up to end on a whole character.
    EXPECT_LE(out.size() + 4, share);
    EXPECT_GE(out.size() + 4 + 3, share);
  }
  EXPECT_LE(kept, remote::kBatchAnswerOutputLimit);
}

TEST_F(BatchTest, WhatARunEndsAs) {
  REQUIRE_SSHD();
  SshdPeer server;
  connect(by_password("outcome", server.port(), (*users)[0]));
  struct Case {
    const char* name;
    // Holds neither hostIds nor runId; run_one adds both.
    json args;
    const char* status;
    std::optional<int> exit_code;
    const char* stdout_text;
    const char* stderr_text;
    std::optional<std::string> error_prefix;  // none: error null
  };
  // A nonzero exit is a failed run but not an error, so its output stays and error is null. Death
  // by signal has no exit code: the field is null, error names the signal, and the "before"
  // already printed is not reported. With empty stdin data cat ends at once and prints nothing,
  // whereas the command itself would have printed "not-this".
  const Case cases[] = {
      {"exit status 2 keeps its output", {{"command", "echo out; echo err >&2; exit 2"}}, "failed", 2, "out\n",
       "err\n", std::nullopt},
      {"a plain command", {{"command", "printf ok"}}, "success", 0, "ok", "", std::nullopt},
      {"a named interpreter reads the script",
       {{"command", "echo not-this"}, {"stdinData", "echo $0; exit 3"}, {"interpreter", "sh -s"}}, "failed", 3,
       "sh\n", "", std::nullopt},
      {"empty stdin data is still the stdin path",
       {{"command", "echo not-this"}, {"stdinData", ""}, {"interpreter", "cat"}}, "success", 0, "", "",
       std::nullopt},
      {"killed by a signal", {{"command", "echo before; kill -TERM $$"}}, "failed", std::nullopt, "", "",
       std::string("remote process killed by signal TERM")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    auto r = run_one("outcome", args);
    EXPECT_EQ(r["status"], c.status);
    if (c.exit_code) {
      EXPECT_EQ(r["exit_code"], *c.exit_code);
    } else {
      EXPECT_TRUE(r["exit_code"].is_null()) << r.dump();
    }
    EXPECT_EQ(r["stdout"], c.stdout_text);
    EXPECT_EQ(r["stderr"], c.stderr_text);
    if (c.error_prefix) {
      // Compares the beginning only, so more text may follow the signal's name.
      EXPECT_THAT(r["error"].get<std::string>(), StartsWith(*c.error_prefix));
    } else {
      EXPECT_TRUE(r["error"].is_null()) << r.dump();
    }
  }
  // Sent as C text the command would run cut short at the NUL, as `touch FILE`: the run
  // fails and nothing runs, also with a script on its standard input.
  const std::string file = fmt::format("/tmp/halvane-batch-nul-{}", ::getpid());
  // Process ids are reused, so a file left by an earlier run could otherwise make the check below
  // fail.
  std::filesystem::remove(file);
  // The NUL is added as a one-character string, because a literal joined with + would end at it
  // and the rest of the command would be lost.
  const std::string hostile = "touch " + file + std::string(1, '\0') + "; rm -rf /tmp/x";
  // With stdinData the interpreter goes out as the command line in place of the command, so the
  // NUL has to be refused in either one.
  for (const json& args : {json{{"command", hostile}}, json{{"command", "x"}, {"stdinData", ""}, {"interpreter", hostile}}}) {
    SCOPED_TRACE(args.dump());
    auto r = run_one("outcome", args);
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["error"], ssh::kCommandHoldsNulText);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST_F(BatchTest, ARunPastItsLimitReportsNoOutput) {
  REQUIRE_SSHD();
  SshdPeer server;
  connect(by_password("slow", server.port(), (*users)[0]));
  // The sleep far outlasts the limit of one second, and "started" is printed before it so that
  // there is output to withhold.
  auto r = run_one("slow", {{"command", "echo started; sleep 30"}, {"timeoutSecs", 1}});
  const std::string error = r["error"].is_string() ? r["error"].get<std::string>() : "";
  // Two limits compete, the one in the exec layer and the guard behind it. Whichever ends the run
  // first decides between "timeout" and "failed", so both endings are accepted with their own
  // texts.
  if (r["status"] == "timeout") {
    EXPECT_EQ(error, "Command timed out after 1s");
  } else {
    EXPECT_EQ(r["status"], "failed");
    EXPECT_TRUE(error == "timed out after server accepted exec" || error == "no reply after exec within initial timeout")
        << error;
  }
  EXPECT_TRUE(r["exit_code"].is_null());
  // The host had time to print "started", yet a run that hits its limit reports empty output
  // rather than a part of it.
  EXPECT_EQ(r["stdout"], "");
  EXPECT_EQ(r["stderr"], "");
  EXPECT_TRUE(logs->has("[ansible_exec_batch] run_id=one-slow hosts=1 cmd_len=22 timeout=1s stdin=false"));
}

TEST_F(BatchTest, TheGuardGivesUpOnAServerThatNeverAnswers) {
  auto b = stub_behaviour();
  // The stub accepts the connection but never replies to the exec request, which leaves the guard
  // to end the run.
  b.exec = StubReply::Silent;
  SshStubPeer stub(b);
  connect(to_stub("mute", stub));
  auto r = run_one("mute", {{"command", "echo secret-command"}, {"stdinData", "echo hi"}, {"timeoutSecs", 1}});
  EXPECT_EQ(r["status"], "timeout");
  EXPECT_EQ(r["error"], "Command timed out after 1s");
  EXPECT_TRUE(r["exit_code"].is_null());
  EXPECT_EQ(r["stdout"], "");
  // The guard runs the time limit plus five seconds; the exec layer alone would have
  // waited ten for the reply.
  EXPECT_GE(r["duration_ms"].get<std::uint64_t>(), 6000u);
  // Giving up still produces the host's event, and the run that goes on in the background must not
  // add a second one.
  EXPECT_EQ(recorder.count("ansible-host-result-one-mute"), 1u);
  // The interpreter went out as the command line; the command text did not.
  EXPECT_TRUE(stub.wait_for_event("request exec bash -s", 10s));
  for (const auto& e : stub.events()) EXPECT_EQ(e.find("secret-command"), std::string::npos) << e;
  // The abandoned run still ends on its own limits and closes its channel.
  EXPECT_TRUE(stub.wait_for_event("client close", 30s));
}

TEST_F(BatchTest, WhatAProbeMakesOfOddAnswers) {
  struct Case {
    const char* name;
    std::string out, err;
    std::optional<std::uint32_t> exit_status;
    StubReply exec;
    bool connected;
    std::optional<std::string> error;
  };
  // The marker in the output decides, not the exit status: with the marker an exit of 1 still
  // counts as connected, and without it an exit of 0 does not. The error quotes both streams
  // trimmed, so "  hello \n" appears as "hello".
  const Case cases[] = {
      {"the marker with a failing exit", "__ANSIBLE_PING_OK__\n", "", 1, StubReply::Accept, true, std::nullopt},
      {"output without the marker", "  hello \n", "\twarn \n", 0, StubReply::Accept, false,
       "unexpected output: stdout=hello, stderr=warn"},
      {"exec refused", "", "", 0, StubReply::Refuse, false, "exec request rejected: server rejected the exec request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = stub_behaviour();
    b.answer_stdout = c.out;
    b.answer_stderr = c.err;
    b.answer_exit_status = c.exit_status;
    b.exec = c.exec;
    SshStubPeer stub(b);
    connect(to_stub("odd", stub));
    auto r = test_batch({"odd"})[0];
    EXPECT_EQ(r["connected"], c.connected);
    if (c.error) {
      EXPECT_EQ(r["error"], *c.error);
    } else {
      EXPECT_TRUE(r["error"].is_null()) << r.dump();
    }
    EXPECT_TRUE(stub.wait_for_event("request exec echo __ANSIBLE_PING_OK__", 10s));
    // This round's stub is about to go out of scope and the next round connects the same id to a
    // new one, so the host leaves the pool first.
    ASSERT_TRUE(call("ansible_disconnect", {{"hostId", "odd"}}).ok);
  }
}

TEST_F(BatchTest, ARunWithoutAnExitStatusSucceeds) {
  auto b = stub_behaviour();
  b.answer_stdout = "partial";
  // The stub closes the run without sending a status. The missing code alone is no failure: the
  // output is kept and the run succeeds, unlike a death by signal, where the code is also null.
  b.answer_exit_status = std::nullopt;
  SshStubPeer stub(b);
  connect(to_stub("nostatus", stub));
  auto r = run_one("nostatus", {{"command", "anything"}});
  EXPECT_EQ(r["status"], "success");
  EXPECT_TRUE(r["exit_code"].is_null());
  EXPECT_EQ(r["stdout"], "partial");
  EXPECT_TRUE(r["error"].is_null());
}

TEST_F(BatchTest, AnEmptyListOfHosts) {
  // Needs no server, since no host is contacted. An empty list is a valid request for both
  // commands.
  EXPECT_EQ(call("ansible_test_batch", {{"hostIds", json::array()}}).text, "[]");
  // The answer keeps its full form, with the run id and both time stamps around an empty list of
  // results, and no host event is sent.
  auto batch = exec_batch({{"runId", "empty"}, {"hostIds", json::array()}, {"command", "true"}});
  EXPECT_EQ(batch["results"], ordered::array());
  EXPECT_EQ(batch["run_id"], "empty");
  EXPECT_TRUE(std::regex_match(batch["started_at"].get<std::string>(), kStamp)) << batch.dump();
  EXPECT_TRUE(std::regex_match(batch["completed_at"].get<std::string>(), kStamp)) << batch.dump();
  EXPECT_EQ(recorder.count("ansible-host-result-empty"), 0u);
  EXPECT_TRUE(logs->has("[ansible_exec_batch] run_id=empty hosts=0 cmd_len=4 timeout=60s stdin=false"));
}

TEST_F(BatchTest, AFailedReconnectClosesTheOldConnectionAndLeavesTheHostUnpooled) {
  REQUIRE_SSHD();
  SshdPeer server;
  const auto& u = (*users)[0];
  connect(by_password("again", server.port(), u));
  // Shows that the host was there to begin with; without this the later check for its absence
  // would prove nothing.
  ASSERT_TRUE(pooled("again"));

  // The same id with a wrong password: the pooled connection is given up although its replacement
  // never comes about.
  auto wrong = by_password("again", server.port(), u);
  wrong["password"] = "Wr0ng-Secret-77";
  auto a = call("ansible_connect", wrong);
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.message(), "Authentication failed");
  // The server writes its log in its own time, so the message is waited for instead of read once.
  EXPECT_TRUE(eventually([&] { return disconnects(server, "Ansible disconnect") == 1; }, 20s)) << server.log_text();
  EXPECT_FALSE(pooled("again"));
  // The log carries the same error text as the caller's answer, beside the target and user but
  // without the password.
  EXPECT_TRUE(logs->has(fmt::format(
      "[ansible_connect] connect failed host_id=again target=127.0.0.1:{} user={} auth=password jump=- error={}",
      server.port(), u.name, a.message())));
  expect_logs_free_of({"Wr0ng-Secret-77", u.password});
}

TEST_F(BatchTest, DisconnectingOneHostAndAll) {
  REQUIRE_SSHD();
  SshdPeer server;
  for (const char* id : {"dc-a", "dc-b", "dc-c"}) connect(by_password(id, server.port(), (*users)[0]));

  EXPECT_EQ(call("ansible_disconnect", {{"hostId", "dc-b"}}).text, "null");
  // Disconnecting an id that was never pooled is not an error; the answer is the same null.
  EXPECT_EQ(call("ansible_disconnect", {{"hostId", "dc-nobody"}}).text, "null");
  // The neighbours still answer their probes, so one disconnect leaves the other connections
  // alone.
  auto after_one = test_batch({"dc-a", "dc-b", "dc-c"});
  EXPECT_EQ(after_one[0]["connected"], true);
  EXPECT_EQ(after_one[1]["error"], "Host 'dc-b' not found in Ansible pool");
  EXPECT_EQ(after_one[2]["connected"], true);
  EXPECT_TRUE(eventually([&] { return disconnects(server, "Ansible disconnect") == 1; }, 20s));

  EXPECT_EQ(call("ansible_disconnect_all").text, "null");
  // The pool is already empty, and a second call succeeds all the same.
  EXPECT_EQ(call("ansible_disconnect_all").text, "null");
  EXPECT_FALSE(pooled("dc-a"));
  EXPECT_FALSE(pooled("dc-c"));
  // Two and not three: "dc-b" had left before with the other message, which this suffix does not
  // match.
  EXPECT_TRUE(eventually([&] { return disconnects(server, "Ansible disconnect all") == 2; }, 20s));
  EXPECT_TRUE(logs->has("[ansible_disconnect] host_id=dc-b"));
  EXPECT_TRUE(logs->has("[ansible_disconnect_all]"));
}

TEST_F(BatchTest, AHostBehindAJumpHost) {
  REQUIRE_SSHD();
  // Two servers with separate logs, so that the end of the hop and the end of the target
  // connection can be told apart below.
  SshdPeer jump, server;
  const auto& u = (*users)[0];
  const auto& via = (*users)[1];
  auto args = by_password("behind", server.port(), u);
  args["jumpHost"] = "127.0.0.1";
  args["jumpPort"] = jump.port();
  // The hop logs in as a different user than the target, so mixed-up credentials would fail to
  // connect.
  args["jumpUsername"] = via.name;
  args["jumpPassword"] = via.password;
  connect(args);
  EXPECT_EQ(test_batch({"behind"})[0]["connected"], true);
  auto r = run_one("behind", {{"command", "echo via-jump"}});
  EXPECT_EQ(r["stdout"], "via-jump\n");
  EXPECT_TRUE(logs->has(fmt::format("[ansible_connect] start host_id=behind target=127.0.0.1:{} user={} auth=password "
                                    "jump=127.0.0.1:{}",
                                    server.port(), u.name, jump.port())));
  // One disconnect has to end two connections, the one to the target and the one to the jump host
  // that carried it.
  ASSERT_TRUE(call("ansible_disconnect", {{"hostId", "behind"}}).ok);
  // Both connections were closed with their message.
  EXPECT_TRUE(eventually([&] { return disconnects(server, "Ansible disconnect") == 1; }, 20s)) << server.log_text();
  EXPECT_TRUE(eventually([&] { return disconnects(jump, "Ansible disconnect") == 1; }, 20s)) << jump.log_text();
  expect_logs_free_of({u.password, via.password});
}

TEST_F(BatchTest, ConnectFailuresLeaveNothingPooled) {
  ClosedPort closed;
  struct Case {
    const char* name;
    json extra;
    const char* logged_labels;
    std::optional<std::string> message_prefix;
  };
  // The start line shows how the arguments were read. Key text wins over a password even when it
  // is empty, a jump host without a port gets 22, and with no credential at all the label is
  // "none". Cases without a message prefix leave the wording of the failure open.
  const Case cases[] = {
      {"nothing listens", {{"password", "pw-1"}}, "auth=password jump=-",
       std::string("SSH TCP connection failed (before authentication/PTY): ")},
      {"an empty key text is still a key", {{"keyContent", ""}, {"password", "pw-2"}}, "auth=key jump=-",
       std::nullopt},
      {"a jump host without port or user", {{"jumpHost", "127.0.0.1"}}, "auth=none jump=127.0.0.1:22",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json args = {{"hostId", "broken"}, {"host", "127.0.0.1"}, {"port", closed.port()}, {"username", "nobody"}};
    // Adds the case's keys to the common ones, so each case states just what sets it apart.
    args.update(c.extra);
    auto a = call("ansible_connect", args);
    ASSERT_FALSE(a.ok);
    if (c.message_prefix) {
      EXPECT_THAT(a.message(), StartsWith(*c.message_prefix));
    }
    EXPECT_TRUE(logs->has(fmt::format("[ansible_connect] start host_id=broken target=127.0.0.1:{} user=nobody {}",
                                      closed.port(), c.logged_labels)));
    // The logged error must equal the returned message in every case, including those whose
    // wording is not fixed here.
    EXPECT_TRUE(logs->has(fmt::format(
        "[ansible_connect] connect failed host_id=broken target=127.0.0.1:{} user=nobody {} error={}", closed.port(),
        c.logged_labels, a.message())));
    EXPECT_FALSE(pooled("broken"));
  }
  expect_logs_free_of({"pw-1", "pw-2"});
}

TEST_F(BatchTest, HostsOfOneAndOfTwoBatchesRunAtTheSameTime) {
  REQUIRE_SSHD();
  SshdPeer server;
  for (const char* id : {"par-1", "par-2", "par-3", "par-4"}) connect(by_password(id, server.port(), (*users)[0]));
  // Each run checks in, then waits for all four: runs taken one after another would
  // each give up with exit status 9.
  char tmpl[] = "/tmp/halvane-batch-XXXXXX";
  // mkdtemp creates the directory for its owner alone. The mode is widened right after, since the
  // scripts run as a test user who has to create files in it.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  ::chmod(tmpl, 0777);
  // $$ is the shell's own process id, so every run leaves a file of its own and four files mean
  // four runs. The loop gives up after 600 waits of 0.05 seconds, about 30 seconds, well inside
  // the limit of 60.
  const std::string script = fmt::format(
      "touch {0}/$$; i=0; while [ $(ls {0} | wc -l) -lt 4 ]; do sleep 0.05; i=$((i+1)); "
      "[ $i -gt 600 ] && exit 9; done; echo all-started",
      dir.string());
  // start returns without waiting for the answer, unlike call, so the second batch is under way
  // while the first is still pending. Neither can finish alone, as each brings just two of the
  // four files.
  auto left = harness.start("ansible_exec_batch", {{"runId", "left"}, {"hostIds", {"par-1", "par-2"}},
                                                   {"command", "x"}, {"stdinData", script}, {"timeoutSecs", 60}});
  auto right = harness.start("ansible_exec_batch", {{"runId", "right"}, {"hostIds", {"par-3", "par-4"}},
                                                    {"command", "x"}, {"stdinData", script}, {"timeoutSecs", 60}});
  for (auto* pending : {&left, &right}) {
    auto a = pending->wait();
    ASSERT_TRUE(a.ok) << a.text;
    const json body = a.json();
    for (const auto& r : body["results"]) {
      EXPECT_EQ(r["status"], "success") << r.dump();
      EXPECT_EQ(r["stdout"], "all-started\n");
    }
  }
  // The run id is part of the event's name, so the two batches do not mix their events although
  // they overlap.
  EXPECT_EQ(recorder.count("ansible-host-result-left"), 2u);
  EXPECT_EQ(recorder.count("ansible-host-result-right"), 2u);
  std::filesystem::remove_all(dir);
}

TEST_F(BatchTest, BadArgumentsFailBeforeAnythingRuns) {
  struct Case {
    const char* command;
    json args;
    std::string message;
  };
  // A missing key, a number where a text belongs, a negative time limit and a port above 65535.
  // Each message names the argument and the command; it is compared as a prefix, since the
  // parser's own detail may follow.
  const Case cases[] = {
      {"ansible_exec_batch", {{"hostIds", json::array()}, {"command", "true"}},
       "invalid args `runId` for command `ansible_exec_batch`: command ansible_exec_batch missing required key runId"},
      {"ansible_exec_batch", {{"runId", "r"}, {"hostIds", {1}}, {"command", "true"}},
       "invalid args `hostIds` for command `ansible_exec_batch`: "},
      {"ansible_exec_batch", {{"runId", "r"}, {"hostIds", json::array()}, {"command", "true"}, {"timeoutSecs", -1}},
       "invalid args `timeoutSecs` for command `ansible_exec_batch`: "},
      {"ansible_connect", {{"hostId", "h"}, {"host", "127.0.0.1"}, {"port", 70000}, {"username", "u"}},
       "invalid args `port` for command `ansible_connect`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto a = call(c.command, c.args);
    ASSERT_FALSE(a.ok);
    EXPECT_THAT(a.message(), StartsWith(c.message));
  }
  // Both commands write such a line when they start, so its absence shows that the arguments were
  // refused before any work. The blank after the id keeps longer ids from matching.
  EXPECT_FALSE(logs->has("[ansible_exec_batch] run_id=r "));
  EXPECT_FALSE(logs->has("[ansible_connect] start host_id=h "));
}

}  // namespace
}  // namespace halvane::testing
