/*
 * Rates a shell command line as safe, needing confirmation or blocked, and gives a reason for the
 * last two. Two readings are combined: patterns search the text as typed for listed words and
 * writes, while the shell lexer splits the line into commands that RiskReader follows through
 * wrappers, nested scripts and tool rules, gathering what it meets in Findings.
 * classify_command_risk runs these steps in a fixed order, returns early on a block or a plain
 * firewall listing, and otherwise takes the stricter reading. A search that hits its limit, a line
 * the lexer rejects and a command word known only at run time all lead to a block.
 */
#include "safety/command_risk.h"

#include "core/regex.h"
#include "core/text.h"
#include "core/white_space.h"
#include "safety/command_text.h"
#include "safety/shell_lexer.h"
#include "safety/tools/risk_rules.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <mutex>
#include <vector>

namespace halvane::safety {

namespace {

using risk::cluster_has;
using risk::kUnsafePattern;
using risk::long_option_is;
using risk::must_compile;
using risk::one_of;
using risk::positionals;
using risk::Words;

// The order matters: when several listed words occur, the one nearest the front is reported. The
// array size must be kept equal to the number of words, because a larger size compiles and leaves
// empty entries at the end, which would then be searched for as words.
constexpr std::array<std::string_view, 13> kDangerous = {
    "dd", "mkfs", "fdisk", "parted", "shutdown", "reboot", "halt", "poweroff", "init", "shred", "passwd", "chpasswd",
    "su"};

// An entry is a program name, or a name, one blank and a second word. RiskReader::tool splits at
// that blank and treats a second word starting with "-" as an option, taking its second character
// as the option letter. The search of the typed text wants the two words side by side, so "apt -y
// install x" is left to the lexer reading.
constexpr std::array<std::string_view, 46> kMutating = {
    "rm",           "rmdir",           "mv",           "cp",          "chmod",
    "chown",        "chgrp",           "kill",         "killall",     "pkill",
    "mount",        "umount",          "useradd",      "userdel",     "usermod",
    "groupadd",     "groupdel",        "iptables",     "ip6tables",   "nft",
    "firewall-cmd", "systemctl start", "systemctl stop", "systemctl restart", "systemctl enable",
    "systemctl disable", "service",    "crontab -e",   "crontab -r",  "wget",
    "curl -o",      "pip install",     "pip uninstall", "yum install", "yum remove",
    "apt install",  "apt remove",      "apt purge",    "dnf install", "dnf remove",
    "docker rm",    "docker rmi",      "docker stop",  "docker kill", "mkdir",
    "touch"};

constexpr std::string_view kEmpty = "Empty command";
constexpr std::string_view kInteractiveSudo = "Blocked: interactive sudo (-i/-s)";
constexpr std::string_view kUncheckable = kCannotCheckRiskReason;

// The search pattern of one listed word; nullopt when it does not compile (the word is
// then never found).
std::optional<core::Pattern> word_pattern(std::string_view word) {
  // The word counts only at the start of the text or after ";", "&" or "|", and only when white
  // space or the end follows. So "ls; rm x" contains "rm", but "rmdir x" and "echo rm" do not. The
  // word is escaped because names may hold characters that mean something in a pattern.
  core::PatternOptions o;
  o.dollar_endonly = true;
  auto r = core::Pattern::compile("(?:^|[;&|]\\s*)" + core::escape_pattern(word) + "(?:\\s|$)", o);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

// patterns[i] belongs to words[i], and find_in relies on the two staying in step. The words are
// only viewed, not copied, so the array behind them must outlive the list.
struct WordList {
  std::span<const std::string_view> words;
  std::vector<std::optional<core::Pattern>> patterns;
  explicit WordList(std::span<const std::string_view> w) : words(w) {
    for (auto word : w) patterns.push_back(word_pattern(word));
  }
};

struct Rules {
  // Matches option clusters that directly follow sudo, such as "sudo -n -i". In "sudo -u bob -i"
  // the value "bob" interrupts the run of options, so that form is recognised by
  // RiskReader::after_sudo, which knows which options take a value.
  core::Pattern interactive_sudo = must_compile(R"(\bsudo\s+(-\w+\s+)*-\w*[is])");
  core::Pattern sudo_prefix = must_compile(R"(\bsudo\s+)");
  // These are searched in lower-cased text with "sudo " removed, which is why "-L" and "-S" are
  // written here as "-l" and "-s". A match alone does not decide: is_plain_listing must also
  // accept the whole line.
  std::array<core::Pattern, 3> firewall_listing = {
      must_compile(R"(^(?:ip6tables|iptables)\s+(?:(?:-w|--wait)\s+\d+\s+)?(?:(?:-t|--table)\s+\w+\s+)?(?:-l|--list|-s|--list-rules)\b)"),
      must_compile(R"(^nft\s+list(?:\s+ruleset|\s+tables?\b|\s+table\b|\s+chain\b|\s+set\b))"),
      must_compile(R"(^firewall-cmd\s+(?:--state|--get-active-zones|--get-default-zone|--list-all(?:-zones)?|--list-services|--list-ports|--list-interfaces|--list-sources|--list-rich-rules)\b)"),
  };
  std::array<core::Pattern, 4> unsafe_write = {
      must_compile(R"(\|\s*tee\s)"),
      must_compile(R"(sed\s+-i)"),
      must_compile(R"(truncate\s)"),
      must_compile(R"(mktemp\s.*-d)"),
  };
  // Group 1 is the target and must begin with "/" or "~": ">> /var/log/x" gives "/var/log/x". A
  // relative target such as "> out.txt" does not match and is reported by RiskReader::redirect
  // instead.
  core::Pattern redirect_target = must_compile(R"(>{1,2}\s*(/[^\s;&|]+|~[^\s;&|]*))");
  WordList dangerous{kDangerous};
  WordList mutating{kMutating};
};

const Rules& rules() {
  static const Rules r;  // built once under the compiler's initialisation guard
  return r;
}

// Uncheckable means the search gave up before it had an answer. It is kept apart from NotFound so
// that callers do not take an unfinished search for a clean result.
enum class Find { Found, NotFound, Uncheckable };

// The first listed word found, in list order.
Find find_in(std::string_view text, const WordList& list, std::string_view& found) {
  for (std::size_t i = 0; i < list.words.size(); ++i) {
    if (!list.patterns[i]) continue;
    core::Match m;
    auto st = list.patterns[i]->search(text, m);
    // The scan stops here rather than trying the next word: a later miss would hide that this word
    // was never ruled out.
    if (st == core::MatchStatus::LimitHit) return Find::Uncheckable;
    if (st == core::MatchStatus::Matched) {
      found = list.words[i];
      return Find::Found;
    }
  }
  return Find::NotFound;
}

CommandRisk safe() { return {std::string(kRiskSafe), {}}; }
CommandRisk confirm(std::string reason) { return {std::string(kRiskConfirm), std::move(reason)}; }
CommandRisk blocked(std::string reason) { return {std::string(kRiskBlocked), std::move(reason)}; }

// ---- What bash would run ------------------------------------------------------------
//
// The listed-word tests above read the text as typed, so a word hidden behind a
// separator they do not know ("\n", "(", "$(", "`", "!"), a wrapper ("nohup", "timeout
// 5", "xargs"), a path ("/sbin/reboot") or quoting ("r\m") escapes them. The same line
// is therefore also read with the shell lexer, and every command bash would run, at any
// depth, is judged by its real command word. This reading can only make a verdict
// stricter.

struct Findings {
  // The flags and indexes are only ever set or tightened while a line is read, never cleared, so
  // one harmless command cannot undo what another one raised. verdict_of decides afterwards which
  // of them counts.
  bool interactive_sudo = false;
  bool uncheckable = false;
  std::optional<std::size_t> dangerous;  // index into kDangerous
  std::optional<std::size_t> mutating;   // index into kMutating
  std::optional<std::string> other;      // the first other reason to confirm

  // Keeps the lowest index, so the reported word follows list order and not the order in the line:
  // with "reboot" (index 5) and "dd" (index 0) both present, "dd" is named. A word that is not
  // listed changes nothing.
  void dangerous_word(std::string_view w) {
    for (std::size_t i = 0; i < kDangerous.size(); ++i)
      if (kDangerous[i] == w && (!dangerous || i < *dangerous)) dangerous = i;
  }
  void mutating_entry(std::size_t i) {
    if (!mutating || i < *mutating) mutating = i;
  }
  void confirm(std::string reason) {
    if (!other) other = std::move(reason);
  }
};


// True for an empty list, so a command without arguments counts as fully known.
bool all_static(Words ws) {
  for (const auto& w : ws)
    if (!w.is_static()) return false;
  return true;
}

// The name the word lists know a program by.
std::string canonical_name(std::string name) {
  // Without this mapping the list entries would miss common variants: "mkfs.ext4" becomes "mkfs"
  // and is blocked, and "apt-get remove" is judged by the entry "apt remove". Both the list lookup
  // and the later tests in tool() see the mapped name.
  if (name.starts_with("mkfs.") || name == "mke2fs") return "mkfs";
  if (name == "telinit") return "init";
  if (name == "pip3" || name.starts_with("pip3.")) return "pip";
  if (name == "apt-get") return "apt";
  if (name == "podman") return "docker";
  if (name == "adduser") return "useradd";
  if (name == "deluser") return "userdel";
  if (name == "addgroup") return "groupadd";
  if (name == "delgroup") return "groupdel";
  if (name.starts_with("iptables-")) return "iptables";
  if (name.starts_with("ip6tables-")) return "ip6tables";
  return name;
}

bool is_shell(std::string_view n) {
  return one_of(n, {"sh", "ash", "bash", "dash", "zsh", "ksh", "mksh", "pdksh", "yash", "rbash", "fish", "csh",
                    "tcsh", "posh"});
}

bool is_interpreter(std::string_view n) {
  // Compared as prefixes so that names carrying a version, such as "python3.11", are recognised
  // too.
  for (std::string_view p : {"python", "perl", "ruby", "node", "php", "lua", "tclsh", "wish", "expect", "rscript",
                             "pwsh", "jshell", "irb", "deno", "bun", "guile", "racket", "ocaml", "gdb", "nodejs"})
    if (n.starts_with(p)) return true;
  return false;
}

// Tools that change the server whatever their arguments, beyond the listed words.
bool acts_always(std::string_view n) {
  // The names are compared whole, in lower case and after canonical_name has run. A name that
  // canonical_name rewrites would therefore never be found if it were added here.
  return one_of(n, {"ln", "unlink", "install", "rsync", "scp", "chattr", "setfacl", "split", "csplit", "patch",
                    "mkswap", "swapon", "swapoff", "wipefs", "losetup", "cryptsetup", "lvcreate", "lvremove",
                    "lvextend", "lvreduce", "lvresize", "vgcreate", "vgremove", "vgextend", "pvcreate", "pvremove",
                    "modprobe", "rmmod", "insmod", "tc", "nmcli", "ifup", "ifdown", "brctl", "ipset", "ebtables",
                    "arptables", "ufw", "setenforce", "semanage", "restorecon", "systemd-run", "renice", "skill",
                    "killall5", "runuser", "at", "batch", "chsh", "chfn", "gpasswd", "groupmod", "newusers", "vipw",
                    "visudo", "update-alternatives", "sudoedit", "source", ".", "xdg-open", "wall", "write",
                    "invoke-rc.d", "update-rc.d", "chkconfig", "rc-service", "rc-update", "sv", "initctl",
                    "strace", "ltrace", "mkfifo", "mknod", "logrotate", "updatedb", "vi", "vim", "nvim", "ex",
                    "view", "emacs", "nano", "ed", "pico", "joe", "mc",
                    "hwclock", "kexec", "sysrq", "conntrack", "fstrim", "blkdiscard", "sgdisk", "sfdisk",
                    "cfdisk", "gdisk", "tune2fs", "e2fsck", "fsck", "xfs_repair", "resize2fs", "mdadm", "zpool",
                    "zfs", "btrfs", "crm", "pcs", "wipe", "srm", "git", "make", "ansible", "ansible-playbook",
                    "salt", "puppet", "chef-client", "snap", "flatpak", "zypper", "pacman", "apk", "emerge",
                    "npm", "npx", "pnpm", "yarn", "gem", "cargo", "go", "composer", "helm", "terraform",
                    "ssh", "sftp", "ftp", "nc", "ncat", "netcat", "socat", "telnet", "openssl", "gpg"});
}

// Variables through which a command runs other programs or code: the search path, the
// dynamic loader, pagers and editors that tools start, shell start-up files.
bool steers_programs(std::string_view assignment) {
  const std::string_view name = assignment.substr(0, assignment.find('='));
  if (one_of(name, {"PATH", "IFS", "ENV", "BASH_ENV", "SHELLOPTS", "BASHOPTS", "PS4", "PROMPT_COMMAND", "CDPATH",
                    "GLOBIGNORE", "EDITOR", "VISUAL", "PAGER", "MANPAGER", "MANOPT", "BROWSER", "SHELL", "LESSOPEN",
                    "LESSCLOSE", "LESS", "HOME", "TMPDIR", "XDG_CONFIG_HOME", "ZDOTDIR", "INPUTRC", "NODE_OPTIONS",
                    "GCONV_PATH", "HOSTALIASES", "RESOLV_HOST_CONF", "LOCPATH", "NLSPATH"}))
    return true;
  // Whole families are covered by how the name begins or ends, so LD_PRELOAD and LD_LIBRARY_PATH
  // need no entries of their own.
  for (std::string_view prefix : {"LD_", "DYLD_", "SYSTEMD_", "GIT_", "PYTHON", "PERL", "RUBY", "BASH_FUNC_", "JAVA_"})
    if (name.starts_with(prefix)) return true;
  return name.ends_with("_PAGER") || name.ends_with("_EDITOR") || name.ends_with("_SHELL");
}

// Walks the lexed commands and writes what it finds into a Findings owned by the caller, which
// must outlive the reader. It is also the Verdicts object handed to the tool rules, so a rule can
// report a reason or send a nested command back through run().
class RiskReader final : public risk::Verdicts {
 public:
  explicit RiskReader(Findings& f) : f_(f) {}

  // A text that bash runs as a script of its own ("sh -c TEXT", "eval TEXT", "watch TEXT").
  void script(std::string_view text) {
    // depth_ starts at 0, so eight scripts may be nested inside each other, as in "sh -c" within
    // "sh -c"; a ninth is not lexed and makes the line uncheckable. This bounds the recursion for
    // hostile or very deep input.
    if (depth_ >= kMaxScriptDepth) {
      f_.uncheckable = true;
      return;
    }
    const ShellLine line = lex_shell_line(text);
    if (!line.ok) {
      f_.uncheckable = true;
      return;
    }
    ++depth_;
    for (const auto& c : line.commands) command(c);
    --depth_;
  }

  void command(const SimpleCommand& c) {
    // Redirects and assignments are judged before the kind is looked at, because they take effect
    // on forms that return early below as well: "[[ a ]] > f" still writes f.
    for (const auto& r : c.redirects) redirect(r);
    for (const auto& a : c.assignments) assignment(a.value);
    switch (c.kind) {
      case CommandKind::kSimple: break;
      case CommandKind::kConditional:
      case CommandKind::kArithmetic:
        // Bash evaluates array subscripts here, running command substitutions even
        // from text that was quoted when the line was read.
        if (hides_substitution(c.words)) f_.uncheckable = true;
        return;
      case CommandKind::kClauseWords: return;
    }
    run(c.words);
  }

 private:
  static constexpr std::size_t kMaxScriptDepth = 8;
  static constexpr std::size_t kMaxNestedRuns = 16;

  // Looks at the raw text, where quoting is still visible, so a substitution inside single quotes
  // counts as well. The callers need that because the text may be evaluated a second time.
  static bool hides_substitution(Words ws) {
    for (const auto& w : ws)
      if (w.raw.find("$(") != std::string::npos || w.raw.find('`') != std::string::npos ||
          w.raw.find("$[") != std::string::npos)
        return true;
    return false;
  }

  void redirect(const ShellRedirect& r) {
    switch (r.op) {
      case RedirectOp::kIn:
      case RedirectOp::kDupIn:
      case RedirectOp::kHeredoc:
      case RedirectOp::kHeredocStrip:
      case RedirectOp::kHereString: return;
      case RedirectOp::kDupOut: {
        const std::string& v = r.target.value;
        // Tells a descriptor from a file name after ">&". "2", "-" and "2-" qualify, since each
        // character is a digit or a closing "-", and such a redirect writes no new file. "out.txt"
        // or an empty target does not qualify and goes on to the confirmation below.
        bool descriptor = !v.empty();
        for (std::size_t i = 0; i < v.size(); ++i)
          descriptor = descriptor && ((v[i] >= '0' && v[i] <= '9') || (v[i] == '-' && i + 1 == v.size()));
        if (r.target.is_static() && descriptor) return;
        break;
      }
      // Operators not named above are treated as writes, so a newly added one asks for
      // confirmation until it is listed as harmless.
      default: break;
    }
    // A target known only at run time ("~/out", "$LOG") is still a write: it is shown
    // as typed.
    if (r.target.is_static() && r.target.value == "/dev/null") return;
    f_.confirm(fmt::format("Requires confirmation: file redirect to {}", r.target.is_static() ? r.target.value : r.target.raw));
  }

  // One command's words: wrappers are passed over to the command they run.
  void run(Words ws) override {
    // "find -exec find -exec …" and "watch -x watch -x …" nest without end.
    if (runs_ >= kMaxNestedRuns) {
      f_.uncheckable = true;
      return;
    }
    // Counts the runs that are open at the moment, not the total, so a long line of separate
    // commands does not use up the limit. The increment and decrement must stay paired around
    // run_words, whose early returns all end up here.
    ++runs_;
    run_words(ws);
    --runs_;
  }

  void run_words(Words ws) {
    // i is the position where the command word is expected, and each wrapper branch moves it past
    // that wrapper's own words. For "sudo nohup timeout 5 reboot" it goes 0, 1, 2, 4, and tool()
    // then gets "reboot". Wrappers with nothing behind them end the loop without a further
    // finding.
    std::size_t i = 0;
    while (i < ws.size()) {
      const ShellWord& w = ws[i];
      if (!w.is_static()) {
        f_.uncheckable = true;  // what runs is only known at run time
        return;
      }
      // Folder and case are dropped for the comparison, so "/sbin/Reboot" is judged as "reboot".
      // The full word is still passed to tool(), which checks the folder.
      const std::string name = core::unicode_lower(command_basename(w.value));
      const std::size_t next = i + 1;
      if (name == "sudo" || name == "doas" || name == "pkexec") {
        i = after_sudo(ws, next);
      } else if (name == "env") {
        i = after_env(ws, next);
      } else if (one_of(name, {"nohup", "setsid", "builtin", "command", "exec", "time", "stdbuf", "nice", "ionice",
                               "chrt", "taskset", "flock", "chroot", "unbuffer", "caffeinate", "sg"})) {
        i = after_simple_wrapper(name, ws, next);
      } else if (name == "timeout") {
        i = after_timeout(ws, next);
      } else if (name == "xargs") {
        i = after_xargs(ws, next);
        if (i >= ws.size()) return;  // runs echo
      } else if (name == "busybox") {
        // The word after busybox names the applet, so the loop goes on and judges "busybox rm x"
        // as "rm x". With an option in that place there is no applet name to judge, and the line
        // asks for confirmation.
        i = next;
        if (i < ws.size() && ws[i].value.starts_with("-")) {
          f_.confirm("Requires confirmation: busybox");
          return;
        }
      } else if (name == "watch") {
        watch(ws.subspan(next));
        return;
      } else if (is_assignment_word(w.value) && i > 0) {
        assignment(w.value);  // "sudo VAR=x cmd", "env VAR=x cmd"
        ++i;
      } else {
        tool(name, ws.subspan(next), w.value);
        return;
      }
    }
  }

  void assignment(std::string_view a) {
    if (steers_programs(a)) confirm_named(a.substr(0, a.find('=')));
  }

  // Follows the shell's rule for variable names: at least one character before the first "=", no
  // digit in front, and only ASCII letters, digits and "_". "A_1=x" passes, while "=x", "1A=x" and
  // "a-b=x" do not.
  static bool is_assignment_word(std::string_view w) {
    auto eq = w.find('=');
    if (eq == std::string_view::npos || eq == 0 || (w[0] >= '0' && w[0] <= '9')) return false;
    for (char c : w.substr(0, eq))
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
  }

  // Returns the index of the first word after sudo's options. Option values must be skipped
  // exactly: in "sudo -u bob reboot", taking "bob" for the command would leave "reboot" unjudged.
  std::size_t after_sudo(Words ws, std::size_t i) {
    while (i < ws.size() && ws[i].value.starts_with('-')) {
      const std::string& o = ws[i].value;
      ++i;
      if (o == "--") break;
      if (o.starts_with("--")) {
        const std::string_view name = std::string_view(o).substr(0, o.find('='));
        if (name == "--login" || name == "--shell") f_.interactive_sudo = true;
        if (name == "--edit") f_.confirm("Requires confirmation: sudoedit");
        // "--user=bob" carries its value with it, whereas "--user bob" uses up the next word. The
        // check on i keeps an option at the very end from stepping past the list.
        if (o.find('=') == std::string::npos &&
            one_of(name, {"--user", "--group", "--host", "--prompt", "--role", "--type", "--close-from", "--chdir",
                          "--chroot", "--other-user", "--command-timeout"}) &&
            i < ws.size())
          ++i;
        continue;
      }
      for (std::size_t k = 1; k < o.size(); ++k) {
        const char c = o[k];
        if (c == 'i' || c == 's') f_.interactive_sudo = true;
        if (c == 'e') f_.confirm("Requires confirmation: sudoedit");
        // Once a letter takes a value, the rest of the cluster is that value, so reading stops.
        // "-ubob" has its value inside and skips nothing; in "-nu bob" the "u" is last, so "bob"
        // is skipped.
        if (std::string_view("ugCDhprtTUR").find(c) != std::string_view::npos) {
          if (k + 1 == o.size() && i < ws.size()) ++i;  // the value is the next word
          break;
        }
      }
    }
    return i;
  }

  std::size_t after_env(Words ws, std::size_t i) {
    while (i < ws.size()) {
      const std::string& o = ws[i].value;
      if (o == "--") return i + 1;
      if (o == "-" ) {
        ++i;
        continue;
      }
      if (!o.starts_with('-')) break;
      ++i;
      if (cluster_has(o, 'S') || long_option_is(o, "--split-string", 3)) {
        // The value is split into a command line of its own, which this reading
        // does not reassemble.
        f_.uncheckable = true;
        // Returning the size ends the loop in run_words, since no later word can be taken for the
        // command. The flag set above already blocks the line.
        return ws.size();
      }
      if ((o == "-u" || o == "-C" || o == "--unset" || o == "--chdir") && i < ws.size()) ++i;
    }
    while (i < ws.size() && is_assignment_word(ws[i].value)) ++i;
    return i;
  }

  // Returns the index of the command that the wrapper runs, or the size of the list when the
  // command came as text and has already been judged as a script. "nice -n 5 reboot" leads to
  // "reboot", and "flock -w 5 /tmp/l reboot" does too, after skipping the value and then the lock
  // file.
  std::size_t after_simple_wrapper(std::string_view name, Words ws, std::size_t i) {
    // Options that take the next word as their value, per wrapper.
    auto takes_value = [&](std::string_view o) {
      if (name == "exec") return o == "-a";
      if (name == "time") return o == "-o" || o == "-f" || o == "--output" || o == "--format";
      if (name == "nice") return o == "-n" || o == "--adjustment";
      if (name == "ionice") return o == "-c" || o == "-n" || o == "--class" || o == "--classdata";
      if (name == "stdbuf") return o == "-i" || o == "-o" || o == "-e";
      if (name == "chrt") return o == "-T" || o == "-P" || o == "-D";
      if (name == "flock") return o == "-w" || o == "-E" || o == "--timeout" || o == "--conflict-exit-code";
      return false;
    };
    while (i < ws.size() && ws[i].value.starts_with('-') && ws[i].value.size() > 1) {
      const std::string& o = ws[i].value;
      ++i;
      if (o == "--") break;
      // These options make time write its report to a file, which needs confirmation whatever
      // command is timed.
      if (name == "time" && (o == "-o" || o.starts_with("--output") || o == "-a")) f_.confirm(std::string(kUnsafePattern));
      if ((name == "flock" || name == "sg") && (o == "-c" || o == "--command")) {
        if (i < ws.size()) text_argument(ws[i]);
        return ws.size();
      }
      if (takes_value(o) && i < ws.size()) ++i;
    }
    // Positional words before the command: chrt PRIORITY, taskset MASK, flock FILE,
    // chroot DIR, sg GROUP.
    std::size_t skip = 0;
    if (name == "chrt" || name == "taskset" || name == "flock" || name == "chroot" || name == "sg") skip = 1;
    // Here the option comes after the lock file, as in "flock /tmp/l -c 'rm x'". The text behind
    // it is a script for a shell, so it is lexed again and not taken as one command word.
    if (name == "flock" && i + 1 < ws.size() && (ws[i + 1].value == "-c" || ws[i + 1].value == "--command")) {
      if (i + 2 < ws.size()) text_argument(ws[i + 2]);
      return ws.size();
    }
    if (name == "sg" && i + 1 < ws.size()) {
      // "sg GROUP COMMAND" runs COMMAND through a shell.
      text_argument(ws[i + 1]);
      return ws.size();
    }
    // Capped at the size because the words to skip may be absent, as in a bare "chroot".
    return std::min(ws.size(), i + skip);
  }

  // For "timeout -k 3 10 dd" the option uses up "3", the duration "10" is skipped below, and the
  // index of "dd" is returned.
  std::size_t after_timeout(Words ws, std::size_t i) {
    while (i < ws.size() && ws[i].value.starts_with('-') && ws[i].value.size() > 1) {
      const std::string& o = ws[i].value;
      ++i;
      if (o == "--") break;
      if ((o == "-s" || o == "-k" || o == "--signal" || o == "--kill-after") && i < ws.size()) ++i;
    }
    return std::min(ws.size(), i + 1);  // the duration
  }

  std::size_t after_xargs(Words ws, std::size_t i) {
    while (i < ws.size() && ws[i].value.starts_with('-') && ws[i].value.size() > 1) {
      const std::string& o = ws[i].value;
      ++i;
      if (o == "--") break;
      // Only the separate form uses up a word: "-n 1" skips "1", while "-n1" is complete in
      // itself. So "xargs -n 1 rm" and "xargs -n1 rm" both lead to "rm".
      if (one_of(o, {"-a", "-d", "-E", "-I", "-L", "-n", "-P", "-s", "--arg-file", "--delimiter", "--max-lines",
                     "--max-args", "--max-procs", "--max-chars", "--process-slot-var"}) &&
          i < ws.size())
        ++i;
    }
    return i;
  }

  // By default watch hands its joined words to a shell, so "watch 'ls; reboot'" must be lexed
  // again to reveal the second command. With -x the words are run directly, and they go through
  // run() so that nesting is still counted.
  void watch(Words args) {
    std::size_t i = 0;
    bool exec_form = false;
    while (i < args.size() && args[i].value.starts_with('-') && args[i].value.size() > 1) {
      const std::string& o = args[i].value;
      ++i;
      if (o == "--") break;
      if (o == "-x" || o == "--exec") exec_form = true;
      if ((o == "-n" || o == "--interval" || o == "-q" || o == "--equexit") && i < args.size()) ++i;
    }
    if (exec_form) {
      run(args.subspan(i));
      return;
    }
    joined_script(args.subspan(i));
  }

  void text_argument(const ShellWord& w) {
    if (!w.is_static()) {
      f_.uncheckable = true;
      return;
    }
    script(w.value);
  }

  void joined_script(Words ws) {
    // A part known only at run time could bring in separators or a whole new command, so the
    // joined text is lexed only when every word is known.
    if (!all_static(ws)) {
      f_.uncheckable = true;
      return;
    }
    std::string text;
    for (const auto& w : ws) {
      if (!text.empty()) text += ' ';
      text += w.value;
    }
    script(text);
  }

  void confirm(std::string reason) override { f_.confirm(std::move(reason)); }
  void dangerous_word(std::string_view word) override { f_.dangerous_word(word); }

  // A program named by a path outside the system's program folders ("./x.sh",
  // "/etc/init.d/sshd", "/tmp/x") is a script whose content is not visible here.
  static bool outside_program_folders(std::string_view word) {
    // A bare name has no slash and passes. "/sbin/reboot" has the listed folder "/sbin", while
    // "./x.sh" has the folder "." and counts as outside. Folders are compared as text, so
    // "/usr/bin/../x" counts as outside too.
    const auto slash = word.rfind('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view dir = word.substr(0, slash);
    return !one_of(dir, {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"});
  }

  void tool(const std::string& typed_name, Words args, std::string_view word) {
    const std::string name = canonical_name(typed_name);
    // This does not return: the name is judged further, so a "/tmp/reboot" is still blocked as
    // "reboot" and not merely put up for confirmation.
    if (outside_program_folders(word)) confirm_named(typed_name);
    f_.dangerous_word(name);
    // The stored index may come from an earlier command, hence the comparison with this name. If
    // it is this one, the line is already blocked and its arguments cannot make it stricter.
    if (f_.dangerous && kDangerous[*f_.dangerous] == name) return;

    for (std::size_t k = 0; k < kMutating.size(); ++k) {
      const std::string_view entry = kMutating[k];
      const auto blank = entry.find(' ');
      if (blank == std::string_view::npos) {
        if (entry == name) f_.mutating_entry(k);
        continue;
      }
      if (entry.substr(0, blank) != name) continue;
      const std::string_view second = entry.substr(blank + 1);
      // Reached only when the program matches a two-word entry. The unknown argument in "systemctl
      // $x nginx" might be "restart", so the line is uncheckable rather than passed.
      if (!all_static(args)) {
        f_.uncheckable = true;
        return;
      }
      bool hit = false;
      if (second.starts_with('-')) {
        for (const auto& a : args) {
          // Lower-casing lets "curl -O", which also writes a file, meet the entry "curl -o". The
          // long forms have to be tested separately because they do not contain the short option.
          const std::string v = core::unicode_lower(a.value);
          if (v == second || cluster_has(v, second[1])) hit = true;
          if (entry == "curl -o" &&
              (long_option_is(v, "--output") || long_option_is(v, "--remote-name") || long_option_is(v, "--output-dir")))
            hit = true;
        }
      } else {
        // The second word may stand at any place among the positional words, so options in
        // between, as in "systemctl --now enable x", do not hide it.
        for (const auto& p : positionals(args))
          if (p == second) hit = true;
      }
      if (hit) f_.mutating_entry(k);
    }

    if (is_shell(name)) return shell(name, args);
    if (name == "eval") return joined_script(args);
    if (is_interpreter(name)) {
      // Only asking for the version or help goes through: "python3 --version" adds no finding, but
      // "python3 -v x.py" does because of "x.py".
      for (const auto& a : args)
        if (!one_of(a.value, {"-V", "--version", "-v", "-h", "--help"})) return confirm_named(name);
      if (args.empty()) confirm_named(name);  // a program read from standard input
      return;
    }
    if (acts_always(name)) return confirm_named(name);
    if (one_of(name, {"test", "[", "printf", "read", "declare", "local", "typeset", "let", "readonly", "export",
                      "unset", "mapfile", "readarray", "wait", "shopt", "alias", "trap", "ulimit", "umask", "cd",
                      "pushd", "popd", "hash", "enable", "complete", "bind", "fc", "history", "set"})) {
      // Builtins that evaluate array subscripts or arithmetic in their arguments, or
      // that change how later commands of the same shell behave.
      if (hides_substitution(args)) f_.uncheckable = true;
      // "export LD_PRELOAD=x" sets the variable just as a leading assignment would, so it is held
      // to the same test.
      if (one_of(name, {"export", "declare", "typeset", "local", "readonly"}))
        for (const auto& a : args)
          if (is_assignment_word(a.value)) assignment(a.value);
      if (one_of(name, {"alias", "trap", "enable", "bind", "fc", "hash"}) && !args.empty()) confirm_named(name);
      return;
    }
    // For these tools the arguments decide the verdict, and an unknown one could be the option
    // that matters: the variable in "find $x" may hold "-delete". Other tools may have unknown
    // arguments and go on to their rule.
    if (!all_static(args) && argument_sensitive(name)) {
      f_.uncheckable = true;
      return;
    }
    judge_arguments(name, args);
  }

  static bool argument_sensitive(std::string_view n) {
    return one_of(n, {"systemctl", "service", "crontab", "curl", "wget", "ip", "ss", "sysctl", "hostname", "date",
                      "ethtool", "ifconfig", "route", "arp", "find", "sed", "sort", "tee", "awk", "rpm", "dpkg", "gawk", "mawk",
                      "nawk", "uniq", "xxd", "kubectl", "oc", "docker", "crictl", "journalctl", "dmesg",
                      "timedatectl", "hostnamectl", "localectl", "loginctl", "networkctl", "resolvectl", "tar",
                      "gzip", "gunzip", "bzip2", "bunzip2", "xz", "unxz", "zstd", "unzip", "zip", "cpio", "iptables",
                      "ip6tables", "nft", "firewall-cmd"});
  }

  void shell(std::string_view name, Words args) {
    bool dash_c = false;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
      const std::string& o = args[i].value;
      if (o == "--" || o == "-") {
        ++i;
        break;
      }
      if (!(o.starts_with('-') || o.starts_with('+')) || o.size() < 2) break;
      // Any single-dash cluster containing "c" counts, so "bash -lc 'reboot'" is read as a script.
      // Long options such as "--norc" are excluded by the test of the second character.
      if (o[0] == '-' && o[1] != '-' && o.find('c') != std::string::npos) dash_c = true;
      // The value has to be skipped, otherwise "bash -o pipefail -c 'rm x'" would stop at
      // "pipefail" and the script text would never be reached.
      if ((o == "-o" || o == "+o" || o == "-O" || o == "+O" || o == "--rcfile" || o == "--init-file") &&
          i + 1 < args.size())
        ++i;
    }
    if (dash_c && i < args.size()) return text_argument(args[i]);
    confirm_named(name);  // a script file or standard input: not visible here
  }

  void judge_arguments(const std::string& name, Words args) {
    // A tool without a rule adds no finding here, so it stays safe unless an earlier step raised
    // something. A new tool that can change the server needs a rule or an entry in one of the
    // lists above.
    if (const risk::ToolRule rule = risk::find_tool_rule(name)) rule(name, args, positionals(args), *this);
  }

  Findings& f_;
  std::size_t depth_ = 0;
  std::size_t runs_ = 0;
};

// A firewall listing stays "safe" only as the whole line: one command, nothing
// redirected, and no option beside the listing ones ("iptables -L -Z" zeroes the
// counters, "firewall-cmd --list-all --add-port=80/tcp" changes the zone, "nft -f"
// runs a file).
bool is_plain_listing(const ShellLine& line) {
  // Returning false does not reject the line. It only withholds the early "safe" and leaves the
  // line to the ordinary reading, where iptables, nft and firewall-cmd are listed words that ask
  // for confirmation.
  if (line.commands.size() != 1) return false;
  const SimpleCommand& c = line.commands.front();
  if (c.kind != CommandKind::kSimple || !c.redirects.empty() || !c.assignments.empty() || c.in_compound ||
      c.separator != ShellSeparator::kEnd)
    return false;
  Words ws = c.words;
  if (!all_static(ws)) return false;
  if (!ws.empty() && core::unicode_lower(ws.front().value) == "sudo") ws = ws.subspan(1);
  if (ws.empty()) return false;
  const std::string name = core::unicode_lower(ws.front().value);
  const Words args = ws.subspan(1);
  if (name == "iptables" || name == "ip6tables") {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string a = core::unicode_lower(args[i].value);
      if (!a.starts_with('-')) continue;  // a chain name
      if (one_of(a, {"-t", "--table", "-w", "--wait"})) {
        ++i;
        continue;
      }
      if (a.starts_with("--")) {
        if (!one_of(a, {"--list", "--list-rules", "--numeric", "--verbose", "--exact", "--line-numbers"})) return false;
        continue;
      }
      if (a.find_first_not_of("lsnvx", 1) != std::string::npos) return false;
    }
    return true;
  }
  if (name == "nft") {
    for (const auto& a : args) {
      // nft joins its arguments into one text, where ";" and line breaks separate commands.
      if (a.value.find_first_of(";\n") != std::string::npos) return false;
      const std::string v = core::unicode_lower(a.value);
      if (v.starts_with('-') &&
          !one_of(v, {"-a", "--handle", "-n", "--numeric", "-s", "--stateless", "-j", "--json", "-t", "--terse",
                      "-y", "--numeric-priority", "-p", "--numeric-protocol", "-T", "--numeric-time"}))
        return false;
    }
    return true;
  }
  if (name == "firewall-cmd") {
    for (const auto& a : args) {
      const std::string v = core::unicode_lower(a.value);
      if (!(v.starts_with("--list-") || v.starts_with("--get-") || v == "--state" || v.starts_with("--zone=") ||
            v == "--permanent"))
        return false;
    }
    return true;
  }
  return false;
}

// Bash evaluates array subscripts and arithmetic from text, running any command
// substitution it finds there, also one that was quoted when the line was read
// ("$(( 'a[$(touch x)]' ))", "x='a[$(…)]'; echo $((x))").
bool evaluates_text(const ShellLine& line) {
  // Reports only that such a place exists. The caller combines it with a search of the whole line
  // for substitutions, because the evaluated text may arrive through a variable set elsewhere in
  // the line.
  constexpr std::uint32_t kEvaluating = kWordArithmetic | kWordSubscript;
  for (const auto& c : line.commands) {
    if (c.kind == CommandKind::kArithmetic || c.kind == CommandKind::kConditional) return true;
    for (const auto& w : c.words)
      if (w.has(kEvaluating)) return true;
    for (const auto& w : c.assignments)
      if (w.has(kEvaluating)) return true;
    for (const auto& r : c.redirects)
      if (r.target.has(kEvaluating)) return true;
  }
  return false;
}

CommandRisk verdict_of(const Findings& f) {
  // The order is the policy. Definite reasons to block come before "uncheckable", so the operator
  // sees the more telling one, and "uncheckable" comes before the confirmations because the
  // unknown part could be worse than the known one.
  if (f.interactive_sudo) return blocked(std::string(kInteractiveSudo));
  if (f.dangerous) return blocked(fmt::format("Blocked command: {}", kDangerous[*f.dangerous]));
  if (f.uncheckable) return blocked(std::string(kUncheckable));
  if (f.mutating) return confirm(fmt::format("Requires confirmation: {}", kMutating[*f.mutating]));
  if (f.other) return confirm(*f.other);
  return safe();
}

int severity(const CommandRisk& r) { return r.level == kRiskBlocked ? 2 : r.level == kRiskConfirm ? 1 : 0; }

}  // namespace

std::span<const std::string_view> dangerous_command_words() { return kDangerous; }
std::span<const std::string_view> mutating_command_words() { return kMutating; }

// The text is searched as given, without the lower-casing or sudo removal done in
// classify_command_risk. The patterns are compiled anew on each call, and the result is a copy, so
// the caller's list is needed only during the call.
std::optional<std::string> find_listed_command(std::string_view text, std::span<const std::string_view> words) {
  const WordList list(words);
  std::string_view found;
  switch (find_in(text, list, found)) {
    case Find::Found: return std::string(found);
    // An unfinished search is reported as a hit, under the first listed word, because an empty
    // result would tell the caller that nothing was found.
    case Find::Uncheckable: return std::string(words.empty() ? std::string_view() : words.front());
    case Find::NotFound: break;
  }
  return std::nullopt;
}

CommandRisk classify_command_risk(std::string_view command) {
  const Rules& r = rules();
  const std::string_view trimmed = core::trim_white_space(command);
  if (trimmed.empty()) return blocked(std::string(kEmpty));
  // The whole text, not the trimmed one: a trailing CR or NUL is still sent.
  if (unreadable_command_text(command)) return blocked(std::string(kUncheckable));

  core::Match m;
  // Must run on the typed text: the normalising step below cuts "sudo " out, and this pattern
  // could then no longer match.
  switch (r.interactive_sudo.search(trimmed, m)) {
    case core::MatchStatus::Matched: return blocked(std::string(kInteractiveSudo));
    case core::MatchStatus::LimitHit: return blocked(std::string(kUncheckable));
    case core::MatchStatus::NoMatch: break;
  }

  // With "sudo " removed, the word behind it stands where the list patterns look: "ls; sudo
  // Reboot" becomes "ls; reboot" and is found.
  const std::string normalized = r.sudo_prefix.replace_all(core::unicode_lower(trimmed), "");
  std::string_view word;
  switch (find_in(normalized, r.dangerous, word)) {
    case Find::Found: return blocked(fmt::format("Blocked command: {}", word));
    case Find::Uncheckable: return blocked(std::string(kUncheckable));
    case Find::NotFound: break;
  }

  // Lexes the typed text, not the normalised one, since RiskReader needs the sudo options and the
  // original case of options and file names.
  const ShellLine line = lex_shell_line(trimmed);
  if (!line.ok) return blocked(std::string(kUncheckable));

  // Has to come before the listed-word test, which would ask for confirmation on any iptables or
  // nft line. It comes after the test for dangerous words, so a listing cannot shield one of
  // those.
  for (const auto& p : r.firewall_listing) {
    switch (p.search(normalized, m)) {
      case core::MatchStatus::Matched:
        if (is_plain_listing(line)) return safe();
        break;
      case core::MatchStatus::LimitHit: return blocked(std::string(kUncheckable));
      case core::MatchStatus::NoMatch: break;
    }
  }

  if (evaluates_text(line) && trimmed.find_first_of("`") != std::string_view::npos) return blocked(std::string(kUncheckable));
  // The substitution need not be in the evaluated word itself. Since "$((" contains "$(", a word
  // flagged for "$((1+2))" meets this test as well.
  if (evaluates_text(line) && (trimmed.find("$(") != std::string_view::npos || trimmed.find("$[") != std::string_view::npos))
    return blocked(std::string(kUncheckable));

  Findings findings;
  RiskReader reader(findings);
  for (const auto& c : line.commands) reader.command(c);
  const CommandRisk as_run = verdict_of(findings);
  // Nothing is stricter than a block, so the typed text need not be searched further. A mere
  // confirmation goes on, because the other reading may supply the reason to show.
  if (as_run.level == kRiskBlocked) return as_run;

  const CommandRisk as_typed = [&] {
    std::string_view found;
    switch (find_in(normalized, r.mutating, found)) {
      case Find::Found: return confirm(fmt::format("Requires confirmation: {}", found));
      case Find::Uncheckable: return blocked(std::string(kUncheckable));
      case Find::NotFound: break;
    }
    for (const auto& p : r.unsafe_write) {
      switch (p.search(trimmed, m)) {
        case core::MatchStatus::Matched: return confirm(std::string(kUnsafePattern));
        case core::MatchStatus::LimitHit: return blocked(std::string(kUncheckable));
        case core::MatchStatus::NoMatch: break;
      }
    }
    std::optional<std::string> target;
    // Returning true moves on to the next redirect and false stops at the first real target. In
    // "ls > /dev/null 2> /tmp/e" the first is passed over and "/tmp/e" is reported.
    auto st = r.redirect_target.each(trimmed, [&](const core::Match& hit) {
      auto t = hit.group(trimmed, 1);
      if (t == "/dev/null") return true;
      target = std::string(t);
      return false;
    });
    if (st == core::MatchStatus::LimitHit) return blocked(std::string(kUncheckable));
    if (target) return confirm(fmt::format("Requires confirmation: file redirect to {}", *target));
    return safe();
  }();
  // The reading of the text as typed keeps its reason wherever it is at least as strict.
  return severity(as_run) > severity(as_typed) ? as_run : as_typed;
}

}  // namespace halvane::safety
