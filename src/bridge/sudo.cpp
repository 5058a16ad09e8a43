/*
 * Rewrites shell lines that run sudo, runs them over SSH with a password on standard input, and
 * tells from the exit status, stderr and a marker line whether sudo accepted it. bridge_sudo_exec
 * drives the stages: each password goes through sudo_exec_with_password, which falls back to
 * direct_sudo_run when the marker run settles nothing. A success returns at once, a sudoers
 * refusal ends the flow with the first run's text, and other outcomes lead to the next stage.
 * Prompts connect two coroutines: the flow registers a PendingPrompt, emits the event and waits on
 * its channel, and resolve_openclaw_bridge_password sends the answer into it. The broker and the
 * maps in the bridge state are shared between flows, so they are used under their locks.
 */
#include "bridge/sudo.h"

#include "bridge/exec_core.h"
#include "bridge/history.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/regex.h"
#include "safety/shell_lexer.h"
#include "ssh/shell_text.h"
#include "ssh/sudo_broker.h"
#include "store/ssh_settings.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>

namespace halvane::bridge {

namespace {

using Kind = SudoOutcome::Kind;
using Attempt = SudoAttemptResult::Kind;

constexpr auto& kSudoLog = legacy::kBridgeSudoLog;

// Compiled once, on first use, and shared afterwards. The text is a constant, so a compile failure
// is a programming error and ends the process.
const core::Pattern& stderr_redirection_pattern() {
  static const core::Pattern p = [] {
    auto c = core::Pattern::compile(R"(\s*2>(?:>)?(?:/dev/null|&1)\s*)");
    if (!c.ok()) std::abort();
    return std::move(*c);
  }();
  return p;
}

bool contains(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

// Options of sudo that take the next word (or the rest of their cluster) as argument.
bool sudo_option_takes_argument(char c) { return std::string_view("ugpChrtUDRT").find(c) != std::string_view::npos; }

// The option words after a sudo command word: kept words (with S and n dropped) and
// the index of the first word that is not sudo's.
struct SudoOptions {
  // Held as shell text rather than parsed values, so quoting typed by the user survives when the
  // words are put back into the line.
  std::vector<std::string> kept;
  // 1 means that sudo has no options, since word 0 is sudo itself.
  std::size_t end_word = 1;
};

// Walks the words until one cannot be a sudo option. For ‘sudo -Sn -u bob id’ the cluster -Sn
// vanishes, -u and bob are kept, and end_word is 4, the index of id. Stopping there matters: an -n
// further on belongs to the command, not to sudo.
SudoOptions read_sudo_options(const std::vector<safety::ShellWord>& words) {
  SudoOptions out;
  std::size_t i = 1;
  while (i < words.size()) {
    const auto& w = words[i];
    // "--" ends sudo's options but is kept, so that a following word starting with a dash is still
    // read as the command.
    if (w.value == "--") {
      out.kept.push_back(w.raw);
      ++i;
      break;
    }
    // A lone "-", a word without a dash, or a word whose value is not fixed text ends the options,
    // because what an expansion yields is not known here.
    if (w.value.size() < 2 || w.value[0] != '-' || !w.is_static()) break;
    if (w.value.rfind("--", 0) == 0) {  // a long option, kept as it is (with its argument)
      out.kept.push_back(w.raw);
      // ‘--user=bob’ carries its argument, while ‘--user bob’ needs the next word too; without
      // taking it, bob would be read as the command.
      const bool takes = w.value.find('=') == std::string::npos &&
                         (w.value == "--user" || w.value == "--group" || w.value == "--prompt" ||
                          w.value == "--close-from" || w.value == "--host" || w.value == "--role" ||
                          w.value == "--type" || w.value == "--other-user" || w.value == "--chdir" ||
                          w.value == "--chroot" || w.value == "--command-timeout");
      ++i;
      if (takes && i < words.size()) out.kept.push_back(words[i++].raw);
      continue;
    }
    std::string cluster = "-";
    bool argument_follows = false;
    for (std::size_t k = 1; k < w.value.size(); ++k) {
      const char c = w.value[k];
      // An option with an argument ends the cluster, as the letters after it are the argument. So
      // -nuSam becomes -uSam: the n goes, but the S of the name stays.
      if (sudo_option_takes_argument(c)) {
        cluster.push_back(c);
        if (k + 1 < w.value.size()) {
          cluster.append(w.value.substr(k + 1));
        } else {
          argument_follows = true;
        }
        break;
      }
      if (c != 'S' && c != 'n') cluster.push_back(c);
    }
    // A cluster that lost letters is written from its value; an intact one as typed.
    const bool intact = cluster == w.value;
    // A cluster of nothing but S and n is down to "-" here and is dropped, since a bare dash would
    // be passed to sudo as a word.
    if (cluster.size() > 1) out.kept.push_back(intact ? w.raw : cluster);
    ++i;
    if (argument_follows && i < words.size()) out.kept.push_back(words[i++].raw);
  }
  out.end_word = i;
  return out;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string exit_debug(const std::optional<std::uint32_t>& status) {
  return status ? fmt::format("Some({})", *status) : std::string("None");
}

// The clock value ties the marker to one run, so a marker line that an earlier run left in some
// output does not pass as proof. A clock set before 1970 gives 0, which keeps a minus sign out of
// the text.
std::string auth_marker() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("__SUDO_AUTH_OK__:{}", ns < 0 ? 0 : ns);
}

std::string erase_all(std::string text, const std::string& what) {
  // find() matches an empty string at every position and erasing it removes nothing, so the loop
  // below would not end.
  if (what.empty()) return text;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

asio::awaitable<void> mark_verified(const BridgeContext& context, const std::string& host_label) {
  auto w = co_await context.state->sudo_verified_hosts->lock.write();
  context.state->sudo_verified_hosts->value.insert(host_label);
}

// The direct run with -S, for when the marker run cannot prove or cannot run the command.
asio::awaitable<SudoAttemptResult> direct_sudo_run(const ssh::ConnectionHandle& handle, const BridgeContext& context,
                                                   const std::string& command, const std::string& stdin_text,
                                                   const std::string& host_label) {
  // -S makes sudo read the password from standard input and the empty -p keeps a prompt text out
  // of stderr. ‘sudo id 2>&1’ becomes ‘sudo -S -p '' id’.
  const std::string direct = add_sudo_flags(strip_stderr_redirections(command), "-S -p ''");
  const std::string shown = co_await log_command_preview(*context.state->sudo_broker, command, 120);
  log::info(kSudoLog, "[sudo] direct exec: {}", shown);
  auto r = co_await ssh::exec_with_stdin(handle, direct, stdin_text, 10, 60);
  if (!r.ok()) {
    log::warn(kSudoLog, "[sudo] direct -S exec error for host={}: {}", host_label,
              fmt::format("sudo -S exec failed: {}", ssh::format_exec_error(r.error())));
    co_return SudoAttemptResult{Attempt::Failed, {}};
  }
  // Completed also covers a command that failed by itself: exit 2 without a known sudo message is
  // returned below as a Success with status 2.
  const auto outcome = classify_sudo_failure(r.value());
  // Kept apart from Failed because the callers count wrong passwords for the breaker and do not
  // count other failures.
  if (outcome.kind == Kind::BadPassword) co_return SudoAttemptResult{Attempt::BadPassword, {}};
  // Without an exit status nothing proves the password: not a success.
  if (outcome.kind != Kind::Completed) co_return SudoAttemptResult{Attempt::Failed, {}};
  log::info(kSudoLog, "[sudo] direct -S OK for host={} (exit={})", host_label, exit_debug(r->exit_status));
  co_await mark_verified(context, host_label);
  co_return SudoAttemptResult{Attempt::Success, join_exec_output(r.value()), r->exit_status};
}

// Waits for the operator's answer to one prompt. A cancelled wait (the client went
// away) marks the prompt inactive and removes it.
struct PromptWait {
  // Declined is a reply that holds no password, TimedOut means the timer ended the wait, and
  // Closed is any other channel error. `password` is filled for Answer alone.
  enum class End { Answer, Declined, TimedOut, Closed };
  End end = End::Closed;
  std::string password;
};

// The receive and a timer race, and the result is then sorted in a fixed order: cancelled client,
// timeout, channel error, reply. The caller must have created the prompt's password channel and
// registered the prompt under `request_id` before.
asio::awaitable<PromptWait> wait_for_password(OpenClawBridgeState& state, const std::string& request_id,
                                              const std::shared_ptr<PendingPrompt>& prompt) {
  // The receive is this coroutine's own operation, so a cancelled request ends it; the
  // timer only cancels the receive.
  auto executor = co_await asio::this_coro::executor;
  // Stays armed until release() below, so leaving by the exception for a cancelled request still
  // runs its cleanup.
  PromptHold hold(executor, state.pending_prompts, request_id, prompt);
  // Shared with the timer handler, which may still be called after this coroutine has finished:
  // cancelling a timer completes its handler with an error later on. For the same reason the
  // handler holds its own reference to the prompt.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(executor, kPasswordPromptWait);
  timer.async_wait([expired, prompt](boost::system::error_code ec) {
    // An error means the timer was cancelled because the wait had already ended, so neither the
    // flag nor the channel may be touched.
    if (ec) return;
    *expired = true;
    prompt->password->cancel();
  });
  // as_tuple hands the error back as a value instead of throwing, so a timeout can be told apart
  // from a closed channel below.
  auto received = co_await prompt->password->async_receive(asio::as_tuple(asio::use_awaitable));
  auto& [ec, reply] = received;
  timer.cancel();
  // Cancelled (the client went away): the hold removes the prompt.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  // Checked before the receive's own error, because a cancelled request and an expired timer both
  // end the receive with an error.
  if (cancellation.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  PromptWait out;
  hold.release();
  // Both conditions are needed: when an answer arrives just as the timer fires, `ec` is clear and
  // the answer wins.
  if (ec && *expired) {
    // Set before waiting for the lock, so that a resolver which already holds this prompt sees it
    // inactive and reports that instead of sending.
    prompt->active = false;
    auto held = co_await state.pending_prompts->lock.lock();
    state.pending_prompts->value.erase(request_id);
    out.end = PromptWait::End::TimedOut;
    co_return out;
  }
  if (ec) {
    out.end = PromptWait::End::Closed;
  } else if (!reply) {
    out.end = PromptWait::End::Declined;
  } else {
    out.end = PromptWait::End::Answer;
    out.password = std::move(*reply);
  }
  co_return out;
}

}  // namespace

bool bridge_command_invokes_sudo(std::string_view command) { return ssh::command_invokes_sudo(command); }

// The tests run in order and the first match decides. No exit status is Indeterminate whatever the
// text says, and exit 0 is Completed without a look at stderr. Output is filled for those two
// kinds and for the Completed at the end; the refusals leave it empty.
SudoOutcome classify_sudo_failure(const ssh::ExecOutput& output) {
  SudoOutcome out;
  if (!output.exit_status) {
    out.kind = Kind::Indeterminate;
    out.output = output;
    return out;
  }
  if (*output.exit_status == 0) {
    out.kind = Kind::Completed;
    out.output = output;
    return out;
  }
  const std::string& e = output.stderr_text;
  // Tested before the password-required texts because a rejected run can print both, ‘Sorry, try
  // again’ and then ‘no password was provided’, once standard input is used up. It must count as a
  // wrong password.
  if (contains(e, "Sorry, try again") || contains(e, "incorrect password")) {
    out.kind = Kind::BadPassword;
  } else if (contains(e, "is not allowed to execute") || contains(e, "is not in the sudoers file") ||
             contains(e, "user is not allowed")) {
    out.kind = Kind::NotAllowed;
  } else if (contains(e, "you must have a tty to run sudo") || contains(e, "sorry, you must have a tty")) {
    // Comes before the next test, since sudo can report that a terminal is required and that a
    // password is required in the same output.
    out.kind = Kind::RequireTty;
  } else if (contains(e, "a terminal is required to read the password") || contains(e, "a terminal is required")) {
    out.kind = Kind::TerminalRequired;
  } else if (contains(e, "a password is required") || contains(e, "no password was provided")) {
    out.kind = Kind::PasswordRequired;
  } else {
    // A non-zero exit without a known sudo message is taken as the command's own result, such as
    // grep ending with 1 when nothing matches.
    out.kind = Kind::Completed;
    out.output = output;
  }
  return out;
}

// Collects edits as offsets into the original text and then builds the result in one pass, so no
// edit shifts another. For ‘sudo -u bob id’ with "-n" the edit replaces offsets 4 to 11 with ‘ -n
// -u bob’, which gives ‘sudo -n -u bob id’.
std::string add_sudo_flags(std::string_view command, std::string_view flags) {
  const auto line = safety::lex_shell_line(command);
  if (!line.ok) return std::string(command);
  struct Edit {
    std::size_t from, to;
    std::string text;
  };
  std::vector<Edit> edits;
  for (const auto& c : line.commands) {
    // The check for empty words protects the access to words[0] below.
    if (c.kind != safety::CommandKind::kSimple || c.words.empty()) continue;
    const auto& word = c.words[0];
    // Compared by base name, so /usr/bin/sudo is rewritten too.
    if (safety::command_basename(word.value) != "sudo") continue;
    const auto options = read_sudo_options(c.words);
    std::string text = " ";
    text.append(flags);
    for (const auto& k : options.kept) text.append(" ").append(k);
    // Without options the span is empty and the edit is a plain insertion after sudo; otherwise it
    // reaches to the end of the last option word.
    const std::size_t to = options.end_word > 1 ? c.words[options.end_word - 1].end : word.end;
    edits.push_back(Edit{word.end, to, std::move(text)});
  }
  // The pass below copies the text between edits from left to right and needs ascending offsets.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.from < b.from; });
  std::string out;
  std::size_t at = 0;
  for (const auto& e : edits) {
    // An edit that starts inside a span already replaced is left out; e.from - at would otherwise
    // wrap around, as both are unsigned.
    if (e.from < at) continue;
    out.append(command.substr(at, e.from - at));
    out.append(e.text);
    at = e.to;
  }
  out.append(command.substr(at));
  return out;
}

// classify_sudo_failure reads sudo's messages from stderr, and a redirection in the command would
// discard them or move them to stdout.
std::string strip_stderr_redirections(std::string_view command) {
  return stderr_redirection_pattern().replace_all(command, "");
}

// With an instance id the key rests on id and user alone, so host and port do not enter it. An
// empty id counts as none.
std::string sudo_scope_key(const std::optional<std::string>& instance_id, const std::string& host, std::uint16_t port,
                           const std::string& user) {
  if (instance_id && !instance_id->empty()) return ssh::sudo_instance_scope(*instance_id, user);
  return ssh::sudo_host_scope(host, port, user);
}

// Also the key of the verified hosts and the legacy passwords, so sessions with the same user,
// host and port share those entries.
std::string sudo_host_label(const OpenClawBridgeSessionMeta& session) {
  return fmt::format("{}@{}:{}", session.user, session.connected_host, session.connected_port);
}

std::string mask_tried_passwords(std::string_view text, const std::vector<std::string>& passwords) {
  std::string out(text);
  // Longer first, so a password inside another is not left half shown.
  std::vector<const std::string*> sorted;
  for (const auto& p : passwords) sorted.push_back(&p);
  // With "abcd" and "abcd12" tried, masking the shorter one first would turn "abcd12" into
  // "[REDACTED]12" and show its end.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->size() > b->size(); });
  for (const auto* p : sorted) out = ssh::mask_password(out, *p, kPasswordMask);
  return out;
}

// Splits the proof of the password from the command. ‘sudo id’ is sent as ‘sudo -S -p '' -v’, then
// a printf of the marker to stderr, then ‘sudo -n id’, joined by &&. The marker is thus printed
// after sudo -v succeeded, and a failure after it says nothing against the password. The last part
// uses -n so that it fails instead of asking for a password again.
asio::awaitable<SudoAttemptResult> sudo_exec_with_password(const ssh::ConnectionHandle& handle,
                                                           const BridgeContext& context, const std::string& command,
                                                           const std::string& password, const std::string& host_label) {
  const std::string stripped = strip_stderr_redirections(command);
  const std::string marker = auth_marker();
  const std::string marked =
      fmt::format("sudo -S -p '' -v && printf '{}\\n' >&2 && {}", marker, add_sudo_flags(stripped, "-n"));
  const std::string shown = co_await log_command_preview(*context.state->sudo_broker, command, 150);
  log::info(kSudoLog, "[sudo] auth-marker exec: {}", shown);
  // sudo -S reads one line, and the newline ends it.
  const std::string stdin_text = password + "\n";
  auto r = co_await ssh::exec_with_stdin(handle, marked, stdin_text, 10, 60);
  if (!r.ok()) {
    log::warn(kSudoLog, "[sudo] auth-marker exec error for host={}: {}", host_label,
              fmt::format("sudo auth-marker exec failed: {}", ssh::format_exec_error(r.error())));
    co_return SudoAttemptResult{Attempt::Failed, {}};
  }
  if (contains(r->stderr_text, marker)) {
    // The marker goes with its newline first, so no blank line is left behind; the second pass
    // catches a marker that had no newline after it.
    std::string cleaned = erase_all(erase_all(r->stderr_text, marker + "\n"), marker);
    ssh::ExecOutput rest{r->stdout_text, cleaned, r->exit_status};
    // The password is right, but a server that keeps no sudo credential between runs
    // refuses the -n runs after it: run the command itself with the password then.
    if (classify_sudo_failure(rest).kind == Kind::PasswordRequired) {
      log::info(kSudoLog, "[sudo] credential not kept after auth-marker for host={}, trying direct -S", host_label);
      co_return co_await direct_sudo_run(handle, context, command, stdin_text, host_label);
    }
    log::info(kSudoLog, "[sudo] auth-marker OK for host={} (exit={})", host_label, exit_debug(r->exit_status));
    co_await mark_verified(context, host_label);
    co_return SudoAttemptResult{Attempt::Success, join_exec_output(rest), rest.exit_status};
  }
  switch (classify_sudo_failure(r.value()).kind) {
    // Without the marker and without a clear refusal the password is neither proved nor rejected,
    // so the command itself is run with it.
    case Kind::Completed:
    case Kind::PasswordRequired:
      log::info(kSudoLog, "[sudo] marker missing, trying direct -S for host={}", host_label);
      co_return co_await direct_sudo_run(handle, context, command, stdin_text, host_label);
    case Kind::BadPassword:
      co_return SudoAttemptResult{Attempt::BadPassword, {}};
    case Kind::NotAllowed:
    // A tty policy is reported like a sudoers refusal because another password would not change
    // it; callers then stop trying.
    case Kind::RequireTty:
      co_return SudoAttemptResult{Attempt::NotAllowed, {}};
    // TerminalRequired and Indeterminate end here.
    default:
      co_return SudoAttemptResult{Attempt::Failed, {}};
  }
}

// Error results come from the prompt stage alone; the earlier stages return text or pass on to the
// next one. Where no later run is used, the caller gets the text and exit status of the first run.
asio::awaitable<core::Result<std::string>> bridge_sudo_exec(const BridgeContext& context,
                                                            const ssh::ExecOutput& first_run,
                                                            const ssh::ConnectionHandle& handle,
                                                            const std::string& command,
                                                            const OpenClawBridgeSessionMeta& session,
                                                            std::optional<std::uint32_t>* exit_status) {
  // Stands in when the caller wants no status, so the writes below need no null check. The status
  // starts as the first run's and is replaced only together with the output of a later run.
  std::optional<std::uint32_t> ignored_status;
  if (!exit_status) exit_status = &ignored_status;
  *exit_status = first_run.exit_status;
  auto& state = *context.state;
  auto& broker = *state.sudo_broker;
  const std::string first_text = join_exec_output(first_run);
  const std::string host_label = sudo_host_label(session);
  if (!bridge_command_invokes_sudo(command)) co_return first_text;
  // Both conditions are needed: exit 0 with no output, or a run without a status, goes on to the
  // non-interactive run.
  if (first_run.exit_status == std::optional<std::uint32_t>(0) && !first_text.empty()) {
    log::info(kSudoLog, "[sudo] original command exit=0 for host={}, NOPASSWD or no auth needed", host_label);
    co_await mark_verified(context, host_label);
    co_return first_text;
  }
  const std::string scope =
      sudo_scope_key(session.instance_id, session.connected_host, session.connected_port, session.user);
  const bool blocked_early = co_await ssh::sudo_breaker_active(broker, scope);
  if (blocked_early) {
    log::warn(kSudoLog, "[sudo:circuit-breaker] skipping sudo for host={}, returning raw output ({}ch)", host_label,
              first_text.size());
    co_return std::string(kSudoBlockedText) + first_text;
  }

  const std::string rewritten = add_sudo_flags(command, "-n");
  const std::string shown = co_await log_command_preview(broker, rewritten, 100);
  log::info(kSudoLog, "[sudo] trying non-interactive: host={} cmd={}", host_label, shown);
  auto tried = co_await ssh::exec_with_pty(handle, rewritten, 2, 60, false);
  // A transport error here is logged and not returned, so the password stages still get their
  // turn.
  if (!tried.ok()) {
    log::warn(kSudoLog, "[sudo] non-interactive exec error for host={}: {}", host_label,
              ssh::format_exec_error(tried.error()));
  } else {
    const auto outcome = classify_sudo_failure(tried.value());
    switch (outcome.kind) {
      case Kind::Completed:
        log::info(kSudoLog, "[sudo] non-interactive completed for host={} (exit={})", host_label,
                  exit_debug(tried->exit_status));
        // Completed may also be a non-zero exit, which does not prove that sudo let the user
        // through, so the host is marked for exit 0 alone.
        if (tried->exit_status == std::optional<std::uint32_t>(0)) co_await mark_verified(context, host_label);
        *exit_status = tried->exit_status;
        co_return join_exec_output(tried.value());
      // No password changes a sudoers refusal, so the flow ends here with the first run's text.
      case Kind::NotAllowed:
        log::warn(kSudoLog, "[sudo] command not allowed in sudoers for host={}: {}", host_label,
                  first_line(tried->stderr_text));
        co_return first_text;
      case Kind::RequireTty:
        log::warn(kSudoLog, "[sudo] requiretty policy for host={}", host_label);
        co_return std::string(kSudoRequireTtyText) + first_text;
      // This case and the three after it leave the switch and go on to the password stages.
      case Kind::PasswordRequired:
        log::info(kSudoLog, "[sudo] non-interactive: password required for host={}", host_label);
        break;
      case Kind::BadPassword:
        log::info(kSudoLog, "[sudo] non-interactive: unexpected bad-password for host={}", host_label);
        break;
      case Kind::TerminalRequired:
        log::info(kSudoLog, "[sudo] no TTY for password on host={}, will try -S", host_label);
        break;
      case Kind::Indeterminate:
        log::warn(kSudoLog, "[sudo] non-interactive: transport indeterminate for host={}", host_label);
        break;
    }
  }

  // From here on one flow at a time in the whole process.
  auto flow = co_await broker.flow_lock.lock();
  std::vector<std::string> passwords;  // every password tried, masked in what leaves
  // Captures the list by reference, so passwords added by later stages are masked too. Each stage
  // therefore adds its password before running with it.
  auto masked = [&](const std::string& text) { return mask_tried_passwords(text, passwords); };
  // Checked again because another flow may have tripped the breaker while this one waited for the
  // lock.
  const bool blocked = co_await ssh::sudo_breaker_active(broker, scope);
  if (blocked) co_return std::string(kSudoBlockedText) + first_text;

  auto stored = co_await ssh::verified_sudo_password(broker, scope);
  if (stored) {
    const std::string password(stored->password.get());
    passwords.push_back(password);
    log::info(kSudoLog, "[sudo] trying broker verified password (source={}) for host={}",
              ssh::sudo_password_source_text(stored->source), host_label);
    auto a = co_await sudo_exec_with_password(handle, context, command, password, host_label);
    if (a.kind == Attempt::Success) {
      co_await ssh::record_sudo_success(broker, scope, password, stored->source);
      *exit_status = a.exit_status;
      co_return masked(a.output);
    }
    if (a.kind == Attempt::NotAllowed) co_return first_text;
    if (a.kind == Attempt::BadPassword)
      log::info(kSudoLog, "[sudo] broker verified password rejected for host={}, invalidating", host_label);
    // Reached after a failed run as well as after a wrong password; both invalidate the source.
    co_await ssh::invalidate_auto_sudo_source(broker, scope, stored->source);
  }

  // A mark set at the end of this stage by an earlier flow shows up here, and the login password
  // is then not tried again for this scope.
  const bool candidate_rejected =
      co_await ssh::is_sudo_source_invalidated(broker, scope, ssh::SudoPasswordSource::CandidateSsh);
  if (!candidate_rejected && session.instance_id && !session.instance_id->empty()) {
    auto settings = co_await store::find_instance_ssh_settings_locked(*session.instance_id);
    // An instance saved without a password has nothing to try.
    if (settings && !settings->password.empty()) {
      const std::string password = settings->password;
      passwords.push_back(password);
      log::info(kSudoLog, "[sudo] trying broker SSH candidate for host={}", host_label);
      auto a = co_await sudo_exec_with_password(handle, context, command, password, host_label);
      if (a.kind == Attempt::Success) {
        co_await ssh::record_sudo_success(broker, scope, password, ssh::SudoPasswordSource::CandidateSsh);
        *exit_status = a.exit_status;
        co_return masked(a.output);
      }
      if (a.kind == Attempt::NotAllowed) co_return first_text;
      if (a.kind == Attempt::BadPassword)
        log::info(kSudoLog, "[sudo] broker SSH candidate rejected for host={}, negative-caching", host_label);
      co_await ssh::invalidate_auto_sudo_source(broker, scope, ssh::SudoPasswordSource::CandidateSsh);
    }
  }

  // Copied inside its own block so that the read lock is released before the remote run, which may
  // take long.
  std::optional<std::string> legacy;
  {
    auto r = co_await state.legacy_sudo_passwords->lock.read();
    auto it = state.legacy_sudo_passwords->value.find(host_label);
    if (it != state.legacy_sudo_passwords->value.end()) legacy = it->second;
  }
  if (legacy) {
    passwords.push_back(*legacy);
    log::info(kSudoLog, "[sudo] trying legacy cached password for host={}", host_label);
    auto a = co_await sudo_exec_with_password(handle, context, command, *legacy, host_label);
    if (a.kind == Attempt::Success) {
      // Recorded as UserEntered because the entries of this map are written below from what the
      // operator typed.
      co_await ssh::record_sudo_success(broker, scope, *legacy, ssh::SudoPasswordSource::UserEntered);
      *exit_status = a.exit_status;
      co_return masked(a.output);
    }
    if (a.kind == Attempt::NotAllowed) co_return first_text;
    {
      // The entry goes after a failed run too, while only a wrong password counts for the breaker.
      auto w = co_await state.legacy_sudo_passwords->lock.write();
      state.legacy_sudo_passwords->value.erase(host_label);
    }
    if (a.kind == Attempt::BadPassword) {
      log::info(kSudoLog, "[sudo] legacy cached password rejected for host={}", host_label);
      co_await ssh::record_sudo_bad_password(broker, scope);
    }
  }

  for (int attempt = 1; attempt <= kPasswordPromptAttempts; ++attempt) {
    // Asked before each prompt, since the legacy password or the attempt before may have been the
    // one that tripped it.
    const bool tripped = co_await ssh::sudo_breaker_active(broker, scope);
    if (tripped) co_return std::string(kSudoBlockedText) + first_text;
    const std::string prompt_text =
        attempt == 1 ? fmt::format("sudo password required for server inspection\n\nTarget: {} ({})",
                                   session.instance_name, session.connected_host)
                     : fmt::format("Wrong sudo password. Please try again.\n\nTarget: {} ({})", session.instance_name,
                                   session.connected_host);
    // fetch_add returns the old value, so a counter at 0 gives oc-password-1.
    const std::string request_id = fmt::format("oc-password-{}", state.seq_counter->fetch_add(1) + 1);
    auto prompt = std::make_shared<PendingPrompt>();
    prompt->kind = PendingPrompt::Kind::Password;
    auto executor = co_await asio::this_coro::executor;
    // Room for one reply lets the resolver's try_send succeed before the receive has started, so
    // an answer that comes right after the event is not lost.
    prompt->password = std::make_unique<PendingPrompt::PasswordReply>(executor, std::size_t{1});
    {
      // Registered before the event goes out, as a quick answer would otherwise find no prompt
      // under its id. The block frees the lock before the wait.
      auto held = co_await state.pending_prompts->lock.lock();
      state.pending_prompts->value[request_id] = prompt;
    }
    if (context.events) {
      context.events->emit(kPasswordRequestEvent, nlohmann::ordered_json{{"requestId", request_id},
                                                                 {"command", command},
                                                                 {"promptText", prompt_text},
                                                                 {"instanceName", session.instance_name},
                                                                 {"connectedHost", session.connected_host}});
    }
    auto waited = co_await wait_for_password(state, request_id, prompt);
    // The three endings without an answer stop the flow; the remaining attempts are not used.
    switch (waited.end) {
      case PromptWait::End::TimedOut:
        co_return core::err("sudo password prompt timed out");
      case PromptWait::End::Closed:
        co_return core::err("sudo password prompt channel was closed");
      case PromptWait::End::Declined:
        co_return core::err("sudo password not provided.");
      case PromptWait::End::Answer:
        break;
    }
    passwords.push_back(waited.password);
    auto a = co_await sudo_exec_with_password(handle, context, command, waited.password, host_label);
    if (a.kind == Attempt::Success) {
      log::info(kSudoLog, "[sudo] password auth OK for host={} attempt={}", host_label, attempt);
      co_await ssh::record_sudo_success(broker, scope, waited.password, ssh::SudoPasswordSource::UserEntered);
      {
        // Kept under the host label, so a later flow can try this password before it asks the
        // operator.
        auto w = co_await state.legacy_sudo_passwords->lock.write();
        state.legacy_sudo_passwords->value[host_label] = waited.password;
      }
      co_await mark_verified(context, host_label);
      *exit_status = a.exit_status;
      co_return masked(a.output);
    }
    if (a.kind == Attempt::NotAllowed) co_return first_text;
    // Any other failure uses up an attempt but is not counted as a wrong password.
    if (a.kind == Attempt::BadPassword) {
      log::info(kSudoLog, "[sudo] password attempt {} bad-password for host={}", attempt, host_label);
      co_await ssh::record_sudo_bad_password(broker, scope);
    } else {
      log::info(kSudoLog, "[sudo] password attempt {} other outcome for host={}", attempt, host_label);
    }
  }
  // The number is written out in the message, so it has to follow kPasswordPromptAttempts.
  co_return core::err(fmt::format("sudo authentication failed after 3 attempts for host={}", host_label));
}

// Runs in the coroutine of the answering request and hands the reply to the flow waiting in
// wait_for_password. An absent password is sent on as it is and is read there as Declined.
asio::awaitable<core::Result<void>> resolve_openclaw_bridge_password(OpenClawBridgeState& state,
                                                                     const std::string& request_id,
                                                                     const std::optional<std::string>& password) {
  std::shared_ptr<PendingPrompt> prompt = co_await state.take_pending_prompt(request_id);
  if (!prompt) co_return core::err("OpenClaw password request not found");
  if (prompt->kind != PendingPrompt::Kind::Password || !prompt->password) {
    // The prompt has been taken for an answer of the wrong type, so its approval channel is closed
    // to end the wait on it.
    if (prompt->approval) prompt->approval->close();
    co_return core::err("OpenClaw prompt type mismatch for password");
  }
  // `active` is cleared by a timeout, and try_send fails when the channel is closed or already
  // holds a reply, so a late or second answer is reported as an error.
  if (!prompt->active || !prompt->password->try_send(boost::system::error_code{}, password))
    co_return core::err("OpenClaw password request is no longer active");
  co_return core::Result<void>{};
}

}  // namespace halvane::bridge
