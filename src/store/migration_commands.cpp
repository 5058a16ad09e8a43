/*
 * Adapts the migration, web search and legacy discovery functions to the command interface: each
 * handler takes what arguments it needs, runs the work and answers with ready-made JSON. Export
 * and web search run on the blocking pool, and import is given that pool. Failures returned as a
 * result become CommandError with their own text.
 */
#include "store/migration_commands.h"

#include "core/runtime.h"
#include "core/secret.h"
#include "store/legacy_settings.h"
#include "store/migration_export.h"
#include "store/migration_import.h"
#include "store/web_search.h"

#include <fmt/format.h>

#include <map>
#include <optional>

namespace halvane::store {

namespace asio = boost::asio;

namespace {

// `localStorage`: an object whose every value is a string.
std::map<std::string, std::string> read_local_storage(const nlohmann::json& v) {
  if (!v.is_object()) throw ipc::ValueError("invalid type: " + ipc::describe_json_value(v) + ", expected a map");
  std::map<std::string, std::string> out;
  for (const auto& [k, value] : v.items()) {
    // One value that is not a string, null included, refuses the whole argument; `{"a":1}` throws
    // instead of yielding a map without `a`.
    if (!value.is_string())
      throw ipc::ValueError("invalid type: " + ipc::describe_json_value(value) + ", expected a string");
    out[k] = value.get<std::string>();
  }
  return out;
}

// The password as received, wiped when the command ends.
struct Password {
  std::string text;
  // As a destructor it also runs when the handler leaves by an exception.
  ~Password() { core::wipe(text); }
};

}  // namespace

asio::awaitable<ipc::Answer> export_migration_command(ipc::CommandContext& c) {
  auto path = c.args().get<std::string>("path");
  Password password{c.args().get<std::string>("password")};
  auto local_storage = c.args().get_with("localStorage", read_local_storage);
  // Declared outside the try so that a returned failure is thrown after it and keeps its own text;
  // only exceptions from the task get the "task failed" prefix.
  std::optional<core::Result<MigrationExportResult>> result;
  try {
    // The lambda holds references to locals in the coroutine frame, so these must stay alive until
    // the pool has finished.
    result = co_await core::run_blocking(c.runtime().blocking_pool(), [&] {
      return build_migration_archive(path, password.text, local_storage, MigrationEnvironment::current());
    });
  } catch (const std::exception& e) {
    throw ipc::CommandError(fmt::format("Migration export task failed: {}", e.what()));
  }
  if (!*result) throw ipc::CommandError(result->error());
  co_return ipc::Answer::raw(export_result_json(**result));
}

asio::awaitable<ipc::Answer> import_migration_command(ipc::CommandContext& c) {
  auto path = c.args().get<std::string>("path");
  Password password{c.args().get<std::string>("password")};
  std::optional<core::Result<MigrationImportResult>> result;
  try {
    // Unlike in the export, the environment is built here, before the import is awaited, and not
    // inside a pool task.
    result = co_await import_migration_locked(c.runtime().blocking_pool(), path, password.text,
                                              MigrationEnvironment::current());
  } catch (const std::exception& e) {
    throw ipc::CommandError(fmt::format("Migration import task failed: {}", e.what()));
  }
  if (!*result) throw ipc::CommandError(result->error());
  co_return ipc::Answer::raw(import_result_json(**result));
}

asio::awaitable<ipc::Answer> web_search_command(ipc::CommandContext& c) {
  auto query = c.args().get<std::string>("query");
  // There is no try here, so an exception from the search leaves the handler unchanged.
  auto result = co_await core::run_blocking(c.runtime().blocking_pool(), [&] { return web_search(query); });
  if (!result) throw ipc::CommandError(result.error());
  co_return ipc::Answer::raw(web_search_results_json(*result));
}

asio::awaitable<ipc::Answer> discover_legacy_connector_settings_command(ipc::CommandContext&) {
  // The search runs within the task itself, with no await.
  co_return ipc::Answer::raw(legacy_connector_settings_json(discover_legacy_connector_settings(webview_local_storage_dir())));
}

asio::awaitable<ipc::Answer> discover_legacy_manual_instances_command(ipc::CommandContext&) {
  co_return ipc::Answer::raw(discover_legacy_manual_instances_json(webview_local_storage_dir()));
}

}  // namespace halvane::store
