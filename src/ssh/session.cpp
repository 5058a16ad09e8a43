#include "ssh/session.h"

#include "keys/private_key.h"
#include "ssh/host_keys.h"
#include "ssh/known_hosts.h"

#include <fmt/format.h>

namespace halvane::ssh {

namespace {

core::Result<keys::PrivateKey> decode_key(AppHandle app, const Credentials& c) {
  std::optional<std::string_view> passphrase;
  if (c.passphrase) passphrase = *c.passphrase;
  return keys::load_private_key(*c.key_text, passphrase);
}

}  // namespace

AuthTexts target_auth_texts() {
  return AuthTexts{kPublicKeyAuthFailedText, kPasswordAuthFailedText, kAuthenticationFailedText, kNoAuthMethodText};
}

asio::awaitable<core::Result<void>> authenticate(AppHandle app, const ConnectionHandle& connection,
                                                 const Credentials& credentials, const AuthTexts& texts,
                                                 std::chrono::milliseconds limit) {
  const auto& core = connection->core();
  keys::PrivateKey key;
  if (credentials.key_text) {
    // Decoding an encrypted or PuTTY version 3 key derives keys: off the runtime.
    // Keep the move-only key out of temporaries of the co_await expression (GCC 12
    // copies those bit for bit and frees the key twice).
    std::string failure;
    auto decode = [&] {
      core::Result<keys::PrivateKey> decoded = decode_key(app, credentials);
      if (decoded) key = std::move(*decoded);
      else failure = decoded.error();
    };
    if (app.runtime) co_await core::run_blocking(app.runtime->blocking_pool(), decode);
    else decode();
    if (!key) co_return core::err(failure);
  } else if (!credentials.password) {
    co_return core::err(texts.no_method);
  }
  const std::string& error_text = key ? texts.key_error : texts.password_error;
  const auto deadline = Clock::now() + limit;
  // libssh's non-blocking login is called again with the same arguments until it settles.
  Step<core::Result<bool>> login = [&]() -> std::optional<core::Result<bool>> {
    ssh_session s = core->session();
    const int rc = key ? ssh_userauth_publickey(s, credentials.username.c_str(), key.get())
                       : ssh_userauth_password(s, credentials.username.c_str(), credentials.password->c_str());
    switch (rc) {
      case SSH_AUTH_SUCCESS: return core::Result<bool>(true);
      case SSH_AUTH_DENIED:
      case SSH_AUTH_PARTIAL: return core::Result<bool>(false);
      case SSH_AUTH_AGAIN: return std::nullopt;
      default: return core::Result<bool>(core::err(session_error(s)));
    }
  };
  auto outcome = co_await core->drive(login, deadline);
  if (!outcome) {
    const std::string why =
        core->closed() ? core->close_reason() : fmt::format("timed out after {} ms", limit.count());
    co_return core::err(fmt::format(fmt::runtime(error_text), why));
  }
  if (!*outcome) co_return core::err(fmt::format(fmt::runtime(error_text), outcome->error()));
  if (!outcome->value()) co_return core::err(texts.refused);
  co_return core::Result<void>();
}

asio::awaitable<core::Result<SshSession>> connect_ssh_target(AppHandle app, const std::string& session_id,
                                                             const ConnectTarget& target, TransportLimits limits) {
  // The host is written into known_hosts as one name: refused before anything connects.
  if (auto valid = check_host_text(target.host); !valid) co_return core::err(valid.error());
  const ClientSettings settings{.keepalive_seconds = target.keepalive_seconds};
  const HostKeyCheckContext context{target.host, target.port, known_hosts_path(), session_id};
  auto executor = app.runtime->executor();
  auto transport = co_await connect_ssh_transport(executor, context, settings, target.host, target.port, "target", limits);
  if (!transport) co_return core::err(transport.error());
  ConnectionHandle handle = std::move(*transport);
  const AuthTexts texts = target_auth_texts();
  auto auth = co_await authenticate(app, handle, target.credentials, texts, limits.authentication);
  if (!auth) co_return core::err(auth.error());
  SshSession session;
  session.app = app;
  session.session_id = session_id;
  session.handle = std::move(handle);
  session.connected = true;
  co_return session;
}

asio::awaitable<void> disconnect_ssh_handle(SshSession& session) {
  if (!session.connected) co_return;
  if (session.command_tx) session.command_tx->queue_close();
  if (session.handle) co_await session.handle->core()->disconnect(kUserDisconnectText);
  if (session.jump_handle) co_await session.jump_handle->core()->disconnect(kUserDisconnectText);
  // The earlier hops from the nearest back to the first: each one's messages travel
  // through the hops before it, so closing the first hop earlier would cut off the
  // disconnect of every hop behind it. With one or two jump hosts this is the target,
  // the last jump host, then the first.
  for (auto it = session.jump_handles.rbegin(); it != session.jump_handles.rend(); ++it)
    co_await (*it)->core()->disconnect(kUserDisconnectText);
  session.jump_handle.reset();
  session.jump_handles.clear();
  session.connected = false;
  session.command_tx.reset();
}

}  // namespace halvane::ssh
