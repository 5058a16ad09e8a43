/*
 * Keeps one token in a sealed store file and serves it to the page. Each command takes the file's
 * lock first and holds it while the blocking save or load runs on the pool, so two commands cannot
 * interleave on the file.
 */
#include "app/connector_token.h"

#include "app/commands.h"
#include "core/runtime.h"
#include "core/secret.h"
#include "core/white_space.h"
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
  // Comes before the return, so the JSON copy of the token is wiped whether the save worked or
  // not.
  core::wipe(slot["token"].get_ref<std::string&>());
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

asio::awaitable<ipc::Answer> connector_token_save_command(ipc::CommandContext& c) {
  std::string token = c.args().get<std::string>("token");
  auto lock = co_await store::file_lock(kConnectorTokenFileName).lock();
  auto r = co_await core::run_blocking(c.runtime().blocking_pool(), [&token] { return save_connector_token(token); });
  // Comes before the error check, because the throw would otherwise skip it. The job only borrowed
  // the token and has finished by now.
  core::wipe(token);
  if (!r) throw ipc::CommandError(r.error());
  co_return ipc::Answer::null();
}

asio::awaitable<ipc::Answer> connector_token_load_command(ipc::CommandContext& c) {
  auto lock = co_await store::file_lock(kConnectorTokenFileName).lock();
  auto r = co_await core::run_blocking(c.runtime().blocking_pool(), [] { return load_connector_token(); });
  if (!r) throw ipc::CommandError(r.error());
  // The answer is built first, since the wipe destroys the text it is built from.
  ipc::Answer answer = ipc::Answer::string(*r);
  core::wipe(*r);
  co_return answer;
}

}  // namespace halvane::app
