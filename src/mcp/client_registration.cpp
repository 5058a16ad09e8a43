/*
 * Registers this executable as an MCP server with one chosen client, or takes it out again, and
 * answers with a freshly collected status. Three clients are handled by turning the old
 * configuration text into a new one through a builder callback, which a common write routine runs
 * between reading the file and renaming a temporary over it. The fourth is handled by running its
 * command-line tool and, after an add, reading its configuration back. Both paths first look for
 * an entry that already starts this program, so its name is reused and a foreign entry is never
 * overwritten. A process-wide lock is taken once the client id has parsed and before any
 * configuration is read, so edits cannot interleave.
 */
#include "mcp/client_registration.h"

#include "core/legacy_names.h"
#include "core/log.h"
#include "core/posix_file.h"
#include "core/text.h"
#include "core/white_space.h"
#include "mcp/codex_config.h"
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace halvane::mcp {

namespace fs = std::filesystem;
using nlohmann::json;

// The own-entry pass runs to its end before the name is tested, so an own entry wins under
// whatever name it has. With entries `halvane` (foreign) and `hv` (own) the answer is `hv`; with
// the foreign one alone it is the refusal.
core::Result<std::string> ensure_entry_is_ours(const std::vector<McpServerEntry>& entries) {
  for (const auto& e : entries)
    if (is_own_entry(e)) return e.name;
  if (has_entry_named(entries, kServerName))
    return core::err(std::string("An MCP server named \"") + kServerName +
                     "\" that is not Halvane is already registered. Nothing was changed.");
  return std::string(kServerName);
}

bool has_entry_named(const std::vector<McpServerEntry>& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.name == name) return true;
  return false;
}

// Only `command` and `args` are assigned, so other keys of an existing entry, such as environment
// settings, survive. Each refusal returns before any text is produced, which is what lets the
// caller leave the file untouched.
core::Result<std::string> write_json_entry(const std::optional<std::string>& old_text, const std::string& exe) {
  auto parsed = parse_json_root(old_text, /*strict=*/true);
  if (!parsed) return core::err(parsed.error());
  json root = std::move(*parsed);
  auto name = ensure_entry_is_ours(json_server_entries(root));
  if (!name) return core::err(name.error());
  if (!root.contains("mcpServers")) root["mcpServers"] = json::object();
  json& servers = root["mcpServers"];
  // A non-object `mcpServers` yields no entries above, so it gets this far; indexing it by name
  // would throw instead of returning an error.
  if (!servers.is_object()) return core::err(kMcpServersNotObjectText);
  if (!servers.contains(*name)) servers[*name] = json::object();
  json& entry = servers[*name];
  if (!entry.is_object()) return core::err(kJsonEntryNotObjectText);
  entry["command"] = exe;
  entry["args"] = json::array({"mcp"});
  // The replace handler matters because a path on Linux may hold bytes that are not UTF-8, and the
  // default handler would throw on them.
  return root.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// The suffix is appended to the file name, not added as a path component: `config.toml` becomes
// `config.toml.halvane.bak` in the same folder. Staying in that folder keeps the later rename
// within one directory.
fs::path sidecar_path(const fs::path& file, const char* suffix) {
  fs::path p = file;
  p += suffix;
  return p;
}

namespace {

std::string errno_text(int e) { return std::generic_category().message(e); }

core::Result<void> failure(const char* action, const fs::path& path, const std::string& reason) {
  return core::err(std::string(action) + " " + path.string() + ": " + reason);
}

// The file a path finally names, following symbolic links (relative ones from the
// link's folder), so the edit replaces the target and keeps the link.
fs::path through_links(fs::path p) {
  // The hop limit ends a cycle of links. A missing file is not a symlink and is returned as it is,
  // so a dangling link leads to its absent target, which is then created.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return p;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;
}

// Answers 0 or an errno value. The file is opened with 0600 and gets its final mode by fchmod,
// which the umask does not affect and which also corrects a leftover temporary. The fsync comes
// before the caller's rename, so the new name does not appear ahead of its data after a crash.
int write_temporary(const fs::path& temp, const std::string& content, mode_t mode) {
  core::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno;
  if (::fchmod(fd.get(), mode) != 0) return errno;
  if (int e = core::write_all(fd.get(), content)) return e;
  if (::fsync(fd.get()) != 0) return errno;
  return fd.close();
}

}  // namespace

// `build` may run twice, each time with freshly read text, so it must derive its result from its
// argument and not from an earlier call.
core::Result<void> write_config_with_backup(const fs::path& path, const ContentBuilder& build) {
  const fs::path real = through_links(path);
  const fs::path backup = sidecar_path(real, ".halvane.bak");
  const fs::path temp = sidecar_path(real, ".halvane.tmp");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto old_text = read_config_text(real);
    if (!old_text) return core::err(old_text.error());
    // Building comes before the folder, backup and temporary are made, so a refused edit leaves no
    // trace on disk.
    auto content = build(*old_text);
    if (!content) return core::err(content.error());

    std::error_code ec;
    fs::create_directories(real.parent_path(), ec);
    if (ec) return failure("Could not create the folder of", path, ec.message());
    mode_t mode = 0600;
    struct stat st {};
    // Without an old regular file there is nothing to back up and the mode stays 0600.
    if (old_text->has_value() && ::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      mode = st.st_mode & 07777;
      auto copied = core::copy_regular_file(real, backup);
      if (!copied) return failure("Could not back up", path, copied.error());
    }
    if (int e = write_temporary(temp, *content, mode)) return failure("Could not write", path, errno_text(e));

    // Someone else (the client itself, another editor) may have written the file while
    // the new text was made from the old one: never overwrite what we did not read.
    auto now = read_config_text(real);
    // The comparison covers absence too: a file that was missing and now exists counts as changed,
    // and so does one that can no longer be read.
    if (now && *now == *old_text) {
      // Rename swaps the file in one step, so a client reading at that moment sees either the
      // whole old text or the whole new one.
      if (::rename(temp.c_str(), real.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return failure("Could not replace", path, errno_text(e));
      }
      core::sync_directory(real.parent_path());
      return {};
    }
    ::unlink(temp.c_str());
  }
  return failure("Could not replace", path, "the file changed while it was being edited");
}

// The limit counts characters, not bytes, so a multi-byte character is not cut. A trimmed text of
// 400 characters is returned whole; one of 401 becomes its first 400 and an ellipsis.
std::string summarize_cli_output(std::string_view text) {
  std::string_view t = core::trim_white_space(text);
  if (core::char_count(t) <= kCliSummaryChars) return std::string(t);
  return std::string(core::first_chars(t, kCliSummaryChars)) + "\u2026";
}

// Runs in two phases under one deadline: drain both pipes until they close, then wait for the
// exit. A timeout in either phase leads to the same kill and reap.
core::Result<std::string> run_client_cli(const fs::path& program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) {
  const std::string tool = core::lossy_utf8(program.filename().string());
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return core::err(tool + " could not be started: " + errno_text(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return core::err(tool + " could not be started: " + errno_text(e));
  }
  // From here the descriptors close themselves on every return path.
  core::UniqueFd out_r(out[0]), out_w(out[1]), err_r(err[0]), err_w(err[1]);
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ChildOptions options;
  options.stdout_fd = out_w.get();
  options.stderr_fd = err_w.get();
  options.caller_waits = true;
  auto pid = platform::spawn_child(argv, options);
  // The parent must drop its write ends: while it holds them the pipes never report end of file,
  // and the loop below would run until the deadline.
  out_w.close();
  err_w.close();
  if (!pid) return core::err(tool + " could not be started: " + pid.error());

  std::string captured[2];
  // Both pipes are watched together, because a tool blocked on a full stderr pipe would never
  // finish the stdout that a sequential reader waits for.
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  int open_fds = 2;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  char buf[4096];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A remainder under one millisecond is truncated to 0 and counts as expired.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is answered with a read as well, since data may still be buffered; the end shows
      // as a read of 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        captured[i].append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so a finished pipe drops out while the other is still
        // read.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  if (!timed_out) {
    // Both outputs closed: the tool is ending; its exit still counts against the limit.
    for (;;) {
      // A tool can close its outputs and keep running, so this polls without blocking, pausing 10
      // ms between tries, to keep the deadline in force.
      pid_t w = ::waitpid(*pid, &status, WNOHANG);
      if (w == *pid) break;
      if (w < 0 && errno != EINTR) return core::err(tool + " failed: " + errno_text(errno));
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      ::poll(nullptr, 0, 10);
    }
  }
  if (timed_out) {
    // The tool runs in a session of its own: end it and whatever it started.
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
    // SIGKILL cannot be caught, so a blocking wait is acceptable here; it reaps the child so that
    // no zombie remains.
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return core::err(tool + " did not finish within " + std::to_string(kClientCliLimit.count()) + " seconds.");
  }
  std::string text = core::lossy_utf8(captured[0]) + "\n" + core::lossy_utf8(captured[1]);
  std::string summary = summarize_cli_output(text);
  // Death by a signal is shown as a negative code: signal 9 is reported as -9, which no normal
  // exit status can equal.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  if (code != 0) return core::err(tool + " exited with code " + std::to_string(code) + ": " + summary);
  return summary;
}

namespace {

std::mutex& edit_lock() {
  static std::mutex m;
  return m;
}

struct ClaudeCodeTool {
  fs::path cli;
  ClaudeCodeConfig config;
};

// The tool and the configuration it keeps, both needed before anything is changed.
core::Result<ClaudeCodeTool> claude_code_tool() {
  auto cli = find_claude_cli();
  if (!cli) return core::err(kClaudeToolMissingText);
  auto path = claude_code_config_path();
  if (!path) return core::err(path.error());
  auto config = read_claude_code_config(*path);
  if (!config) return core::err(config.error());
  return ClaudeCodeTool{*cli, std::move(*config)};
}

// An existing own entry is removed and then added again under the same name, so a stale path is
// replaced without leaving a second entry.
core::Result<void> register_claude_code(const std::string& exe) {
  auto tool = claude_code_tool();
  if (!tool) return core::err(tool.error());
  const fs::path& cli = tool->cli;
  const ClaudeCodeConfig& cfg = tool->config;
  auto name = ensure_entry_is_ours(cfg.user_entries);
  if (!name) return core::err(name.error());
  if (has_entry_named(cfg.user_entries, *name)) {
    auto removed = run_client_cli(cli, {"mcp", "remove", "--scope", "user", *name});
    if (!removed) return core::err(removed.error());
  }
  // The `--` ends the tool's own options; what follows is the command to store.
  auto added = run_client_cli(cli, {"mcp", "add", "--scope", "user", *name, "--", exe, "mcp"});
  if (!added) return core::err(added.error());
  // A zero exit status is not taken as proof. The configuration is read again, and the first own
  // entry must name this executable.
  auto again = claude_code_config_path();
  if (!again) return core::err(again.error());
  auto after = read_claude_code_config(*again);
  if (!after) return core::err(after.error());
  for (const auto& e : after->user_entries)
    if (is_own_entry(e)) {
      if (same_executable(e.command, exe)) return {};
      break;
    }
  return core::err(kClaudeReadBackText);
}

// Removes own entries under any name. It works from the list read at the start and stops at the
// first failure, leaving earlier removals in effect.
core::Result<void> remove_claude_code() {
  auto tool = claude_code_tool();
  if (!tool) return core::err(tool.error());
  for (const auto& e : tool->config.user_entries) {
    if (!is_own_entry(e)) continue;
    auto removed = run_client_cli(tool->cli, {"mcp", "remove", "--scope", "user", e.name});
    if (!removed) return core::err(removed.error());
  }
  return {};
}

// The entries are a separate list, so erasing from `root` during the loop is harmless. Indexing
// `mcpServers` is fine too, as an own entry can only come from an object.
core::Result<std::string> remove_json_entries(const std::optional<std::string>& old_text, bool& changed) {
  auto parsed = parse_json_root(old_text, /*strict=*/true);
  if (!parsed) return core::err(parsed.error());
  json root = std::move(*parsed);
  changed = false;
  for (const auto& e : json_server_entries(root))
    if (is_own_entry(e)) {
      root["mcpServers"].erase(e.name);
      changed = true;
    }
  return root.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

core::Result<McpClientsStatus> mcp_client_register(const std::string& client_id, const std::string& exe) {
  auto client = parse_mcp_client_id(client_id);
  if (!client) return core::err(client.error());
  // Held until the report is collected, so the answer reflects this edit before another in this
  // process can start.
  std::lock_guard serial(edit_lock());
  if (*client == McpClient::ClaudeCode) {
    auto done = register_claude_code(exe);
    if (!done) return core::err(done.error());
  } else {
    auto path = mcp_client_config_path(*client);
    if (!path) return core::err(path.error());
    const std::string& exe_path = exe;
    auto written = write_config_with_backup(*path, [&](const std::optional<std::string>& old) {
      return *client == McpClient::Codex ? write_codex_entry(old, exe_path) : write_json_entry(old, exe_path);
    });
    if (!written) return core::err(written.error());
  }
  log::info(legacy::kRootLog, "[mcp] registered with {}", mcp_client_label(*client));
  return collect_mcp_client_statuses(exe);
}

core::Result<McpClientsStatus> mcp_client_remove(const std::string& client_id, const std::string& exe) {
  auto client = parse_mcp_client_id(client_id);
  if (!client) return core::err(client.error());
  // A unique_lock, so that it can be released before the log line and the report.
  std::unique_lock serial(edit_lock());
  if (*client == McpClient::ClaudeCode) {
    auto done = remove_claude_code();
    if (!done) return core::err(done.error());
  } else {
    auto path = mcp_client_config_path(*client);
    if (!path) return core::err(path.error());
    // Nothing is written when no own entry is there; the check is made on the text
    // the edit would start from.
    auto text = read_config_text(through_links(*path));
    if (!text) return core::err(text.error());
    bool any = false;
    if (*client == McpClient::Codex) {
      auto doc = parse_codex_config(*text);
      if (!doc) return core::err(doc.error());
      for (const auto& e : codex_server_entries(*doc)) any = any || is_own_entry(e);
    } else {
      // This parse is not strict: a file with duplicate keys and no own entry passes as nothing to
      // do, while one with an own entry is refused by the strict parse in the edit. A missing file
      // counts as an empty object and is not created.
      auto root = parse_json_root(*text);
      if (!root) return core::err(root.error());
      for (const auto& e : json_server_entries(*root)) any = any || is_own_entry(e);
    }
    if (any) {
      // The builder looks for own entries again in the text it is handed, because the file may
      // have changed since the check above or between attempts.
      auto written = write_config_with_backup(*path, [&](const std::optional<std::string>& old) -> core::Result<std::string> {
        if (*client == McpClient::Codex) {
          auto doc = parse_codex_config(old);
          if (!doc) return core::err(doc.error());
          std::vector<std::string> names;
          for (const auto& e : codex_server_entries(*doc))
            if (is_own_entry(e)) names.push_back(e.name);
          return remove_codex_entries(*doc, names);
        }
        bool changed = false;
        return remove_json_entries(old, changed);
      });
      if (!written) return core::err(written.error());
    }
  }
  serial.unlock();
  log::info(legacy::kRootLog, "[mcp] registration removed from {}", mcp_client_label(*client));
  return collect_mcp_client_statuses(exe);
}

}  // namespace halvane::mcp
