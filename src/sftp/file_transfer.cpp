#include "sftp/file_transfer.h"

#include "core/posix_file.h"
#include "core/async_sync.h"
#include "core/runtime.h"
#include "core/spawn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace halvane::sftp {

namespace {

std::string os_error(int e) { return std::strerror(e); }

constexpr char kNotAFileInItsFolder[] = "the local path must end in a file name and must not hold \"..\"";

core::Error fail(const char* text, const std::string& cause) {
  return core::err(fmt::format(fmt::runtime(text), cause));
}

struct LocalIo {
  ssize_t n = 0;
  int error = 0;
};

// One read of up to `len` bytes, retried when interrupted.
LocalIo read_some(int fd, char* data, std::size_t len) {
  for (;;) {
    const ssize_t n = ::read(fd, data, len);
    if (n >= 0) return {n, 0};
    if (errno != EINTR) return {-1, errno};
  }
}

// The file lands in the folder the path names: the last component is a name (not
// empty, as after a final "/", nor "."), and no component climbs with "..", which is
// how a name from the server would lead out of the chosen folder.
bool names_a_file_in_its_folder(const std::string& local_path) {
  const std::filesystem::path path(local_path);
  for (const auto& part : path)
    if (part == "..") return false;
  const std::filesystem::path last = path.filename();
  return !last.empty() && last != ".";
}

}  // namespace

asio::awaitable<std::optional<std::uint64_t>> remote_file_size(SftpClient& client, const std::string& remote_path) {
  auto attrs = co_await client.stat(remote_path);
  if (!attrs) co_return std::nullopt;
  co_return attrs.value().size;
}

namespace {

// A local write handed to the blocking pool and awaited later, so that the next
// remote read runs while the disk takes the previous chunk.
class BackgroundWrite {
 public:
  // Writes the data of `pieces` in order; they stay untouched until the wait.
  BackgroundWrite(asio::thread_pool& pool, int fd, const std::vector<DataPiece>& pieces) {
    asio::post(pool, [this, fd, &pieces] {
      for (const auto& p : pieces) {
        error_ = core::write_all(fd, p.data());
        if (error_ != 0) break;
      }
      done_.release();
    });
  }
  // Waits for the write: 0 or its errno. Call exactly once, before the object or the
  // bytes it writes go.
  asio::awaitable<int> wait() {
    co_await done_.async_acquire(asio::use_awaitable);
    co_return error_;
  }

 private:
  core::AsyncSemaphore done_{0};
  int error_ = 0;
};

// The next chunk of a regular local file, read on the blocking pool while the one
// before it goes to the server; awaited before it is sent.
class BackgroundRead {
 public:
  BackgroundRead(asio::thread_pool& pool, int fd, char* data, std::size_t size) {
    asio::post(pool, [this, fd, data, size] {
      got_ = read_some(fd, data, size);
      done_.release();
    });
  }
  // Waits for the read. Call exactly once, before the object or its buffer goes.
  asio::awaitable<LocalIo> wait() {
    co_await done_.async_acquire(asio::use_awaitable);
    co_return got_;
  }

 private:
  core::AsyncSemaphore done_{0};
  LocalIo got_;
};

}  // namespace

asio::awaitable<core::Result<std::uint64_t>> download_file_chunked(SftpClient& client, asio::thread_pool& pool,
                                                                   const std::string& remote_path,
                                                                   const std::string& local_path,
                                                                   TransferProgress& progress) {
  using R = core::Result<std::uint64_t>;
  update_transfer_progress(progress, 0);
  if (transfer_is_cancelled(progress)) co_return R(core::err(TRANSFER_CANCELLED_MESSAGE));
  auto remote = co_await client.open(remote_path, kOpenRead);
  if (!remote) co_return R(fail("Failed to open remote file: {}", remote.error().message));
  if (!names_a_file_in_its_folder(local_path))
    co_return R(fail("Failed to create local file: {}", std::string(kNotAFileInItsFolder)));
  core::UniqueFd local;
  int open_error = 0;
  bool is_link = false;
  co_await core::run_blocking(pool, [&] {
    // A link at the destination is not followed: whoever put it there (or a name the
    // server chose) must not send the bytes to a file outside the folder.
    local = core::UniqueFd(::open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (local.valid()) return;
    open_error = errno;
    // Linux answers a link here with ELOOP; say what it was.
    struct stat st {};
    is_link = open_error == ELOOP && ::lstat(local_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  });
  if (!local.valid()) {
    if (is_link)
      co_return R(fail("Failed to create local file: {}", std::string("the destination is a symbolic link")));
    co_return R(fail("Failed to create local file: {}", os_error(open_error)));
  }
  // The replies' own buffers go to the local file, written on the blocking pool while
  // the next ones come in; each batch holds a few chunks, so the disk is handed work a
  // few times a megabyte rather than every chunk.
  constexpr std::size_t kLocalWrite = 4 * kChunkSize;
  std::vector<DataPiece> batches[2];
  int filling = 0;
  std::unique_ptr<BackgroundWrite> writing;
  std::uint64_t count = 0;
  std::optional<core::Error> stopped;
  for (;;) {
    auto got = co_await remote.value()->read_pieces(kLocalWrite, batches[filling]);
    if (!got) {
      stopped = fail("Failed to read remote file: {}", got.error().message);
      break;
    }
    const std::size_t n = got.value();
    if (n == 0) break;
    if (writing) {
      const int write_error = co_await writing->wait();
      writing.reset();
      remote.value()->give_back(batches[1 - filling]);
      if (write_error != 0) {
        stopped = fail("Failed to write local file: {}", os_error(write_error));
        break;
      }
    }
    writing = std::make_unique<BackgroundWrite>(pool, local.get(), batches[filling]);
    filling = 1 - filling;
    count += n;
    update_transfer_progress(progress, count);
    if (transfer_is_cancelled(progress)) {
      stopped = core::err(TRANSFER_CANCELLED_MESSAGE);
      break;
    }
  }
  // The last write lands (or fails) before anything else is said about the file.
  if (writing) {
    const int write_error = co_await writing->wait();
    writing.reset();
    if (write_error != 0 && !stopped) stopped = fail("Failed to write local file: {}", os_error(write_error));
  }
  if (stopped) co_return R(std::move(*stopped));
  // What the kernel could not write back shows at the close.
  int close_error = 0;
  co_await core::run_blocking(pool, [&] { close_error = local.close(); });
  if (close_error != 0) co_return R(fail("Failed to flush local file: {}", os_error(close_error)));
  co_return R(count);
}

namespace {

// Says how many bytes of the file being sent have been handed to the client so far.
using ReportSent = std::function<void(std::uint64_t)>;

// The local file opened for sending and, for a regular file, its first chunk, read in
// the same trip to the blocking pool. Anything else (a pipe) may wait for its bytes, so
// its first read comes after the remote file is open, as every later one does.
struct LocalStart {
  core::UniqueFd fd;
  int open_error = 0;
  std::optional<LocalIo> first;
};

LocalStart open_and_read_first(const std::string& local_path, char* buffer, std::size_t size) {
  LocalStart s;
  s.fd = core::UniqueFd(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!s.fd.valid()) {
    s.open_error = errno;
    return s;
  }
  // A folder opens for reading on Linux; it is not a file to send.
  struct stat st {};
  if (::fstat(s.fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    s.fd = core::UniqueFd();
    s.open_error = EISDIR;
    return s;
  }
  if (S_ISREG(st.st_mode)) s.first = read_some(s.fd.get(), buffer, size);
  return s;
}

// One local file to one remote path: the body of upload_file_chunked, with the bytes
// sent reported through `report` (this file's count) instead of a fixed base.
asio::awaitable<core::Result<std::uint64_t>> send_file(SftpClient& client, asio::thread_pool& pool,
                                                       const std::string& local_path, const std::string& remote_path,
                                                       TransferProgress& progress, const ReportSent& report) {
  using R = core::Result<std::uint64_t>;
  // Two buffers: one being sent while the next chunk of a regular file is read into
  // the other. Anything else (a pipe) may wait for its bytes, so it is read only once
  // the chunk before has gone, and a cancel is never held up by a read.
  std::unique_ptr<char[]> buffers[2] = {std::unique_ptr<char[]>(new char[kChunkSize]), nullptr};
  int sending = 0;
  LocalStart local;
  co_await core::run_blocking(pool, [&] { local = open_and_read_first(local_path, buffers[0].get(), kChunkSize); });
  if (!local.fd.valid()) co_return R(fail("Failed to open local file: {}", os_error(local.open_error)));
  const bool read_ahead = local.first.has_value();
  auto remote = co_await client.open(remote_path, kOpenWrite | kOpenCreate | kOpenTruncate);
  if (!remote) co_return R(fail("Failed to create remote file: {}", remote.error().message));
  std::uint64_t written = 0;
  std::optional<core::Error> stopped;
  LocalIo got;
  if (local.first) got = *local.first;
  else co_await core::run_blocking(pool, [&] { got = read_some(local.fd.get(), buffers[0].get(), kChunkSize); });
  std::unique_ptr<BackgroundRead> reading;
  for (;;) {
    if (got.n < 0) {
      stopped = fail("Failed to read local file: {}", os_error(got.error));
      break;
    }
    if (got.n == 0) break;
    const auto n = static_cast<std::size_t>(got.n);
    if (read_ahead) {
      std::unique_ptr<char[]>& next = buffers[1 - sending];
      if (!next) next.reset(new char[kChunkSize]);
      reading = std::make_unique<BackgroundRead>(pool, local.fd.get(), next.get(), kChunkSize);
    }
    auto sent = co_await remote.value()->write(std::string_view(buffers[sending].get(), n));
    if (!sent) {
      stopped = fail("Failed to write remote file: {}", sent.error().message);
      break;
    }
    written += n;
    report(written);
    if (transfer_is_cancelled(progress)) {
      stopped = core::err(TRANSFER_CANCELLED_MESSAGE);
      break;
    }
    if (reading) {
      got = co_await reading->wait();
      reading.reset();
      sending = 1 - sending;
    } else {
      co_await core::run_blocking(pool, [&] { got = read_some(local.fd.get(), buffers[0].get(), kChunkSize); });
    }
  }
  // A read still running writes into a buffer of this frame: it ends first.
  if (reading) (void)co_await reading->wait();
  if (stopped) {
    // Written bytes still in flight land before the answer, so a stopped transfer's
    // destination holds every chunk it reported.
    (void)co_await remote.value()->drain();
    co_return R(std::move(*stopped));
  }
  auto flushed = co_await remote.value()->drain_and_fsync();
  if (!flushed.writes) co_return R(fail("Failed to write remote file: {}", flushed.writes.error().message));
  if (!flushed.synced) co_return R(fail("Failed to flush remote file: {}", flushed.synced.error().message));
  co_return R(written);
}

}  // namespace

asio::awaitable<core::Result<std::uint64_t>> upload_file_chunked(SftpClient& client, asio::thread_pool& pool,
                                                                 const std::string& local_path,
                                                                 const std::string& remote_path,
                                                                 TransferProgress& progress, std::uint64_t base) {
  update_transfer_progress(progress, base);
  if (transfer_is_cancelled(progress)) co_return core::Result<std::uint64_t>(core::err(TRANSFER_CANCELLED_MESSAGE));
  const ReportSent report = [&](std::uint64_t n) { update_transfer_progress(progress, base + n); };
  co_return co_await send_file(client, pool, local_path, remote_path, progress, report);
}

asio::awaitable<core::Result<void>> create_remote_dir(SftpHandle& handle, const std::string& path) {
  auto made = co_await handle.sftp_client->mkdir(path);
  if (!made) co_return core::Result<void>(fail("Failed to create directory: {}", made.error().message));
  co_return core::Result<void>();
}

namespace {

// The copy a registered transfer runs under the session's handle lock: the bytes moved.
using Copy = std::function<asio::awaitable<core::Result<std::uint64_t>>(SftpHandle&, TransferProgress&)>;

// co_spawn hands a result over only when it can be default-made.
asio::awaitable<std::optional<core::Result<std::uint64_t>>> copy_in_optional(const Copy& copy, SftpHandle& h,
                                                                             TransferProgress& progress) {
  co_return co_await copy(h, progress);
}

// Registers the transfer, sends its first event, gets the session's handle, runs
// `copy` holding the handle's lock, and ends the transfer with its closing events.
asio::awaitable<core::Result<std::uint64_t>> run_registered(const ssh::AppHandle& app, SftpState& state,
                                                            const TransferRequest& request, const char* direction,
                                                            std::uint64_t total, const Copy& copy) {
  using R = core::Result<std::uint64_t>;
  const std::string file_name = transfer_file_name(request.source_path);
  auto begun = begin_transfer(app.events, request.session_id, request.server_label, direction, request.source_path,
                              request.destination_path, file_name, total, request.transfer_id);
  if (!begun) co_return R(core::err(begun.error()));
  TransferProgress progress = std::move(begun.value());
  emit_transfer_progress(progress);
  auto handle = co_await get_or_open_sftp(app, state, request.session_id);
  R outcome(std::uint64_t{0});
  if (!handle) {
    outcome = R(core::err(handle.error()));
  } else {
    std::shared_ptr<SftpHandle> h = std::move(handle.value());
    auto held = co_await h->lock.lock();
    // The copy runs on the connection's strand, where the client's requests are served
    // without a hand-over to it and back for every one.
    const asio::any_io_executor strand = h->sftp_client->executor();
    auto done = co_await core::await_on(strand, copy_in_optional(copy, *h, progress));
    outcome = std::move(*done);
  }
  if (outcome) complete_transfer(progress, outcome.value());
  else fail_transfer(progress, outcome.error());
  release_transfer(progress);
  co_return outcome;
}

core::Result<void> as_void(const core::Result<std::uint64_t>& r) {
  if (!r) return core::Result<void>(core::err(r.error()));
  return core::Result<void>();
}

}  // namespace

asio::awaitable<core::Result<void>> run_download(const ssh::AppHandle& app, SftpState& state,
                                                 const TransferRequest& request) {
  const Copy copy = [&](SftpHandle& h, TransferProgress& progress) -> asio::awaitable<core::Result<std::uint64_t>> {
    auto size = co_await remote_file_size(*h.sftp_client, request.source_path);
    if (size) progress.totalBytes = *size;
    emit_transfer_progress(progress);
    co_return co_await download_file_chunked(*h.sftp_client, app.runtime->blocking_pool(), request.source_path,
                                             request.destination_path, progress);
  };
  auto done = co_await run_registered(app, state, request, "download", 0, copy);
  co_return as_void(done);
}

asio::awaitable<core::Result<void>> run_upload(const ssh::AppHandle& app, SftpState& state,
                                               const TransferRequest& request) {
  struct Meta {
    std::uint64_t length = 0;
    int error = 0;
  };
  Meta meta;
  co_await core::run_blocking(app.runtime->blocking_pool(), [&] {
    struct stat st {};
    if (::stat(request.source_path.c_str(), &st) != 0) meta.error = errno;
    else meta.length = static_cast<std::uint64_t>(st.st_size);
  });
  if (meta.error != 0) co_return core::Result<void>(fail("Failed to read local file metadata: {}", os_error(meta.error)));
  const Copy copy = [&](SftpHandle& h, TransferProgress& progress) -> asio::awaitable<core::Result<std::uint64_t>> {
    co_return co_await upload_file_chunked(*h.sftp_client, app.runtime->blocking_pool(), request.source_path,
                                           request.destination_path, progress, 0);
  };
  auto done = co_await run_registered(app, state, request, "upload", meta.length, copy);
  co_return as_void(done);
}

namespace {

// Files of a tree in flight at once: their opens, writes, syncs and closes share the
// round trips to the server instead of waiting for one file after another.
constexpr std::size_t kTreeFilesInFlight = 16;
// A file above this size is sent with nothing else in flight: it fills the pipe alone,
// and the files in flight each hold a chunk and up to kWriteBehindBytes.
constexpr std::uint64_t kSentAloneAbove = 1u << 20;

// What the files of one tree upload share; strand only.
struct TreeSend {
  SftpClient& client;
  asio::thread_pool& pool;
  TransferProgress& progress;
  const std::string& destination;
  core::AsyncSemaphore slots;
  std::size_t width;
  std::uint64_t bytes = 0;  // sent so far by every file
  std::uint64_t files = 0;
  // The failure of the earliest row that failed, with its index.
  std::optional<std::pair<std::size_t, core::Error>> failure;

  void fail_row(std::size_t index, core::Error e) {
    if (!failure || index < failure->first) failure.emplace(index, std::move(e));
  }
  // Waits until no file is in flight.
  asio::awaitable<void> settle() {
    for (std::size_t i = 0; i < width; ++i) co_await slots.async_acquire(asio::use_awaitable);
    for (std::size_t i = 0; i < width; ++i) slots.release();
  }
};

// One file of the tree; holds one slot of `t` and gives it back when done.
asio::awaitable<void> send_tree_file(TreeSend& t, std::size_t index, const UploadDirEntry& row) {
  std::uint64_t reported = 0;
  const ReportSent report = [&](std::uint64_t n) {
    t.bytes += n - reported;
    reported = n;
    update_transfer_progress(t.progress, t.bytes);
  };
  const std::string remote = t.destination + "/" + row.relative_path;
  auto sent = co_await send_file(t.client, t.pool, row.local_path, remote, t.progress, report);
  if (sent) ++t.files;
  else t.fail_row(index, core::err(fmt::format("Failed to upload {}: {}", row.relative_path, sent.error())));
}

asio::awaitable<void> run_tree_file(TreeSend& t, std::size_t index, const UploadDirEntry& row) {
  try {
    co_await send_tree_file(t, index, row);
  } catch (const std::exception& e) {
    t.fail_row(index, core::err(fmt::format("Failed to upload {}: {}", row.relative_path, e.what())));
  }
  t.slots.release();
}

}  // namespace

asio::awaitable<core::Result<std::uint64_t>> run_upload_dir(const ssh::AppHandle& app, SftpState& state,
                                                            const TransferRequest& request) {
  using R = core::Result<std::uint64_t>;
  std::optional<core::Result<std::vector<UploadDirEntry>>> walked;
  co_await core::run_blocking(app.runtime->blocking_pool(), [&] { walked.emplace(walk_local_tree(request.source_path)); });
  if (!*walked) co_return R(core::err(walked->error()));
  const std::vector<UploadDirEntry>& rows = walked->value();
  std::uint64_t total = 0;
  for (const auto& row : rows) total += row.size;
  std::uint64_t files = 0;
  const Copy copy = [&](SftpHandle& h, TransferProgress& progress) -> asio::awaitable<R> {
    // Within the server's limit of open handles, one kept spare.
    std::size_t width = kTreeFilesInFlight;
    if (const std::uint64_t cap = h.sftp_client->limits().max_open_handles; cap > 0) {
      const std::uint64_t open_now = h.sftp_client->open_handles();
      width = cap > open_now + 1 ? static_cast<std::size_t>(std::min<std::uint64_t>(width, cap - open_now - 1)) : 1;
    }
    TreeSend t{*h.sftp_client, app.runtime->blocking_pool(), progress, request.destination_path,
               core::AsyncSemaphore(width), width};
    const auto strand = co_await asio::this_coro::executor;
    // An existing folder, a missing parent or a refusal shows later, if at all, as the
    // failure of a file.
    (void)co_await create_remote_dir(h, request.destination_path);
    bool cancelled = false;
    // Rows go in order: a folder is made before any file below it starts, while the
    // files before it may still be in flight.
    for (std::size_t i = 0; i < rows.size() && !t.failure; ++i) {
      const UploadDirEntry& row = rows[i];
      update_transfer_progress(progress, t.bytes);
      if (transfer_is_cancelled(progress)) {
        cancelled = true;
        break;
      }
      if (row.is_dir) {
        (void)co_await create_remote_dir(h, request.destination_path + "/" + row.relative_path);
        continue;
      }
      if (row.size > kSentAloneAbove) {
        co_await t.settle();
        if (t.failure) break;
        co_await send_tree_file(t, i, row);
        continue;
      }
      co_await t.slots.async_acquire(asio::use_awaitable);
      asio::co_spawn(strand, run_tree_file(t, i, rows[i]), asio::detached);
    }
    // Every file in flight lands (or fails) before the answer: each holds what it sent.
    co_await t.settle();
    files = t.files;
    if (t.failure) co_return R(std::move(t.failure->second));
    if (cancelled) co_return R(core::err(TRANSFER_CANCELLED_MESSAGE));
    co_return R(t.bytes);
  };
  auto done = co_await run_registered(app, state, request, "upload", total, copy);
  if (!done) co_return done;
  co_return R(files);
}

}  // namespace halvane::sftp
