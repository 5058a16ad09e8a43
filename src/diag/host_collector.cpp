/*
 * Collects facts from one server over its session and returns them as entries with a manifest.
 * collect_host_facts checks the environment switch, probes capabilities, runs one large script
 * built from them and parses its output; it turns to collect_minimal_facts when the switch is off,
 * the session is shell-only or the script fails. The capabilities found by the probe travel
 * through all later steps, carrying the sudo password until manifest_of clears it. The start time
 * is passed along as well, so the reported duration covers everything tried before a fallback.
 */
#include "diag/host_collector.h"

#include "core/log.h"
#include "core/text.h"
#include "core/time_text.h"
#include "core/white_space.h"
#include "ssh/sudo_broker.h"
#include "store/ssh_settings.h"

#include <fmt/format.h>

#include <cstdlib>

namespace halvane::diag {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::string_view yes_no(bool b) { return b ? "true" : "false"; }

// The order of the tests matters: parse_capabilities sets sudo for root and the probe reports it
// in password mode too, so testing caps.sudo first would call all three cases "nopasswd".
std::string sudo_mode_text(const CollectorCaps& caps) {
  if (caps.root) return "root";
  if (caps.sudo_password) return "password";
  if (caps.sudo) return "nopasswd";
  return "none";
}

std::string pkg_text(const std::optional<std::string>& pkg) {
  return pkg ? fmt::format("Some(\"{}\")", *pkg) : std::string("None");
}

// An unset variable gives nullopt and a set but empty one gives an empty view;
// full_collection_allowed refuses both. The view points into the process environment, so use it
// before the environment can change.
std::optional<std::string_view> switch_value_from_env() {
  const char* raw = std::getenv(kFullCollectorSwitch);
  if (!raw) return std::nullopt;
  return std::string_view(raw);
}

// The defaults are read only when the instance has no settings of its own. Settings that exist
// with an empty password end in nullopt without a look at the defaults, and so does a target
// without an instanceId.
asio::awaitable<std::optional<std::string>> stored_sudo_password(const SessionTarget& target) {
  if (!target.instanceId) co_return std::nullopt;
  std::optional<store::SSHSettings> settings = co_await store::find_instance_ssh_settings_locked(*target.instanceId);
  if (!settings) settings = co_await store::read_ssh_defaults_locked();
  if (settings->password.empty()) co_return std::nullopt;
  co_return settings->password;
}

// The manifest of a finished collection; the password stays with the caller.
CollectorManifest manifest_of(const SessionTarget& target, CollectorCaps caps, std::uint64_t total, std::uint64_t ok,
                              std::uint64_t elapsed_ms) {
  // Clears the parameter's own value before it goes into the manifest. A caller that still needs
  // the password must copy it before moving its caps in here.
  caps.sudo_password.reset();
  CollectorManifest m;
  m.host = target.instanceName;
  m.user = target.user;
  m.collected_at = core::local_time_secs(std::chrono::system_clock::now());
  m.caps = std::move(caps);
  m.total = total;
  m.ok = ok;
  // Cannot wrap below zero: both callers count ok over the same entries whose number they pass as
  // total.
  m.failed = total - ok;
  m.elapsed_ms = elapsed_ms;
  return m;
}

}  // namespace

// The whole value must match, so "Yes" and "TRUE" pass while " true", "2" and an empty value do
// not.
bool full_collection_allowed(std::optional<std::string_view> switch_value) {
  if (!switch_value || !core::is_valid_utf8(*switch_value)) return false;
  const std::string v = core::ascii_lower(*switch_value);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string capability_script(bool with_password) {
  const std::string_view read_line = with_password ? "IFS= read -r __SP" : "";
  // The passwordless attempt comes first, so a server that needs no password reports nopasswd even
  // when one is stored, and that password is then not kept as verified. The password form pipes
  // the line read from standard input to sudo; -p '' keeps a prompt from being printed.
  const std::string_view sudo_line =
      with_password
          ? "if sudo -n true 2>/dev/null; then echo 'HAS_SUDO=1'; echo 'SUDO_MODE=nopasswd'; elif echo \"$__SP\" | "
            "sudo -S -p '' true 2>/dev/null; then echo 'HAS_SUDO=1'; echo 'SUDO_MODE=password'; fi"
          : "sudo -n true 2>/dev/null && echo 'HAS_SUDO=1' && echo 'SUDO_MODE=nopasswd'";
  // The marker and KEY=value lines are what parse_capabilities matches, so change both together.
  // If rpm and dpkg-query both exist, two PKG lines are printed and the parser keeps the later
  // one, dpkg. The awk filter keeps root and UIDs from 1000 up that have a home and a usable
  // shell: UID 1001 with /bin/bash is listed, UID 33 with /usr/sbin/nologin is not.
  const std::string_view lines[] = {
      "export LANG=C LC_ALL=C",
      read_line,
      "echo '###CAP_START###'",
      "echo \"WHOAMI=$(id -un)\"",
      "echo \"UID=$(id -u)\"",
      "[ -d /run/systemd/system ] && echo 'HAS_SYSTEMD=1'",
      sudo_line,
      "command -v getenforce >/dev/null 2>&1 && echo 'HAS_SELINUX=1'",
      "command -v aa-status >/dev/null 2>&1 && echo 'HAS_APPARMOR=1'",
      "command -v docker >/dev/null 2>&1 && echo 'HAS_DOCKER=1'",
      "command -v podman >/dev/null 2>&1 && echo 'HAS_PODMAN=1'",
      "command -v pvs >/dev/null 2>&1 && echo 'HAS_LVM=1'",
      "command -v rpm >/dev/null 2>&1 && echo 'PKG=rpm'",
      "command -v dpkg-query >/dev/null 2>&1 && echo 'PKG=dpkg'",
      "command -v timedatectl >/dev/null 2>&1 && echo 'HAS_TIMEDATECTL=1'",
      "command -v chronyc >/dev/null 2>&1 && echo 'HAS_CHRONY=1'",
      "echo '###CAP_USERS###'",
      "awk -F: '$7 !~ /(nologin|false|sync|shutdown|halt)$/ && ($3 >= 1000 || $3 == 0) && $6 != \"\" "
      "{print $1\":\"$6}' /etc/passwd 2>/dev/null | head -30",
      "echo '###CAP_END###'",
  };
  std::string script;
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    if (i) script += '\n';
    script.append(lines[i]);
  }
  return script;
}

// Reads line by line in two phases: flags until the users marker, then name:home pairs until the
// end marker. Unknown lines, the start marker among them, are ignored, so a login banner before
// the output does no harm unless a line equals a flag.
CollectorCaps parse_capabilities(std::string_view output, const std::optional<std::string>& stored_password) {
  CollectorCaps caps;
  bool password_mode = false;
  bool users_mode = false;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t nl = output.find('\n', at);
    // A last line without a newline runs to the end of the output; the position then lies past the
    // end and stops the loop.
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = output.substr(at, nl - at);
    at = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim_white_space(line);

    if (line == "###CAP_END###") break;
    if (line == "###CAP_USERS###") {
      users_mode = true;
      continue;
    }
    if (users_mode) {
      // Splits at the first colon: "deploy:/home/deploy" gives the name deploy and the home
      // /home/deploy. Lines without a colon, and users beyond kMaxCollectorUsers, are dropped.
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && caps.users.size() < kMaxCollectorUsers)
        caps.users.push_back(CollectorUser{std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
      continue;
    }
    // Whole lines are compared, so "UID=1000" cannot be taken for root.
    if (line == "UID=0")
      caps.root = true;
    else if (line == "HAS_SYSTEMD=1")
      caps.systemd = true;
    else if (line == "HAS_SUDO=1")
      caps.sudo = true;
    else if (line == "HAS_SELINUX=1")
      caps.selinux = true;
    else if (line == "HAS_APPARMOR=1")
      caps.apparmor = true;
    else if (line == "HAS_DOCKER=1")
      caps.docker = true;
    else if (line == "HAS_PODMAN=1")
      caps.podman = true;
    else if (line == "HAS_LVM=1")
      caps.lvm = true;
    else if (line == "SUDO_MODE=password")
      password_mode = true;
    else if (line.starts_with("PKG="))
      caps.pkg = std::string(line.substr(4));
  }
  // Root counts as having sudo even where the sudo command is not installed and the probe reported
  // none.
  if (caps.root) caps.sudo = true;
  // Needs both the server's report and a stored password, so a set sudo_password means that sudo
  // accepted it during the probe.
  if (password_mode && stored_password) caps.sudo_password = *stored_password;
  return caps;
}

// Runs the commands in turn, and one failure does not stop the rest: it becomes an entry holding
// the error text. The collection as a whole fails only when no command printed anything.
asio::awaitable<core::Result<HostCollection>> collect_minimal_facts(const ProbeRun& run, CollectorCaps caps,
                                                                    Clock::time_point start,
                                                                    const SessionTarget& target,
                                                                    std::string_view reason) {
  log::info(kCollectorLog, "[collector:minimal] {} collecting lightweight facts ({})", target.instanceName, reason);
  const std::optional<std::string> no_stdin;
  HostCollection collection;
  std::uint64_t ok = 0;
  for (const auto& row : MINIMAL_COMMANDS) {
    const auto began = Clock::now();
    const std::string command(row.command);
    core::Result<PreflightOutput> r = co_await run.bridge->preflight_exec(run.app, *run.ssh_state, target.sessionId,
                                                                          command, no_stdin, row.limit_ms);
    CollectorEntry e;
    e.section = row.section;
    e.cmd_id = row.cmd_id;
    e.command = command;
    e.duration_ms = ms_since(began);
    if (r.ok()) {
      const std::string_view out = core::trim_white_space(r->output);
      // The length tested is that of the trimmed output, in bytes. The marker is put on a line of
      // its own, and the flag tells later readers that text is missing.
      if (out.size() >= kTruncatedOutputBytes) {
        e.stdout_text = fmt::format("{}\n[truncated]", core::first_chars(out, kMinimalOutputKeepChars));
        e.truncated = true;
      } else {
        e.stdout_text = std::string(out);
      }
      e.exit_code = 0;
    } else {
      log::warn(kCollectorLog, "[collector:minimal] {} {} failed: {}", target.instanceName, row.cmd_id, logged_text(r.error()));
      e.stderr_text = r.error();
      e.status = EvidenceStatus::failed(r.error());
    }
    // Counts useful output, not status: a command that ran without error but printed nothing
    // counts as failed in the manifest. If two of the six print something, the manifest reads ok
    // 2, failed 4.
    if (!core::trim_white_space(e.stdout_text).empty()) ++ok;
    collection.entries.push_back(std::move(e));
  }
  if (ok == 0) co_return core::err("minimal collection failed: no useful command output");
  const std::uint64_t elapsed = ms_since(start);
  collection.manifest = manifest_of(target, std::move(caps), collection.entries.size(), ok, elapsed);
  log::info(kCollectorLog, "[collector:minimal] {} done: {}/{} ok, {}ms", target.instanceName, ok,
            collection.entries.size(), elapsed);
  co_return collection;
}

// Both parameters are taken by value so that the coroutine's frame owns them across every
// suspension. collect_minimal_facts takes references, which works here because each call is
// awaited at once while this frame is alive.
asio::awaitable<core::Result<HostCollection>> collect_host_facts(ProbeRun run, SessionTarget target) {
  const auto start = Clock::now();
  // No probe has run at this point, so the manifest gets default caps; they mean "not examined",
  // not that the server lacks these features.
  if (!full_collection_allowed(switch_value_from_env()))
    co_return co_await collect_minimal_facts(run, CollectorCaps{}, start, target, "audit-safe default");

  std::optional<std::string> stored = co_await stored_sudo_password(target);
  log::info(kCollectorLog, "[collector] {} detecting capabilities... (has_stored_pw={})", target.instanceName,
            yes_no(stored.has_value()));

  // A placeholder that is replaced before it is read: one of the two branches below runs, or both
  // when the attempt with the password fails.
  core::Result<PreflightOutput> probe = core::err("");
  if (stored) {
    // The newline completes the line that the script's read command waits for.
    const std::optional<std::string> input = *stored + "\n";
    probe = co_await run.bridge->preflight_exec(run.app, *run.ssh_state, target.sessionId, capability_script(true),
                                                input, kCapabilityProbeLimitMs);
    // This is a failed execution, not a refused password. When sudo refuses, the script carries on
    // to its end and its output just lacks the HAS_SUDO line.
    if (!probe.ok()) {
      log::warn(kCollectorLog, "[collector] {} capability detection with sudo password unavailable, retrying without: {}",
                target.instanceName, logged_text(probe.error()));
      // Leads into the passwordless attempt below and also keeps parse_capabilities from receiving
      // a password that was not tried.
      stored.reset();
    }
  }
  if (!stored) {
    const std::optional<std::string> no_stdin;
    probe = co_await run.bridge->preflight_exec(run.app, *run.ssh_state, target.sessionId, capability_script(false),
                                                no_stdin, kCapabilityProbeLimitMs);
    if (!probe.ok()) co_return core::err(fmt::format("capability detection failed: {}", probe.error()));
  }

  CollectorCaps caps = parse_capabilities(probe->output, stored);
  log::info(kCollectorLog,
            "[collector] {} caps: systemd={} sudo={} root={} selinux={} docker={} lvm={} pkg={} users={} sudo_mode={}",
            target.instanceName, yes_no(caps.systemd), yes_no(caps.sudo), yes_no(caps.root), yes_no(caps.selinux),
            yes_no(caps.docker), yes_no(caps.lvm), pkg_text(caps.pkg), caps.users.size(), sudo_mode_text(caps));

  const std::optional<std::pair<std::string, std::uint16_t>> host_port =
      co_await run.bridge->session_host_port(target.sessionId);
  // When the session's address is unknown, the level cannot be looked up and the full script is
  // tried; if that fails, the fallback below still applies.
  if (host_port) {
    const std::string server_key = fmt::format("{}:{}", host_port->first, host_port->second);
    const std::uint8_t level = co_await run.bridge->exec_capability(server_key);
    if (level == kShellOnlyExecLevel)
      co_return co_await collect_minimal_facts(run, std::move(caps), start, target, "shell-only session");
  }

  const std::string script = build_collection_script(caps);
  log::info(kCollectorLog, "[collector] {} collecting (script {}B)...", target.instanceName, script.size());
  std::optional<std::string> script_input;
  // Standard input is given only when the script will read it, and the password is the one the
  // probe confirmed, not the stored value as such.
  if (script_reads_password(caps)) script_input = *caps.sudo_password + "\n";
  core::Result<PreflightOutput> run_out = co_await run.bridge->preflight_exec(
      run.app, *run.ssh_state, target.sessionId, script, script_input, kCollectionScriptLimitMs);
  if (!run_out.ok()) {
    log::warn(kCollectorLog, "[collector] {} full collection failed, falling back to lightweight facts: {}",
              target.instanceName, logged_text(run_out.error()));
    co_return co_await collect_minimal_facts(run, std::move(caps), start, target, "full collection failed");
  }

  HostCollection collection;
  collection.entries = parse_collection_output(run_out->output);
  std::uint64_t ok = 0;
  // Here ok follows each entry's status, whereas the minimal collection counts entries with
  // output.
  for (const auto& e : collection.entries)
    if (e.status.is_ok()) ++ok;
  const std::uint64_t elapsed = ms_since(start);
  // Must be copied before caps is moved into manifest_of, which clears the password; taken
  // afterwards it would be lost and nothing would be published.
  const std::optional<std::string> verified = caps.sudo_password;
  collection.manifest = manifest_of(target, std::move(caps), collection.entries.size(), ok, elapsed);
  log::info(kCollectorLog, "[collector] {} done: {}/{} ok, {}ms (exec={}ms, raw={}B)", target.instanceName, ok,
            collection.entries.size(), elapsed, run_out->elapsed_ms, run_out->output.size());

  // Set only if the probe reported password mode, so root and nopasswd servers publish nothing.
  if (verified) {
    std::string scope;
    // A saved instance is scoped by its id and user. Without an id, or with an empty one, the
    // scope is built from host, port and user, with port 22 when the session's address is unknown.
    if (target.instanceId && !target.instanceId->empty()) {
      scope = ssh::sudo_instance_scope(*target.instanceId, target.user);
    } else {
      const std::uint16_t port = host_port ? host_port->second : 22;
      scope = ssh::sudo_host_scope(target.connectedHost, port, target.user);
    }
    co_await ssh::publish_verified_sudo_password(run.bridge->sudo_broker(), scope, *verified,
                                                 ssh::SudoPasswordSource::VerifiedCollector);
  }
  co_return collection;
}

}  // namespace halvane::diag
