#pragma once
// Starting child processes: the one way every part of the application starts another
// program (the web-console browser, the installer's helper, later sessions' tools).
//
// `spawn_child` runs the program with exactly the given arguments, never through a
// shell, and hands it nothing of this process but its environment:
//  - descriptors 0, 1 and 2 are the ones named in the options, else /dev/null;
//  - every other descriptor is closed in the child, whatever its close-on-exec flag
//    (Asio's sockets have none, and a child that outlives the application would
//    otherwise keep its listening ports bound);
//  - the signal mask is empty and every signal has its default action;
//  - by default the child has a session of its own, so neither the application's
//    terminal nor a signal to its process group reaches it.
// A child that nobody waits for is reaped by a background thread when it ends, so no
// zombie is left. Thread-safe; blocks only for the time the system takes to start it.
//
// Failure texts: the system's error text (for instance "No such file or directory"
// when the program cannot be executed).

#include "core/result.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvane::platform {

struct ChildOptions {
  // The child's standard descriptors; -1 means /dev/null. They stay open here.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Look a program name without "/" up on $PATH.
  bool search_path = false;
  // A session of its own (setsid); false keeps this process's session and group.
  bool new_session = true;
  // True: the caller waits for the child itself (waitpid); false: a background
  // thread reaps it.
  bool caller_waits = false;
  // Changes to the inherited environment: a value sets the variable, nothing removes
  // it. Everything else is inherited as it is.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment_changes;
};

// argv[0] is the program. Answers the child's process id.
core::Result<pid_t> spawn_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// The program `name` as execvp would find it: a name holding "/" is used as it is,
// any other is looked up in the absolute folders of $PATH. Answers the path of an
// executable regular file, or the system's error text ("No such file or directory",
// "Permission denied").
core::Result<std::filesystem::path> find_program(const std::string& name);

}  // namespace halvane::platform
