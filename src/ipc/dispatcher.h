#pragma once
// Routes front-end calls to commands.
//
// `dispatch_command` looks the name up in the fixed catalogue. Unknown names are not
// handled (it returns false and the shell answers "Command {} not found"). A known name
// goes to its command: a task command runs as a detached coroutine on the runtime and
// answers later; an inline command runs and answers before dispatch_command returns,
// on the calling thread. A command reads its arguments first; the first unreadable
// argument answers the call with its ArgError text and the command does not run.
// A command throws CommandError to fail; any other exception is reported as a panic
// ("[PANIC] at {}: {}") and answered as a failure, so every call settles.
// A catalogue command whose area is not built yet answers
// "NOT_BUILT: command <name> is not built yet".
//
// The dispatcher keeps no state beyond its tables and takes no lock.

#include "core/events.h"
#include "core/runtime.h"
#include "ipc/answer.h"
#include "ipc/args.h"
#include "ipc/call.h"
#include "ipc/catalogue.h"
#include "ipc/state_registry.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halvane::ipc {

struct Services {
  core::Runtime* runtime = nullptr;
  StateRegistry* states = nullptr;
  core::EventSink* events = nullptr;
};

// What a command sees of its call. Valid for the whole run of the command.
class CommandContext {
 public:
  CommandContext(const CatalogueEntry& entry, Call& call, Services services)
      : entry_(entry), call_(call), services_(services), args_(entry.name, call.payload) {}

  const Args& args() const { return args_; }
  std::string_view command() const { return entry_.name; }
  template <class T>
  T& state() const {
    return services_.states->get<T>();
  }
  template <class T>
  std::shared_ptr<T> shared_state() const {
    return services_.states->shared<T>();
  }
  core::EventSink& events() const { return *services_.events; }
  core::Runtime& runtime() const { return *services_.runtime; }
  const CallingWindow& window() const { return call_.window; }
  const Services& services() const { return services_; }

 private:
  const CatalogueEntry& entry_;
  Call& call_;
  Services services_;
  Args args_;
};

using TaskFn = std::function<boost::asio::awaitable<Answer>(CommandContext&)>;
using InlineFn = std::function<Answer(CommandContext&)>;

// Implementations by name, filled at start by each area's registration function.
// Adding a name that is not in the catalogue, with the wrong kind, or twice, throws
// std::logic_error: those are build mistakes, caught by the tests.
class CommandTable {
 public:
  void add_task(std::string_view name, TaskFn fn);
  void add_inline(std::string_view name, InlineFn fn);

  struct Impl {
    TaskFn task;
    InlineFn inline_fn;
  };
  const Impl* find(std::string_view name) const;
  std::size_t size() const { return impls_.size(); }

 private:
  const CatalogueEntry& checked(std::string_view name, CommandKind kind);
  std::unordered_map<std::string_view, Impl> impls_;
};

class Dispatcher {
 public:
  Dispatcher(CommandTable table, Services services) : table_(std::move(table)), services_(services) {}

  // True when the name is in the catalogue (the call then always gets an answer).
  bool dispatch_command(Call call);

  // dispatch_command, answering unknown names with "Command {} not found".
  void handle(Call call);

  const CommandTable& table() const { return table_; }

 private:
  CommandTable table_;
  Services services_;
};

inline constexpr std::string_view kNotBuiltPrefix = "NOT_BUILT";

}  // namespace halvane::ipc
