#pragma once
// Registered transfers: one file up or down, and a local folder tree up, in chunks of
// kChunkSize with progress and cancellation (transfer_registry.h).
//
// The copy routines run on the runtime; local file work goes to the blocking pool.
// Their caller holds the session's handle lock for the whole copy. A cancelled or
// failed transfer leaves its destination as far as it got, written in place from its
// first byte: nothing is removed or renamed.
//
// The commands' failure texts are those of the tables below, each ending with the SFTP
// client's or the system's description; every failure after registration ends the
// transfer with one "failed" or "cancelled" event carrying the same text.

#include "core/result.h"
#include "sftp/client.h"
#include "sftp/handle.h"
#include "sftp/local_tree.h"
#include "sftp/transfer_registry.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace halvane::sftp {

inline constexpr std::size_t kChunkSize = 131072;

// The size attribute of a STAT of `remote_path`, when the reply carries one.
asio::awaitable<std::optional<std::uint64_t>> remote_file_size(SftpClient& client, const std::string& remote_path);

// Remote to local: "Failed to open remote file: {}", "Failed to create local file: {}",
// "Failed to read remote file: {}", "Failed to write local file: {}", "Failed to flush
// local file: {}", or TRANSFER_CANCELLED_MESSAGE. Answers the bytes copied.
asio::awaitable<core::Result<std::uint64_t>> download_file_chunked(SftpClient& client, asio::thread_pool& pool,
                                                                   const std::string& remote_path,
                                                                   const std::string& local_path,
                                                                   TransferProgress& progress);

// Local to remote; progress counts `base` plus this file's bytes. "Failed to open local
// file: {}", "Failed to create remote file: {}", "Failed to read local file: {}",
// "Failed to write remote file: {}", "Failed to flush remote file: {}", or
// TRANSFER_CANCELLED_MESSAGE. Answers this file's bytes.
asio::awaitable<core::Result<std::uint64_t>> upload_file_chunked(SftpClient& client, asio::thread_pool& pool,
                                                                 const std::string& local_path,
                                                                 const std::string& remote_path,
                                                                 TransferProgress& progress, std::uint64_t base);

// SSH_FXP_MKDIR with no attributes; an existing folder is a failure too.
// "Failed to create directory: {}". The caller holds the handle's lock.
asio::awaitable<core::Result<void>> create_remote_dir(SftpHandle& handle, const std::string& path);

struct TransferRequest {
  std::string session_id;
  std::string source_path;
  std::string destination_path;
  std::optional<std::string> server_label;
  std::optional<std::string> transfer_id;
};

// The command bodies: null on success.
asio::awaitable<core::Result<void>> run_download(const ssh::AppHandle& app, SftpState& state,
                                                 const TransferRequest& request);
asio::awaitable<core::Result<void>> run_upload(const ssh::AppHandle& app, SftpState& state,
                                               const TransferRequest& request);
// The number of files uploaded.
asio::awaitable<core::Result<std::uint64_t>> run_upload_dir(const ssh::AppHandle& app, SftpState& state,
                                                            const TransferRequest& request);

}  // namespace halvane::sftp
