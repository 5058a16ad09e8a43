// The deterministic host collector: the opt-in switch, the capability probe and its
// reader, and collections on real OpenSSH servers through the bridge's preflight path
// for each kind of login (root, sudo with a password, sudo without one, no sudo), the
// session that only has a shell, and the failures. The sudo password travels only on
// standard input: it shows up in no log line, entry or manifest.

#include "diag/host_collector.h"
#include "core/white_space.h"
#include "diag_fixture.h"
#include "store/ssh_settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace halvane {
namespace {

using diag::CollectorCaps;
using diag::HostCollection;
using testing::SshdOptions;
using testing::SshdPeer;
using testing::TestUser;

// Sets the full collector's switch for one test; the collector reads it at every call.
struct CollectorSwitch {
  explicit CollectorSwitch(const char* value) { ::setenv(diag::kFullCollectorSwitch, value, 1); }
  ~CollectorSwitch() { ::unsetenv(diag::kFullCollectorSwitch); }
};

// Returns the first entry with this id, or null. The pointer refers into the collection and is
// valid only while that lives.
const diag::CollectorEntry* find_entry(const HostCollection& c, std::string_view cmd_id) {
  for (const auto& e : c.entries)
    if (e.cmd_id == cmd_id) return &e;
  return nullptr;
}

std::string local_host_name() {
  // The buffer starts zeroed and one byte is held back, so the text stays terminated even if
  // gethostname cuts a long name without ending it.
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// The accepted words are 1, on, yes and true. Nothing is trimmed and no prefix counts, so " true"
// and "truee" leave the full collector off, as does an unset variable. The lone 0xFF byte checks
// that comparing letters copes with bytes outside ASCII.
TEST(FullCollectorSwitch, OnlyTheFourWordsInAnyLetterCase) {
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {std::nullopt, false}, {"", false},     {"0", false},    {"false", false}, {" true", false},
      {"true ", false},      {"truee", false}, {"yes please", false}, {"\xff", false},
      {"1", true},           {"on", true},    {"ON", true},    {"Yes", true},    {"TRUE", true},
      {"tRuE", true},
  };
  for (auto [value, allowed] : cases)
    EXPECT_EQ(diag::full_collection_allowed(value), allowed) << (value ? std::string(*value) : "(unset)");
}

// Both forms have the same layout: where the password form has its read line, the other has a
// blank line, which is why both contain 18 newlines.
TEST(CapabilityProbe, ScriptReadsThePasswordOnlyInItsPasswordForm) {
  const std::string with = diag::capability_script(true);
  const std::string without = diag::capability_script(false);
  // The read comes before any other command that could consume standard input. An empty IFS keeps
  // spaces at the ends of the password and -r keeps its backslashes; without them such a password
  // would reach sudo altered.
  EXPECT_TRUE(with.starts_with("export LANG=C LC_ALL=C\nIFS= read -r __SP\necho '###CAP_START###'\n"));
  EXPECT_TRUE(without.starts_with("export LANG=C LC_ALL=C\n\necho '###CAP_START###'\n"));
  // With -S sudo takes the password from standard input, and the empty -p prompt keeps prompt text
  // out of the way. The password reaches sudo through a pipe from the shell variable, so the
  // script's text holds just the variable's name.
  EXPECT_NE(with.find("elif echo \"$__SP\" | sudo -S -p '' true 2>/dev/null; then echo 'HAS_SUDO=1'; echo "
                      "'SUDO_MODE=password'; fi\n"),
            std::string::npos);
  // With -n sudo fails instead of asking, so a login that needs a password cannot hang the probe.
  EXPECT_NE(without.find("\nsudo -n true 2>/dev/null && echo 'HAS_SUDO=1' && echo 'SUDO_MODE=nopasswd'\n"),
            std::string::npos);
  EXPECT_EQ(without.find("__SP"), std::string::npos);
  for (const auto* s : {&with, &without}) {
    EXPECT_TRUE(s->ends_with("| head -30\necho '###CAP_END###'"));
    EXPECT_EQ(std::count(s->begin(), s->end(), '\n'), 18);
  }
}

TEST(CapabilityProbe, OutputReadIntoCaps) {
  const std::optional<std::string> pw = "stored-pw";
  std::string many_users = "###CAP_USERS###\n";
  // Twenty-five users, u0 to u24, go past the limit of twenty, so the last one kept is u19.
  for (int i = 0; i < 25; ++i) many_users += "u" + std::to_string(i) + ":/home/u" + std::to_string(i) + "\n";

  // Each case feeds the reader a made-up probe output and an optional stored password, then checks
  // the resulting capabilities with its own function.
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> stored;
    std::function<void(const CollectorCaps&)> check;
  };
  const Case cases[] = {
      {"uid 0 is root and sudo", "###CAP_START###\nWHOAMI=root\nUID=0\nHAS_SYSTEMD=1\n", std::nullopt,
       [](const CollectorCaps& c) {
         EXPECT_TRUE(c.root);
         // The output has no HAS_SUDO line: uid 0 by itself is enough to count as able to use
         // sudo.
         EXPECT_TRUE(c.sudo);
         EXPECT_TRUE(c.systemd);
         EXPECT_FALSE(c.sudo_password);
       }},
      {"password mode with a stored password", "HAS_SUDO=1\r\nSUDO_MODE=password\r\n", pw,
       [](const CollectorCaps& c) {
         EXPECT_TRUE(c.sudo);
         EXPECT_FALSE(c.root);
         // The stored password is attached when the probe reports password mode. The carriage
         // returns at the line ends must not spoil the match.
         EXPECT_EQ(c.sudo_password, "stored-pw");
       }},
      {"password mode without one", "HAS_SUDO=1\nSUDO_MODE=password\n", std::nullopt,
       [](const CollectorCaps& c) { EXPECT_FALSE(c.sudo_password); }},
      {"no password mode keeps the stored password out", "HAS_SUDO=1\nSUDO_MODE=nopasswd\nUID=1000\n", pw,
       [](const CollectorCaps& c) {
         EXPECT_TRUE(c.sudo);
         EXPECT_FALSE(c.root);
         // Keeping the password out matters here: sudo works without it, so there is no reason to
         // carry it further.
         EXPECT_FALSE(c.sudo_password);
       }},
      {"flags, the later package tool and users",
       "  HAS_SELINUX=1  \nHAS_APPARMOR=1\nHAS_DOCKER=1\nHAS_PODMAN=1\nHAS_LVM=1\nPKG=rpm\nPKG=dpkg\n"
       "HAS_TIMEDATECTL=1\n###CAP_USERS###\nroot:/root\nno-colon\nann:/home/a:b\nUID=0\n###CAP_END###\nbob:/x\n",
       std::nullopt,
       [](const CollectorCaps& c) {
         EXPECT_TRUE(c.selinux && c.apparmor && c.docker && c.podman && c.lvm);
         EXPECT_FALSE(c.root);  // read in user mode, where only users count
         // Two PKG lines are present and the later one wins.
         EXPECT_EQ(c.pkg, "dpkg");
         // Each user line is split at its first colon, so ann keeps "/home/a:b" whole. The line
         // without a colon is passed over, and bob comes after the end marker, where reading has
         // stopped.
         EXPECT_EQ(c.users, (std::vector<diag::CollectorUser>{{"root", "/root"}, {"ann", "/home/a:b"}}));
       }},
      {"at most twenty users", many_users, std::nullopt,
       [](const CollectorCaps& c) {
         ASSERT_EQ(c.users.size(), 20u);
         EXPECT_EQ(c.users.back().name, "u19");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(diag::parse_capabilities(c.output, c.stored));
  }
}

// Shared helpers for collections that run against a server started by the test. The base fixture
// supplies the sessions, users, logs and bridge state; the checks below look at a finished
// collection.
class HostCollector : public testing::DiagTest {
 protected:
  core::Result<HostCollection> collect(const diag::SessionTarget& target) {
    return run(diag::collect_host_facts(probe_run(), target));
  }

  // Reads what the sudo broker holds under a scope. An empty result means that no password has
  // been published there as verified.
  std::optional<ssh::SudoPasswordCopy> verified(const std::string& scope) {
    return run(ssh::verified_sudo_password(*bridge_state->sudo_broker, scope));
  }

  // No marker line reaches an output (process lists do show the script's text inside
  // their lines: the shell's arguments).
  static void expect_no_marker_in_output(const HostCollection& c) {
    for (const auto& e : c.entries) {
      std::istringstream in(e.stdout_text);
      for (std::string line; std::getline(in, line);) {
        // Trimming comes first, so an indented marker is caught too. A line counts when it both
        // starts and ends with the hashes, which leaves alone a process listing that merely
        // contains them.
        const std::string_view t = core::trim_white_space(line);
        EXPECT_FALSE(t.starts_with("###") && t.ends_with("###")) << e.cmd_id << ": " << line;
      }
    }
  }

  // Call this after the collection, since it also walks the log lines gathered so far. The secret
  // must not be empty: searching for an empty string succeeds at position 0 and would fail each
  // check.
  void expect_secret_nowhere(const HostCollection& c, const std::string& secret) {
    // The reader puts the password into the capabilities for the collector's use, so it has to be
    // gone from them by the time the manifest is handed out.
    EXPECT_FALSE(c.manifest.caps.sudo_password);
    for (const auto& e : c.entries) {
      EXPECT_EQ(e.stdout_text.find(secret), std::string::npos) << e.cmd_id;
      EXPECT_EQ(e.stderr_text.find(secret), std::string::npos) << e.cmd_id;
      EXPECT_EQ(e.command.find(secret), std::string::npos) << e.cmd_id;
    }
    for (const auto& line : logs->all()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
};

// No switch is set in this test, so the collector must choose the six light commands by itself and
// skip the capability probe.
TEST_F(HostCollector, TheMinimalSetIsTheDefault) {
  REQUIRE_SSHD();
  SshdPeer server;
  const auto target = open("s-min", "web", server.port(), (*users)[0]);
  auto r = collect(target);
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::pair<std::string, std::string>> ids;
  for (const auto& e : r->entries) {
    ids.emplace_back(e.section, e.cmd_id);
    EXPECT_TRUE(e.status.is_ok()) << e.cmd_id;
    EXPECT_EQ(e.exit_code, 0);
    EXPECT_FALSE(e.stdout_text.empty()) << e.cmd_id;
  }
  // Comparing the whole list pins the order of the entries as well as their ids and sections.
  EXPECT_EQ(ids, (std::vector<std::pair<std::string, std::string>>{{"SYSTEM", "identity"},
                                                                   {"SYSTEM", "os_release"},
                                                                   {"SYSTEM", "uptime_memory"},
                                                                   {"DISK", "df"},
                                                                   {"DISK", "findmnt"},
                                                                   {"DISK", "lsblk"}}));
  EXPECT_NE(find_entry(*r, "identity")->stdout_text.find((*users)[0].name), std::string::npos);
  EXPECT_EQ(find_entry(*r, "identity")->command, "hostname; whoami; id; uname -a");
  const auto& m = r->manifest;
  EXPECT_EQ(m.host, "web");
  EXPECT_EQ(m.user, (*users)[0].name);
  EXPECT_EQ(m.total, 6u);
  EXPECT_EQ(m.ok, 6u);
  EXPECT_EQ(m.failed, 0u);
  // Nineteen characters is the length of a date and time to the second, without a zone.
  EXPECT_EQ(m.collected_at.size(), 19u);
  // With no probe run, the capabilities stay at their defaults. The shell-only test further down
  // gets the same six entries, but with probed users.
  EXPECT_TRUE(m.caps.users.empty());
  EXPECT_FALSE(m.caps.sudo || m.caps.systemd || m.caps.pkg);
  EXPECT_FALSE(logs->matching("[collector:minimal] web collecting lightweight facts (audit-safe default)").empty());
  EXPECT_TRUE(logs->matching("detecting capabilities").empty());
}

// One full collection per kind of login. Each case's SSH settings (saved for its
// instance, or as the defaults) are what the collector finds as the stored password.
TEST_F(HostCollector, FullCollectionForEachKindOfLogin) {
  REQUIRE_SHELL_USERS();
  const auto& awkward = testing::ensure_awkward_user();
  SshdOptions options;
  options.authorize_shell_users = true;
  SshdPeer server(options);
  const TestUser& t1 = (*users)[0];
  // The root login borrows the first user's key: the server accepts that key for root, and the
  // copied user record differs only in its name.
  server.authorize("root", t1.public_keys[0]);
  TestUser root = t1;
  root.name = "root";
  // The sudoer keeps sudo's usual ticket: the script calls sudo about a hundred times.
  const TestUser& sudoer = testing::ensure_ticket_sudoer();
  const std::string sudo_pw = sudoer.password;

  enum class Saved { none, instance, defaults };
  // One kind of login with its expected outcome. The first fields set up the session and the saved
  // settings; the rest say what the capability probe should find and whether the password should
  // end up verified.
  struct Case {
    const char* name;
    TestUser user;
    bool by_key;
    std::optional<std::string> instance_id;
    Saved saved;
    bool root, sudo, password_sent;
    // sudoers: absent when sudo is not usable; else whether it could be read.
    std::optional<bool> sudoers_read;
  };
  // The rows differ in where a stored password can be found. "i-unsaved" has no settings of its
  // own, so the defaults are used. Without an instance id even saved defaults are ignored, and the
  // same sudoer then counts as having no sudo. The dash user passes the probe, which runs just
  // "true", but may not read the sudoers file. The bash user has a saved password that sudo does
  // not accept, so it must not be published.
  const Case cases[] = {
      {"root", root, true, std::nullopt, Saved::none, true, true, false, true},
      {"sudo with the instance's saved password", sudoer, false, "i-sudo", Saved::instance, false, true, true,
       true},
      {"sudo with the defaults' password", sudoer, false, "i-unsaved", Saved::defaults, false, true, true, true},
      {"no instance id: no stored password", sudoer, false, std::nullopt, Saved::defaults, false, false, false,
       std::nullopt},
      {"sudo without a password, for id and true only", shells->dash, false, std::nullopt, Saved::none, false, true,
       false, false},
      {"no sudo", shells->bash, false, "i-bash", Saved::instance, false, false, false, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::SSHSettings settings;
    settings.username = c.user.name;
    settings.password = c.user.password;
    // Settings stay saved for the following rows. The instance row runs before any defaults are
    // written here, so its password cannot have come from them.
    if (c.saved == Saved::instance) { ASSERT_TRUE(store::save_instance_ssh(*c.instance_id, settings).ok()); }
    if (c.saved == Saved::defaults) { ASSERT_TRUE(store::write_ssh_defaults(settings).ok()); }

    // A new session id and host name per row keep the rows apart in the log, which is not cleared
    // between them; the count of exactly one detection line below relies on this.
    const std::string id = "s-full-" + std::to_string(++n);
    auto target = open(id, "host-" + std::to_string(n), server.port(), c.user, c.by_key);
    target.instanceId = c.instance_id;
    // Created inside the loop, so the switch is on for this row's collection and removed again at
    // the end of the pass.
    CollectorSwitch full("Yes");
    auto r = collect(target);
    ASSERT_TRUE(r.ok()) << r.error();

    const auto& caps = r->manifest.caps;
    EXPECT_EQ(caps.root, c.root);
    EXPECT_EQ(caps.sudo, c.sudo);
    EXPECT_FALSE(caps.users.empty());
    EXPECT_EQ(r->manifest.total, r->entries.size());
    EXPECT_EQ(r->manifest.ok + r->manifest.failed, r->manifest.total);
    ASSERT_NE(find_entry(*r, "hostname"), nullptr);
    EXPECT_EQ(find_entry(*r, "hostname")->section, "SYSTEM");
    // The server runs on this machine, so the name collected over SSH must match the local one.
    EXPECT_NE(find_entry(*r, "hostname")->stdout_text.find(local_host_name()), std::string::npos);
    EXPECT_NE(find_entry(*r, "passwd")->stdout_text.find(c.user.name + ":x:"), std::string::npos);
    ASSERT_NE(find_entry(*r, "user_" + c.user.name), nullptr);
    EXPECT_NE(find_entry(*r, "user_" + c.user.name)->stdout_text.find("--- processes ---"), std::string::npos);
    expect_no_marker_in_output(*r);

    const auto* sudoers = find_entry(*r, "sudoers");
    // Three outcomes are told apart: no entry when sudo is unusable, a failed entry when sudo
    // works but may not read the file, and a good entry that contains the word Defaults.
    if (!c.sudoers_read) {
      EXPECT_EQ(sudoers, nullptr);
    } else {
      ASSERT_NE(sudoers, nullptr);
      EXPECT_EQ(sudoers->status.is_ok(), *c.sudoers_read) << sudoers->stdout_text;
      EXPECT_EQ(sudoers->stdout_text.find("Defaults") != std::string::npos, *c.sudoers_read);
    }

    // The scope must be built the way the collector builds it: by instance if the target has an
    // id, otherwise by address, port and user. A different scope would find nothing and look like
    // an unpublished password.
    const std::string scope = c.instance_id ? ssh::sudo_instance_scope(*c.instance_id, c.user.name)
                                            : ssh::sudo_host_scope("127.0.0.1", server.port(), c.user.name);
    const auto published = verified(scope);
    // A password may be published only after sudo has accepted it. The bash row is the telling
    // one: a password is stored and offered, but nothing may appear under its scope.
    EXPECT_EQ(published.has_value(), c.password_sent);
    if (published) { EXPECT_EQ(published->password.get(), sudo_pw); }
    // The flag is true only if settings were saved and the target has an instance id, so the row
    // with defaults but no id expects false. The line itself says whether a password exists and
    // never shows it.
    EXPECT_EQ(logs->matching(fmt::format("[collector] {} detecting capabilities... (has_stored_pw={})",
                                         target.instanceName, c.saved != Saved::none && c.instance_id ? "true" : "false"))
                  .size(),
              1u);
    expect_secret_nowhere(*r, c.user.password);

    if (c.root) {
      // Root reads every listed user's dot files, the awkward one's at its real path.
      const auto* other = find_entry(*r, "user_" + awkward.name);
      // The awkward user was created before the collection, so root's run has to list it. Finding
      // the .profile heading shows that its home path survived quoting.
      ASSERT_NE(other, nullptr);
      EXPECT_NE(other->stdout_text.find("--- .profile ---"), std::string::npos) << other->stdout_text;
      EXPECT_TRUE(find_entry(*r, "sshd_config")->status.is_ok());
      EXPECT_NE(find_entry(*r, "sshd_config")->stdout_text.find("port"), std::string::npos);
    }
  }
}

TEST_F(HostCollector, AShellOnlySessionGetsTheMinimalSetWithTheProbedCaps) {
  REQUIRE_SSHD();
  SshdPeer server;
  const auto target = open("s-shell", "shelly", server.port(), (*users)[1]);
  // Marks the server as shell-only in the shared table, under its write lock. The key is taken by
  // value so that the coroutine owns it for as long as it runs.
  auto mark = [](bridge::OpenClawBridgeState& s, std::string key) -> boost::asio::awaitable<bool> {
    auto w = co_await s.exec_capabilities->lock.write();
    s.exec_capabilities->value[key] = diag::kShellOnlyExecLevel;
    co_return true;
  };
  // The key is address and port, and the mark has to be in place before collecting, since the
  // collector decides from it. The switch is on here, yet the mark still holds the run to the
  // minimal set.
  run(mark(*bridge_state, fmt::format("127.0.0.1:{}", server.port())));
  CollectorSwitch full("1");
  auto r = collect(target);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->entries.size(), 6u);
  EXPECT_EQ(r->entries[0].cmd_id, "identity");
  // Unlike in the default run, the capability probe did take place, so its users are in the
  // manifest.
  EXPECT_FALSE(r->manifest.caps.users.empty());
  EXPECT_FALSE(logs->matching("[collector:minimal] shelly collecting lightweight facts (shell-only session)").empty());
}

TEST_F(HostCollector, FailuresOnASessionThatIsGone) {
  // This target was never opened, so there is no session behind its id.
  const diag::SessionTarget gone{"s-gone", "ghost", "127.0.0.1", "nobody", std::nullopt};
  {
    auto r = collect(gone);
    ASSERT_FALSE(r.ok());
    // Single command failures are logged and passed over; the collection as a whole fails only
    // because none of the six gave any output.
    EXPECT_EQ(r.error(), "minimal collection failed: no useful command output");
    // The opening line and one failure per command; no closing line.
    EXPECT_EQ(logs->matching("[collector:minimal] ghost ").size(), 7u);
  }
  {
    CollectorSwitch full("on");
    auto r = collect(gone);
    ASSERT_FALSE(r.ok());
    // With the switch on, the run already ends at the capability probe. It reports that error,
    // with the session id, and does not fall back to the minimal set.
    EXPECT_EQ(r.error(), "capability detection failed: session s-gone not found");
  }
}

}  // namespace
}  // namespace halvane
