#include "ipc/dispatcher.h"

#include "core/panic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>


namespace halvane::ipc {

namespace asio = boost::asio;

const CatalogueEntry& CommandTable::checked(std::string_view name, CommandKind kind) {
  const CatalogueEntry* e = find_command(name);
  if (!e) throw std::logic_error(fmt::format("command {} is not in the catalogue", name));
  if (e->kind != kind)
    throw std::logic_error(fmt::format("command {} is registered with the wrong kind", name));
  if (impls_.count(e->name)) throw std::logic_error(fmt::format("command {} registered twice", name));
  return *e;
}

void CommandTable::add_task(std::string_view name, TaskFn fn) {
  const auto& e = checked(name, CommandKind::Task);
  impls_[e.name] = Impl{std::move(fn), {}};
}

void CommandTable::add_inline(std::string_view name, InlineFn fn) {
  const auto& e = checked(name, CommandKind::Inline);
  impls_[e.name] = Impl{{}, std::move(fn)};
}

const CommandTable::Impl* CommandTable::find(std::string_view name) const {
  auto it = impls_.find(name);
  return it == impls_.end() ? nullptr : &it->second;
}

namespace {

std::string not_built(std::string_view name) {
  return fmt::format("{}: command {} is not built yet", kNotBuiltPrefix, name);
}

void answer_panic(const Call& call, const core::SourceLocation& loc) {
  std::string msg = core::current_exception_message();
  core::report_panic(core::location_text(loc), fmt::format("command {}: {}", call.name, msg));
  call.reply.failure(msg);
}

asio::awaitable<void> run_task(const CatalogueEntry* entry, TaskFn fn, Call call, Services services) {
  try {
    CommandContext ctx(*entry, call, services);
    Answer a = co_await fn(ctx);
    call.reply.success(std::move(a).text());
  } catch (const ArgError& e) {
    call.reply.failure(e.what());
  } catch (const CommandError& e) {
    call.reply.failure(e.message());
  } catch (...) {
    answer_panic(call, core::SourceLocation::current());
  }
}

}  // namespace

bool Dispatcher::dispatch_command(Call call) {
  const CatalogueEntry* entry = find_command(call.name);
  if (!entry) return false;
  const CommandTable::Impl* impl = table_.find(entry->name);
  if (!impl) {
    call.reply.failure(not_built(entry->name));
    return true;
  }
  if (entry->kind == CommandKind::Inline) {
    try {
      CommandContext ctx(*entry, call, services_);
      Answer a = impl->inline_fn(ctx);
      call.reply.success(std::move(a).text());
    } catch (const ArgError& e) {
      call.reply.failure(e.what());
    } catch (const CommandError& e) {
      call.reply.failure(e.message());
    } catch (...) {
      answer_panic(call, core::SourceLocation::current());
    }
    return true;
  }
  // Counted by the runtime, so that the exit waits for it before the states go.
  services_.runtime->spawn(run_task(entry, impl->task, std::move(call), services_));
  return true;
}

void Dispatcher::handle(Call call) {
  Reply reply = call.reply;
  std::string name = call.name;
  if (!dispatch_command(std::move(call))) reply.failure(fmt::format("Command {} not found", name));
}

}  // namespace halvane::ipc
