/*
 * Starts programs with posix_spawn and looks up program names. spawn_child records the child's
 * descriptor actions in order, then its signal and session attributes, then builds argument and
 * environment arrays that live until the spawn call returns. Unless the caller waits, a detached
 * thread collects the exit status. find_program stands apart: it tests files and starts nothing.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace halvane::platform {

namespace fs = std::filesystem;

namespace {

// Ties both spawn objects to a scope, so each early return in spawn_child releases them. A copy
// would destroy the same objects twice.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

core::Result<pid_t> spawn_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty() || argv[0].empty()) return core::err(std::strerror(ENOENT));
  SpawnSetup s;
  const int given[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  // Each given descriptor is first copied above every given one, so that setting up
  // one standard descriptor can never overwrite the source of another (and a
  // descriptor given for its own number loses its close-on-exec flag); the copies are
  // closed with the rest.
  int spare = 3;
  // With 5, -1 and 3 given, spare becomes 6: descriptor 5 is copied to 6 and 3 to 8, and the
  // second loop then moves those to 0 and 2 and opens /dev/null on 1.
  for (int fd : given) spare = std::max(spare, fd + 1);
  int rc = 0;
  for (int target = 0; target < 3 && rc == 0; ++target)
    if (given[target] >= 0) rc = posix_spawn_file_actions_adddup2(&s.actions, given[target], spare + target);
  // Must follow all the copying above, since it overwrites 0, 1 and 2, which may themselves be
  // given descriptors.
  for (int target = 0; target < 3 && rc == 0; ++target) {
    rc = given[target] < 0 ? posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null",
                                                              target == 0 ? O_RDONLY : O_WRONLY, 0)
                           : posix_spawn_file_actions_adddup2(&s.actions, spare + target, target);
  }
  // Whatever else is open here (sockets, files, pipes of other children) stays here.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  // The posix_spawn functions return the error number itself, so errno is not consulted.
  if (rc != 0) return core::err(std::strerror(rc));

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  // The mask and the default set above take effect only with these flags.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_texts;
  std::vector<char*> env_ptrs;
  char** envp = environ;
  if (!options.environment_changes.empty()) {
    auto changed = [&](std::string_view entry) {
      std::string_view name = entry.substr(0, entry.find('='));
      for (const auto& [n, v] : options.environment_changes)
        if (n == name) return true;
      return false;
    };
    for (char** e = environ; e && *e; ++e)
      if (!changed(*e)) env_texts.emplace_back(*e);
    // With LANG=C inherited, a change of LANG to "de" leaves one entry, LANG=de; a change without
    // a value leaves none.
    for (const auto& [n, v] : options.environment_changes)
      if (v) env_texts.push_back(n + "=" + *v);
    // Pointers are taken only once env_texts has stopped growing, since growth can move the
    // strings.
    for (auto& t : env_texts) env_ptrs.push_back(t.data());
    env_ptrs.push_back(nullptr);
    envp = env_ptrs.data();
  }
  pid_t pid = 0;
  rc = options.search_path ? ::posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), envp)
                           : ::posix_spawn(&pid, args[0], &s.actions, &s.attr, args.data(), envp);
  if (rc != 0) return core::err(std::strerror(rc));
  // With caller_waits set no thread may run, or it could take the exit status before the caller's
  // own waitpid.
  if (!options.caller_waits) {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  return pid;
}

core::Result<fs::path> find_program(const std::string& name) {
  auto usable = [](const fs::path& p) -> int {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EACCES;
    return ::access(p.c_str(), X_OK) == 0 ? 0 : errno;
  };
  if (name.empty()) return core::err(std::strerror(ENOENT));
  if (name.find('/') != std::string::npos) {
    if (int e = usable(name)) return core::err(std::strerror(e));
    return fs::path(name);
  }
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  // A file that may not be executed does not end the search: a later folder can still succeed, and
  // EACCES is answered only if none does.
  int seen = ENOENT;
  std::size_t start = 0;
  // For "/a:/b", of length 5, start runs 0, 3, 6 and the loop ends. Empty and relative entries are
  // skipped, so the current folder is not searched through them.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      fs::path p = fs::path(dir) / name;
      int e = usable(p);
      if (e == 0) return p;
      // As execvp: a program found but not executable is reported as such.
      if (e == EACCES) seen = EACCES;
    }
    start = end + 1;
  }
  return core::err(std::strerror(seen));
}

}  // namespace halvane::platform
