#include "app/connector_token.h"

#include "app/commands.h"
#include "app/blocking_job.h"
#include "core/white_space.h"
#include "store/secret_bytes.h"
#include "store/store_files.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace halvane::app {

namespace asio = boost::asio;

core::Result<void> save_connector_token(std::string_view token) {
  std::string_view trimmed = core::trim_white_space(token);
  if (trimmed.empty()) {
    auto path = store::app_data_dir() / kConnectorTokenFileName;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::err(std::system_category().message(errno));
    return {};
  }
  if (trimmed.size() > kMaxConnectorTokenBytes) return core::err(std::string(kTokenTooLongText));
  nlohmann::json slot = {{"token", std::string(trimmed)}};
  auto saved = store::save_store_json(kConnectorTokenFileName, slot);
  store::wipe(slot["token"].get_ref<std::string&>());
  return saved;
}

core::Result<std::string> load_connector_token() {
  auto value = store::load_store_json(kConnectorTokenFileName);
  if (!value) return core::err(value.error());
  if (value->is_object()) {
    auto it = value->find("token");
    if (it != value->end() && it->is_string()) return it->get<std::string>();
  }
  return std::string();
}

void register_connector_token_commands(ipc::CommandTable& t) {
  t.add_task("ui_connector_token_save", [](ipc::CommandContext& c) -> asio::awaitable<ipc::Answer> {
    std::string token = c.args().get<std::string>("token");
    auto lock = co_await store::file_lock(kConnectorTokenFileName).lock();
    auto r = co_await run_blocking_job(c.runtime().blocking_pool(), [&token] { return save_connector_token(token); });
    store::wipe(token);
    if (!r) throw ipc::CommandError(r.error());
    co_return ipc::Answer::null();
  });
  t.add_task("ui_connector_token_load", [](ipc::CommandContext& c) -> asio::awaitable<ipc::Answer> {
    auto lock = co_await store::file_lock(kConnectorTokenFileName).lock();
    auto r = co_await run_blocking_job(c.runtime().blocking_pool(), [] { return load_connector_token(); });
    if (!r) throw ipc::CommandError(r.error());
    ipc::Answer answer = ipc::Answer::string(*r);
    store::wipe(*r);
    co_return answer;
  });
}

}  // namespace halvane::app
