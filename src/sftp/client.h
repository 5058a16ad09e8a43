#pragma once
// Our SFTP version 3 client over one session channel of an SSH connection.
//
// The channel's bytes are framed into packets on the connection's strand, by the
// libssh data callback, and each reply is matched to its request by id. Any number of
// requests may be in flight; every one has a time limit of its own (kRequestLimit, or
// the caller's deadline), so a server that stops answering fails the request with
// kRequestTimedOutText instead of holding its caller for ever. A reply that arrives
// after its request gave up is dropped.
//
// Files are read ahead and written behind: `RemoteFile::read` keeps several READ
// requests in flight beyond what it hands out, and `RemoteFile::write` returns once its
// WRITE requests are sent, up to kWriteBehindBytes unanswered; a failed write shows at
// a later `write` or at `drain`. Request sizes stay within the server's announced
// limits (limits@openssh.com), and so does the number of open handles.
//
// A request's step lets libssh read the socket itself before it looks for its reply,
// and a reader with requests in flight waits a moment on the socket rather than for
// the connection's loop, so a stream of replies is taken in few turns of the strand.
// A reader also keeps the channel's receive window open wider than libssh's own.
//
// Thread-safety: every member is a coroutine that hops to the connection's strand, so
// any task may call it; the callers (the SFTP commands) serialise their work on one
// session by the handle's lock anyway. A shared-mode client keeps the connection's
// core alive but holds no `ssh::Connection`: the connection closes when its owners let
// go, and the client then fails every request.

#include "core/result.h"
#include "sftp/wire.h"
#include "ssh/connection.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvane::sftp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The limit of one request without a deadline of its own.
inline constexpr std::chrono::seconds kRequestLimit{60};
inline constexpr char kRequestTimedOutText[] = "SFTP request timed out after 60 seconds";
// Request sizes: READ and WRITE requests carry at most this many bytes (less when the
// server's limits say so); without announced limits the draft's safe size is used.
inline constexpr std::uint32_t kPreferredBlock = 256 * 1024;
inline constexpr std::uint32_t kDefaultBlock = 32 * 1024;
// How far a reader asks ahead of what it has handed out (in at most kReadsInFlight
// requests, so a server with small limits is not sent thousands), and how many
// written bytes may wait for their acknowledgement.
inline constexpr std::size_t kReadAheadBytes = 16u << 20;
inline constexpr std::size_t kReadsInFlight = 64;
inline constexpr std::size_t kWriteBehindBytes = 2u << 20;

// The failure of one request: a status reply of the server, or the client's own
// (time-out, closed channel, malformed reply).
struct SftpError {
  std::optional<std::uint32_t> status;  // the SSH_FX_* code when the server answered with one
  std::string message;                  // the description shown after "Failed to ...: "
};

template <class T>
class [[nodiscard]] SftpResult {
 public:
  SftpResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  SftpResult(SftpError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  T& operator*() { return value(); }
  const SftpError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, SftpError> v_;
};

template <>
class [[nodiscard]] SftpResult<void> {
 public:
  SftpResult() = default;
  SftpResult(SftpError e) : e_(std::move(e)) {}
  bool ok() const { return !e_; }
  explicit operator bool() const { return ok(); }
  const SftpError& error() const { return *e_; }

 private:
  std::optional<SftpError> e_;
};

// The description of a status reply: the server's message and the code's name,
// "No such file (SSH_FX_NO_SUCH_FILE)"; the name alone when the message is empty.
std::string describe_status(const StatusReply& status);

// The OpenSSH extensions the server announced, each with the version this client
// speaks (hardlink and fsync "1", statvfs "2", limits "1").
struct ServerExtensions {
  bool hardlink = false;
  bool fsync = false;
  bool statvfs = false;
  bool limits = false;
};

class RemoteFile;
struct ClientCore;

// Data of a file as one reply carried it: `length` bytes of `body` from `offset`.
struct DataPiece {
  std::string body;
  std::size_t offset = 0;
  std::size_t length = 0;
  std::string_view data() const { return std::string_view(body).substr(offset, length); }
};  // what the strand callbacks and the client share

class SftpClient : public std::enable_shared_from_this<SftpClient> {
 public:
  // How a start ended.
  struct TimedOut {};
  using Started = std::variant<std::shared_ptr<SftpClient>, std::string, TimedOut>;

  // Opens a session channel on `connection`, starts the "sftp" subsystem (want-reply)
  // and runs the version exchange, then the limits request when the server announced
  // it; all before `deadline`. The texts of a failure, ready to show:
  //   "Failed to open SFTP channel: {}", "SFTP subsystem request failed: {}",
  //   "SFTP session init failed: {}".
  // TimedOut when the deadline passed first (the channel is dropped).
  static asio::awaitable<Started> start(const std::shared_ptr<ssh::ConnectionCore>& connection,
                                        Clock::time_point deadline);
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  const ServerExtensions& extensions() const { return extensions_; }
  const ServerLimits& limits() const { return limits_; }
  std::uint32_t version() const { return version_; }
  // The sizes requests of this session use.
  std::uint32_t read_block() const { return read_block_; }
  std::uint32_t write_block() const { return write_block_; }

  // SSH_FXP_REALPATH; the names of the reply (possibly none).
  asio::awaitable<SftpResult<std::vector<NameEntry>>> realpath(const std::string& path,
                                                               std::optional<Clock::time_point> deadline = {});
  // SSH_FXP_STAT (links followed).
  asio::awaitable<SftpResult<FileAttributes>> stat(const std::string& path);
  // SSH_FXP_OPEN with the flags and attributes given.
  asio::awaitable<SftpResult<std::unique_ptr<RemoteFile>>> open(const std::string& path, std::uint32_t flags,
                                                                const FileAttributes& attrs = {});
  // SSH_FXP_OPENDIR, SSH_FXP_READDIR until end-of-file, SSH_FXP_CLOSE: every entry, or
  // the first failure (also of the close).
  asio::awaitable<SftpResult<std::vector<NameEntry>>> read_dir(const std::string& path);
  asio::awaitable<SftpResult<void>> remove(const std::string& path);
  asio::awaitable<SftpResult<void>> rmdir(const std::string& path);
  // SSH_FXP_MKDIR with the attributes given (none: the server's default mode).
  asio::awaitable<SftpResult<void>> mkdir(const std::string& path, const FileAttributes& attrs = {});
  // Plain version 3 rename (the server refuses an existing target).
  asio::awaitable<SftpResult<void>> rename(const std::string& from, const std::string& to);

  // The connection's strand: a coroutine running there drives requests without a
  // hand-over (the transfers' copy loops run on it).
  asio::any_io_executor executor() const;

  // Handles open now (files and directories), counted against the server's limit.
  std::size_t open_handles() const;

  std::shared_ptr<ClientCore> core_ptr() const { return core_; }

 private:
  friend class RemoteFile;
  explicit SftpClient(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

  std::shared_ptr<ClientCore> core_;
  ServerExtensions extensions_;
  ServerLimits limits_;
  std::uint32_t version_ = 0;
  std::uint32_t read_block_ = kDefaultBlock;
  std::uint32_t write_block_ = kDefaultBlock;
};

// One open remote file, read ahead and written behind (see the top). Owned by one
// caller; dropping it sends the close in the background without waiting for it.
class RemoteFile {
 public:
  ~RemoteFile();
  RemoteFile(const RemoteFile&) = delete;
  RemoteFile& operator=(const RemoteFile&) = delete;

  // Reads from the current offset into `buffer`, filling it unless the file ends
  // first: the byte count, 0 at end-of-file.
  asio::awaitable<SftpResult<std::size_t>> read(std::span<char> buffer);
  // Reads from the current offset as `read` does, without copying: the replies'
  // bodies are appended to `pieces` as they came, at least `max` bytes in all unless
  // the file ends first (a piece more than asked, at most), and the byte count
  // answered. Hand the pieces back with give_back once their bytes are used.
  asio::awaitable<SftpResult<std::size_t>> read_pieces(std::size_t max, std::vector<DataPiece>& pieces);
  // Keeps the pieces' buffers for later replies (any thread); `pieces` is left empty.
  void give_back(std::vector<DataPiece>& pieces);
  // Sends `bytes` at the current offset as WRITE requests and returns once they are
  // sent and at most kWriteBehindBytes wait for their answer. A failure of an earlier
  // write of this file is answered here (or by drain), and then again by every call.
  asio::awaitable<SftpResult<void>> write(std::string_view bytes);
  // Waits for every written byte's answer: the first failure, if any.
  asio::awaitable<SftpResult<void>> drain();
  // drain, then fsync@openssh.com for the file when the server announced it, in one
  // round trip: the sync request goes out behind the writes (the server answers in
  // order) and both are awaited together. `writes` holds the
  // first failed write; `synced` the sync's own outcome (success when not announced,
  // and not asked once a write failed).
  struct Flushed {
    SftpResult<void> writes;
    SftpResult<void> synced;
  };
  asio::awaitable<Flushed> drain_and_fsync();
  // Drains, then closes the handle and waits for the answer.
  asio::awaitable<SftpResult<void>> close();

  const std::string& path() const { return path_; }

  struct Io;  // read-ahead and write-behind bookkeeping, strand only

 private:
  friend class SftpClient;
  RemoteFile(std::shared_ptr<SftpClient> client, std::string handle, std::string path);

  std::shared_ptr<SftpClient> client_;
  std::string handle_;
  std::string path_;
  std::shared_ptr<Io> io_;
  bool closed_ = false;
};

}  // namespace halvane::sftp
