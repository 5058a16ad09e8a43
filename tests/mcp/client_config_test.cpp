// Outside AI clients on fixture home folders: what the status reports for each kind of
// client and configuration, and registration and removal round trips whose files are
// read back by Python's own json and tomllib. Claude Code is driven through a
// recording stand-in for its command-line tool on PATH.

#include "mcp/client_config.h"
#include "mcp/client_registration.h"
#include "mcp/codex_config.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

namespace halvane::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::halvane::testing::read_file;
using ::halvane::testing::write_file;

// No test creates this file, so the checks that use it compare path text and never need a real
// executable there. Its last component matters: an entry counts as the program's own by the file
// name in its command, so changing this name would change which fixture entries are recognised.
const std::string kExe = "/opt/halvane/bin/halvane";

// Gives each test a fresh home folder and a controlled environment. A test writes client
// configuration under the home, calls the status, register or remove functions, then checks both
// the returned report and the files left behind. Environment variables belong to the whole
// process, so SetUp has to put them back to a known state before every test.
class Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "FAKE_CLAUDE_MODE"}) ::unsetenv(v);
    // The folder goes first on PATH and starts out empty, so a tool counts as installed once a
    // test puts a file here. The system folders stay on PATH behind it, which means the host must
    // not have its own claude or agy there, or the "not installed" expectations fail.
    bin = home.path() / "bin";
    fs::create_directories(bin);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("FAKE_CLAUDE_LOG", (home.path() / "claude.log").c_str(), 1);
  }
  void install_claude() {
    // Without an overwrite option copy_file throws when the target exists, so call this at most
    // once per test. The permissions are set afterwards because the script must be executable to
    // be started by name.
    fs::copy_file(fs::path(HALVANE_SOURCE_DIR) / "tests/mcp/fake_claude.py", bin / "claude");
    fs::permissions(bin / "claude", fs::perms::owner_all);
  }
  // Reads one JSON value per line, each the argument list of one call, oldest first. If the tool
  // never ran there is no log, the stream fails to open and the result is an empty vector. The log
  // accumulates, so a test that checks several steps removes it in between.
  std::vector<json> claude_calls() {
    std::vector<json> calls;
    std::ifstream in(home.path() / "claude.log");
    for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line));
    return calls;
  }
  fs::path h(const std::string& rel) const { return home.path() / rel; }
  // Uses the enum value as an index, so McpClient must keep the order of the report: claude-code
  // 0, codex 1, claude-desktop 2, antigravity 3. Tests that index clients directly with a number
  // rely on the same order. The entry is returned by value because the report is local.
  McpClientStatus status_of(McpClient c) {
    auto report = collect_mcp_client_statuses(kExe);
    return report.clients[static_cast<std::size_t>(c)];
  }
  // What Python makes of a file: the JSON of its json.load or tomllib.load.
  json python_reads(const fs::path& file, bool toml) {
    // An independent parser shows that the written files are valid for others, not just for the
    // code that wrote them. tomllib accepts only binary files, hence 'rb', and needs Python 3.11
    // or later. A TOML date would make json.dumps fail, so the fixtures hold none.
    std::string code = toml ? "import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1],'rb'))))"
                            : "import json,sys; print(json.dumps(json.load(open(sys.argv[1],encoding='utf-8'))))";
    auto r = ::halvane::testing::run_process({"/usr/bin/python3", "-c", code, file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // With exceptions turned off, bad output gives a discarded value instead of a throw, so the
    // exit code failure above is still reported with Python's error text. Callers that index into
    // the result should first check that it is an object.
    return json::parse(r.out, nullptr, false);
  }

  ::halvane::testing::TempHome home;
  fs::path bin;
};

TEST_F(Clients, NothingInstalled) {
  auto report = collect_mcp_client_statuses(kExe);
  auto j = mcp_clients_status_json(report);
  // Comparing the start of the dumped text also fixes the member order: exePath, serverName,
  // clients. That is not alphabetical, so the report must be built with a JSON type that keeps
  // insertion order; a sorted one would begin with clients.
  EXPECT_EQ(j.dump().rfind(R"({"exePath":"/opt/halvane/bin/halvane","serverName":"halvane","clients":[)", 0), 0u);
  std::vector<std::string> ids, states, paths;
  for (const auto& c : j["clients"]) {
    ids.push_back(c["id"]);
    states.push_back(c["state"]);
    paths.push_back(c["configPath"]);
    std::vector<std::string> keys;
    for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
    // Collected by iteration, so this checks order as well as presence. Every member is there even
    // when it has no value, which lets a reader of the report rely on the same seven keys for each
    // client.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "state", "entryName", "registeredCommand", "configPath",
                                              "detail"}));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "codex", "claude-desktop", "antigravity"}));
  EXPECT_EQ(states, std::vector<std::string>(4, "not_installed"));
  // The path is reported even though none of these files exists, so it tells where a registration
  // would go.
  EXPECT_EQ(paths, (std::vector<std::string>{h(".claude.json"), h(".codex/config.toml"),
                                             h(".config/Claude/claude_desktop_config.json"),
                                             h(".gemini/config/mcp_config.json")}));
  EXPECT_EQ(j["clients"][0]["detail"], "The claude command was not found on PATH.");
  EXPECT_TRUE(j["clients"][1]["detail"].is_null());
}

TEST_F(Clients, StatusOfEachKindOfConfiguration) {
  // An entry is the program's own when the file name in its command is halvane and its arguments
  // are exactly ["mcp"]. Quotes, letter case and a trailing slash in the command are ignored, but
  // the argument is case-sensitive and nothing may follow it. An own entry whose path matches kExe
  // gives registered, any other path gives other_copy.
  struct Case {
    std::string what;
    McpClient client;
    std::string file;  // relative to the home
    std::string text;
    std::string state;
    // Where two entries are own, the first one decides. For JSON that means sorted key order: the
    // file lists b before a, yet a is reported. For TOML it means document order: zz comes before
    // aa and wins.
    std::optional<std::string> entry;
    // Filled in only when the entry points at another copy. For a plain registered entry it stays
    // empty, even when the command is spelled differently from kExe.
    std::optional<std::string> registered;
    std::optional<std::string> detail;
  } cases[] = {
      {"json own under another name, quoted, upper-case, trailing slash", McpClient::ClaudeDesktop,
       ".config/Claude/claude_desktop_config.json",
       R"({"mcpServers":{"other":{"command":"x"},"vyr":{"command":"\"/opt/halvane/bin/HALVANE/\"","args":["mcp"]}}})",
       "registered", "vyr", std::nullopt, std::nullopt},
      {"two own entries: the first key decides", McpClient::Antigravity, ".gemini/config/mcp_config.json",
       R"({"mcpServers":{"b":{"command":"/opt/halvane/bin/halvane","args":["mcp"]},"a":{"command":"/old/halvane","args":["mcp"]}}})",
       "other_copy", "a", "/old/halvane", std::nullopt},
      {"not own: second argument", McpClient::Antigravity, ".gemini/config/mcp_config.json",
       R"({"mcpServers":{"halvane":{"command":"/opt/halvane/bin/halvane","args":["mcp","x"]}}})", "not_installed",
       std::nullopt, std::nullopt, std::nullopt},
      {"not own: argument case", McpClient::Antigravity, ".gemini/config/mcp_config.json",
       R"({"mcpServers":{"halvane":{"command":"/opt/halvane/bin/halvane","args":["MCP"]}}})", "not_installed",
       std::nullopt, std::nullopt, std::nullopt},
      {"not own: a longer file name", McpClient::Antigravity, ".gemini/config/mcp_config.json",
       R"({"mcpServers":{"halvane":{"command":"/opt/halvane/bin/halvane-old","args":["mcp"]}}})", "not_installed",
       std::nullopt, std::nullopt, std::nullopt},
      {"byte-order marks and blanks only", McpClient::Antigravity, ".gemini/config/mcp_config.json",
       "\xEF\xBB\xBF\xEF\xBB\xBF  \n", "not_installed", std::nullopt, std::nullopt, std::nullopt},
      {"a JSON array", McpClient::ClaudeDesktop, ".config/Claude/claude_desktop_config.json", "[1]", "unreadable",
       std::nullopt, std::nullopt, kNotJsonObjectText},
      {"wrong shapes are no error", McpClient::ClaudeDesktop, ".config/Claude/claude_desktop_config.json",
       R"({"mcpServers":{"halvane":"x","y":{"command":5,"args":"mcp"}}})", "not_registered", std::nullopt,
       std::nullopt, std::nullopt},
      {"codex table, document order", McpClient::Codex, ".codex/config.toml",
       "[mcp_servers.zz]\ncommand = \"/old/halvane\"\nargs = [\"mcp\"]\n\n[mcp_servers.aa]\ncommand = "
       "\"/opt/halvane/bin/halvane\"\nargs = [\"mcp\"]\n",
       "other_copy", "zz", "/old/halvane", std::nullopt},
      {"codex inline table", McpClient::Codex, ".codex/config.toml",
       "mcp_servers = { h = { command = \"/opt/halvane/bin/halvane\", args = [\"mcp\"] } }\n", "registered", "h",
       std::nullopt, std::nullopt},
      {"codex invalid", McpClient::Codex, ".codex/config.toml", "a = \n", "unreadable", std::nullopt, std::nullopt,
       "config.toml is not valid TOML (Error while parsing key-value pair: expected value, saw '\\n'). Nothing was "
       "changed."},
  };
  for (const auto& c : cases) {
    // A client can count as installed just because its folder exists, so folders left by the
    // previous case could turn not_installed into not_registered.
    fs::remove_all(home.path() / ".config");
    fs::remove_all(home.path() / ".gemini");
    fs::remove_all(home.path() / ".codex");
    write_file(h(c.file), c.text);
    auto s = status_of(c.client);
    EXPECT_EQ(s.state, c.state) << c.what << " " << s.detail.value_or("");
    EXPECT_EQ(s.entry_name, c.entry) << c.what;
    EXPECT_EQ(s.registered_command, c.registered) << c.what;
    EXPECT_EQ(s.config_path, h(c.file).string()) << c.what;
    // The detail text is part of the expectation only for unreadable files; for other states it
    // just appears in the failure message above.
    if (c.state == "unreadable") {
      EXPECT_EQ(s.detail, c.detail) << c.what;
    }
  }
  std::string bad_json = "{\"a\":";
  write_file(h(".config/Claude/claude_desktop_config.json"), bad_json);
  auto s = status_of(McpClient::ClaudeDesktop);
  EXPECT_EQ(s.state, "unreadable");
  EXPECT_EQ(s.detail->rfind("The configuration file is not valid JSON (", 0), 0u) << *s.detail;
  EXPECT_NE(s.detail->find("line 1, column 6"), std::string::npos) << *s.detail;
}

TEST_F(Clients, LocationsFollowTheEnvironment) {
  ::setenv("CODEX_HOME", "", 1);
  ::setenv("CLAUDE_CONFIG_DIR", "", 1);
  // Both variables are set but empty at this point, and the default locations still apply: an
  // empty value counts as unset rather than as a relative or root path.
  EXPECT_EQ(status_of(McpClient::Codex).config_path, h(".codex/config.toml").string());
  EXPECT_EQ(status_of(McpClient::ClaudeCode).config_path, h(".claude.json").string());
  ::setenv("CODEX_HOME", h("cx").c_str(), 1);
  ::setenv("CLAUDE_CONFIG_DIR", h("cc").c_str(), 1);
  fs::create_directories(h("cx"));
  EXPECT_EQ(status_of(McpClient::Codex).config_path, h("cx/config.toml").string());
  EXPECT_EQ(status_of(McpClient::Codex).state, "not_registered");  // its home exists
  // The cc folder is never created, so the variable alone decides the location. The file keeps its
  // leading dot inside that folder.
  EXPECT_EQ(status_of(McpClient::ClaudeCode).config_path, h("cc/.claude.json").string());
  // Present through a tool on PATH, or its own folder.
  write_file(bin / "agy", "");
  // The agy file is empty, so it is being found on PATH that counts, not anything it could print.
  EXPECT_EQ(status_of(McpClient::Antigravity).state, "not_registered");
  fs::create_directories(h(".config/Claude"));
  EXPECT_EQ(status_of(McpClient::ClaudeDesktop).state, "not_registered");
}

TEST_F(Clients, ClaudeCodeProjectOnlyRegistration) {
  install_claude();
  // The inner braces around "mcp" make a one-element JSON array, not a string, which is what an
  // own entry needs.
  json own = {{"command", kExe}, {"args", {"mcp"}}};
  write_file(h(".claude.json"), json{{"projects",
                                      {{"/a", {{"mcpServers", {{"x", own}}}}},
                                       {"/b", {{"mcpServers", {{"y", own}}}}},
                                       {"/c", {{"mcpServers", {{"z", own}, {"w", own}}}}},
                                       {"/d", {{"mcpServers", json::object()}}}}}}
                                        .dump());
  auto s = status_of(McpClient::ClaudeCode);
  EXPECT_EQ(s.state, "not_registered");
  // Folders are counted, not entries: /a and /b have one own entry each, /c has two but counts
  // once, and /d has none, giving 3. Project entries do not make the state registered, because
  // they apply only inside their folder.
  EXPECT_EQ(s.detail, "Registered only for 3 project folder(s), not for every folder.");
}

TEST_F(Clients, ClaudeDesktopRegisteredFromNothing) {
  auto report = mcp_client_register("claude-desktop", kExe);
  ASSERT_TRUE(report) << report.error();
  fs::path file = h(".config/Claude/claude_desktop_config.json");
  // The exact bytes are checked: two-space indentation, keys in sorted order so args precedes
  // command, and a final newline.
  EXPECT_EQ(read_file(file),
            "{\n  \"mcpServers\": {\n    \"halvane\": {\n      \"args\": [\n        \"mcp\"\n      ],\n      \"command\": "
            "\"/opt/halvane/bin/halvane\"\n    }\n  }\n}\n");
  // There was no earlier file, so there is nothing to back up. The temporary file must also be
  // gone once the new content is in place.
  EXPECT_FALSE(fs::exists(sidecar_path(file, ".halvane.bak")));
  EXPECT_FALSE(fs::exists(sidecar_path(file, ".halvane.tmp")));
  // A file created from nothing is readable and writable by its owner only (0600). An existing
  // file keeps its own mode instead.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(report->clients[2].state, "registered");
  EXPECT_EQ(report->clients[2].entry_name, "halvane");
  EXPECT_EQ(python_reads(file, false), (json{{"mcpServers", {{"halvane", {{"args", {"mcp"}}, {"command", kExe}}}}}}));
}

TEST_F(Clients, JsonRegistrationKeepsEverythingElse) {
  fs::path file = h(".gemini/config/mcp_config.json");
  // The entry "mine" is own because of its file name and arguments, although its path is an old
  // one. Registration therefore updates its command in place and keeps its env, rather than adding
  // a second entry called halvane.
  const std::string old = R"({"zeta":{"deep":[1,2.5,"ü"]},"mcpServers":{"other":{"command":"node","args":["x.js"]},)"
                          R"("mine":{"command":"/old/copy/halvane","args":["mcp"],"env":{"A":"1"}}},"alpha":true})";
  write_file(file, old);
  // Mode 0640 differs from the 0600 given to new files, so the check below can tell whether the
  // mode was carried over to the replacement.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto report = mcp_client_register("antigravity", kExe);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(read_file(sidecar_path(file, ".halvane.bak")), old);
  // Compared as parsed values, since rewriting may change the layout and key order. The backup
  // above is what keeps the original bytes.
  EXPECT_EQ(python_reads(file, false),
            json::parse(R"({"alpha":true,"mcpServers":{"mine":{"args":["mcp"],"command":"/opt/halvane/bin/halvane",)"
                        R"("env":{"A":"1"}},"other":{"args":["x.js"],"command":"node"}},"zeta":{"deep":[1,2.5,"ü"]}})"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(report->clients[3].state, "registered");
  EXPECT_EQ(report->clients[3].entry_name, "mine");
}

TEST_F(Clients, RefusalsLeaveTheFileAlone) {
  // Each text is one that registration cannot edit without losing or replacing something. A
  // duplicate key would lose one of its values on rewriting, and a 30-digit integer does not fit
  // in 64 bits and would lose digits. In the Codex cases, TOML does not allow an inline table to
  // be extended by a later [mcp_servers.halvane] section. Status and removal do accept inline
  // tables; only registration refuses them.
  struct Case {
    std::string client, file, text, error;
  } cases[] = {
      {"claude-desktop", ".config/Claude/claude_desktop_config.json",
       R"({"mcpServers":{"halvane":{"command":"npx","args":["other"]}}})",
       "An MCP server named \"halvane\" that is not Halvane is already registered. Nothing was changed."},
      {"claude-desktop", ".config/Claude/claude_desktop_config.json", R"({"mcpServers":[]})",
       "\"mcpServers\" is not a JSON object. Nothing was changed."},
      {"claude-desktop", ".config/Claude/claude_desktop_config.json", R"({"mcpServers":{},"a":1,"a":2})",
       "The configuration file is not valid JSON (duplicate key \"a\"). Nothing was changed."},
      {"antigravity", ".gemini/config/mcp_config.json", R"({"n":123456789012345678901234567890})",
       "The configuration file is not valid JSON (integer out of range: 123456789012345678901234567890). Nothing was "
       "changed."},
      {"codex", ".codex/config.toml", "mcp_servers = { a = { command = \"x\" } }\n",
       "mcp_servers in config.toml is not a regular table. Nothing was changed."},
      {"codex", ".codex/config.toml", "[mcp_servers]\nhalvane = { command = \"x\" }\n",
       "An MCP server named \"halvane\" that is not Halvane is already registered. Nothing was changed."},
      {"codex", ".codex/config.toml", "[mcp_servers]\nmine = { command = \"/x/halvane\", args = [\"mcp\"] }\n",
       "mcp_servers.mine in config.toml is not a regular table. Nothing was changed."},
  };
  for (const auto& c : cases) {
    fs::path file = h(c.file);
    fs::remove_all(file.parent_path());
    write_file(file, c.text);
    auto r = mcp_client_register(c.client, kExe);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
    // A refusal happens before any write, so neither the file nor its folder shows a trace: no
    // backup and no temporary file.
    EXPECT_EQ(read_file(file), c.text);
    EXPECT_FALSE(fs::exists(sidecar_path(file, ".halvane.bak"))) << c.text;
    EXPECT_FALSE(fs::exists(sidecar_path(file, ".halvane.tmp"))) << c.text;
  }
  // Client ids are matched with case, so "Codex" is unknown while "codex" works.
  EXPECT_EQ(mcp_client_register("Codex", kExe).error(), "Unknown MCP client: Codex");
}

TEST_F(Clients, JsonRemovalTakesEveryOwnEntryInOneWrite) {
  fs::path file = h(".config/Claude/claude_desktop_config.json");
  // No own entry: nothing is written.
  const std::string plain = R"({"mcpServers":{"x":{"command":"node"}}})";
  write_file(file, plain);
  ASSERT_TRUE(mcp_client_remove("claude-desktop", kExe));
  EXPECT_EQ(read_file(file), plain);
  EXPECT_FALSE(fs::exists(sidecar_path(file, ".halvane.bak")));

  // Both a, this executable, and b, another copy of it, are own entries and go together; x stays.
  // Removing only the first match would leave the client still starting the program through b.
  write_file(file, R"({"mcpServers":{"a":{"command":"/opt/halvane/bin/halvane","args":["mcp"]},)"
                   R"("b":{"command":"/other/halvane","args":["mcp"]},"x":{"command":"node"}}})");
  auto report = mcp_client_remove("claude-desktop", kExe);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(python_reads(file, false), json::parse(R"({"mcpServers":{"x":{"command":"node"}}})"));
  EXPECT_EQ(report->clients[2].state, "not_registered");
}

// Codex's file is edited by splicing: untouched bytes stay as they were.
TEST_F(Clients, CodexRegistrationSplicesTheText) {
  fs::path file = h(".codex/config.toml");
  // A new section is added at the end, after a blank line unless the file is empty. In an existing
  // own entry only the values are replaced, so the "# old copy" comment survives, and missing
  // timeouts follow its last key. A startup timeout of 60 set by the user stays, while the absent
  // tool timeout is added as 310. Dotted keys get new lines with the same indentation and prefix,
  // such as "  old.tool_timeout_sec". The backslash path shows that a Windows-style command is
  // recognised too.
  struct Case {
    std::string what, before, after;
  } cases[] = {
      {"no mcp_servers yet", "# my settings\nmodel = \"o3\"  # fast\n",
       "# my settings\nmodel = \"o3\"  # fast\n\n[mcp_servers.halvane]\ncommand = \"/opt/halvane/bin/halvane\"\nargs = "
       "[\"mcp\"]\nstartup_timeout_sec = 15\ntool_timeout_sec = 310\n"},
      {"empty file", "",
       "[mcp_servers.halvane]\ncommand = \"/opt/halvane/bin/halvane\"\nargs = [\"mcp\"]\nstartup_timeout_sec = "
       "15\ntool_timeout_sec = 310\n"},
      {"own entry with its own timeout",
       "[mcp_servers.vyr]\ncommand = 'C:\\old\\halvane'   # old copy\nargs = [ \"mcp\" ]\nstartup_timeout_sec = "
       "60\n\n# next\n[profiles.x]\nmodel = \"y\"\n",
       "[mcp_servers.vyr]\ncommand = \"/opt/halvane/bin/halvane\"   # old copy\nargs = [\"mcp\"]\nstartup_timeout_sec = "
       "60\ntool_timeout_sec = 310\n\n# next\n[profiles.x]\nmodel = \"y\"\n"},
      {"own entry in dotted keys", "[mcp_servers]\n  old.command = \"/x/halvane\"\n  old.args = [\n    \"mcp\",\n  ]\n",
       "[mcp_servers]\n  old.command = \"/opt/halvane/bin/halvane\"\n  old.args = [\"mcp\"]\n  old.startup_timeout_sec = "
       "15\n  old.tool_timeout_sec = 310\n"},
      {"other servers stay", "[mcp_servers.other]\ncommand = \"node\"\n[mcp_servers.other.env]\nK = \"v\"\n",
       "[mcp_servers.other]\ncommand = \"node\"\n[mcp_servers.other.env]\nK = \"v\"\n\n[mcp_servers.halvane]\ncommand = "
       "\"/opt/halvane/bin/halvane\"\nargs = [\"mcp\"]\nstartup_timeout_sec = 15\ntool_timeout_sec = 310\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(file.parent_path());
    write_file(file, c.before);
    auto r = mcp_client_register("codex", kExe);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(read_file(file), c.after) << c.what;
    EXPECT_EQ(r->clients[1].state, "registered") << c.what;
    json read = python_reads(file, true);
    ASSERT_TRUE(read.is_object()) << c.what;
    // The entry keeps the name it already had, so the name differs by case: halvane, vyr or old.
    // If none is reported, "?" makes the comparisons below fail instead of reading an empty
    // optional.
    std::string name = r->clients[1].entry_name.value_or("?");
    EXPECT_EQ(read["mcp_servers"][name]["command"], kExe) << c.what;
    EXPECT_EQ(read["mcp_servers"][name]["args"], (json{"mcp"})) << c.what;
    // Registering again changes nothing but the backup.
    ASSERT_TRUE(mcp_client_register("codex", kExe));
    // The second run finds the entry written by the first, so it must not add another section or
    // repeat the timeout keys.
    EXPECT_EQ(read_file(file), c.after) << c.what;
  }
}

TEST_F(Clients, CodexRemovalTakesSubTablesAndInlineMembers) {
  fs::path file = h(".codex/config.toml");
  // Removing a section takes its header, its keys and its sub-sections, but leaves blank lines and
  // comments outside them. In the first case the blank lines before, between and after the two
  // halvane sections remain, which makes three in a row before "# keep me". Within an inline table
  // one comma goes with the member: the one before it when it is last, the one after it when it is
  // first.
  struct Case {
    std::string what, before, after;
  } cases[] = {
      {"sections and sub-sections",
       "model = \"o3\"\n\n[mcp_servers.halvane]\ncommand = \"/opt/halvane/bin/halvane\"\nargs = [\"mcp\"]\n\n"
       "[mcp_servers.halvane.env]\nA = \"1\"\n\n# keep me\n[mcp_servers.other]\ncommand = \"node\"\n\n"
       "[mcp_servers.old]\ncommand = \"/usr/lib/halvane/halvane\"\nargs = [\"mcp\"]\n",
       "model = \"o3\"\n\n\n\n# keep me\n[mcp_servers.other]\ncommand = \"node\"\n\n"},
      {"inline table", "mcp_servers = { a = { command = \"node\" }, h = { command = \"/x/halvane\", args = [\"mcp\"] } }\n",
       "mcp_servers = { a = { command = \"node\" } }\n"},
      {"inline first member", "mcp_servers = { h = { command = \"/x/halvane\", args = [\"mcp\"] }, a = 1 }\n",
       "mcp_servers = { a = 1 }\n"},
      {"dotted keys", "[mcp_servers]\nh.command = \"/x/halvane\"\nh.args = [\"mcp\"]\nk.command = \"node\"\n",
       "[mcp_servers]\nk.command = \"node\"\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(file.parent_path());
    write_file(file, c.before);
    auto r = mcp_client_remove("codex", kExe);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(read_file(file), c.after) << c.what;
    EXPECT_EQ(read_file(sidecar_path(file, ".halvane.bak")), c.before) << c.what;
    EXPECT_TRUE(python_reads(file, true).is_object()) << c.what;
    // Either of these states would mean an own entry is still in the file. The remaining state is
    // left open, since it depends on whether the client counts as installed.
    EXPECT_NE(r->clients[1].state, "registered") << c.what;
    EXPECT_NE(r->clients[1].state, "other_copy") << c.what;
  }
}

TEST_F(Clients, EditsGoThroughSymbolicLinks) {
  fs::path real = h("dotfiles/claude.json");
  write_file(real, R"({"keep":1})");
  fs::create_directories(h(".config/Claude"));
  // Renaming a new file onto the link's path would replace the link with a regular file and leave
  // the real one outdated. The edit therefore has to be made at the link's target, which the
  // checks below read directly.
  fs::create_symlink(real, h(".config/Claude/claude_desktop_config.json"));
  ASSERT_TRUE(mcp_client_register("claude-desktop", kExe));
  EXPECT_TRUE(fs::is_symlink(h(".config/Claude/claude_desktop_config.json")));
  EXPECT_EQ(python_reads(real, false)["keep"], 1);
  EXPECT_EQ(python_reads(real, false)["mcpServers"]["halvane"]["command"], kExe);
}

// Another writer between our read and our rename: the edit is made again from what it
// wrote, once; a file that keeps changing is left to its other writer.
TEST_F(Clients, AFileThatChangesMeanwhileIsNeverOverwritten) {
  fs::path file = h("c.json");
  write_file(file, "1");
  int builds = 0;
  auto once = write_config_with_backup(file, [&](const std::optional<std::string>& old) -> core::Result<std::string> {
    // The first build was given "1" and returns "1+", but the file now holds "2", so that result
    // is dropped. The second build is given "2" and its "2+" is what gets stored. A builder can
    // thus run twice and must work only from the text it is handed.
    if (++builds == 1) write_file(file, "2");
    return *old + "+";
  });
  ASSERT_TRUE(once) << once.error();
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(read_file(file), "2+");
  // This builder changes the file on every run: "2+" becomes "2+x", then "2+xx". The two x's show
  // that there were exactly two attempts, and "mine" is never stored.
  auto always = write_config_with_backup(file, [&](const std::optional<std::string>& old) -> core::Result<std::string> {
    write_file(file, *old + "x");
    return std::string("mine");
  });
  ASSERT_FALSE(always);
  EXPECT_EQ(always.error(), "Could not replace " + file.string() + ": the file changed while it was being edited");
  EXPECT_EQ(read_file(file), "2+xx");
  EXPECT_FALSE(fs::exists(sidecar_path(file, ".halvane.tmp")));
}

TEST_F(Clients, ClaudeCodeGoesThroughItsTool) {
  // Claude Code is updated only through its command, so without the tool registration fails.
  // Claude Desktop, in contrast, can be registered from nothing by writing its file.
  EXPECT_EQ(mcp_client_register("claude-code", kExe).error(),
            "The claude command was not found on PATH, so Claude Code could not be updated.");
  install_claude();
  auto r = mcp_client_register("claude-code", kExe);
  ASSERT_TRUE(r) << r.error();
  // The "--" ends the tool's own options, so what follows is taken as the server's command and
  // arguments. The log holds this single call, which shows that collecting the status reads the
  // configuration without running the tool.
  EXPECT_EQ(claude_calls(), (std::vector<json>{{"mcp", "add", "--scope", "user", "halvane", "--", kExe, "mcp"}}));
  EXPECT_EQ(r->clients[0].state, "registered");
  EXPECT_EQ(r->clients[0].detail, std::nullopt);

  // An own entry under another name is replaced under that name.
  fs::remove(h("claude.log"));
  write_file(h(".claude.json"), R"({"mcpServers":{"vyr":{"command":"/old/halvane","args":["mcp"]}},"other":1})");
  r = mcp_client_register("claude-code", kExe);
  ASSERT_TRUE(r) << r.error();
  // The old entry is removed before the new one is added under the same name, so the order of the
  // two calls matters.
  EXPECT_EQ(claude_calls(), (std::vector<json>{{"mcp", "remove", "--scope", "user", "vyr"},
                                               {"mcp", "add", "--scope", "user", "vyr", "--", kExe, "mcp"}}));
  EXPECT_EQ(r->clients[0].entry_name, "vyr");

  fs::remove(h("claude.log"));
  r = mcp_client_remove("claude-code", kExe);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(claude_calls(), (std::vector<json>{{"mcp", "remove", "--scope", "user", "vyr"}}));
  EXPECT_EQ(r->clients[0].state, "not_registered");
  EXPECT_EQ(python_reads(h(".claude.json"), false)["other"], 1);
}

TEST_F(Clients, ClaudeCodeToolFailures) {
  install_claude();
  ::setenv("FAKE_CLAUDE_MODE", "noop", 1);
  // In this mode the tool succeeds without registering anything. A zero exit code is therefore not
  // enough: registration reads the configuration again and fails if its entry is missing.
  EXPECT_EQ(mcp_client_register("claude-code", kExe).error(),
            "Claude Code reported success, but the registration was not found in its configuration.");
  ::setenv("FAKE_CLAUDE_MODE", "fail", 1);
  auto failed = mcp_client_register("claude-code", kExe);
  ASSERT_FALSE(failed);
  // The tool's output is included for diagnosis but cut to 400 characters, with an ellipsis
  // marking the cut.
  EXPECT_EQ(failed.error(), "claude exited with code 1: " + std::string(400, 'x') + "\u2026");

  ::setenv("FAKE_CLAUDE_MODE", "hang", 1);
  auto hung = run_client_cli(bin / "claude", {"mcp", "list"}, std::chrono::seconds(15));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "claude did not finish within 60 seconds.");
  std::string pid = read_file(h("claude.log.pid"));
  // An empty text would make std::stoi throw. Signal 0 below sends nothing and only asks whether
  // the process exists; a killed child that nobody has waited for would still exist, so -1 shows
  // that both steps were done.
  ASSERT_FALSE(pid.empty());
  // Killed and reaped: the process is gone.
  EXPECT_EQ(::kill(std::stoi(pid), 0), -1);

  auto missing = run_client_cli(bin / "nothing", {});
  ASSERT_FALSE(missing);
  // The message names just the file, not its full path, and ends with a system-dependent reason,
  // so only the beginning is compared.
  EXPECT_EQ(missing.error().rfind("nothing could not be started: ", 0), 0u) << missing.error();
}

}  // namespace
}  // namespace halvane::mcp
