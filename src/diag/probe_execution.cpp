/*
 * Groups a plan by SSH session and starts one task per session; that task answers a probe from the
 * cache or spawns a probe task for it. The tasks of one call meet in a shared CallState, where
 * they count progress and record results, while a SessionWork holds the permits and the bridge of
 * one session. A probe task runs its command, may repeat it under sudo, then stores, reports and
 * records the result, in that order. The caller waits for the tasks up to the deadline, cancels
 * what is left, waits again, and then takes the results out.
 */
#include "diag/probe_execution.h"

#include "core/async_sync.h"
#include "core/log.h"
#include "core/text.h"
#include "core/white_space.h"
#include "diag/probe_catalog.h"
#include "diag/task_group.h"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

namespace halvane::diag {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Matched at the start of the command. An entry that ends in a blank demands the whole word: "ss "
// takes "ss -tlnp" but not "ssh host".
constexpr std::string_view kReadOnlyDiagnosticPrefixes[] = {
    "crontab -l", "crontab -u", "journalctl", "systemctl status", "systemctl show", "systemctl list",
    "systemctl is-active", "systemctl is-enabled", "systemctl cat", "ss ", "lsof ", "netstat ", "ip ",
    "iptables -S", "iptables -L", "iptables -n", "ip6tables -S", "ip6tables -L", "nft list", "firewall-cmd --list",
    "firewall-cmd --get", "dmidecode", "lspci", "lsblk", "lsusb", "lscpu", "lvs", "vgs", "pvs", "lvdisplay",
    "vgdisplay", "pvdisplay", "df ", "du ", "cat ", "head ", "tail ", "less ", "more ", "grep ", "egrep ", "fgrep ",
    "find ", "ls ", "ls\t", "stat ", "file ", "readlink ", "wc ", "sort ", "uniq ", "awk ", "sed -n", "ps ",
    "top -b", "free ", "uptime", "vmstat", "iostat", "mpstat", "sar ", "dstat", "docker ps", "docker inspect",
    "docker logs", "docker images", "docker stats", "docker info", "docker version", "docker compose ps",
    "docker compose logs", "sshd -T", "sshd -t", "auditctl -l", "ausearch", "aureport", "getenforce", "sestatus",
    "timedatectl", "hostnamectl", "localectl", "last ", "lastlog", "who ", "w ", "id ", "groups ", "getfacl ",
    "getent ", "sysctl ",
};
// Pins the count, because a lost comma would silently join two neighbouring literals into one
// entry that matches neither command.
static_assert(std::size(kReadOnlyDiagnosticPrefixes) == 90);

// Searched for anywhere in the command, so a later stage of a pipeline counts as well. A hit
// inside a longer word refuses too: "grep tcp /etc/services" contains "cp ". A refusal costs only
// the sudo retry; the first attempt's result stands.
constexpr std::string_view kMutatingCommandPatterns[] = {
    "rm ", "rm\t", "rmdir", "mv ", "cp ", "tee ", "chmod ", "chown ", ">>", "> ", ">\t", "systemctl start",
    "systemctl stop", "systemctl restart", "systemctl enable", "systemctl disable", "crontab -e", "crontab -r",
    "kill ", "pkill ", "killall ", "yum ", "dnf ", "apt ", "apt-get ", "rpm ", "dpkg ", "pip ", "pip3 ", "npm ",
    "pnpm ", "yarn ", "useradd", "userdel", "usermod", "groupadd", "groupdel", "passwd", "visudo", "vipw", "mkfs",
    "fdisk", "parted", "mount ", "umount ", "dd ", "truncate ", "reboot", "shutdown", "poweroff", "halt", "-delete",
    "-exec",
};
static_assert(std::size(kMutatingCommandPatterns) == 53);

// An "adhoc:" key has no catalog row, so it sorts among the tier 1 probes and not at the end.
std::uint8_t tier_of(std::string_view key) {
  const ProbeSpec* spec = find_probe_spec(key);
  return spec ? spec->tier : 1;
}

// A key without a row is not heavy, so an ad-hoc command needs just the ordinary probe permit.
bool is_heavy(std::string_view key) {
  const ProbeSpec* spec = find_probe_spec(key);
  return spec && spec->heavy;
}

bool mentions_denial(std::string_view text) {
  const std::string lower = core::ascii_lower(text);
  return lower.find("permission denied") != std::string::npos || lower.find("not permitted") != std::string::npos ||
         lower.find("operation not permitted") != std::string::npos;
}

// What one call shares with its tasks.
struct CallState {
  // Held here so that the handles live as long as the last task that shares this state.
  ProbeRun run;
  std::string label;
  // A session task keeps its permit until its probes have ended. A fifth session waits for one
  // while the common deadline keeps running.
  core::AsyncSemaphore run_limiter{4};
  std::atomic<std::uint64_t> completed{0};
  std::uint64_t total = 0;
  // Guards results.
  std::mutex results_m;
  std::vector<ProbeResult> results;

  void record(ProbeResult r) {
    std::lock_guard g(results_m);
    results.push_back(std::move(r));
  }
};

// Shared by a session's task and its probe tasks, so the limits below apply per session and not
// across servers.
struct SessionWork {
  SessionTarget session;
  std::vector<PlannedProbe> probes;
  // Null until the session task has its run permit. It is set before the first probe task is
  // spawned, and those tasks use it without a check.
  std::shared_ptr<PreflightBridge> bridge;
  core::AsyncSemaphore probe_limiter{3};
  core::AsyncSemaphore heavy_limiter{1};
};

// fetch_add returns the old count, so adding one gives each caller its own number: the third of
// five probes reports 3/5, whichever task gets there.
void report_progress(CallState& call, bool cached) {
  const std::uint64_t done = call.completed.fetch_add(1) + 1;
  const std::string detail = cached ? fmt::format("{} ({}/{}, 캐시)", call.label, done, call.total)
                                    : fmt::format("{} ({}/{})", call.label, done, call.total);
  emit_preflight_progress(call.run.app.events, "exec", detail, done, call.total);
}

// Rewrites the result in place. When the retry is not allowed the result stays as it was; when it
// fails, the status and output of the first attempt stay and just the error texts and the duration
// change.
asio::awaitable<void> retry_with_sudo(CallState& call, SessionWork& work, const PlannedProbe& probe,
                                      ProbeResult& result) {
  // The prefix test looks at the very first character, so leading white space has to go before it.
  const std::string trimmed(core::trim_white_space(probe.command));
  if (!sudo_retry_allowed(trimmed)) co_return;
  // With -n sudo fails at once where it would otherwise ask for a password, which suits a command
  // that gets no input.
  const std::string retry = fmt::format("sudo -n {}", trimmed);
  log::info(kPreflightLog, "[v3a-sudo-retry] PERMISSION_DENIED for '{}' on {}, retrying: '{}'",
            logged_text(probe.command), logged_text(probe.target), logged_text(retry));
  const std::optional<std::string> no_stdin;
  const auto start = Clock::now();
  core::Result<PreflightOutput> r = co_await work.bridge->preflight_exec(
      call.run.app, *call.run.ssh_state, work.session.sessionId, retry, no_stdin, kSudoRetryLimitMs);
  const std::uint64_t retry_ms = ms_since(start);
  // Covers both attempts: 400 ms for the denied run and 200 ms for the retry give 600.
  const std::uint64_t total_ms = result.duration_ms + retry_ms;
  if (r.ok()) {
    log::info(kPreflightLog, "[v3a-sudo-retry] SUCCESS for '{}' on {} ({}ms)", logged_text(retry),
              logged_text(probe.target), retry_ms);
    // Everything the denied attempt left behind is replaced, the error included, so the caller
    // sees an ordinary success and may cache it.
    result.status = ProbeStatus::Ok;
    result.stdout_text = truncate_middle(r->output);
    result.stderr_text = std::string(kSudoRetrySuccessNote);
    result.error.reset();
    result.exit_code = 0;
    result.duration_ms = total_ms;
    result.cache_age_s = 0;
    result.from_cache = false;
    co_return;
  }
  const std::string_view failure = sudo_failure_class(r.error());
  log::warn(kPreflightLog, "[v3a-sudo-retry] FAILED for '{}' on {}: {} ({})", logged_text(retry),
            logged_text(probe.target), failure, logged_text(r.error()));
  // A first attempt that succeeded but printed a denial carries no error text, so a fixed one
  // stands in for it.
  const std::string first_error = result.error ? *result.error : std::string("Permission denied");
  result.stderr_text = fmt::format("[sudo-retry] 원본: Permission denied → sudo 재시도 실패: {}", failure);
  result.error = fmt::format("{} (sudo 재시도 실패: {})", first_error, failure);
  result.duration_ms = total_ms;
}

// The probe is taken by value and the states by shared pointer because the coroutine outlives the
// loop iteration that spawned it; a reference to the loop's data could dangle.
asio::awaitable<void> run_probe_task(std::shared_ptr<CallState> call, std::shared_ptr<SessionWork> work,
                                     PlannedProbe probe) {
  // Held to the end of the task, so a sudo retry runs under the same permit.
  core::AsyncSemaphore::Permit permit = co_await work->probe_limiter.acquire();
  core::AsyncSemaphore::Permit heavy;
  // Taken second in every probe task. The holder of the heavy permit therefore already has its
  // probe permit and can finish, so the two limits cannot block each other. A waiting heavy probe
  // does occupy one of the three places.
  if (is_heavy(probe.probe_key)) heavy = co_await work->heavy_limiter.acquire();

  const std::optional<std::string> no_stdin;
  // Started after the permits are in hand, so the duration leaves out the time spent queueing.
  const auto start = Clock::now();
  core::Result<PreflightOutput> r = co_await work->bridge->preflight_exec(
      call->run.app, *call->run.ssh_state, work->session.sessionId, probe.command, no_stdin, probe.timeout_ms);
  ProbeResult result;
  result.target = probe.target;
  result.probe_key = probe.probe_key;
  result.command = probe.command;
  result.category = probe.category;
  result.duration_ms = ms_since(start);
  if (r.ok()) {
    result.status = ProbeStatus::Ok;
    result.stdout_text = truncate_middle(r->output);
    result.exit_code = 0;
  } else {
    // The failure arrives as text, so a timeout is told from other errors by that word alone.
    result.status = r.error().find("timeout") != std::string::npos ? ProbeStatus::Timeout : ProbeStatus::Error;
    result.error = r.error();
  }

  bool denied = result.status == ProbeStatus::Error && result.error && mentions_denial(*result.error);
  // A command can succeed and still print a denial for part of what it visited, as du does on a
  // closed directory, so the output is searched as well. A timeout is not retried.
  if (!denied && result.status != ProbeStatus::Timeout) {
    denied = mentions_denial(result.stdout_text) || (result.stderr_text && mentions_denial(*result.stderr_text));
  }
  if (denied) co_await retry_with_sudo(*call, *work, probe, result);

  // Runs after the retry, so the root view is what gets cached, and before the result is moved
  // away below. A lifetime of 0, as ad-hoc and uncacheable probes have, stores nothing.
  if (result.status == ProbeStatus::Ok && probe.cache_ttl_s > 0)
    probe_cache_store(probe.target, probe.probe_key, result, probe.cache_ttl_s);
  report_progress(*call, false);
  call->record(std::move(result));
}

asio::awaitable<void> run_session_probe_task(std::shared_ptr<CallState> call, std::shared_ptr<SessionWork> work) {
  core::AsyncSemaphore::Permit run_permit;
  // Declared outside the try block so that the cleanup can reach it. It is still null if the
  // cancellation came while waiting for the run permit.
  std::shared_ptr<TaskGroup> probes;
  bool cancelled = false;
  try {
    run_permit = co_await call->run_limiter.acquire();
    work->bridge = call->run.bridge->derive_preflight_bridge_state();
    auto executor = co_await asio::this_coro::executor;
    probes = TaskGroup::create(executor);
    for (const auto& probe : work->probes) {
      // A hit takes no probe permit and starts no task, so it is recorded at once, ahead of slower
      // probes that were planned earlier.
      if (auto hit = probe_cache_lookup(probe.target, probe.probe_key)) {
        log::info(kPreflightLog, "[v3b-cache] HIT {}:{} age={}s", logged_text(probe.target),
                  logged_text(probe.probe_key), hit->cache_age_s);
        report_progress(*call, true);
        call->record(std::move(*hit));
        continue;
      }
      probes->spawn(run_probe_task(call, work, probe));
    }
    co_await probes->wait();
  } catch (const boost::system::system_error& e) {
    // Cancellation surfaces as this error from a co_await. Other errors go on to the task group,
    // whose failure callback logs them.
    if (e.code() != asio::error::operation_aborted) throw;
    // Remembered in a flag because C++ does not allow co_await inside a catch handler.
    cancelled = true;
  }
  if (cancelled && probes) {
    // Cancelled at the deadline: stop this server's probes and wait until they have
    // let go of their permits and of this task's state.
    co_await asio::this_coro::reset_cancellation_state();
    // The reset above has to come first: in a coroutine still marked as cancelled, the wait below
    // would throw again at once.
    probes->cancel_all();
    co_await probes->wait();
  }
}

}  // namespace

// Probes with tiers 2, 1 and an ad-hoc one come out as 1, ad-hoc, 2. The session task spawns them
// in that order.
void sort_probes_by_catalog(std::vector<PlannedProbe>& probes) {
  std::stable_sort(probes.begin(), probes.end(), [](const PlannedProbe& a, const PlannedProbe& b) {
    return tier_of(a.probe_key) < tier_of(b.probe_key);
  });
}

// For 2,000 bytes the head is the first 750 and the tail starts at 1,250, so the 500 in between
// give way to the marker.
std::string truncate_middle(std::string_view text) {
  if (text.size() <= kTruncateWholeBytes) return std::string(text);
  const std::string_view head = core::cut_at_char_boundary(text, kTruncateKeepBytes);
  // Moves forward, never back, so the tail can be a little short: if a three-byte character covers
  // bytes 1,249 to 1,251 of 2,000, the tail starts at 1,252 and keeps 748.
  std::size_t tail_start = text.size() - kTruncateKeepBytes;
  while (tail_start < text.size() && !core::is_char_boundary(text, tail_start)) ++tail_start;
  return fmt::format("{}...\n[truncated]\n...{}", head, text.substr(tail_start));
}

// Expects a trimmed command. The cheap text tests come first and the analyser has the last word;
// one refusal at any stage ends it.
bool sudo_retry_allowed(std::string_view command) {
  if (command.starts_with("sudo ")) return false;
  if (command.find("| sudo ") != std::string_view::npos || command.find("&& sudo ") != std::string_view::npos)
    return false;
  for (auto pattern : kMutatingCommandPatterns)
    if (command.find(pattern) != std::string_view::npos) return false;
  // Looks at the start of the command alone: "df -h | head" is known by "df ". What follows the
  // first word is left to the pattern test above and the analyser below.
  bool known = false;
  for (auto prefix : kReadOnlyDiagnosticPrefixes)
    if (command.starts_with(prefix)) known = true;
  if (!known) return false;
  // The prefix lists are coarse ("sort " also writes with -o, "find " with -fprint):
  // root rights go only to what the analyser proves to be a read of no secret.
  if (auto refusal = unattended_read_refusal(command)) {
    log::info(kPreflightLog, "[v3a-sudo-retry] not retried: '{}': {}", logged_text(command), logged_text(*refusal));
    return false;
  }
  return true;
}

// The order decides when several texts occur: an error that asks for both a terminal and a
// password counts as SUDO_AUTH_REQUIRED. Lower-casing first makes the tests independent of case.
std::string_view sudo_failure_class(std::string_view error_text) {
  const std::string lower = core::ascii_lower(error_text);
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  if (has("password is required") || has("a password is required")) return "SUDO_AUTH_REQUIRED";
  if (has("not in the sudoers") || has("not allowed to execute")) return "SUDO_NOT_ALLOWED";
  if (has("a terminal is required") || has("must have a tty")) return "SUDO_REQUIRES_TTY";
  if (has("timeout")) return "SUDO_TIMEOUT";
  return "SUDO_EXEC_FAILED";
}

asio::awaitable<std::vector<ProbeResult>> execute_probe_plan(ProbeRun run, std::vector<PlannedProbe> plan,
                                                             std::vector<SessionTarget> sessions,
                                                             std::string progress_label, std::uint64_t budget_ms) {
  std::map<std::string, SessionTarget> by_name;
  // If two sessions share a name, the later one takes its probes.
  for (const auto& s : sessions) by_name[s.instanceName] = s;

  std::vector<std::shared_ptr<SessionWork>> groups;
  std::map<std::string, std::size_t> group_of;
  for (const auto& probe : plan) {
    auto s = by_name.find(probe.target);
    // A probe for a name without a session is dropped here and leaves no result.
    if (s == by_name.end()) continue;
    // Grouped by session id and not by name, so two names for one session share its permits. The
    // index offered is the one the new group will get: with two groups present a new id maps to 2,
    // and the push below creates groups[2].
    auto [it, fresh] = group_of.emplace(s->second.sessionId, groups.size());
    if (fresh) {
      groups.push_back(std::make_shared<SessionWork>());
      groups.back()->session = s->second;
    }
    groups[it->second]->probes.push_back(probe);
  }
  for (auto& g : groups)
    if (g->probes.size() >= 2) sort_probes_by_catalog(g->probes);

  auto call = std::make_shared<CallState>();
  call->run = std::move(run);
  call->label = std::move(progress_label);
  call->total = plan.size();

  auto executor = co_await asio::this_coro::executor;
  TaskGroup::FailureFn on_failure = [](const std::string& failure) {
    log::warn(kPreflightLog, "[v3a-probes] session task failed: {}", logged_text(failure));
  };
  auto tasks = TaskGroup::create(executor, std::move(on_failure));
  for (auto& g : groups) tasks->spawn(run_session_probe_task(call, g));
  // One deadline for the whole call; the time a session waits for its run permit counts against
  // it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(budget_ms);
  const bool all_ended = co_await tasks->wait_until(deadline);
  if (!all_ended) {
    log::warn(kPreflightLog, "[v3a-probes] deadline reached, aborting {} remaining session tasks (completed probes preserved)",
              tasks->running());
    // Cancelling only asks the tasks to stop. The wait after it makes sure that none of them still
    // records a result when the vector is moved out below.
    tasks->cancel_all();
    co_await tasks->wait();
  }
  std::lock_guard g(call->results_m);
  // The explicit move is needed: a member reached through a pointer would otherwise be copied.
  co_return std::move(call->results);
}

}  // namespace halvane::diag
