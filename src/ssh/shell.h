#pragma once
// Commands typed into interactive shells on a pseudo-terminal, for servers (and the
// gateways in front of them) that refuse exec requests or extra channels, and for
// sessions that get one long-lived shell instead of fresh channels.
//
// Two kinds:
// - a kept-open shell (`persistent_shell`) that runs one command at a time, with output
//   markers and the exit status (`persistent_shell_exec`) or until it falls quiet
//   (`shell_exec_until_quiet`, `shell_exec_with_input_until_quiet`);
// - one-shot shells (`exec_bridge_shell_*`) opened for one command and released after it.
//
// Every operation is a coroutine on the runtime; the waits are timers of the runtime.
// A shell is used by one run at a time (its holder serialises), different shells are
// independent; nothing here locks. Results are ExecResult (exec.h) with an empty stderr
// (the terminal merges both streams) and an exit status only where the markers brought
// one. Lines are logged under the module "tidewell_lib::ssh::session"; previews in the
// log are redacted, and runs carrying standard input log lengths only.
//
// Texts typed into a shell are checked first: a command holding NUL fails with
// ExecTransport kCommandHoldsNulText (exec.h), as on exec channels; then (shell_text.h
// `check_shell_input`) a line of 4,000 bytes or more, CR or another control character
// fails with ExecTransport "shell input refused: ...", before anything is written.

#include "core/legacy_names.h"
#include "ssh/exec.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace halvane::ssh {

inline constexpr auto& kShellLogTarget = legacy::kSshSessionLog;

inline constexpr std::chrono::milliseconds kShellReplyWait{3000};
inline constexpr std::chrono::milliseconds kShellPromptWait{3000};
inline constexpr std::chrono::milliseconds kHistoryGuardSettle{250};
inline constexpr std::chrono::milliseconds kEndProbePause{100};
inline constexpr std::chrono::milliseconds kShellQuietPeriod{400};
inline constexpr std::chrono::milliseconds kShellInputPause{150};
inline constexpr std::chrono::milliseconds kSudoRejectedQuietPeriod{800};
// How long input for a command running sudo waits for the password prompt.
inline constexpr std::chrono::milliseconds kSudoPromptWait{5000};
inline constexpr std::size_t kPersistentPreviewBytes = 300;
inline constexpr std::size_t kRawPreviewBytes = 500;
inline constexpr std::size_t kParsedPreviewBytes = 200;

inline constexpr char kShellRequestFailedText[] = "shell request failed: {}";
inline constexpr char kShellCommandSendFailedText[] = "failed to send shell command: {}";
inline constexpr char kHistoryGuardFailedText[] = "failed to install shell history guard: {}";
inline constexpr char kShellStdinSendFailedText[] = "failed to send shell stdin: {}";
inline constexpr char kSudoNoPromptText[] =
    "sudo showed no password prompt within 5 s; the password was not typed (the command may have run without it)";
// libssh keeps a request pending until its reply, and a second request only continues
// the first: a shell whose pseudo-terminal or shell request is never answered cannot
// go on, so it fails with these.
inline constexpr char kPtyNoReplyText[] = "PTY request: no reply within 3 s";
inline constexpr char kShellNoReplyText[] = "shell request: no reply within 3 s";

// A pseudo-terminal shell at its prompt, kept for reuse. Owned by one holder; dropping
// it closes the channel. A run that did not end cleanly (its limit passed mid-output,
// or it was abandoned) leaves the shell mid-command: `reusable()` is then false, and the
// holder drops it rather than type the next command into a busy shell.
class PersistentShell {
 public:
  explicit PersistentShell(std::unique_ptr<ExecChannel> channel) : channel_(std::move(channel)) {}
  ExecChannel& channel() { return *channel_; }
  bool reusable() const { return reusable_; }
  void set_reusable(bool reusable) { reusable_ = reusable; }

 private:
  std::unique_ptr<ExecChannel> channel_;
  bool reusable_ = true;
};

class [[nodiscard]] PersistentShellResult {
 public:
  PersistentShellResult(std::unique_ptr<PersistentShell> shell) : v_(std::move(shell)) {}
  PersistentShellResult(ExecError e) : v_(std::move(e)) {}
  template <class E, class = std::enable_if_t<std::is_constructible_v<ExecError, E>>>
  PersistentShellResult(E e) : v_(ExecError(std::move(e))) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  std::unique_ptr<PersistentShell>& value() { return std::get<0>(v_); }
  const ExecError& error() const { return std::get<1>(v_); }

 private:
  std::variant<std::unique_ptr<PersistentShell>, ExecError> v_;
};

// Opens a channel, asks for the pseudo-terminal and a shell, waits for the first prompt
// (3 s at most; a prompt ends in "#", "$" or ">") and installs the history guard when
// asked. Refusals: ExecRejected "server rejected PTY request" / "... shell request";
// an unanswered request: ExecTransport kPtyNoReplyText / kShellNoReplyText.
asio::awaitable<PersistentShellResult> persistent_shell(const ConnectionHandle& connection,
                                                        bool install_history_guard);

// Types the history-guard line and lets it settle 250 ms; logs "[{label}] shell history
// guard skipped" when not enabled. An empty optional on success.
asio::awaitable<std::optional<ExecError>> install_shell_history_guard(ExecChannel& channel, const std::string& label,
                                                                      bool enabled);

// Runs `command` in a subshell framed by markers; its exit status comes back.
// The limit passing: ExecTimedOutAfterAccept with the normalised text so far.
asio::awaitable<ExecResult> persistent_shell_exec(PersistentShell& shell, const std::string& command,
                                                  std::uint64_t limit_secs);
// Types `command` into the shell itself and collects until 400 ms of quiet (or the
// limit); the echo is taken out. No output at all: ExecTimedOutAfterAccept.
asio::awaitable<ExecResult> shell_exec_until_quiet(PersistentShell& shell, const std::string& command,
                                                   std::uint64_t limit_secs);
// The same, typing `input` into the command: after 150 ms, or, for a command that runs
// sudo, once the password prompt shows; no prompt within 5 s fails with ExecTransport
// kSudoNoPromptText and nothing typed. A rejected password ("Sorry, try
// again") is answered with one interrupt and the run ends 800 ms after it. The input's
// echo is taken out, and for sudo the password is masked wherever it appears.
asio::awaitable<ExecResult> shell_exec_with_input_until_quiet(PersistentShell& shell, const std::string& command,
                                                              const std::string& input, std::uint64_t limit_secs);

// One-shot shells: each opens its own channel and releases it before returning. A limit
// passing or the channel ending is not a failure: what arrived is cut and returned.
asio::awaitable<ExecResult> exec_bridge_shell_sentinel(const ConnectionHandle& connection,
                                                       const std::string& command, std::uint64_t limit_secs);
asio::awaitable<ExecResult> exec_bridge_shell_stdin(const ConnectionHandle& connection, const std::string& command,
                                                    const std::string& input, std::uint64_t limit_secs);
asio::awaitable<ExecResult> exec_bridge_shell_plain(const ConnectionHandle& connection, const std::string& command,
                                                    std::uint64_t limit_secs, bool install_history_guard);

}  // namespace halvane::ssh
