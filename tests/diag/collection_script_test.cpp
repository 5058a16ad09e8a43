// The collection script: which blocks the capabilities give and how sudo is put in
// front of them, the user block's lines (plain names byte for byte, awkward names and
// home folders quoted, run by a real shell), the reader of the framed output, and the
// freshness classes.

#include "diag/collection_script.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace halvane {
namespace {

using diag::CollectorCaps;
using diag::CollectorEntry;
using diag::EvidenceStatus;
namespace fs = std::filesystem;

// A final newline adds no empty line at the end, and a carriage return would stay part of its
// line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines, because a search for a substring would also find a command behind a sudo
// prefix and so could not show that the prefix is missing.
bool has_line(const std::string& script, const std::string& line) {
  for (const auto& l : lines_of(script))
    if (l == line) return true;
  return false;
}

// Collects the ids of the command blocks from the script's own marker lines. The result is a set,
// so an id written twice counts once.
std::set<std::string> cmd_ids_of(const std::string& script) {
  std::set<std::string> out;
  // The marker's opening is 13 characters and its end, three hashes and a quote, is 4. A uname
  // line is 22 long, so 22 - 13 - 4 = 5 characters from position 13 give "uname".
  for (const auto& l : lines_of(script))
    if (l.starts_with("echo '###CMD:")) out.insert(l.substr(13, l.size() - 13 - 4));
  return out;
}

// sudo -S reads the password from its standard input and -p '' silences the prompt, which would
// otherwise mix with the collected output. The script names only the shell variable, never its
// value.
constexpr char kPasswordPrefix[] = "echo \"$__SP\" | sudo -S -p ''";

// Each row fixes four things that have to agree: the prefix, whether the script first reads a
// password, some lines that must appear whole, and command ids that must not appear.
TEST(CollectionScript, SudoPrefixAndBlocksFollowTheCapabilities) {
  struct Case {
    const char* name;
    CollectorCaps caps;
    std::string prefix;
    bool reads_password;
    std::vector<std::string> present;  // whole lines
    std::vector<std::string> absent_ids;
  };
  // Being root outranks the sudo flag, so the prefix is empty although both are set. Where a
  // command is joined to the prefix with a space, that space remains at the start of the line, as
  // the wanted lines show.
  CollectorCaps root;
  root.root = root.sudo = root.systemd = true;
  // The quote and the dollar sign in the password would change the meaning of a script that held
  // it, so the row shows that it travels another way.
  CollectorCaps with_password;
  with_password.sudo = with_password.systemd = with_password.lvm = true;
  with_password.sudo_password = "s3cr\"et$x";
  // Without a password the prefix is sudo -n, which fails at once instead of waiting for an answer
  // nobody will give. systemd is unset, so the journal block is absent.
  CollectorCaps nopasswd;
  nopasswd.sudo = nopasswd.apparmor = true;
  // lvm is set here, yet the pvs, vgs and lvs blocks are absent: they need sudo or root as well.
  // getenforce and docker ps run without either. A package tool of "apk" gives no package list.
  CollectorCaps no_sudo;
  no_sudo.lvm = no_sudo.selinux = no_sudo.docker = true;
  no_sudo.pkg = "apk";

  const Case cases[] = {
      {"root", root, "", false,
       {"sshd -T 2>/dev/null | head -200", " journalctl -p err --since '24h ago' --no-pager -n 100 2>/dev/null",
        " cat /etc/sudoers 2>/dev/null"},
       {"pvs", "selinux", "apparmor", "docker_ps", "pkg_list"}},
      {"password", with_password, kPasswordPrefix, true,
       {std::string(kPasswordPrefix) + " sshd -G 2>/dev/null | head -200",
        std::string(kPasswordPrefix) + " journalctl -p err --since '24h ago' --no-pager -n 100 2>/dev/null",
        std::string(kPasswordPrefix) + " pvs 2>/dev/null",
        std::string(kPasswordPrefix) + " ls /etc/sudoers.d/ 2>/dev/null && " + kPasswordPrefix +
            " cat /etc/sudoers.d/* 2>/dev/null"},
       {"selinux"}},
      {"nopasswd", nopasswd, "sudo -n", false,
       {"sudo -n cat /etc/sudoers 2>/dev/null", "sudo -n aa-status 2>/dev/null",
        "sudo -n dmesg -T --level=err,warn 2>/dev/null | tail -100"},
       {"pvs", "vgs", "lvs", "journal_err", "svc_running"}},
      {"no sudo", no_sudo, "", false,
       {"getenforce 2>/dev/null; sestatus 2>/dev/null",
        "docker ps -a --format 'table {{.Names}}\\t{{.Status}}\\t{{.Ports}}' 2>/dev/null | head -50"},
       {"sshd_config", "sudoers", "sudoers_d", "firewall", "dmesg_err", "pvs", "vgs", "lvs", "pkg_list", "apparmor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diag::sudo_prefix_of(c.caps), c.prefix);
    const std::string script = diag::build_collection_script(c.caps);
    const auto lines = lines_of(script);
    // The next checks index the first two lines, so the test must stop here if the script is
    // shorter.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "export LANG=C LC_ALL=C SYSTEMD_PAGER=cat PAGER=cat TERM=dumb");
    // The read has to come before the first command that uses $__SP. With IFS empty and -r, the
    // shell keeps blanks at the ends and backslashes of the password as they are. Comparing two
    // booleans also catches a read that appears when no password is expected, which would swallow
    // a line of input.
    EXPECT_EQ(lines[1] == "IFS= read -r __SP", c.reads_password);
    EXPECT_EQ(diag::script_reads_password(c.caps), c.reads_password);
    for (const auto& l : c.present) EXPECT_TRUE(has_line(script, l)) << l;
    const auto ids = cmd_ids_of(script);
    // An absent id means that the block was left out altogether, not that it ran and printed
    // nothing.
    for (const auto& id : c.absent_ids) EXPECT_EQ(ids.count(id), 0u) << id;
    // The password itself never stands in the script.
    if (c.caps.sudo_password) { EXPECT_EQ(script.find(*c.caps.sudo_password), std::string::npos); }
  }
}

// Checks the frame that parse_collection_output later relies on: section, command marker, command,
// status and closing line.
TEST(CollectionScript, EveryBlockIsFiveFramedLinesAndThePackageToolPicksItsBlock) {
  CollectorCaps caps;
  caps.pkg = "dpkg";
  const std::string script = diag::build_collection_script(caps);
  // The status line must directly follow the command, since $? holds the status of whatever ran
  // last. The single quotes close around $? so that the shell expands it, giving ###RC:0### after
  // a success.
  EXPECT_NE(script.find("echo '###SECTION:SYSTEM###'\necho '###CMD:uname###'\nuname -a\necho '###RC:'$?'###'\n"
                        "echo '###CMDEND###'\n"),
            std::string::npos);
  EXPECT_TRUE(has_line(script, "dpkg-query -W --showformat='${Package} ${Version}\\n' 2>/dev/null | sort | head -3000"));
  EXPECT_TRUE(script.ends_with("echo '###CMDEND###'\necho '###COLLECT_DONE###'\n"));
  // Always written: the 22 basic commands and the six scheduler and time ones, then the
  // package list; the user block has no command marker.
  EXPECT_EQ(cmd_ids_of(script).size(), 22u + 6u + 1u);
  caps.pkg = "rpm";
  EXPECT_TRUE(has_line(diag::build_collection_script(caps),
                       "rpm -qa --qf '%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}\\n' 2>/dev/null | sort | head -3000"));
}

// The wanted block is searched for as one piece, so the order of the lines and the absence of
// anything between them are checked too.
TEST(CollectionScriptUsers, PlainNamesGiveTheUsualLinesByteForByte) {
  CollectorCaps caps;
  caps.sudo = true;
  caps.users = {{"alice", "/home/alice"}};
  const std::string script = diag::build_collection_script(caps);
  // sudo is set without a password, so the prefix is sudo -n. The three dot files are read only
  // when they are regular files and not symbolic links, at most 100 lines each. From
  // authorized_keys awk prints the line number and the first and last fields, which leaves the key
  // itself out. ps needs no prefix.
  const std::string expected =
      "echo '###SECTION:USER_DETAIL###'\n"
      "echo '###USER:alice###'\n"
      "if sudo -n test -f \"/home/alice/.bashrc\" 2>/dev/null && ! sudo -n test -L \"/home/alice/.bashrc\" 2>/dev/null; "
      "then echo '--- .bashrc ---'; sudo -n cat \"/home/alice/.bashrc\" 2>/dev/null | head -100; fi\n"
      "if sudo -n test -f \"/home/alice/.bash_profile\" 2>/dev/null && ! sudo -n test -L \"/home/alice/.bash_profile\" "
      "2>/dev/null; then echo '--- .bash_profile ---'; sudo -n cat \"/home/alice/.bash_profile\" 2>/dev/null | head "
      "-100; fi\n"
      "if sudo -n test -f \"/home/alice/.profile\" 2>/dev/null && ! sudo -n test -L \"/home/alice/.profile\" "
      "2>/dev/null; then echo '--- .profile ---'; sudo -n cat \"/home/alice/.profile\" 2>/dev/null | head -100; fi\n"
      "if sudo -n test -f \"/home/alice/.ssh/authorized_keys\" 2>/dev/null; then echo '--- authorized_keys ---'; sudo "
      "-n awk '{print NR\": \"$1\" \"$NF}' \"/home/alice/.ssh/authorized_keys\" 2>/dev/null | head -20; fi\n"
      "echo '--- crontab ---'; sudo -n crontab -l -u \"alice\" 2>/dev/null | grep -v '^#' | grep -v '^$' | head -30\n"
      "echo '--- processes ---'; ps -u \"alice\" -o pid,%cpu,%mem,comm --no-headers 2>/dev/null | head -20\n"
      "echo '###CMDEND###'\n";
  EXPECT_NE(script.find(expected), std::string::npos) << script;

  // No users: the marker and the closing line alone.
  caps.users.clear();
  EXPECT_NE(diag::build_collection_script(caps).find("echo '###SECTION:USER_DETAIL###'\necho '###CMDEND###'\n"),
            std::string::npos);
}

// Inside double quotes the shell still acts on the quote, the dollar sign, the backtick and the
// backslash, so each gets a backslash. Inside single quotes nothing can be escaped, so a single
// quote closes the string, adds an escaped quote and opens it again: it's becomes it'\''s.
TEST(CollectionScriptUsers, QuotingLeavesPlainTextAloneAndEscapesTheRest) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"alice", "alice", "alice"},
      {"/home/a b-c_d.e@f", "/home/a b-c_d.e@f", "/home/a b-c_d.e@f"},
      {"it's", "it's", "it'\\''s"},
      {"a\"b$c`d\\e", "a\\\"b\\$c\\`d\\\\e", "a\"b$c`d\\e"},
  };
  for (auto [in, dq, sq] : cases) {
    EXPECT_EQ(diag::escape_for_double_quotes(in), dq) << in;
    EXPECT_EQ(diag::escape_for_single_quotes(in), sq) << in;
  }
}

// The user block as a real shell runs it, for a home folder and a name full of shell
// syntax: the dot files at the real path are read, a symbolic link is passed over, and
// nothing in the name or the path is run.
TEST(CollectionScriptUsers, AwkwardNamesAndHomesReachARealShellIntact) {
  // mkdtemp writes the chosen name over the six X characters, so this must be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/halvane-collect-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  // One folder name holds both kinds of quote, two forms of command substitution, a variable and a
  // backslash. A slip in the quoting would either miss the folder or leave an injected file
  // behind.
  const fs::path home = dir / "it's \"$(touch injected-1)\" `touch injected-2` $HOME \\x";
  fs::create_directories(home / ".ssh");
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the shell reads it.
  std::ofstream(home / ".profile") << "PROFILE-LINE\n";
  std::ofstream(home / ".ssh" / "authorized_keys") << "ssh-ed25519 AAAAkey me@there\n";
  // The link must be passed over, so no .bashrc heading may appear in the output below.
  fs::create_symlink("/etc/hostname", home / ".bashrc");

  // No sudo is set, so the block runs with the rights of the test's own user.
  CollectorCaps caps;
  caps.users = {{"o'dd\"$(touch injected-3)", home.string()}};
  const std::string script = diag::build_collection_script(caps);
  const std::size_t from = script.find("echo '###SECTION:USER_DETAIL###'");
  // The search starts at the user section because earlier blocks end with the same closing line.
  const std::size_t to = script.find("echo '###CMDEND###'\n", from);
  ASSERT_NE(from, std::string::npos);
  // The closing line is 20 characters with its newline, so adding 20 keeps it in the block.
  const std::string block = script.substr(from, to + 20 - from);

  // The outer shell changes into the test folder and the inner one reads the block from standard
  // input. That way a touch that did get run would leave its file in the folder checked below.
  const auto r = testing::run_process({"/bin/sh", "-c", "cd " + dir.string() + " && /bin/sh"}, block);
  const std::vector<CollectorEntry> entries = diag::parse_collection_output(r.out);
  ASSERT_EQ(entries.size(), 1u) << r.out << r.err;
  EXPECT_EQ(entries[0].section, "USER_DETAIL");
  // The name comes back exactly as given after "user_": the quoting is undone by the shell and the
  // parser adds none.
  EXPECT_EQ(entries[0].cmd_id, "user_o'dd\"$(touch injected-3)");
  // The crontab and process headings stand without content because no account has this name. The
  // key line shows its first and last fields only.
  EXPECT_EQ(entries[0].stdout_text,
            "--- .profile ---\nPROFILE-LINE\n--- authorized_keys ---\n1: ssh-ed25519 me@there\n--- crontab ---\n"
            "--- processes ---");
  EXPECT_TRUE(entries[0].status.is_ok());
  for (const char* f : {"injected-1", "injected-2", "injected-3"}) EXPECT_FALSE(fs::exists(dir / f)) << f;
  fs::remove_all(dir);
}

// Each row gives raw output and the entries it must become. A status line completes a command even
// without the closing marker, as the row "empty and fine" shows; user entries have no status line
// and end at the next user or the block's end.
TEST(CollectionOutput, MarkersCutTheOutputIntoEntries) {
  // This status needs two things together: empty output and an exit code that is not zero or could
  // not be read. Output makes an entry ok whatever the code, as with +7, and so does a zero with
  // no output.
  const auto no_output = EvidenceStatus::of(EvidenceStatus::Kind::NoOutput);
  struct Case {
    const char* name;
    std::string output;
    // In order: section, command id, output, exit code and status. The code is empty when it is
    // negative, missing, not a number or too large: 4294967296 is 2 to the power of 32 and must
    // not wrap to 0, which would make a failure look fine.
    std::vector<std::tuple<std::string, std::string, std::string, std::optional<std::int32_t>, EvidenceStatus>> want;
  };
  const Case cases[] = {
      {"one command",
       "###SECTION:SYSTEM###\n###CMD:uname###\nLinux h 5.14\n###RC:0###\n###CMDEND###\n",
       {{"SYSTEM", "uname", "Linux h 5.14", 0, EvidenceStatus::ok()}}},
      {"carriage returns as from a terminal",
       "###SECTION:SYSTEM###\r\n###CMD:uname###\r\nLinux h 5.14\r\n###RC:0###\r\n###CMDEND###\r\n",
       {{"SYSTEM", "uname", "Linux h 5.14", 0, EvidenceStatus::ok()}}},
      {"empty and failed", "###SECTION:S###\n###CMD:a###\n###RC:1###\n###CMDEND###\n",
       {{"S", "a", "", 1, no_output}}},
      {"empty and fine", "###SECTION:S###\n###CMD:a###\n###RC:0###\n", {{"S", "a", "", 0, EvidenceStatus::ok()}}},
      {"negative status", "###CMD:a###\n###RC:-1###\n", {{"", "a", "", std::nullopt, no_output}}},
      {"no status", "###CMD:a###\n###RC:###\n", {{"", "a", "", std::nullopt, no_output}}},
      {"plus sign and output with no status", "###CMD:a###\nx\n###RC:+7###\n###CMD:b###\ny\n###RC:x###\n",
       {{"", "a", "x", 7, EvidenceStatus::ok()}, {"", "b", "y", std::nullopt, EvidenceStatus::ok()}}},
      {"status beyond 32 bits", "###CMD:a###\n###RC:4294967296###\n", {{"", "a", "", std::nullopt, no_output}}},
      {"empty command id", "###SECTION:S###\n###CMD:###\nlost\n###RC:0###\n", {}},
      {"blank lines inside kept, white space at the ends dropped",
       "###CMD:a###\n\n  first\n\n  last  \n\n###RC:0###\n",
       {{"", "a", "first\n\n  last", 0, EvidenceStatus::ok()}}},
      {"text outside commands and the closing marker dropped",
       "noise\n###SECTION:N###\n###CMD:ss###\nLISTEN\n###RC:0###\nstray\n###CMDEND###\nmore\n###COLLECT_DONE###\n",
       {{"N", "ss", "LISTEN", 0, EvidenceStatus::ok()}}},
      {"marker-like text that is not a marker stays output",
       "###CMD:a###\n###RC:0\n##SECTION:x###\n###RC:0###\n",
       {{"", "a", "###RC:0\n##SECTION:x###", 0, EvidenceStatus::ok()}}},
      {"users: one entry each, up to the next user or the block's end",
       "###SECTION:USER_DETAIL###\n###USER:ann###\n--- crontab ---\n--- processes ---\n  1 0.0 0.1 sh\n"
       "###USER:bob###\n--- crontab ---\n###CMDEND###\nafter\n",
       {{"USER_DETAIL", "user_ann", "--- crontab ---\n--- processes ---\n  1 0.0 0.1 sh", std::nullopt,
         EvidenceStatus::ok()},
        {"USER_DETAIL", "user_bob", "--- crontab ---", std::nullopt, EvidenceStatus::ok()}}},
      {"a user line outside the user section is output",
       "###SECTION:S###\n###CMD:a###\n###USER:x###\n###RC:0###\n",
       {{"S", "a", "###USER:x###", 0, EvidenceStatus::ok()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = diag::parse_collection_output(c.output);
    // Stops before the loop when the counts differ, since the loop indexes the wanted entries by
    // the position of the parsed ones.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto& [section, id, out, rc, status] = c.want[i];
      EXPECT_EQ(got[i].section, section);
      EXPECT_EQ(got[i].cmd_id, id);
      EXPECT_EQ(got[i].stdout_text, out);
      EXPECT_EQ(got[i].exit_code, rc);
      EXPECT_EQ(got[i].status, status);
      // The framed output carries neither the command line nor a separate error stream, so the
      // parser leaves both fields empty.
      EXPECT_EQ(got[i].command, "");
      EXPECT_EQ(got[i].stderr_text, "");
      EXPECT_FALSE(got[i].truncated);
    }
  }
}

// The flag is only a mark: 8000 characters leave it off, 8001 set it, and in both cases the parser
// returns the full text. Shortening is left to whoever uses the entry.
TEST(CollectionOutput, LongOutputIsMarkedTruncatedButKeptWhole) {
  for (std::size_t n : {8000u, 8001u, 20000u}) {
    const std::string out(n, 'x');
    const auto got = diag::parse_collection_output("###CMD:a###\n" + out + "\n###RC:0###\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].stdout_text.size(), n);
    EXPECT_EQ(got[0].truncated, n >= 8001) << n;
  }
}

// Some sections go by the command: in SYSTEM, uname gives 0, lsblk 1 and df 2. Names are matched
// by case, so "system" with uname gives 2, the same class as an unlisted section or empty names.
TEST(Freshness, ClassesBySectionAndCommand) {
  const std::tuple<const char*, const char*, int> cases[] = {
      {"SYSTEM", "hostname", 0},  {"SYSTEM", "uname", 0},        {"SYSTEM", "os_release", 0},
      {"SYSTEM", "df", 2},        {"SYSTEM", "free", 2},         {"SYSTEM", "uptime", 2},
      {"SYSTEM", "file_nr", 2},   {"SYSTEM", "lsblk", 1},        {"IDENTITY", "passwd", 0},
      {"PACKAGE", "pkg_list", 0}, {"NETWORK", "ss", 2},          {"NETWORK", "ip_addr", 1},
      {"SYSTEMD", "journal_err", 2}, {"SYSTEMD", "timers", 1},   {"PROCESS", "ps_all", 2},
      {"STORAGE", "pvs", 1},      {"SECURITY", "sudoers", 1},    {"SCHEDULER", "cron_d", 1},
      {"NTP", "time_sync", 1},    {"USER_DETAIL", "user_a", 1},  {"CONTAINER", "docker_ps", 2},
      {"LOGS", "dmesg_err", 2},   {"DISK", "df", 2},             {"SUPPLEMENTARY", "x", 2},
      {"system", "uname", 2},     {"", "", 2},
  };
  for (auto [section, id, want] : cases) EXPECT_EQ(diag::freshness_class_of(section, id), want) << section << "/" << id;
}

}  // namespace
}  // namespace halvane
