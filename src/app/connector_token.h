#pragma once
// The slot of the gateway connector's authentication token: `connector_token.enc` in
// the data folder, a sealed store file (store::save_store_json / load_store_json)
// holding {"token": <text>}. Storage only: nothing here logs the token or puts it
// into a message.
//
// The operations are blocking (file I/O, sealing); the commands run them on the
// blocking pool. Saves, blank saves and loads of this process are ordered by the
// store's lock of the file.
//
// Failure texts: "The token is too long"; the store's texts, passed on unchanged; the
// system's text when a blank save cannot delete the file.

#include "core/result.h"
#include "ipc/dispatcher.h"

#include <string>
#include <string_view>

namespace halvane::app {

inline constexpr std::string_view kConnectorTokenFileName = "connector_token.enc";
inline constexpr std::size_t kMaxConnectorTokenBytes = 4096;
inline constexpr std::string_view kTokenTooLongText = "The token is too long";

// Trims Unicode white space (core::trim_white_space); a blank token deletes the file (a missing one counts as deleted); more than
// 4,096 UTF-8 bytes after trimming fail and change nothing; otherwise the trimmed token
// is stored.
core::Result<void> save_connector_token(std::string_view token);

// The stored token as stored, or "" when there is no file or it holds no string
// `token`.
core::Result<std::string> load_connector_token();

// ui_connector_token_save {token}: null. ui_connector_token_load: a JSON string. Both
// hold the token file's lock (store::file_lock) and run the file work on the blocking pool.
boost::asio::awaitable<ipc::Answer> connector_token_save_command(ipc::CommandContext& c);
boost::asio::awaitable<ipc::Answer> connector_token_load_command(ipc::CommandContext& c);

}  // namespace halvane::app
