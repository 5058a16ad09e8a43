/*
 * Turns front-end requests into work on a session's remote files and on the local drag folder. A
 * handler takes its arguments from the context, then either fetches the session's handle, locks it
 * and calls the client itself, or hands the session id to a helper. Helpers report failure as a
 * value, and fail turns that into a thrown ipc::CommandError, so a returned answer means success.
 * The handle has to be fetched before it can be locked, and the lock is kept until the last remote
 * call. The registration at the end ties the handlers to the names the front end uses.
 */
#include "sftp/commands.h"

#include "core/runtime.h"
#include "ipc/answer.h"
#include "platform/resource_dir.h"
#include "sftp/drag_out.h"
#include "sftp/file_transfer.h"
#include "sftp/handle.h"
#include "sftp/listing.h"
#include "sftp/local_tree.h"
#include "sftp/partial_commands.h"
#include "sftp/transfer_registry.h"
#include "sftp/working_dir.h"
#include "ssh/connect_target.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace halvane::sftp {

namespace {

namespace fs = std::filesystem;

// Bundles pointers to the context's runtime and event sink without owning either, so the result
// must not outlive them.
ssh::AppHandle app_of(ipc::CommandContext& c) { return ssh::AppHandle{&c.runtime(), &c.events()}; }

// Being noreturn, it lets callers use a result's value straight after the check. The throw unwinds
// the handler, which also destroys a lock guard it holds.
[[noreturn]] void fail(const std::string& text) { throw ipc::CommandError(text); }

// The session's handle, locked by the caller; a failure ends the command with its text.
asio::awaitable<std::shared_ptr<SftpHandle>> handle_for(ipc::CommandContext& c, const std::string& session_id) {
  // The handle comes back unlocked. Callers take h->lock themselves, so they decide how long it is
  // held.
  auto handle = co_await get_or_open_sftp(app_of(c), c.state<SftpState>(), session_id);
  if (!handle) fail(handle.error());
  co_return std::move(handle.value());
}

// ---- working folder and target ----

asio::awaitable<ipc::Answer> sftp_cwd(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  auto dir = co_await sftp_cwd_of(app_of(c), c.state<SftpState>(), session_id);
  if (!dir) fail(dir.error());
  co_return ipc::Answer::string(dir.value());
}

asio::awaitable<ipc::Answer> sftp_cd(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  const auto path = c.args().get<std::string>("path");
  auto dir = co_await sftp_change_dir(app_of(c), c.state<SftpState>(), session_id, path);
  if (!dir) fail(dir.error());
  co_return ipc::Answer::string(dir.value());
}

asio::awaitable<ipc::Answer> sftp_reset(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  // There is no result to check here, so the command answers null once the helper has finished.
  co_await sftp_reset_session(c.state<SftpState>(), session_id);
  co_return ipc::Answer::null();
}

asio::awaitable<ipc::Answer> sftp_retarget(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  // The target is read completely before the session is touched, so arguments that throw leave the
  // session as it was.
  const ssh::SshConnectTarget target = ssh::read_connect_target_args(c.args(), true);
  co_await sftp_retarget_session(c.state<SftpState>(), session_id, target);
  co_return ipc::Answer::null();
}

// ---- listing and single operations ----

asio::awaitable<ipc::Answer> sftp_list(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  const auto path = c.args().opt<std::string>("path");
  auto h = co_await handle_for(c, session_id);
  // Declared outside the block so that the lock is released before the answer is built from it.
  std::string text;
  {
    auto held = co_await h->lock.lock();
    // Read under the lock, so a command holding the same lock cannot change the working folder
    // between this choice and the listing. Only an absent path falls back to it; an empty string
    // counts as given and is sent as it is.
    const std::string dir = path ? *path : h->working_dir;
    auto names = co_await h->sftp_client->read_dir(dir);
    if (!names) fail(fmt::format("Failed to list directory: {}", names.error().message));
    text = sftp_entries_json(sftp_entries_from(names.value()));
  }
  co_return ipc::Answer::raw(std::move(text));
}

asio::awaitable<ipc::Answer> sftp_exists(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  const auto path = c.args().get<std::string>("path");
  auto h = co_await handle_for(c, session_id);
  auto held = co_await h->lock.lock();
  auto attrs = co_await h->sftp_client->stat(path);
  if (attrs) co_return ipc::Answer::json(nlohmann::json(true));
  // Only the server's own "no such file" means false. A time-out or closed channel has no status,
  // and an empty optional never equals a code, so those end as an error instead of claiming that
  // the path is absent.
  if (attrs.error().status == kStatusNoSuchFile) co_return ipc::Answer::json(nlohmann::json(false));
  fail(fmt::format("Failed to check path: {}", attrs.error().message));
}

asio::awaitable<ipc::Answer> sftp_delete(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  const auto path = c.args().get<std::string>("path");
  const bool is_dir = c.args().get<bool>("isDir");
  auto h = co_await handle_for(c, session_id);
  auto held = co_await h->lock.lock();
  // The caller says which kind of entry it is; nothing is looked up first. rmdir is a single
  // request and does not descend, so a folder that still has entries is refused by the server.
  if (is_dir) {
    auto removed = co_await h->sftp_client->rmdir(path);
    if (!removed) fail(fmt::format("Failed to remove directory: {}", removed.error().message));
  } else {
    auto removed = co_await h->sftp_client->remove(path);
    if (!removed) fail(fmt::format("Failed to remove file: {}", removed.error().message));
  }
  co_return ipc::Answer::null();
}

asio::awaitable<ipc::Answer> sftp_mkdir(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  const auto path = c.args().get<std::string>("path");
  auto h = co_await handle_for(c, session_id);
  auto held = co_await h->lock.lock();
  auto made = co_await create_remote_dir(*h, path);
  // The helper's error is already a complete text, so no prefix is added, unlike the client calls
  // in the neighbouring commands.
  if (!made) fail(made.error());
  co_return ipc::Answer::null();
}

asio::awaitable<ipc::Answer> sftp_rename(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  const auto old_path = c.args().get<std::string>("oldPath");
  const auto new_path = c.args().get<std::string>("newPath");
  auto h = co_await handle_for(c, session_id);
  auto held = co_await h->lock.lock();
  // An existing target makes the server refuse the rename. Nothing is deleted to make room for it.
  auto renamed = co_await h->sftp_client->rename(old_path, new_path);
  if (!renamed) fail(fmt::format("Failed to rename: {}", renamed.error().message));
  co_return ipc::Answer::null();
}

// Looks only at the local disk, so it needs neither a session nor a lock and can answer inline.
ipc::Answer is_local_dir_command(ipc::CommandContext& c) {
  const auto path = c.args().get<std::string>("path");
  return ipc::Answer::json(nlohmann::json(is_local_dir(path)));
}

// ---- transfers ----

TransferRequest read_transfer(ipc::CommandContext& c, const char* source_key, const char* destination_key) {
  // The keys are parameters because the direction swaps them: a download's source is "remotePath",
  // an upload's is "localPath". The label and the transfer id stay empty optionals when not given.
  TransferRequest r;
  r.session_id = c.args().get<std::string>("sessionId");
  r.source_path = c.args().get<std::string>(source_key);
  r.destination_path = c.args().get<std::string>(destination_key);
  r.server_label = c.args().opt<std::string>("serverLabel");
  r.transfer_id = c.args().opt<std::string>("transferId");
  return r;
}

asio::awaitable<ipc::Answer> sftp_download(ipc::CommandContext& c) {
  const TransferRequest request = read_transfer(c, "remotePath", "localPath");
  auto done = co_await run_download(app_of(c), c.state<SftpState>(), request);
  // A cancelled download is noted under its transfer id, so without an id there is nothing to
  // note. The message is searched for rather than compared, since the error may carry more text
  // around it. This has to come before fail, which throws.
  if (!done && request.transfer_id && done.error().find(TRANSFER_CANCELLED_MESSAGE) != std::string::npos)
    note_partial_download(*request.transfer_id, request.destination_path);
  if (!done) fail(done.error());
  co_return ipc::Answer::null();
}

asio::awaitable<ipc::Answer> sftp_upload(ipc::CommandContext& c) {
  const TransferRequest request = read_transfer(c, "localPath", "remotePath");
  auto done = co_await run_upload(app_of(c), c.state<SftpState>(), request);
  if (!done) fail(done.error());
  co_return ipc::Answer::null();
}

asio::awaitable<ipc::Answer> sftp_upload_dir(ipc::CommandContext& c) {
  const TransferRequest request = read_transfer(c, "localPath", "remotePath");
  auto done = co_await run_upload_dir(app_of(c), c.state<SftpState>(), request);
  if (!done) fail(done.error());
  // Unlike the single-file transfers, a folder upload has a result of its own to hand back.
  co_return ipc::Answer::json(nlohmann::json(done.value()));
}

// Works from the transfer id alone and does not take the session's lock. A running transfer may
// hold that lock, and waiting for it would delay the cancel until the transfer had ended.
ipc::Answer sftp_cancel_transfer(ipc::CommandContext& c) {
  const auto transfer_id = c.args().get<std::string>("transferId");
  auto cancelled = cancel_transfer(transfer_id);
  if (!cancelled) fail(cancelled.error());
  return ipc::Answer::json(nlohmann::json(true));
}

// ---- drag-out ----

asio::awaitable<ipc::Answer> sftp_download_to_temp(ipc::CommandContext& c) {
  const auto session_id = c.args().get<std::string>("sessionId");
  const auto remote_path = c.args().get<std::string>("remotePath");
  const auto file_name = c.args().get<std::string>("fileName");
  auto h = co_await handle_for(c, session_id);
  // Local file work runs on this pool, because a blocking disk call would hold up the other
  // coroutines on this thread.
  auto& pool = c.runtime().blocking_pool();
  std::string written;
  {
    auto held = co_await h->lock.lock();
    // The remote file is opened first, so a missing or unreadable one leaves no part file behind.
    // It is declared after the guard and thus destroyed before it, so its background close is
    // started while the lock is still held.
    auto remote = co_await h->sftp_client->open(remote_path, kOpenRead);
    if (!remote) fail(fmt::format("Failed to read file: {}", remote.error().message));
    // The copy streams into a private part file and takes its name only when complete,
    // so a failed download never leaves a file that looks whole.
    std::optional<core::Result<DragFileWriter>> made;
    // The optional lets the pool thread build the writer in place and, later, destroy it there.
    // Capturing by reference is sound because the coroutine is suspended until the lambda has run.
    co_await core::run_blocking(pool, [&] { made.emplace(DragFileWriter::create(file_name)); });
    if (!*made) fail(made->error());
    DragFileWriter& writer = made->value();
    std::vector<char> buffer(kChunkSize, '\0');
    for (;;) {
      // The buffer comes back full except at the end of the file. A file of two and a half chunks
      // gives two full reads, a half one, and then 0, which ends the loop.
      auto got = co_await remote.value()->read(std::span<char>(buffer.data(), buffer.size()));
      if (!got) {
        // The writer is destroyed on the pool before the throw; otherwise the unwinding would do
        // it on this thread.
        co_await core::run_blocking(pool, [&] { made.reset(); });
        fail(fmt::format("Failed to read file: {}", got.error().message));
      }
      if (got.value() == 0) break;
      const std::span<const char> chunk(buffer.data(), got.value());
      std::optional<core::Result<void>> put;
      // Awaited before the next read, since chunk points into the buffer which that read
      // overwrites.
      co_await core::run_blocking(pool, [&] { put.emplace(writer.write(chunk)); });
      if (!*put) {
        co_await core::run_blocking(pool, [&] { made.reset(); });
        fail(put->error());
      }
    }
    std::optional<core::Result<std::string>> committed;
    // Reached only after a read of 0, so a copy cut short by an error never gets the final name.
    co_await core::run_blocking(pool, [&] { committed.emplace(writer.commit()); });
    // No reset is needed on this path: a commit that fails has already removed the part file.
    if (!*committed) fail(committed->error());
    written = committed->value();
  }
  co_return ipc::Answer::string(written);
}

asio::awaitable<ipc::Answer> sftp_cleanup_temp(ipc::CommandContext& c) {
  const auto max_age = c.args().get<std::uint64_t>("maxAgeSecs");
  const auto max_total = c.args().get<std::uint64_t>("maxTotalBytes");
  std::optional<core::Result<std::uint64_t>> removed;
  co_await core::run_blocking(c.runtime().blocking_pool(), [&] { removed.emplace(cleanup_drag_folder(max_age, max_total)); });
  if (!*removed) fail(removed->error());
  // The answer is the number of bytes removed, not the number of files.
  co_return ipc::Answer::json(nlohmann::json(removed->value()));
}

asio::awaitable<ipc::Answer> sftp_drag_icon_path(ipc::CommandContext&) {
  auto resources = platform::resource_dir();
  if (!resources) fail(fmt::format("Failed to get resource dir: {}", resources.error()));
  std::error_code ec;
  const fs::path shipped = resources.value() / "icons" / "drag-file.png";
  // With an error code passed, a path that cannot be examined counts as missing instead of
  // throwing, and the search goes on.
  if (fs::exists(shipped, ec)) co_return ipc::Answer::string(shipped.string());
  // The fallback is an icons folder under the process's working directory. If that directory
  // cannot be determined, the base is empty and the lookup becomes the relative path
  // icons/drag-file.png.
  fs::path here = fs::current_path(ec);
  const fs::path local = (ec ? fs::path() : here) / "icons" / "drag-file.png";
  if (fs::exists(local, ec)) co_return ipc::Answer::string(local.string());
  fail("drag-file.png not found");
}

}  // namespace

// Coroutine handlers go in with add_task, plain functions with add_inline. The strings are what
// the front end calls, so renaming one breaks its callers even though everything still compiles.
void register_sftp_commands(ipc::CommandTable& table) {
  table.add_task("sftp_list", sftp_list);
  table.add_task("sftp_cd", sftp_cd);
  table.add_task("sftp_cwd", sftp_cwd);
  table.add_task("sftp_reset", sftp_reset);
  table.add_task("sftp_retarget", sftp_retarget);
  table.add_task("sftp_download", sftp_download);
  table.add_inline("sftp_cancel_transfer", sftp_cancel_transfer);
  table.add_task("sftp_upload", sftp_upload);
  table.add_inline("is_local_dir", is_local_dir_command);
  table.add_task("sftp_upload_dir", sftp_upload_dir);
  table.add_task("sftp_exists", sftp_exists);
  table.add_task("sftp_delete", sftp_delete);
  table.add_task("sftp_mkdir", sftp_mkdir);
  table.add_task("sftp_rename", sftp_rename);
  table.add_task("sftp_download_to_temp", sftp_download_to_temp);
  table.add_task("sftp_cleanup_temp", sftp_cleanup_temp);
  table.add_task("sftp_drag_icon_path", sftp_drag_icon_path);
  register_sftp_partial_commands(table);
}

}  // namespace halvane::sftp
