/*
 * Builds one shell script from the tables of commands below and cuts the text it prints back into
 * entries. The capability flags choose the tables and the sudo prefix, each chosen command is
 * wrapped in marker lines, and the user block comes near the end with markers of its own. The
 * parser reads line by line and relies on the same marker constants, so a change to the printed
 * format must be made on both sides. Section names and command ids pass through the markers
 * unchanged, and the freshness rules at the end match those names exactly.
 */
#include "diag/collection_script.h"

#include "core/white_space.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace halvane::diag {

namespace {

// A command line of the script; "{}" stands for the sudo prefix.
struct ScriptCommand {
  // The section and id are printed inside single quotes without escaping, so they must not contain
  // a single quote.
  std::string_view section;
  std::string_view cmd_id;
  std::string_view line;
};

// No line here has a "{}", so these run without sudo whatever the capabilities are. Several pair a
// preferred form with a fallback through "||", which runs only when the first form exits non-zero.
constexpr ScriptCommand kAlwaysCommands[] = {
    {"SYSTEM", "hostname", "hostname -f 2>/dev/null || hostname"},
    {"SYSTEM", "uname", "uname -a"},
    {"SYSTEM", "os_release", "cat /etc/os-release 2>/dev/null"},
    {"SYSTEM", "uptime", "uptime"},
    {"SYSTEM", "free", "free -h"},
    {"SYSTEM", "df", "df -hT -x tmpfs -x devtmpfs -x squashfs 2>/dev/null || df -h"},
    {"SYSTEM", "findmnt", "findmnt -t ext4,xfs,btrfs,nfs,cifs,zfs -o TARGET,SOURCE,FSTYPE,OPTIONS --noheadings 2>/dev/null"},
    {"SYSTEM", "lsblk", "lsblk -o NAME,FSTYPE,SIZE,MOUNTPOINT,TYPE,UUID 2>/dev/null"},
    {"SYSTEM", "fstab", "cat /etc/fstab 2>/dev/null"},
    {"SYSTEM", "sysctl",
     "sysctl net.ipv4.ip_forward vm.swappiness fs.file-max net.core.somaxconn kernel.pid_max 2>/dev/null"},
    {"SYSTEM", "file_nr", "cat /proc/sys/fs/file-nr 2>/dev/null"},
    {"SYSTEM", "var_log", "ls -lhS /var/log/ 2>/dev/null | head -30"},
    {"NETWORK", "ip_addr", "ip -br addr 2>/dev/null || ip addr"},
    {"NETWORK", "ip_route", "ip route show 2>/dev/null"},
    {"NETWORK", "ss", "ss -lntp 2>/dev/null"},
    {"NETWORK", "resolv", "cat /etc/resolv.conf 2>/dev/null"},
    {"NETWORK", "hosts", "cat /etc/hosts 2>/dev/null"},
    {"PROCESS", "ps_top_cpu", "ps aux --sort=-%cpu 2>/dev/null | head -30"},
    {"PROCESS", "ps_top_mem", "ps aux --sort=-%mem 2>/dev/null | head -30"},
    {"PROCESS", "ps_all", "ps aux 2>/dev/null | head -300"},
    {"IDENTITY", "passwd", "cat /etc/passwd 2>/dev/null"},
    {"IDENTITY", "group", "cat /etc/group 2>/dev/null"},
};

// Only the journal command has a prefix. Without sudo the prefix is empty and the command still
// runs, showing what the login user may read.
constexpr ScriptCommand kSystemdCommands[] = {
    {"SYSTEMD", "svc_running", "systemctl list-units --type=service --state=running --no-pager --no-legend 2>/dev/null"},
    {"SYSTEMD", "svc_failed", "systemctl list-units --type=service --state=failed --no-pager --no-legend 2>/dev/null"},
    {"SYSTEMD", "svc_enabled",
     "systemctl list-unit-files --type=service --state=enabled --no-pager --no-legend 2>/dev/null"},
    {"SYSTEMD", "timers", "systemctl list-timers --all --no-pager 2>/dev/null"},
    {"SYSTEMD", "timer_files", "systemctl list-unit-files --type=timer --no-pager --no-legend 2>/dev/null"},
    {"SYSTEMD", "journal_err", "{} journalctl -p err --since '24h ago' --no-pager -n 100 2>/dev/null"},
};

// Both forms use the same id, so readers find the sshd settings under one name whichever form ran.
constexpr ScriptCommand kSshdConfigAsRoot = {"SECURITY", "sshd_config", "sshd -T 2>/dev/null | head -200"};
constexpr ScriptCommand kSshdConfigViaSudo = {"SECURITY", "sshd_config", "{} sshd -G 2>/dev/null | head -200"};

constexpr ScriptCommand kSudoCommands[] = {
    {"SECURITY", "sudoers", "{} cat /etc/sudoers 2>/dev/null"},
    {"SECURITY", "sudoers_d", "{} ls /etc/sudoers.d/ 2>/dev/null && {} cat /etc/sudoers.d/* 2>/dev/null"},
    {"LOGS", "dmesg_err", "{} dmesg -T --level=err,warn 2>/dev/null | tail -100"},
};

constexpr ScriptCommand kLvmCommands[] = {
    {"STORAGE", "pvs", "{} pvs 2>/dev/null"},
    {"STORAGE", "vgs", "{} vgs 2>/dev/null"},
    {"STORAGE", "lvs", "{} lvs 2>/dev/null"},
};

// The tools are joined by ";" so that each is tried whether or not the others are installed. The
// recorded exit status is that of the final head, so it says nothing about the firewall tools.
constexpr ScriptCommand kFirewallCommand = {
    "SECURITY", "firewall",
    "{} firewall-cmd --list-all-zones 2>/dev/null; {} ufw status verbose 2>/dev/null; {} nft list ruleset 2>/dev/null "
    "| head -200; {} iptables -L -n --line-numbers 2>/dev/null | head -200"};

constexpr ScriptCommand kSelinuxCommand = {"SECURITY", "selinux", "getenforce 2>/dev/null; sestatus 2>/dev/null"};
constexpr ScriptCommand kApparmorCommand = {"SECURITY", "apparmor", "{} aa-status 2>/dev/null"};

constexpr ScriptCommand kLateCommands[] = {
    {"NTP", "time_sync", "timedatectl 2>/dev/null; chronyc tracking 2>/dev/null || ntpq -p 2>/dev/null"},
    {"SCHEDULER", "cron_spool",
     "for u in $({} ls /var/spool/cron/ 2>/dev/null); do echo \"--- $u crontab ---\"; {} crontab -l -u \"$u\" "
     "2>/dev/null | grep -v '^#' | grep -v '^$' | head -30; done"},
    {"SCHEDULER", "crontab_sys", "cat /etc/crontab 2>/dev/null | grep -v '^#' | grep -v '^$'"},
    {"SCHEDULER", "cron_d",
     "ls /etc/cron.d/ 2>/dev/null && for f in /etc/cron.d/*; do echo \"--- $(basename $f) ---\"; cat \"$f\" "
     "2>/dev/null | grep -v '^#' | grep -v '^$' | head -20; done"},
    {"SCHEDULER", "anacrontab", "cat /etc/anacrontab 2>/dev/null | grep -v '^#' | grep -v '^$'"},
    {"SCHEDULER", "cron_periodic",
     "for d in hourly daily weekly monthly; do echo \"--- /etc/cron.$d ---\"; ls -la /etc/cron.$d/ 2>/dev/null | "
     "head -20; done"},
};

constexpr ScriptCommand kDockerCommand = {
    "CONTAINER", "docker_ps",
    "docker ps -a --format 'table {{.Names}}\\t{{.Status}}\\t{{.Ports}}' 2>/dev/null | head -50"};
constexpr ScriptCommand kPodmanCommand = {
    "CONTAINER", "podman_ps",
    "podman ps -a --format 'table {{.Names}}\\t{{.Status}}\\t{{.Ports}}' 2>/dev/null | head -50"};

constexpr ScriptCommand kDpkgCommand = {
    "PACKAGE", "pkg_list", "dpkg-query -W --showformat='${Package} ${Version}\\n' 2>/dev/null | sort | head -3000"};
constexpr ScriptCommand kRpmCommand = {
    "PACKAGE", "pkg_list", "rpm -qa --qf '%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}\\n' 2>/dev/null | sort | head -3000"};

// "-S" makes sudo read the password from its standard input and "-p ''" keeps the prompt text out
// of the output. Each call gets its own echo, so none of them consumes the script's own input.
constexpr std::string_view kPasswordPrefix = "echo \"$__SP\" | sudo -S -p ''";
// With "-n" sudo fails at once when a password is needed; a prompt would stall the whole script.
constexpr std::string_view kNoPasswordPrefix = "sudo -n";
constexpr std::string_view kDotFiles[] = {".bashrc", ".bash_profile", ".profile"};

// Replaces each "{}" and copies the rest as it is. A plain search is used instead of fmt because
// the docker and podman lines contain "{{.Names}}", which fmt would read as its own syntax. The
// reserve allows for four prefixes, the number in the firewall line.
std::string with_prefix(std::string_view line, std::string_view prefix) {
  std::string out;
  out.reserve(line.size() + 4 * prefix.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t hole = line.find("{}", at);
    if (hole == std::string_view::npos) break;
    out.append(line.substr(at, hole - at));
    out.append(prefix);
    at = hole + 2;
  }
  out.append(line.substr(at));
  return out;
}

void append_block(std::string& script, const ScriptCommand& c, std::string_view prefix) {
  script += fmt::format("echo '{}{}###'\n", kSectionMarker, c.section);
  script += fmt::format("echo '{}{}###'\n", kCmdMarker, c.cmd_id);
  script += with_prefix(c.line, prefix);
  script += '\n';
  // This must directly follow the command, because any command in between would replace $?. The
  // quotes close around $? so that the shell expands it: status 1 prints "###RC:1###". For a
  // pipeline it is the last stage's status.
  script += fmt::format("echo '{}'$?'###'\n", kRcMarker);
  script += fmt::format("echo '{}'\n", kCmdEndMarker);
}

// Prints one section marker, then a user marker and several titled parts per user. There are no
// command or exit status markers here, so the parser makes one entry per user. The fmt strings
// double the braces meant for awk.
void append_user_block(std::string& script, const CollectorCaps& caps, std::string_view p) {
  script += fmt::format("echo '{}{}###'\n", kSectionMarker, kUserDetailSection);
  for (const auto& user : caps.users) {
    const std::string name_dq = escape_for_double_quotes(user.name);
    const std::string home = escape_for_double_quotes(user.home);
    script += fmt::format("echo '{}{}###'\n", kUserMarker, escape_for_single_quotes(user.name));
    for (auto f : kDotFiles) {
      // When the prefix is the password form, each test is a pipeline whose status is sudo's, and
      // "!" negates that whole pipeline. Symbolic links are skipped because cat, running with the
      // prefix's rights, would print whatever file they point to.
      script += fmt::format(
          "if {0} test -f \"{1}/{2}\" 2>/dev/null && ! {0} test -L \"{1}/{2}\" 2>/dev/null; then echo '--- {2} ---'; "
          "{0} cat \"{1}/{2}\" 2>/dev/null | head -100; fi\n",
          p, home, f);
    }
    // Awk prints the line number, the first field and the last field. A line "ssh-ed25519 KEY
    // laptop" as the first one gives "1: ssh-ed25519 laptop", leaving the key out; with no
    // trailing comment the last field is the key itself.
    script += fmt::format(
        "if {0} test -f \"{1}/.ssh/authorized_keys\" 2>/dev/null; then echo '--- authorized_keys ---'; {0} awk "
        "'{{print NR\": \"$1\" \"$NF}}' \"{1}/.ssh/authorized_keys\" 2>/dev/null | head -20; fi\n",
        p, home);
    // This title and the next are printed unconditionally, so a user without a crontab or
    // processes still yields a non-empty entry.
    script += fmt::format(
        "echo '--- crontab ---'; {} crontab -l -u \"{}\" 2>/dev/null | grep -v '^#' | grep -v '^$' | head -30\n", p,
        name_dq);
    script += fmt::format(
        "echo '--- processes ---'; ps -u \"{}\" -o pid,%cpu,%mem,comm --no-headers 2>/dev/null | head -20\n", name_dq);
  }
  script += fmt::format("echo '{}'\n", kCmdEndMarker);
}

// The text between a marker's start and its closing "###", when `line` is that marker
// and at least `min_len` bytes long.
std::optional<std::string_view> marker_value(std::string_view line, std::string_view start, std::size_t min_len) {
  // Callers pass the marker's length plus 3 for the closing "###", such as 11 + 3 = 14 for a
  // section, so the subtraction cannot go below zero. An empty value is accepted: "###CMD:###"
  // gives "".
  if (line.size() < min_len || !line.starts_with(start) || !line.ends_with("###")) return std::nullopt;
  return line.substr(start.size(), line.size() - start.size() - 3);
}

// Accepts decimal digits with an optional leading "+". Empty text, other characters and values
// beyond 32 bits give no status, which the parser treats like a failure when the output is empty
// too.
std::optional<std::uint32_t> read_exit_status(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string escape_for_double_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // These four characters keep a special meaning between double quotes, so "a$b" becomes "a\$b"
    // and is not expanded.
    if (c == '"' || c == '$' || c == '`' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string escape_for_single_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A backslash does not escape inside single quotes, so the word is closed, an escaped quote is
    // added and the word is reopened: o'neil becomes o'\''neil.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out;
}

// Must be true exactly when sudo_prefix_of returns the password form. Otherwise the script would
// wait for a line nobody sends, or use an unset __SP. A password that is present but empty still
// counts.
bool script_reads_password(const CollectorCaps& caps) { return caps.sudo && !caps.root && caps.sudo_password; }

std::string sudo_prefix_of(const CollectorCaps& caps) {
  if (caps.root || !caps.sudo) return {};
  if (caps.sudo_password) return std::string(kPasswordPrefix);
  return std::string(kNoPasswordPrefix);
}

std::string build_collection_script(const CollectorCaps& caps) {
  const std::string prefix = sudo_prefix_of(caps);
  // The C locale keeps tool output in one language and number format, and cat as pager stops a
  // tool from waiting for a key press.
  std::string script = "export LANG=C LC_ALL=C SYSTEMD_PAGER=cat PAGER=cat TERM=dumb\n";
  // Comes before all the commands so that none of them can take the password line from standard
  // input. The empty IFS and "-r" keep outer blanks and backslashes in the password. The variable
  // is not exported here.
  if (script_reads_password(caps)) script += "IFS= read -r __SP\n";

  for (const auto& c : kAlwaysCommands) append_block(script, c, prefix);
  if (caps.systemd)
    for (const auto& c : kSystemdCommands) append_block(script, c, prefix);
  // Root alone does not open this group: the sudo flag must be set as well, and then the prefix is
  // empty. LVM is nested here, so the lvm flag has no effect without sudo.
  if (caps.sudo) {
    append_block(script, caps.root ? kSshdConfigAsRoot : kSshdConfigViaSudo, prefix);
    for (const auto& c : kSudoCommands) append_block(script, c, prefix);
    if (caps.lvm)
      for (const auto& c : kLvmCommands) append_block(script, c, prefix);
    append_block(script, kFirewallCommand, prefix);
  }
  if (caps.selinux) append_block(script, kSelinuxCommand, prefix);
  if (caps.apparmor) append_block(script, kApparmorCommand, prefix);
  for (const auto& c : kLateCommands) append_block(script, c, prefix);
  if (caps.docker) append_block(script, kDockerCommand, prefix);
  if (caps.podman) append_block(script, kPodmanCommand, prefix);

  append_user_block(script, caps, prefix);
  // An absent or different package manager name adds no package list. Both forms share the id
  // "pkg_list".
  if (caps.pkg == "dpkg")
    append_block(script, kDpkgCommand, prefix);
  else if (caps.pkg == "rpm")
    append_block(script, kRpmCommand, prefix);
  // The parser has no case for this line; it arrives after a closing marker, when nothing is being
  // captured, and is dropped.
  script += fmt::format("echo '{}'\n", kCollectDoneMarker);
  return script;
}

// A state machine over lines: a command or user marker starts capturing, other lines fill the
// buffer, and an exit status or closing marker ends it. The command, stderr_text and duration_ms
// fields of the entries stay at their defaults.
std::vector<CollectorEntry> parse_collection_output(std::string_view output) {
  std::vector<CollectorEntry> entries;
  std::string section;
  std::string cmd_id;
  std::string buffer;
  bool capturing = false;
  // The user block has no command markers: each "###USER:" line opens one user's
  // entry, which the next user line or the block's "###CMDEND###" closes.
  std::optional<std::string> user;

  // Does nothing when no user is open, so every branch that may end a user can call it freely.
  // User entries carry no exit code, and their status depends only on whether text was captured.
  auto close_user = [&] {
    if (!user) return;
    CollectorEntry e;
    e.section = kUserDetailSection;
    e.cmd_id = std::string(kUserDetailCmdPrefix) + *user;
    e.stdout_text = std::string(core::trim_white_space(buffer));
    e.truncated = e.stdout_text.size() >= kTruncatedOutputBytes;
    e.status = e.stdout_text.empty() ? EvidenceStatus::of(EvidenceStatus::Kind::NoOutput) : EvidenceStatus::ok();
    entries.push_back(std::move(e));
    user.reset();
    buffer.clear();
    capturing = false;
  };

  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t nl = output.find('\n', at);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view raw = output.substr(at, nl - at);
    at = nl + 1;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    // Markers are matched on the trimmed line, but the buffer receives the raw one, so the
    // indentation of listings such as lsblk survives.
    const std::string_view line = core::trim_white_space(raw);

    if (auto v = marker_value(line, kSectionMarker, 14)) {
      close_user();
      section = std::string(*v);
    } else if (auto v = marker_value(line, kCmdMarker, 10)) {
      close_user();
      cmd_id = std::string(*v);
      // Text of a command that never printed its exit status is discarded here, so a command cut
      // short leaves no entry.
      buffer.clear();
      capturing = true;
    } else if (auto v = marker_value(line, kRcMarker, 9)) {
      // An exit status line before the first command marker, or while a user is open, makes no
      // entry.
      if (!cmd_id.empty() && !user) {
        const std::optional<std::uint32_t> rc = read_exit_status(*v);
        CollectorEntry e;
        e.section = section;
        e.cmd_id = cmd_id;
        e.stdout_text = std::string(core::trim_white_space(buffer));
        if (rc) e.exit_code = static_cast<std::int32_t>(*rc);
        e.truncated = e.stdout_text.size() >= kTruncatedOutputBytes;
        // Either some output or exit status 0 is enough for Ok. A grep that matches nothing exits
        // 1 with no text and becomes NoOutput; the same exit code with text stays Ok, and the code
        // is kept in the entry.
        const bool failed = e.stdout_text.empty() && (!rc || *rc != 0);
        e.status = failed ? EvidenceStatus::of(EvidenceStatus::Kind::NoOutput) : EvidenceStatus::ok();
        entries.push_back(std::move(e));
      }
      capturing = false;
    } else if (line == kCmdEndMarker) {
      close_user();
      capturing = false;
    } else if (section == kUserDetailSection && marker_value(line, kUserMarker, 11)) {
      close_user();
      user = std::string(*marker_value(line, kUserMarker, 11));
      buffer.clear();
      capturing = true;
    } else if (capturing) {
      // The newline goes between lines, so leading blank lines disappear while blank lines further
      // down are kept.
      if (!buffer.empty()) buffer += '\n';
      buffer.append(raw);
    }
  }
  // Output that stops in the middle of a user still yields that user's entry with the text so far,
  // unlike an unfinished command.
  close_user();
  return entries;
}

// The names must match those in the command tables; a renamed id silently falls to its section's
// general class. Within SYSTEM, df gives 2, uname 0 and fstab 1.
std::uint8_t freshness_class_of(std::string_view section, std::string_view cmd_id) {
  if (section == "SYSTEM") {
    if (cmd_id == "hostname" || cmd_id == "uname" || cmd_id == "os_release") return 0;
    if (cmd_id == "df" || cmd_id == "free" || cmd_id == "uptime" || cmd_id == "file_nr") return 2;
    return 1;
  }
  if (section == "IDENTITY" || section == "PACKAGE") return 0;
  if (section == "NETWORK") return cmd_id == "ss" ? 2 : 1;
  if (section == "SYSTEMD") return cmd_id == "journal_err" ? 2 : 1;
  if (section == "PROCESS") return 2;
  if (section == "STORAGE" || section == "SECURITY" || section == "SCHEDULER" || section == "NTP" ||
      section == "USER_DETAIL")
    return 1;
  // LOGS and CONTAINER end up here, as does any unknown section, so new evidence counts as quickly
  // stale until it is given a class.
  return 2;
}

}  // namespace halvane::diag
