// The typed texts tried on the shells themselves: bash, dash and zsh run interactively
// on a local pseudo-terminal set up as the shell rungs ask a server for one (a dumb
// terminal of 200 by 50), are typed exactly what the rungs type, and what comes back
// goes through the same clean-up. A shell that is not installed skips its cases.
#include "ssh/shell_text.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvane::ssh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a loaded CI machine under sanitizers starts a shell in well under a second.
constexpr auto kReadLimit = 30s;

struct ShellKind {
  const char* name;
  std::vector<std::string> args;  // after the program
};

const ShellKind kShells[] = {
    {"bash", {"--norc", "-i"}},
    {"dash", {"-i"}},
    {"zsh", {"-f", "-i"}},
};

std::optional<std::string> installed(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// One interactive shell on a pseudo-terminal; killed and reaped when dropped.
class PtyShell {
 public:
  PtyShell(const std::string& path, const ShellKind& kind, std::optional<std::string> ps1) {
    std::vector<std::string> args{path};
    args.insert(args.end(), kind.args.begin(), kind.args.end());
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "TERM=dumb", "LANG=C.UTF-8", "HISTFILE=/dev/null",
                                 "HOME=/nonexistent"};
    if (ps1) env.push_back("PS1=" + *ps1);
    // Built before the fork: between fork and exec only the exec itself runs.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    struct winsize ws{};
    ws.ws_row = 50;
    ws.ws_col = 200;
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~PtyShell() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  PtyShell(const PtyShell&) = delete;
  PtyShell& operator=(const PtyShell&) = delete;

  bool started() const { return pid_ > 0 && fd_ >= 0; }
  const std::string& raw() const { return raw_; }

  // Typed while reading: a shell echoing a long input blocks until its echo is read.
  bool write(std::string_view text) {
    pending_.append(text);
    return !eof_;
  }

  // Reads (and types what is pending) until `done` holds for what arrived, the shell
  // has gone, or the limit passes; true when `done` held.
  bool read_until(const std::function<bool(std::string_view)>& done) {
    const auto deadline = Clock::now() + kReadLimit;
    while (!done(raw_)) {
      if (eof_ || Clock::now() >= deadline) return false;
      pollfd p{fd_, static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)), 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if ((p.revents & POLLOUT) != 0) {
        const auto n = ::write(fd_, pending_.data(), std::min<std::size_t>(pending_.size(), 1024));
        if (n > 0) pending_.erase(0, static_cast<std::size_t>(n));
      }
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      const auto n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        eof_ = true;  // EIO once the shell closed its side
        continue;
      }
      raw_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  bool read_to_end() {
    read_until([this](std::string_view) { return eof_; });
    return eof_;
  }
  // The first prompt, and nothing of it kept: the rungs discard it too.
  bool wait_for_prompt() {
    const bool seen = read_until([](std::string_view t) { return shell_prompt_seen(t); });
    raw_.clear();
    return seen;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string raw_;
  std::string pending_;
  bool eof_ = false;
};

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

enum class Form { kPersistent, kSentinel, kStdin };

struct MarkedCase {
  const char* name;
  Form form;
  std::string command;
  std::string input;
  std::string stdout_text;
  std::uint32_t status;
};

// Prints what the command reads on its standard input, byte for byte, as hex.
const std::string kHexOfInput = "od -An -tx1 -v | tr -d ' \\n'";

// 500 lines of 99 characters (many times what a terminal buffers) and their line feeds.
std::string many_lines() {
  std::string text;
  for (int i = 0; i < 500; ++i) text += fmt::format("{:04d}{}\n", i, std::string(95, 'x'));
  text.pop_back();  // the here-document adds the last line feed
  return text;
}

std::vector<MarkedCase> marked_cases() {
  return {
      {"persistent ok", Form::kPersistent, "echo ok", "", "ok", 0},
      {"persistent exit 3", Form::kPersistent, "exit 3", "", "", 3},
      // The terminal adds a CR before each LF: CR CR LF is still one line end.
      {"output with CR LF line ends", Form::kPersistent, "printf '  a\\r\\nb\\r\\n\\n'", "", "  a\nb", 0},
      {"sentinel ok", Form::kSentinel, "echo ok", "", "ok", 0},
      {"sentinel exit 3", Form::kSentinel, "exit 3", "", "", 3},
      // Neither the echo of the typed input nor the continuation prompts are output.
      {"stdin lines through cat", Form::kStdin, "cat", "line one\nline two", "line one\nline two", 0},
      {"stdin two lines exactly", Form::kStdin, kHexOfInput, "a\nb", hex("a\nb\n"), 0},
      {"stdin empty: one empty line", Form::kStdin, kHexOfInput, "", hex("\n"), 0},
      {"stdin kept literally", Form::kStdin, kHexOfInput, "$HOME `id` \\ $(id) '\"", hex("$HOME `id` \\ $(id) '\"\n"),
       0},
      {"stdin ending with a line feed", Form::kStdin, kHexOfInput, "x\n", hex("x\n\n"), 0},
      {"stdin exit 3", Form::kStdin, "cat >/dev/null; exit 3", "x", "", 3},
      {"stdin of many lines", Form::kStdin, "wc -lc | tr -s ' '", many_lines(), " 500 50000", 0},
  };
}

class ShellTextOnPty : public ::testing::TestWithParam<ShellKind> {};

TEST_P(ShellTextOnPty, MarkedRunsGiveTheOutputAndTheStatus) {
  const auto& kind = GetParam();
  const auto path = installed(kind.name);
  if (!path) GTEST_SKIP() << kind.name << " is not installed";
  for (const auto& c : marked_cases()) {
    SCOPED_TRACE(c.name);
    PtyShell shell(*path, kind, "$ ");
    ASSERT_TRUE(shell.started());
    ASSERT_TRUE(shell.wait_for_prompt()) << shell.raw();
    const auto m = make_shell_markers(make_marker_id());
    std::string typed;
    switch (c.form) {
      case Form::kPersistent: typed = persistent_command_line(m, c.command); break;
      case Form::kSentinel: typed = sentinel_command_line(m, c.command); break;
      case Form::kStdin: typed = stdin_command_text(m, c.command, c.input); break;
    }
    ASSERT_EQ(check_shell_input(typed), std::nullopt);
    ASSERT_TRUE(shell.write(typed));
    if (c.form == Form::kPersistent) {
      // The shell stays: wait for the status line, then end it.
      const bool done = shell.read_until([&](std::string_view raw) {
        const auto text = normalise_terminal_text(raw);
        const auto at = text.rfind(m.end_probe);
        return at != std::string::npos && text.find('\n', at + m.end_probe.size()) != std::string::npos;
      });
      ASSERT_TRUE(done) << shell.raw();
      ASSERT_TRUE(shell.write("exit\n"));
    }
    ASSERT_TRUE(shell.read_to_end()) << shell.raw();
    const auto text = normalise_terminal_text(shell.raw());
    ASSERT_NE(text.find(m.end_probe), std::string::npos) << shell.raw();
    const auto r = parse_marked_output(text, m);
    EXPECT_EQ(r.stdout_text, c.stdout_text) << shell.raw();
    EXPECT_EQ(r.exit_status, c.status) << shell.raw();
    EXPECT_TRUE(r.end_found);
    EXPECT_GE(r.begin_count, 1u);
  }
}

TEST_P(ShellTextOnPty, TheDefaultPromptIsSeenAndTheRunIsTheSame) {
  const auto& kind = GetParam();
  const auto path = installed(kind.name);
  if (!path) GTEST_SKIP() << kind.name << " is not installed";
  PtyShell shell(*path, kind, std::nullopt);
  ASSERT_TRUE(shell.started());
  ASSERT_TRUE(shell.wait_for_prompt()) << shell.raw();
  const auto m = make_shell_markers(make_marker_id());
  ASSERT_TRUE(shell.write(sentinel_command_line(m, "echo ok; false")));
  ASSERT_TRUE(shell.read_to_end()) << shell.raw();
  const auto r = parse_marked_output(normalise_terminal_text(shell.raw()), m);
  EXPECT_EQ(r.stdout_text, "ok") << shell.raw();
  EXPECT_EQ(r.exit_status, 1u) << shell.raw();
}

// What a plain run leaves once the echo and the closing "exit" are stripped: bash and
// zsh echo the command themselves (scrolled sideways when it is long) and the "exit"
// after their prompt; dash leaves the echo to the terminal, which echoes the typed
// "exit" ahead of the output, and prints the prompt it reads it at last.
struct PlainCase {
  const char* name;
  std::string command;
  std::string output;  // what the command prints
};

std::vector<PlainCase> plain_cases() {
  std::string word;
  for (int i = 0; word.size() < 295; ++i) word += fmt::format("{:02d}-------", i);
  word.resize(295);
  return {
      {"short command", "printf 'one\\ntwo\\n'", "one\ntwo"},
      // 300 characters: bash and zsh show its echo scrolled sideways.
      {"300-character command", "echo " + word, word},
  };
}

TEST_P(ShellTextOnPty, PlainRunsLoseTheirEchoAndExit) {
  const auto& kind = GetParam();
  const auto path = installed(kind.name);
  if (!path) GTEST_SKIP() << kind.name << " is not installed";
  for (const auto& c : plain_cases()) {
    SCOPED_TRACE(c.name);
    PtyShell shell(*path, kind, "$ ");
    ASSERT_TRUE(shell.started());
    ASSERT_TRUE(shell.wait_for_prompt()) << shell.raw();
    ASSERT_EQ(check_shell_input(plain_command_text(c.command)), std::nullopt);
    ASSERT_TRUE(shell.write(plain_command_text(c.command)));
    ASSERT_TRUE(shell.read_to_end()) << shell.raw();
    EXPECT_EQ(strip_shell_echo(shell.raw(), c.command), c.output) << shell.raw();
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellTextOnPty, ::testing::ValuesIn(kShells),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvane::ssh
