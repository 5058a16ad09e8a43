#include "connector/system_run.h"

#include "connector/bridge_access.h"
#include "connector/redact.h"
#include "core/env.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvane::connector {

namespace {

constexpr std::string_view kLogTarget = legacy::kConnectorSystemRunLog;

std::string strip_outer_quotes(std::string_view w) {
  if (!w.empty() && w.front() == '"') w.remove_prefix(1);
  if (!w.empty() && w.back() == '"') w.remove_suffix(1);
  return std::string(w);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool generic_run_allowed() {
  auto v = core::env_var_trimmed(kAllowGenericRunVariable);
  if (!v) return false;
  std::string lower = core::ascii_lower(*v);
  return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

std::vector<std::string> unwrap_interpreter(const std::vector<std::string>& words) {
  if (words.size() < 4 || !ends_with(core::ascii_lower(strip_outer_quotes(words[0])), "cmd.exe")) return words;
  std::size_t i = 1;
  auto is = [&](std::string_view flag) { return i < words.size() && core::ascii_lower(words[i]) == flag; };
  if (is("/d")) ++i;
  if (is("/s")) ++i;
  if (!is("/c")) return words;
  std::string rest;
  for (std::size_t k = i + 1; k < words.size(); ++k) rest += (k > i + 1 ? " " : "") + words[k];
  return split_command_line(rest);
}

struct ChildOutcome {
  std::string out, err;
  int exit_code = 0;
  std::string failure;  // empty on success
};

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

ChildOutcome run_child(const RunPlan& plan, const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
                       const RunLimits& limits) {
  ChildOutcome o;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    o.failure = std::strerror(errno);
    return o;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    o.failure = std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return o;
  }
  std::vector<std::string> argv{plan.program};
  argv.insert(argv.end(), plan.arguments.begin(), plan.arguments.end());
  platform::ChildOptions options;
  options.stdout_fd = out_pipe[1];
  options.stderr_fd = err_pipe[1];
  options.search_path = plan.program.find('/') == std::string::npos;
  options.new_session = true;
  options.caller_waits = true;
  options.environment_changes = env;
  auto pid = platform::spawn_child(argv, options);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!pid) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    o.failure = pid.error();
    return o;
  }
  auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0 && o.failure.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      o.failure = "no exit within " + std::to_string(limits.timeout.count() / 1000) + " s; process group killed";
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) {
      o.failure = std::strerror(errno);
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        if (sinks[k]->size() + static_cast<std::size_t>(got) > limits.max_stream) {
          o.failure = std::string(k == 0 ? "standard output" : "standard error") + " over " +
                      std::to_string(limits.max_stream) + " bytes; process group killed";
          break;
        }
        sinks[k]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  if (!o.failure.empty()) ::kill(-*pid, SIGKILL);
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  // The streams are closed; a child that closed them but stays alive still gets the
  // rest of the time to exit.
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(*pid, &status, o.failure.empty() ? WNOHANG : 0);
    if (r == *pid) break;
    if (r < 0 && errno != EINTR) {
      if (o.failure.empty()) o.failure = std::strerror(errno);
      break;
    }
    if (r == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(-*pid, SIGKILL);
        o.failure = "no exit within " + std::to_string(limits.timeout.count() / 1000) + " s; process group killed";
        continue;
      }
      ::usleep(10'000);
    }
  }
  o.exit_code = exit_code_of(status);
  return o;
}

}  // namespace

std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  bool in_single = false, in_double = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_single) {
      if (c == '\'') in_single = false;
      else cur += c;
      continue;
    }
    if (c == '\\') {
      if (i + 1 < text.size()) {
        cur += text[++i];
      }
      continue;
    }
    if (in_double) {
      if (c == '"') in_double = false;
      else
        cur += c;
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else if (c == '\'') {
      in_single = true;
    } else if (c == '"') {
      in_double = true;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

bool is_bridge_cli_program(std::string_view word) {
  std::string w = strip_outer_quotes(word);
  for (char& c : w)
    if (c == '\\') c = '/';
  w = core::ascii_lower(w);
  return w == "bridge-cli" || ends_with(w, "/bridge-cli") || ends_with(w, "/bridge-cli.exe");
}

core::Result<RunPlan> plan_system_run(const ConnectorConfig& config, const WsFrame& request) {
  const nlohmann::json* params = request.params ? &*request.params : request.payload ? &*request.payload : nullptr;
  if (!params) return core::err("No params in system.run request");
  RunPlan plan;
  const nlohmann::json* raw = params->is_object() && params->contains("rawCommand") ? &(*params)["rawCommand"] : nullptr;
  if (raw && raw->is_string() && !raw->get<std::string>().empty()) {
    plan.run_list = split_command_line(raw->get<std::string>());
  } else {
    const nlohmann::json* command = params->is_object() && params->contains("command") ? &(*params)["command"] : nullptr;
    if (!command) return core::err("No 'command' field in system.run params");
    if (command->is_string()) {
      plan.run_list = split_command_line(command->get<std::string>());
    } else if (command->is_array()) {
      std::vector<std::string> words;
      for (const auto& e : *command)
        if (e.is_string()) words.push_back(e.get<std::string>());
      plan.run_list = unwrap_interpreter(words);
    } else {
      return core::err("'command' field must be a string or array");
    }
  }
  const auto& words = plan.run_list;
  if (words.empty()) return core::err("Empty command");
  if (is_bridge_cli_program(words[0])) {
    plan.program = config.self_exe_path;
    plan.arguments.push_back("bridge-cli");
    plan.arguments.insert(plan.arguments.end(), words.begin() + 1, words.end());
    plan.bridge_mode = true;
  } else if (words.size() >= 2 &&
             core::ascii_lower(strip_outer_quotes(words[0])) == core::ascii_lower(strip_outer_quotes(config.self_exe_path)) &&
             core::ascii_lower(words[1]) == "bridge-cli") {
    // The gateway named this executable; what starts is the configured path.
    plan.program = config.self_exe_path;
    plan.arguments.push_back("bridge-cli");
    plan.arguments.insert(plan.arguments.end(), words.begin() + 2, words.end());
    plan.bridge_mode = true;
  } else if (generic_run_allowed()) {
    plan.program = words[0];
    plan.arguments.assign(words.begin() + 1, words.end());
  } else {
    return core::err("system.run is restricted to bridge-cli; set " + std::string(kAllowGenericRunVariable) +
                     "=1 to allow legacy generic exec");
  }
  return plan;
}

boost::asio::awaitable<core::Result<nlohmann::json>> handle_system_run(const ConnectorConfig& config,
                                                                       const WsFrame& request,
                                                                       boost::asio::thread_pool& blocking,
                                                                       RunLimits limits) {
  auto planned = plan_system_run(config, request);
  if (!planned) co_return core::err(planned.error());
  RunPlan plan = std::move(planned.value());
  std::string joined;
  for (std::size_t i = 0; i < plan.run_list.size(); ++i) joined += (i ? " " : "") + plan.run_list[i];
  std::string raw;
  const nlohmann::json* params = request.params ? &*request.params : &*request.payload;
  if (params->is_object() && params->contains("rawCommand") && (*params)["rawCommand"].is_string())
    raw = (*params)["rawCommand"].get<std::string>();
  log::info(kLogTarget, "{}",
            redact_connector_log(fmt::format("[connector] system.run: {} (exe={}, rawCommand={})", joined,
                                             plan.program, raw)));
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  if (plan.bridge_mode) {
    auto bridge = current_bridge_access();
    auto path = bridge->credential_path();
    if (!path) co_return core::err("Bridge credential path unavailable: " + path.error());
    env.emplace_back(std::string(kBridgeTokenVariable), bridge->token());
    env.emplace_back(std::string(kBridgeTokenFileVariable), path.value());
  } else {
    env.emplace_back(std::string(kBridgeTokenVariable), std::nullopt);
    env.emplace_back(std::string(kBridgeTokenFileVariable), std::nullopt);
  }
  ChildOutcome outcome = co_await core::run_blocking(blocking, [&plan, &env, &limits] {
    return run_child(plan, env, limits);
  });
  if (!outcome.failure.empty())
    co_return core::err("Failed to execute '" + plan.program + "': " + outcome.failure);
  nlohmann::json result;
  result["stdout"] = core::lossy_utf8(outcome.out);
  result["stderr"] = core::lossy_utf8(outcome.err);
  result["exitCode"] = outcome.exit_code;
  co_return result;
}

}  // namespace halvane::connector
