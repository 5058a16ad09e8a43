// The file-tool command lines run for real: each is handed to /bin/sh -c exactly as a
// server's login shell gets it, with the script itself run by sh, dash and bash in turn,
// over a small tree of awkward files. The shells are the oracle for the quoting, the
// prune list, the include globs, the symlink check and the byte cut.

#include "safety/server_file_tools.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::safety {
namespace {

namespace fs = std::filesystem;
using std::nullopt;
using testing::run_process;

// The shells that run the scripts: the machine's sh, and dash and bash where present.
std::vector<std::string> script_shells() {
  std::vector<std::string> shells = {"sh"};
  for (const char* s : {"dash", "bash"})
    if (fs::exists(std::string("/usr/bin/") + s) || fs::exists(std::string("/bin/") + s)) shells.push_back(s);
  return shells;
}

void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class FileToolScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside /tmp, /root and the other restricted places: the tools refuse to look
    // there. The build folder may itself lie under one (a clone in /tmp), so a folder
    // under /var/lib stands in then (not /var/cache: the searches prune "cache").
    std::string base = fs::weakly_canonical(HALVANE_BINARY_DIR).string();
    if (safety::is_restricted_system_path(base)) {
      base = "/var/lib/halvane-file-tool-tests";
      std::error_code ec;
      fs::create_directories(base, ec);
    }
    std::string tmpl = base + "/file-tool-scripts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << base;
    root = tmpl;
    // No profile of the machine's user says anything into the output.
    ::setenv("HOME", root.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // What the command line printed on standard output, the script run by `shell`.
  std::string run(const std::string& command, const std::string& shell) {
    EXPECT_TRUE(command.starts_with("sh -lc '"));
    const std::string line = shell + command.substr(2);
    return run_process({"/bin/sh", "-c", line}).out;
  }

  // A read through every shell; fails the test when the shells disagree.
  std::string read(const std::string& path, std::optional<std::uint64_t> offset = nullopt,
                   std::optional<std::uint64_t> limit = nullopt, std::optional<std::uint64_t> max_bytes = nullopt) {
    auto command = build_read_command(path, offset, limit, max_bytes);
    EXPECT_TRUE(command.ok()) << path << ": " << (command.ok() ? "" : command.error());
    if (!command.ok()) return {};
    std::optional<std::string> first;
    for (const auto& shell : script_shells()) {
      std::string out = run(command->script, shell);
      if (!first) first = out;
      else EXPECT_EQ(out, *first) << shell << " differs for " << path;
    }
    return *first;
  }

  std::string under(std::string_view rel) const { return (root / rel).string(); }

  fs::path root;
};

std::string numbered_lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST_F(FileToolScripts, QuotedValuesReachTheScriptAsOneWordEach) {
  for (std::string_view value : {"", "plain", "it's", "''", "a b\tc", "$HOME", "`id`", "$(id)", "\\", "x;id", "-n",
                                 "\"quoted\"", "line\nbreak"}) {
    auto r = run_process({"/bin/sh", "-c", "printf '[%s]' " + shell_single_quote(value)});
    EXPECT_EQ(r.out, "[" + std::string(value) + "]") << value;
  }
}

TEST_F(FileToolScripts, ReadsTheRequestedWindow) {
  write_file(root / "plain.txt", numbered_lines(1, 200));
  write_file(root / "it's a \"file\".txt", "quoted $HOME `id` $(id)\n");
  write_file(root / "crlf.txt", "a\r\nb\r\n");
  write_file(root / "secret.env", "token=abc rest\nDB_PASSWORD=x\n");
  write_file(root / "no-final-lf.txt", "one\ntwo");
  fs::create_directories(root / "sub");
  fs::create_symlink(root / "plain.txt", root / "to-plain");
  struct Case {
    std::string rel;
    std::optional<std::uint64_t> offset, limit;
    std::string content;
    bool truncated;
  };
  const std::string all120 = numbered_lines(1, 120);
  const Case cases[] = {
      {"plain.txt", 10, 5, numbered_lines(11, 15), true},
      {"plain.txt", nullopt, nullopt, all120, true},
      {"plain.txt", 195, 10, numbered_lines(196, 200), false},
      {"plain.txt", 500, 10, "", false},
      {"plain.txt", 0, 0, "line 1\n", true},
      {"to-plain", 1, 2, numbered_lines(2, 3), true},
      {"it's a \"file\".txt", nullopt, nullopt, "quoted $HOME `id` $(id)\n", false},
      {"crlf.txt", nullopt, nullopt, "a\nb\n", false},
      {"no-final-lf.txt", nullopt, nullopt, "one\ntwo\n", false},
      {"secret.env", nullopt, nullopt, "token=[REDACTED] rest\nDB_PASSWORD=x\n", false},
      {"missing.txt", nullopt, nullopt, "", false},
      {"sub", nullopt, nullopt, "", false},
  };
  for (const auto& c : cases) {
    auto command = build_read_command(under(c.rel), c.offset, c.limit, nullopt);
    ASSERT_TRUE(command.ok()) << command.error();
    auto result = clean_file_tool_output(under(c.rel), command->offset, command->limit, read(under(c.rel), c.offset, c.limit));
    std::string want = c.content;
    if (!want.empty()) want.pop_back();  // no final line feed
    EXPECT_EQ(result.content, want) << c.rel;
    EXPECT_EQ(result.truncated, c.truncated) << c.rel;
  }
  EXPECT_EQ(read(under("missing.txt")), "__VYR_ERROR__: file not found: " + under("missing.txt") + "\n");
}

TEST_F(FileToolScripts, NotesLargeFilesAndLeavesOutBinaryOnes) {
  if (!fs::exists("/usr/bin/file")) GTEST_SKIP() << "no file utility";
  const std::string gzip_head("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  write_file(root / "small.gz", gzip_head + "abcdef");
  write_file(root / "large.gz", gzip_head + std::string(2000, 'z'));
  std::string big;
  for (int i = 0; i < 100; ++i) big += std::string(49, static_cast<char>('a' + i % 26)) + "\n";
  write_file(root / "big.log", big);

  EXPECT_EQ(read(under("small.gz")), "__VYR_ERROR__: binary-like file omitted\n");
  EXPECT_EQ(clean_file_tool_output("x", 0, 1, read(under("small.gz"))).content, "");
  // Over the threshold and binary: the note is all that is left.
  EXPECT_EQ(clean_file_tool_output("x", 0, 120, read(under("large.gz"), nullopt, nullopt, 1024)).content,
            "__VYR_META__: large file 2010B; returning requested line window only");
  // Over the threshold and text: the note, then the window as asked.
  auto r = clean_file_tool_output("x", 0, 3, read(under("big.log"), 0, 3, 1024));
  EXPECT_EQ(r.content, "__VYR_META__: large file 5000B; returning requested line window only\n" + big.substr(0, 149));
  EXPECT_TRUE(r.truncated);
}

TEST_F(FileToolScripts, CutsTheWindowAtTheByteThreshold) {
  write_file(root / "one-line.txt", std::string(2 * 1024 * 1024, 'x'));
  std::string big;
  for (int i = 0; i < 100; ++i) big += std::string(49, static_cast<char>('a' + i % 26)) + "\n";
  write_file(root / "big.log", big);
  const std::string note = "__VYR_META__: large file ";
  const std::string cut = "__VYR_META__: line window cut at 1024 bytes";

  auto one = clean_file_tool_output("x", 0, 120, read(under("one-line.txt"), nullopt, nullopt, 1024));
  EXPECT_EQ(one.content, note + "2097152B; returning requested line window only\n" + std::string(1024, 'x') + "\n" + cut);
  EXPECT_TRUE(one.truncated);

  // Twenty whole lines of 50 bytes, 24 bytes of the next, then the note on its own line.
  auto lines = clean_file_tool_output("x", 0, 400, read(under("big.log"), 0, 400, 1024));
  EXPECT_EQ(lines.content,
            note + "5000B; returning requested line window only\n" + big.substr(0, 1000) + big.substr(1000, 24) + "\n" + cut);
  EXPECT_TRUE(lines.truncated);

  // A cut on a line boundary leaves no empty line before the note.
  std::string exact;
  for (int i = 0; i < 40; ++i) exact += std::string(31, 'q') + "\n";  // 32 lines fill 1024 bytes
  write_file(root / "exact.txt", exact);
  auto boundary = clean_file_tool_output("x", 0, 400, read(under("exact.txt"), 0, 400, 1024));
  EXPECT_EQ(boundary.content, note + "1280B; returning requested line window only\n" + exact.substr(0, 1024) + cut);

  // Under the default threshold the whole line comes back, without a note.
  auto whole = clean_file_tool_output("x", 0, 120, read(under("one-line.txt")));
  EXPECT_EQ(whole.content, std::string(2 * 1024 * 1024, 'x'));
  EXPECT_FALSE(whole.truncated);
}

TEST_F(FileToolScripts, RefusesWhatASymlinkReallyPointsAt) {
  write_file(root / "KEY.PEM", "-----BEGIN PRIVATE KEY-----\n");
  write_file(root / ".ssh/config", "Host secret\n");
  fs::create_symlink("/etc/shadow", root / "to-shadow");
  fs::create_symlink("/proc/self/status", root / "to-proc");
  fs::create_symlink("/proc", root / "proc-dir");
  fs::create_symlink("/root/.profile", root / "to-root");
  fs::create_symlink(root / "KEY.PEM", root / "innocent.txt");
  fs::create_symlink(root / ".ssh/config", root / "notes");
  fs::create_symlink("..", root / "up");
  for (std::string_view rel : {"to-shadow", "to-proc", "proc-dir/cpuinfo", "proc-dir/self/environ", "to-root",
                               "innocent.txt", "notes"}) {
    ASSERT_TRUE(fs::exists(root / rel)) << rel;  // as root the test could read every one of them
    const std::string out = read(under(rel));
    EXPECT_EQ(out, "__VYR_ERROR__: file path is not allowed for reading: " + under(rel) + "\n") << rel;
    EXPECT_EQ(clean_file_tool_output(under(rel), 0, 120, out).content, "") << rel;
  }
  // Refused here, before anything runs.
  for (const std::string& path : {under("sub/../plain.txt"), std::string("/etc//shadow"), under(".ssh/config"),
                                  under("up/../etc/shadow")})
    EXPECT_FALSE(build_read_command(path, nullopt, nullopt, nullopt).ok()) << path;
}

// The tree the searches run over; paths relative to its top.
class SearchTree : public FileToolScripts {
 protected:
  void SetUp() override {
    FileToolScripts::SetUp();
    top = root / "tree";
    write_file(top / "app.conf", "needle one\n");
    write_file(top / "notes.log", "needle log\nno match\nNEEDLE upper\n");
    write_file(top / "it's here.txt", "needle quote\n");
    write_file(top / "x;id", "needle semi\n");
    write_file(top / "dash.txt", "-x marks the spot\n");
    write_file(top / "src/main.c", "int needle = 2;\n");
    write_file(top / "src/a/b/c/d/deep.txt", "needle deep\n");
    write_file(top / "big.txt", "needle big\n" + std::string(2000, 'b') + "\n");
    write_file(top / "bin.dat", std::string("needle\0\x01\x02\x03", 10));
    for (std::string_view pruned : {"node_modules/p.txt", "src/node_modules/q.txt", ".git/config", "src/lib/.git/x.txt",
                                    "cache/c.txt", "src/a/cache/c.txt", "tmp/t.txt", "src/a/b/tmp/t.txt",
                                    "vendor/v.txt", "src/vendor/deep/w.txt"})
      write_file(top / pruned, "needle pruned\n");
  }

  // grep's hits as "relative path:line", the same through every shell.
  std::set<std::string> grep(const std::string& base, std::string_view pattern,
                             const std::optional<std::vector<std::string>>& include = nullopt,
                             std::optional<std::uint64_t> depth = nullopt, std::uint64_t max = 120,
                             std::optional<std::uint64_t> max_bytes = nullopt, std::optional<bool> exact_case = nullopt,
                             std::string* raw = nullptr) {
    auto command = build_grep_command(base, pattern, include, depth, max, max_bytes, exact_case);
    EXPECT_TRUE(command.ok()) << (command.ok() ? "" : command.error());
    if (!command.ok()) return {};
    std::optional<std::set<std::string>> first;
    for (const auto& shell : script_shells()) {
      const std::string out = run(*command, shell);
      EXPECT_EQ(out.find("uid="), std::string::npos) << shell << ": something ran id";
      if (raw) *raw = out;
      std::set<std::string> hits;
      for (const auto& m : parse_grep_output(out, max).matches)
        hits.insert(fs::path(m.path).lexically_relative(top).string() + ":" + std::to_string(m.line));
      if (!first) first = hits;
      else EXPECT_EQ(hits, *first) << shell;
    }
    return *first;
  }

  fs::path top;
};

TEST_F(SearchTree, GrepSearchesWhatTheLimitsAllowAndNothingPruned) {
  using Hits = std::set<std::string>;
  using Globs = std::optional<std::vector<std::string>>;
  const std::string base = top.string();
  const Hits shallow = {"app.conf:1", "notes.log:1", "notes.log:3", "it's here.txt:1", "x;id:1", "big.txt:1"};
  Hits normal = shallow;
  normal.insert("src/main.c:1");
  Hits deep = normal;
  deep.insert("src/a/b/c/d/deep.txt:1");
  Hits exact_case = normal;
  exact_case.erase("notes.log:3");
  Hits small = normal;
  small.erase("big.txt:1");

  EXPECT_EQ(grep(base, "needle"), normal);
  EXPECT_EQ(grep(" " + base + "/ ", " needle "), normal);
  EXPECT_EQ(grep(base, "needle", nullopt, nullopt, 120, nullopt, true), exact_case);
  EXPECT_EQ(grep(base, "needle", nullopt, 0), shallow);
  EXPECT_EQ(grep(base, "needle", nullopt, 8), deep);
  EXPECT_EQ(grep(base, "needle", nullopt, nullopt, 120, 1024), small);
  EXPECT_EQ(grep(base, "needle", Globs{{"*.log"}}), (Hits{"notes.log:1", "notes.log:3"}));
  EXPECT_EQ(grep(base, "needle", Globs{{"*.conf", " *.c "}}), (Hits{"app.conf:1", "src/main.c:1"}));
  EXPECT_EQ(grep(base, "needle", Globs{std::vector<std::string>{}}), normal);
  EXPECT_EQ(grep(base, "-x"), (Hits{"dash.txt:1"}));
  EXPECT_EQ(grep(base, "needle|$(id)"), normal);
}

TEST_F(SearchTree, IncludeGlobsAreMatchedNeverRun) {
  using Hits = std::set<std::string>;
  using Globs = std::optional<std::vector<std::string>>;
  const std::string base = top.string();
  EXPECT_EQ(grep(base, "needle", Globs{{"x;id"}}), (Hits{"x;id:1"}));
  EXPECT_EQ(grep(base, "needle", Globs{{"x$(id)", "`id`", "*.log' -o -name 'id", "it's*", "\\;id"}}),
            (Hits{"it's here.txt:1"}));
}

TEST_F(SearchTree, GrepStopsAtTheMatchLimitAndSkipsMissingOrPrunedBases) {
  std::string raw;
  auto command = build_grep_command(top.string(), "needle", nullopt, nullopt, 2, nullopt, nullopt);
  ASSERT_TRUE(command.ok());
  auto r = parse_grep_output(run(*command, "sh"), 2);
  EXPECT_EQ(r.total, 2u);
  EXPECT_TRUE(r.truncated);

  EXPECT_TRUE(grep((top / "missing").string(), "needle", nullopt, nullopt, 120, nullopt, nullopt, &raw).empty());
  EXPECT_EQ(raw, "__VYR_ERROR__: base path not found: " + (top / "missing").string() + "\n");
  for (std::string_view pruned : {"cache", "tmp", "vendor", "node_modules", ".git", "src/node_modules"})
    EXPECT_TRUE(grep((top / pruned).string(), "needle").empty()) << pruned;
}

TEST_F(SearchTree, GlobListsFilesWithSizeAndTime) {
  auto glob = [&](const std::string& base, std::string_view pattern, std::optional<std::uint64_t> depth,
                  std::uint64_t limit) {
    auto command = build_glob_command(base, pattern, depth, limit);
    EXPECT_TRUE(command.ok()) << (command.ok() ? "" : command.error());
    std::optional<FileGlobResult> first;
    for (const auto& shell : script_shells()) {
      auto r = parse_glob_output(command.ok() ? run(*command, shell) : "", limit);
      if (!first) first = r;
      else EXPECT_EQ(r.total, first->total) << shell;
    }
    return *first;
  };
  auto names = [&](const FileGlobResult& r) {
    std::set<std::string> out;
    for (const auto& m : r.matches) out.insert(fs::path(m.path).lexically_relative(top).string());
    return out;
  };
  auto txt = glob(top.string(), "*.txt", nullopt, 100);
  EXPECT_EQ(names(txt), (std::set<std::string>{"it's here.txt", "dash.txt", "big.txt"}));
  EXPECT_FALSE(txt.truncated);
  const std::regex minute(R"(\d{4}-\d\d-\d\d \d\d:\d\d)");
  for (const auto& m : txt.matches) {
    EXPECT_EQ(m.size, fs::file_size(m.path)) << m.path;
    ASSERT_TRUE(m.modified.has_value()) << m.path;
    EXPECT_TRUE(std::regex_match(*m.modified, minute)) << *m.modified;
  }
  EXPECT_EQ(names(glob(top.string(), "*.txt", 8, 100)),
            (std::set<std::string>{"it's here.txt", "dash.txt", "big.txt", "src/a/b/c/d/deep.txt"}));
  EXPECT_EQ(names(glob(top.string(), "x;id", nullopt, 100)), (std::set<std::string>{"x;id"}));
  auto one = glob(top.string(), "*", nullopt, 1);
  EXPECT_EQ(one.total, 1u);
  EXPECT_TRUE(one.truncated);
  EXPECT_EQ(glob((top / "missing").string(), "*", nullopt, 100).total, 0u);
  EXPECT_EQ(glob((top / "vendor").string(), "*", nullopt, 100).total, 0u);
}

// An agent's searches over a tree laid out like a server's secret places: nothing of a
// secret file comes back, by name or by content, and the match limit counts only what
// is kept, so `truncated` does not hint at hidden matches.
TEST_F(FileToolScripts, AgentSearchesLeaveSecretFilesOut) {
  const fs::path top = root / "srv";
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\nneedle\n-----END RSA PRIVATE KEY-----\n";
  for (std::string_view rel :
       {"etc/ssl/private/server.key", "etc/ssl/private/server.crt", "etc/pki/tls/private/x.txt",
        "etc/ssh/ssh_host_ed25519_key", "etc/shadow", "etc/shadow-", "etc/gshadow", "home/u/.ssh/id_work",
        "home/u/.ssh/config", "home/u/.gnupg/private-keys-v1.d/a.key", "home/u/.gnupg/pubring.kbx",
        "home/u/id_backup", "home/u/.aws/credentials", "home/u/.netrc", "home/u/.pgpass", "home/u/.my.cnf",
        "home/u/.kube/config", "home/u/.docker/config.json", "home/u/.git-credentials", "app/.env",
        "app/.env.production", "app/TLS.KEY", "app/cert.pem"})
    write_file(top / rel, "needle hidden\n");
  // A private key under a name no list knows: left out by what it holds.
  write_file(top / "app/bundle.crt", "needle cert\n" + key);
  write_file(top / "app/key.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\nneedle\n");
  // What stays: public halves and look-alike names.
  // What stays: public halves and look-alike names.
  write_file(top / "home/u/id_work.pub", "needle pub\n");
  for (std::string_view rel : {"etc/ssh/ssh_host_ed25519_key.pub", "app/app.conf", "app/keys.txt", "app/.envrc.md",
                               "home/u/.aws/config", "etc/ssl/certs/ca.crt"})
    write_file(top / rel, "needle kept\n");
  const std::set<std::string> expected = {"home/u/id_work.pub", "etc/ssh/ssh_host_ed25519_key.pub", "app/app.conf",
                                          "app/keys.txt", "app/.envrc.md", "home/u/.aws/config", "etc/ssl/certs/ca.crt"};

  for (const auto& shell : script_shells()) {
    auto grep = build_grep_command(top.string(), "needle", nullopt, 8, 100, nullopt, nullopt, true);
    ASSERT_TRUE(grep.ok()) << grep.error();
    const std::string out = run(*grep, shell);
    EXPECT_EQ(out.find("hidden"), std::string::npos) << shell << ":\n" << out;
    EXPECT_EQ(out.find("PRIVATE"), std::string::npos) << shell << ":\n" << out;
    auto found = parse_grep_output(out, 100);
    drop_secret_matches(found, 100);
    std::set<std::string> files;
    for (const auto& m : found.matches) files.insert(fs::path(m.path).lexically_relative(top).string());
    EXPECT_EQ(files, expected) << shell;

    auto glob = build_glob_command(top.string(), "*", 8, 100, true);
    ASSERT_TRUE(glob.ok()) << glob.error();
    auto listed = parse_glob_output(run(*glob, shell), 100);
    drop_secret_matches(listed, 100);
    std::set<std::string> names;
    for (const auto& m : listed.matches) names.insert(fs::path(m.path).lexically_relative(top).string());
    // The glob lists names only, so a private key under a name no list knows stays listed.
    std::set<std::string> expected_names = expected;
    expected_names.insert({"app/bundle.crt", "app/key.txt"});
    EXPECT_EQ(names, expected_names) << shell;

    // The limit counts kept matches only: with exactly as many kept as asked for, the
    // result is full and says so; with one more asked for, it is not truncated.
    auto exact = build_grep_command(top.string(), "needle", nullopt, 8, expected.size(), nullopt, nullopt, true);
    auto at_limit = parse_grep_output(run(*exact, shell), expected.size());
    drop_secret_matches(at_limit, expected.size());
    EXPECT_EQ(at_limit.total, expected.size()) << shell;
    EXPECT_TRUE(at_limit.truncated) << shell;
    auto roomy = build_grep_command(top.string(), "needle", nullopt, 8, expected.size() + 1, nullopt, nullopt, true);
    auto below = parse_grep_output(run(*roomy, shell), expected.size() + 1);
    drop_secret_matches(below, expected.size() + 1);
    EXPECT_EQ(below.total, expected.size()) << shell;
    EXPECT_FALSE(below.truncated) << shell;
  }
  // Secret folders are refused as bases, before anything runs.
  for (std::string_view rel : {"etc/ssl/private", "etc/pki/tls/private/", "home/u/.gnupg", "home/u/.ssh"})
    EXPECT_FALSE(build_grep_command((top / rel).string(), "x", nullopt, nullopt, 10, nullopt, nullopt, true).ok())
        << rel;
  // ... and, through a symlink, on the server.
  fs::create_symlink(top / "etc/ssl/private", top / "innocent");
  auto through = build_grep_command((top / "innocent").string(), "needle", nullopt, 8, 100, nullopt, nullopt, true);
  ASSERT_TRUE(through.ok());
  EXPECT_EQ(run(*through, "sh"), "__VYR_ERROR__: base path is not allowed: " + (top / "innocent").string() + "\n");
}

// The result an agent gets: matches in secret files dropped, then counted.
TEST(AgentSearchResult, CountsAfterDroppingSecretFiles) {
  auto grep = parse_grep_output("/srv/a.conf:1:x\n/srv/.env:2:DB=1\n/etc/ssl/private/k.key:3:y\n", 3);
  ASSERT_EQ(grep.total, 3u);
  ASSERT_TRUE(grep.truncated);
  drop_secret_matches(grep, 3);
  ASSERT_EQ(grep.matches.size(), 1u);
  EXPECT_EQ(grep.matches[0].path, "/srv/a.conf");
  EXPECT_EQ(grep.total, 1u);
  EXPECT_FALSE(grep.truncated);
  auto glob = parse_glob_output("/srv/a\t1\t2024-01-01 00:00\n/home/u/.kube/config\t2\t2024-01-01 00:00\n", 1);
  drop_secret_matches(glob, 1);
  EXPECT_EQ(glob.total, 1u);
  EXPECT_TRUE(glob.truncated);
}

TEST_F(FileToolScripts, SurveyPrintsItsSectionsInOrder) {
  const std::string out = run_process({"/bin/sh", "-c", std::string(kServiceSurveyCommand)}).out;
  std::size_t at = 0;
  for (std::string_view header : {"===HOST===", "===LISTENERS===", "===PROCESSES===", "===UNITS===", "===PATH_HINTS==="}) {
    const std::size_t found = out.find(std::string(header) + "\n", at);
    ASSERT_NE(found, std::string::npos) << header;
    at = found + header.size();
  }
  const std::size_t hints_at = out.find("===PATH_HINTS===\n") + 17;
  std::string_view hints = std::string_view(out).substr(hints_at);
  EXPECT_EQ(hints.find("/proc/"), std::string_view::npos);
  for (const auto& hint : read_service_survey(out).path_hints) EXPECT_FALSE(is_restricted_system_path(hint)) << hint;
}

}  // namespace
}  // namespace halvane::safety
