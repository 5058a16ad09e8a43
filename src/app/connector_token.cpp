#include "app/connector_token.h"

#include "app/commands.h"
#include "core/runtime.h"
#include "core/secret.h"
#include "store/store_files.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace halvane::app {

namespace asio = boost::asio;

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the UTF-8 sequence at [p, p + n).
char32_t decode(const unsigned char* p, std::size_t n) {
  if (n == 1) return p[0];
  char32_t c = p[0] & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3F);
  return c;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  auto bytes = [&] { return reinterpret_cast<const unsigned char*>(text.data()); };
  while (!text.empty()) {
    std::size_t n = std::min(sequence_length(bytes()[0]), text.size());
    if (!is_white_space(decode(bytes(), n))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (bytes()[start] & 0xC0) == 0x80) --start;
    if (!is_white_space(decode(bytes() + start, text.size() - start))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

core::Result<void> save_connector_token(std::string_view token) {
  std::string_view trimmed = trim_unicode_white_space(token);
  if (trimmed.empty()) {
    auto path = store::app_data_dir() / kConnectorTokenFileName;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::err(std::system_category().message(errno));
    return {};
  }
  if (trimmed.size() > kMaxConnectorTokenBytes) return core::err(std::string(kTokenTooLongText));
  nlohmann::json slot = {{"token", std::string(trimmed)}};
  auto saved = store::save_store_json(kConnectorTokenFileName, slot);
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
  core::wipe(token);
  if (!r) throw ipc::CommandError(r.error());
  co_return ipc::Answer::null();
}

asio::awaitable<ipc::Answer> connector_token_load_command(ipc::CommandContext& c) {
  auto lock = co_await store::file_lock(kConnectorTokenFileName).lock();
  auto r = co_await core::run_blocking(c.runtime().blocking_pool(), [] { return load_connector_token(); });
  if (!r) throw ipc::CommandError(r.error());
  ipc::Answer answer = ipc::Answer::string(*r);
  core::wipe(*r);
  co_return answer;
}

}  // namespace halvane::app
