#include "sftp/client.h"

#include <libssh/callbacks.h>

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <deque>
#include <unordered_map>

namespace halvane::sftp {

namespace {

constexpr std::uint32_t kProtocolVersion = 3;
constexpr char kLimitsExtension[] = "limits@openssh.com";
constexpr char kFsyncExtension[] = "fsync@openssh.com";
// A packet's header around the data of a WRITE: length, type, id, the handle's length,
// the offset and the data's length.
constexpr std::size_t kWriteOverhead = 4 + 1 + 4 + 4 + 8 + 4;
// What one libssh write call is handed at most (it cuts it into channel packets).
constexpr std::size_t kChannelWriteSlice = 256 * 1024;
// How many socket reads a step makes itself before it looks at what came (libssh
// reads a few kilobytes at a time).
constexpr int kPullReads = 64;
// Used reply buffers kept for reuse, each the size of a request's reply (5 MiB at
// most in all): a reader that keeps pace with its replies needs a few; smaller ones
// (the status replies of writes) are not worth keeping.
constexpr std::size_t kSpareBodies = 20;
constexpr std::size_t kSpareBodyCapacity = kPreferredBlock + 4096;
constexpr std::size_t kSpareBodyAtLeast = 16 * 1024;
// The receive window a reader keeps open for the server. libssh's own stays near a
// megabyte, which caps a download at one megabyte per round trip; it is topped up
// whenever a quarter of it has been used. Not wider: the server holds up to a window
// of data in its own buffers, and OpenSSH's sshd grows and clears those as they fill,
// which costs it more than the transfer gains.
constexpr std::uint32_t kReceiveWindow = 4u << 20;
// How long a reader with requests in flight waits on the socket itself before it
// leaves the wait to the connection's loop.
constexpr std::chrono::milliseconds kInputPatience{1};

SftpError client_error(std::string message) { return SftpError{std::nullopt, std::move(message)}; }

// Drops the bytes of `buffer` before `offset` once they are all used, or once they
// pass a megabyte, so the buffer neither grows without end nor moves its rest often.
void compact(std::string& buffer, std::size_t& offset) {
  if (offset == buffer.size()) {
    buffer.clear();
    offset = 0;
  } else if (offset > (1u << 20)) {
    buffer.erase(0, offset);
    offset = 0;
  }
}

}  // namespace

std::string describe_status(const StatusReply& status) {
  if (status.message.empty()) return status_code_name(status.code);
  return fmt::format("{} ({})", status.message, status_code_name(status.code));
}

// ---- the strand side ----

struct Reply {
  PacketType type{};
  std::string body;
};

struct ClientCore {
  struct Pending {
    std::optional<Reply> reply;
    bool abandoned = false;  // its caller gave up: drop the reply when it comes
  };

  std::shared_ptr<ssh::ConnectionCore> conn;
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  // DATA bodies are put together in used reply buffers.
  PacketAssembler assembler{[this](PacketType type) { return type == PacketType::Data ? spare_body() : std::string(); }};
  std::string outbox;
  std::size_t outbox_off = 0;
  std::unordered_map<std::uint32_t, Pending> pending;
  std::optional<Reply> version_reply;
  std::uint32_t next_id = 1;
  bool broken = false;
  std::string broken_reason;
  bool close_seen = false;
  bool eof_seen = false;
  // Channel bytes taken since the receive window was last topped up, and the buffer
  // that top-up hands libssh (made when first needed; its pages stay untouched).
  std::size_t since_widened = kReceiveWindow;
  std::unique_ptr<char[]> widen_scratch;
  // While a step pulls input itself, packets that arrive wake nobody one by one.
  bool pulling = false;
  bool heard = false;
  std::atomic<std::size_t> open_handles{0};

  // Any thread once the connection is closed (its reason is then fixed).
  std::string closed_text() const { return fmt::format("the SSH connection is closed ({})", conn->close_reason()); }

  // Strand only. Why nothing more can be asked of the server, or nothing.
  std::optional<std::string> failure() const {
    if (conn->closed()) return closed_text();
    if (broken) return broken_reason;
    if (!channel) return std::string("the SFTP channel is closed");
    if (close_seen || eof_seen) return std::string("the server closed the SFTP channel");
    return std::nullopt;
  }

  static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* user) {
    auto* self = static_cast<ClientCore*>(user);
    // The server's standard error carries its log lines, not protocol.
    if (is_stderr) return static_cast<int>(len);
    self->since_widened += len;
    self->take_bytes(std::string_view(static_cast<const char*>(data), len));
    return static_cast<int>(len);
  }
  static void on_eof(ssh_session, ssh_channel, void* user) {
    auto* self = static_cast<ClientCore*>(user);
    self->eof_seen = true;
    self->conn->notify_progress();
  }
  static void on_close(ssh_session, ssh_channel, void* user) {
    auto* self = static_cast<ClientCore*>(user);
    self->close_seen = true;
    self->conn->notify_progress();
  }

  // Cuts the channel's bytes into packets as they come, each body put together
  // straight in the buffer its reply keeps (one copy out of libssh).
  void take_bytes(std::string_view in) {
    bool any = false;
    while (!broken) {
      PacketAssembler::Packet p;
      const auto outcome = assembler.take(in, p);
      if (outcome == FrameOutcome::NeedMore) break;
      any = true;
      if (outcome == FrameOutcome::Broken) {
        broken = true;
        broken_reason = "the server sent a malformed SFTP packet";
        break;
      }
      deliver(p.id, Reply{p.type, std::move(p.body)});
    }
    if (!any) return;
    if (pulling) heard = true;
    else conn->notify_progress();
  }

  void deliver(std::uint32_t id, Reply reply) {
    if (reply.type == PacketType::Version) {
      version_reply = std::move(reply);
      return;
    }
    auto it = pending.find(id);
    if (it == pending.end()) {  // nobody asked: dropped
      recycle(std::move(reply.body));
      return;
    }
    if (it->second.abandoned) {
      pending.erase(it);
      recycle(std::move(reply.body));
      return;
    }
    it->second.reply = std::move(reply);
  }

  // Strand only. Lets libssh read what the socket holds now, within this step, rather
  // than waiting for the connection's loop to be woken for every few kilobytes: up to
  // kPullReads reads, until one brings nothing. Waiters are told once at the end.
  void pull() {
    if (!channel || conn->closed() || broken || close_seen || eof_seen) return;
    pulling = true;
    heard = false;
    for (int i = 0; i < kPullReads && !conn->closed() && !broken; ++i) {
      const std::uint64_t before = conn->bytes_received();
      if (ssh_channel_poll(channel, 0) == SSH_ERROR) break;
      if (conn->bytes_received() == before) break;
    }
    pulling = false;
    if (heard) conn->notify_progress();
  }

  // Strand only. Opens the channel's receive window to kReceiveWindow again once a
  // quarter of it is used. libssh grows the window to what a read asks for; this read
  // waits for nothing and, since on_data takes every byte as it comes, copies nothing
  // (the scratch buffer is as large as the request all the same).
  void widen_window() {
    if (since_widened < kReceiveWindow / 4) return;
    if (!channel || conn->closed() || broken || close_seen || eof_seen) return;
    if (!widen_scratch) widen_scratch.reset(new char[kReceiveWindow]);
    since_widened = 0;
    pulling = true;
    heard = false;
    (void)ssh_channel_read_timeout(channel, widen_scratch.get(), kReceiveWindow, 0, 0);
    pulling = false;
    if (heard) conn->notify_progress();
  }

  // Strand only. Waits up to `patience` on the socket itself for the next bytes: true
  // when they came. A stream of replies keeps its step on one thread this way instead
  // of handing each burst over through the connection's loop; the wait is short, so
  // the strand's other work is held back at most that long.
  bool await_input(std::chrono::microseconds patience) {
    if (!channel || conn->closed() || broken || close_seen || eof_seen) return false;
    const int fd = ssh_get_fd(conn->session());
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ms = static_cast<int>(std::max<std::int64_t>(1, patience.count() / 1000));
    return ::poll(&p, 1, ms) > 0 && (p.revents & POLLIN);
  }

  // Strand only. Reply bodies whose bytes have been used, kept for the next replies: a
  // download would otherwise allocate and free a block-sized buffer for every reply,
  // and the allocator hands such memory back to the system and faults it in again.
  std::vector<std::string> spare_bodies;
  std::string spare_body() {
    if (spare_bodies.empty()) return {};
    std::string b = std::move(spare_bodies.back());
    spare_bodies.pop_back();
    return b;
  }
  void recycle(std::string body) {
    if (spare_bodies.size() < kSpareBodies && body.capacity() >= kSpareBodyAtLeast &&
        body.capacity() <= kSpareBodyCapacity)
      spare_bodies.push_back(std::move(body));
  }

  // Strand only. Registers a request and queues its bytes; answers its id.
  std::uint32_t queue(const std::function<std::string(std::uint32_t)>& build) {
    const std::uint32_t id = take_id();
    outbox += build(id);
    return id;
  }
  // Strand only. A WRITE request, its data copied once, straight into the outbox.
  std::uint32_t queue_write(const std::string& handle, std::uint64_t offset, std::string_view data) {
    const std::uint32_t id = take_id();
    std::string head = WireWriter(PacketType::Write).u32(id).string(handle).u64(offset).u32(
        static_cast<std::uint32_t>(data.size())).finish();
    const auto length = static_cast<std::uint32_t>(head.size() - 4 + data.size());
    for (int i = 0; i < 4; ++i) head[static_cast<std::size_t>(i)] = static_cast<char>(length >> (24 - 8 * i));
    outbox += head;
    outbox.append(data);
    return id;
  }
  std::uint32_t take_id() {
    const std::uint32_t id = next_id++;
    if (next_id == 0) next_id = 1;
    pending[id];
    return id;
  }

  // Strand only. The reply of `id` when it has come (the entry is then gone).
  std::optional<Reply> take_reply(std::uint32_t id) {
    auto it = pending.find(id);
    if (it == pending.end() || !it->second.reply) return std::nullopt;
    Reply r = std::move(*it->second.reply);
    pending.erase(it);
    return r;
  }

  void abandon(std::uint32_t id) {
    auto it = pending.find(id);
    if (it == pending.end()) return;
    if (it->second.reply) pending.erase(it);
    else it->second.abandoned = true;
  }

  // Strand only. Hands queued bytes to the channel as far as the peer's window allows.
  // libssh may read and call on_data from inside the write.
  void pump_out() {
    while (outbox_off < outbox.size() && channel && !conn->closed() && !broken && !close_seen) {
      const std::uint32_t window = ssh_channel_window_size(channel);
      if (window == 0) break;
      const auto n = std::min<std::size_t>({outbox.size() - outbox_off, window, kChannelWriteSlice});
      const int written = ssh_channel_write(channel, outbox.data() + outbox_off, static_cast<std::uint32_t>(n));
      if (written == SSH_ERROR) {
        broken = true;
        broken_reason = ssh::session_error(conn->session(), "the SFTP channel write failed");
        conn->notify_progress();
        break;
      }
      if (written <= 0) break;
      outbox_off += static_cast<std::size_t>(written);
    }
    compact(outbox, outbox_off);
  }

  void release() {
    if (!channel) return;
    ssh_channel c = channel;
    channel = nullptr;
    if (conn->closed()) return;  // the connection freed its channels
    ssh_remove_channel_callbacks(c, &callbacks);
    if (ssh_channel_is_open(c)) ssh_channel_close(c);
    ssh_channel_free(c);
    conn->notify_progress();
  }
};

namespace {

// Why a drive ended without an answer: the connection closed, or the request's time ran out.
SftpError gave_up(const ClientCore& core, const char* timed_out = kRequestTimedOutText) {
  if (core.conn->closed()) return client_error(core.closed_text());
  return client_error(timed_out);
}

using ReplyResult = SftpResult<Reply>;
// Builds a request's packet for its id. Kept in named locals: a temporary made inside
// a co_await expression meets GCC 12's coroutine fault.
using Build = std::function<std::string(std::uint32_t)>;

// One request and its reply, within the deadline (kRequestLimit when none).
asio::awaitable<ReplyResult> round_trip(const std::shared_ptr<ClientCore>& core,
                                        const Build& build,
                                        std::optional<Clock::time_point> deadline) {
  const auto until = deadline ? *deadline : Clock::now() + kRequestLimit;
  std::optional<std::uint32_t> id;
  ssh::Step<ReplyResult> step = [&]() -> std::optional<ReplyResult> {
    if (!id) {
      if (auto f = core->failure()) return ReplyResult(client_error(*f));
      id = core->queue(build);
    }
    core->pump_out();
    core->pull();
    if (auto r = core->take_reply(*id)) return ReplyResult(std::move(*r));
    if (auto f = core->failure()) return ReplyResult(client_error(*f));
    return std::nullopt;
  };
  auto r = co_await core->conn->drive(step, until);
  if (r) co_return std::move(*r);
  if (id) {
    auto c = core;
    const std::uint32_t gone = *id;
    asio::post(core->conn->strand(), [c, gone] { c->abandon(gone); });
  }
  co_return ReplyResult(gave_up(*core, deadline ? "the SFTP server did not answer in time" : kRequestTimedOutText));
}

// A reply that should be a STATUS with SSH_FX_OK.
SftpResult<void> expect_ok(const ReplyResult& r) {
  if (!r) return r.error();
  const Reply& reply = r.value();
  if (reply.type != PacketType::Status)
    return client_error(fmt::format("unexpected SFTP reply of type {}", static_cast<int>(reply.type)));
  auto s = parse_status(reply.body);
  if (!s) return client_error("malformed SFTP status reply");
  if (s->code != kStatusOk) return SftpError{s->code, describe_status(*s)};
  return {};
}

// A reply of `want` type; a STATUS becomes its error.
SftpResult<Reply> expect_type(ReplyResult r, PacketType want) {
  if (!r) return r.error();
  Reply& reply = r.value();
  if (reply.type == want) return std::move(reply);
  if (reply.type == PacketType::Status) {
    auto s = parse_status(reply.body);
    if (!s) return client_error("malformed SFTP status reply");
    if (s->code == kStatusOk) return client_error("unexpected SFTP status SSH_FX_OK");
    return SftpError{s->code, describe_status(*s)};
  }
  return client_error(fmt::format("unexpected SFTP reply of type {}", static_cast<int>(reply.type)));
}

Build path_request(PacketType type, const std::string& path) {
  return [type, &path](std::uint32_t id) { return WireWriter(type).u32(id).string(path).finish(); };
}

std::uint32_t block_size(std::uint64_t limit) {
  if (limit == 0) return kPreferredBlock;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kPreferredBlock, limit));
}

}  // namespace

// ---- start ----

namespace {

// How a phase of the start that did not go through ends it: its text with the cause,
// or the time-out; nothing when it went through.
template <class T>
std::optional<SftpClient::Started> phase_failure(const std::optional<core::Result<T>>& r, const char* text,
                                                 const ssh::ConnectionCore& connection) {
  if (!r) {
    if (connection.closed()) return SftpClient::Started(fmt::format(fmt::runtime(text), connection.close_reason()));
    return SftpClient::Started(SftpClient::TimedOut{});
  }
  if (!*r) return SftpClient::Started(fmt::format(fmt::runtime(text), r->error()));
  return std::nullopt;
}

constexpr char kOpenFailedText[] = "Failed to open SFTP channel: {}";
constexpr char kSubsystemFailedText[] = "SFTP subsystem request failed: {}";
constexpr char kInitFailedText[] = "SFTP session init failed: {}";

}  // namespace

asio::awaitable<SftpClient::Started> SftpClient::start(const std::shared_ptr<ssh::ConnectionCore>& connection,
                                                       Clock::time_point deadline) {
  auto core = std::make_shared<ClientCore>();
  core->conn = connection;
  auto dropped = [&] {
    auto c = core;
    asio::post(connection->strand(), [c] { c->release(); });
  };

  // The channel.
  ssh::Step<core::Result<void>> open_step = [&]() -> std::optional<core::Result<void>> {
    if (connection->closed()) return core::Result<void>(core::err(connection->close_reason()));
    if (!core->channel) {
      core->channel = ssh_channel_new(connection->session());
      if (!core->channel)
        return core::Result<void>(core::err(ssh::session_error(connection->session(), "could not make a channel")));
      auto& cb = core->callbacks;
      cb.size = sizeof(cb);
      cb.userdata = core.get();
      cb.channel_data_function = &ClientCore::on_data;
      cb.channel_eof_function = &ClientCore::on_eof;
      cb.channel_close_function = &ClientCore::on_close;
      ssh_set_channel_callbacks(core->channel, &cb);
    }
    const int rc = ssh_channel_open_session(core->channel);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc == SSH_OK) return core::Result<void>();
    return core::Result<void>(core::err(ssh::with_channel_open_reason(ssh::session_error(connection->session()))));
  };
  auto opened = co_await connection->drive(open_step, deadline);
  if (auto failed = phase_failure(opened, kOpenFailedText, *connection)) {
    dropped();
    co_return std::move(*failed);
  }

  // The subsystem, with its reply.
  enum class Sub { Ok, Denied, Ended };
  ssh::Step<core::Result<Sub>> sub_step = [&]() -> std::optional<core::Result<Sub>> {
    if (connection->closed() || !core->channel) return core::Result<Sub>(Sub::Ended);
    const int rc = ssh_channel_request_subsystem(core->channel, "sftp");
    if (rc == SSH_OK) return core::Result<Sub>(Sub::Ok);
    if (rc == SSH_AGAIN) {
      if (core->close_seen) return core::Result<Sub>(Sub::Ended);
      return std::nullopt;
    }
    if (ssh_get_error_code(connection->session()) == SSH_REQUEST_DENIED) return core::Result<Sub>(Sub::Denied);
    if (core->close_seen || connection->closed()) return core::Result<Sub>(Sub::Ended);
    return core::Result<Sub>(core::err(ssh::session_error(connection->session())));
  };
  auto sub = co_await connection->drive(sub_step, deadline);
  if (auto failed = phase_failure(sub, kSubsystemFailedText, *connection)) {
    dropped();
    co_return std::move(*failed);
  }
  if (sub->value() != Sub::Ok) {
    dropped();
    co_return Started(fmt::format(kSubsystemFailedText, sub->value() == Sub::Denied
                                                            ? "the server refused the sftp subsystem"
                                                            : "the channel closed before the reply"));
  }

  // The version exchange.
  bool init_sent = false;
  ssh::Step<core::Result<Reply>> init_step = [&]() -> std::optional<core::Result<Reply>> {
    if (!init_sent) {
      core->outbox += WireWriter(PacketType::Init).u32(kProtocolVersion).finish();
      init_sent = true;
    }
    core->pump_out();
    if (core->version_reply) return core::Result<Reply>(std::move(*core->version_reply));
    // A server that answers a version exchange with anything else is not speaking SFTP.
    if (core->broken) return core::Result<Reply>(core::err(core->broken_reason));
    if (auto f = core->failure()) return core::Result<Reply>(core::err(*f));
    return std::nullopt;
  };
  auto init = co_await connection->drive(init_step, deadline);
  if (auto failed = phase_failure(init, kInitFailedText, *connection)) {
    dropped();
    co_return std::move(*failed);
  }
  auto version = parse_version(init->value().body);
  if (!version) {
    dropped();
    co_return Started(std::string("SFTP session init failed: malformed version reply"));
  }
  if (version->version < kProtocolVersion) {
    dropped();
    co_return Started(fmt::format("SFTP session init failed: the server speaks SFTP version {}", version->version));
  }

  std::shared_ptr<SftpClient> client(new SftpClient(core));
  client->version_ = kProtocolVersion;
  for (const auto& [name, data] : version->extensions) {
    if (name == "hardlink@openssh.com" && data == "1") client->extensions_.hardlink = true;
    if (name == kFsyncExtension && data == "1") client->extensions_.fsync = true;
    if (name == "statvfs@openssh.com" && data == "2") client->extensions_.statvfs = true;
    if (name == kLimitsExtension && data == "1") client->extensions_.limits = true;
  }
  if (client->extensions_.limits) {
    const Build build = [](std::uint32_t id) {
      return WireWriter(PacketType::Extended).u32(id).string(kLimitsExtension).finish();
    };
    auto reply = co_await round_trip(core, build, deadline);
    if (!reply && Clock::now() >= deadline && !connection->closed()) {
      // `client` goes with this frame and releases the channel.
      co_return Started(TimedOut{});
    }
    auto typed = expect_type(std::move(reply), PacketType::ExtendedReply);
    if (!typed) co_return Started(fmt::format("SFTP session init failed: limits request: {}", typed.error().message));
    auto limits = parse_limits(typed.value().body);
    if (!limits) co_return Started(std::string("SFTP session init failed: malformed limits reply"));
    client->limits_ = *limits;
  }
  client->read_block_ = client->extensions_.limits ? block_size(client->limits_.max_read_length) : kDefaultBlock;
  client->write_block_ = client->extensions_.limits ? block_size(client->limits_.max_write_length) : kDefaultBlock;
  if (client->extensions_.limits && client->limits_.max_packet_length > 0) {
    // A WRITE must fit the server's packet limit with its header and a handle of the
    // largest size the protocol allows.
    const std::uint64_t room =
        client->limits_.max_packet_length > kWriteOverhead + 256 ? client->limits_.max_packet_length - kWriteOverhead - 256 : 1;
    client->write_block_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(client->write_block_, room));
  }
  co_return Started(std::move(client));
}

SftpClient::~SftpClient() {
  auto c = core_;
  asio::post(c->conn->strand(), [c] { c->release(); });
}

std::size_t SftpClient::open_handles() const { return core_->open_handles.load(); }

asio::any_io_executor SftpClient::executor() const { return core_->conn->strand(); }

// ---- requests ----

asio::awaitable<SftpResult<std::vector<NameEntry>>> SftpClient::realpath(const std::string& path,
                                                                         std::optional<Clock::time_point> deadline) {
  using R = SftpResult<std::vector<NameEntry>>;
  auto build = path_request(PacketType::Realpath, path);
  auto reply = co_await round_trip(core_, build, deadline);
  auto typed = expect_type(std::move(reply), PacketType::Name);
  if (!typed) co_return R(typed.error());
  auto names = parse_name(typed.value().body);
  if (!names) co_return R(client_error("malformed SFTP name reply"));
  co_return R(std::move(*names));
}

namespace {

asio::awaitable<SftpResult<FileAttributes>> stat_request(const std::shared_ptr<ClientCore>& core,
                                                         const std::string& path) {
  using R = SftpResult<FileAttributes>;
  auto build = path_request(PacketType::Stat, path);
  auto reply = co_await round_trip(core, build, std::nullopt);
  auto typed = expect_type(std::move(reply), PacketType::Attrs);
  if (!typed) co_return R(typed.error());
  auto attrs = parse_attrs(typed.value().body);
  if (!attrs) co_return R(client_error("malformed SFTP attributes reply"));
  co_return R(std::move(*attrs));
}

asio::awaitable<SftpResult<void>> status_request(const std::shared_ptr<ClientCore>& core, const Build& build) {
  auto reply = co_await round_trip(core, build, std::nullopt);
  co_return expect_ok(reply);
}

SftpError handle_limit_error(std::uint64_t limit) {
  return client_error(fmt::format("the server allows at most {} open handles", limit));
}

// Closes a handle in the background: its reply is dropped unseen.
void close_in_background(const std::shared_ptr<ClientCore>& core, const std::string& handle) {
  auto c = core;
  std::string h = handle;
  asio::post(core->conn->strand(), [c, h] {
    if (c->failure()) return;
    const std::uint32_t id = c->queue([&h](std::uint32_t i) { return WireWriter(PacketType::Close).u32(i).string(h).finish(); });
    c->abandon(id);
    c->pump_out();
  });
}

}  // namespace

asio::awaitable<SftpResult<FileAttributes>> SftpClient::stat(const std::string& path) {
  co_return co_await stat_request(core_, path);
}

asio::awaitable<SftpResult<void>> SftpClient::remove(const std::string& path) {
  auto build = path_request(PacketType::Remove, path);
  co_return co_await status_request(core_, build);
}

asio::awaitable<SftpResult<void>> SftpClient::rmdir(const std::string& path) {
  auto build = path_request(PacketType::Rmdir, path);
  co_return co_await status_request(core_, build);
}

asio::awaitable<SftpResult<void>> SftpClient::mkdir(const std::string& path, const FileAttributes& attrs) {
  const Build build = [&](std::uint32_t id) { return WireWriter(PacketType::Mkdir).u32(id).string(path).attrs(attrs).finish(); };
  co_return co_await status_request(core_, build);
}

asio::awaitable<SftpResult<void>> SftpClient::rename(const std::string& from, const std::string& to) {
  const Build build = [&](std::uint32_t id) { return WireWriter(PacketType::Rename).u32(id).string(from).string(to).finish(); };
  co_return co_await status_request(core_, build);
}

asio::awaitable<SftpResult<std::vector<NameEntry>>> SftpClient::read_dir(const std::string& path) {
  using R = SftpResult<std::vector<NameEntry>>;
  const std::uint64_t max_handles = limits_.max_open_handles;
  if (max_handles > 0 && core_->open_handles.load() >= max_handles) co_return R(handle_limit_error(max_handles));
  auto build = path_request(PacketType::Opendir, path);
  auto reply = co_await round_trip(core_, build, std::nullopt);
  auto typed = expect_type(std::move(reply), PacketType::Handle);
  if (!typed) co_return R(typed.error());
  auto handle = parse_handle(typed.value().body);
  if (!handle) co_return R(client_error("malformed SFTP handle reply"));
  ++core_->open_handles;
  std::vector<NameEntry> all;
  std::optional<SftpError> failed;
  for (;;) {
    const Build next = [&](std::uint32_t id) { return WireWriter(PacketType::Readdir).u32(id).string(*handle).finish(); };
    auto batch = co_await round_trip(core_, next, std::nullopt);
    if (!batch) {
      failed = batch.error();
      break;
    }
    if (batch.value().type == PacketType::Status) {
      auto s = parse_status(batch.value().body);
      if (s && s->code == kStatusEof) break;
      failed = s ? SftpError{s->code, describe_status(*s)} : client_error("malformed SFTP status reply");
      break;
    }
    if (batch.value().type != PacketType::Name) {
      failed = client_error(fmt::format("unexpected SFTP reply of type {}", static_cast<int>(batch.value().type)));
      break;
    }
    auto names = parse_name(batch.value().body);
    if (!names) {
      failed = client_error("malformed SFTP name reply");
      break;
    }
    // A server that answers every READDIR with nothing would keep this going for ever.
    if (names->empty()) break;
    for (auto& n : *names) all.push_back(std::move(n));
  }
  const Build close = [&](std::uint32_t id) { return WireWriter(PacketType::Close).u32(id).string(*handle).finish(); };
  auto closed = co_await status_request(core_, close);
  --core_->open_handles;
  if (failed) co_return R(std::move(*failed));
  if (!closed) co_return R(closed.error());
  co_return R(std::move(all));
}

// ---- files ----

struct RemoteFile::Io {
  struct ReadRequest {
    std::uint32_t id = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };
  struct WriteRequest {
    std::uint32_t id = 0;
    std::size_t length = 0;
  };
  // Reading: requests in offset order (with the replies not taken yet, counted in
  // reads_bytes); the body of the reply taken last, whose data from ready_off to
  // ready_end has not been handed out.
  std::deque<ReadRequest> reads;
  std::size_t reads_bytes = 0;
  std::uint64_t next_read_offset = 0;
  std::string ready;
  std::size_t ready_off = 0;
  std::size_t ready_end = 0;
  bool eof = false;
  std::optional<SftpError> read_error;
  // Writing.
  std::uint64_t write_offset = 0;
  std::deque<WriteRequest> writes;
  std::size_t writes_bytes = 0;
  std::optional<SftpError> write_error;

  void abandon_all(ClientCore& core) {
    for (const auto& r : reads) core.abandon(r.id);
    reads.clear();
    reads_bytes = 0;
    for (const auto& w : writes) core.abandon(w.id);
    writes.clear();
    writes_bytes = 0;
  }
};

RemoteFile::RemoteFile(std::shared_ptr<SftpClient> client, std::string handle, std::string path)
    : client_(std::move(client)), handle_(std::move(handle)), path_(std::move(path)), io_(std::make_shared<Io>()) {}

RemoteFile::~RemoteFile() {
  if (closed_) return;
  auto core = client_->core_;
  auto io = io_;
  std::string h = handle_;
  // In-flight reads are abandoned first; the server answers requests in order, so the
  // close still follows every write that was sent.
  asio::post(core->conn->strand(), [core, io] { io->abandon_all(*core); });
  close_in_background(core, h);
  --core->open_handles;
}

asio::awaitable<SftpResult<std::unique_ptr<RemoteFile>>> SftpClient::open(const std::string& path,
                                                                          std::uint32_t flags,
                                                                          const FileAttributes& attrs) {
  using R = SftpResult<std::unique_ptr<RemoteFile>>;
  const std::uint64_t max_handles = limits_.max_open_handles;
  if (max_handles > 0 && core_->open_handles.load() >= max_handles) co_return R(handle_limit_error(max_handles));
  const Build build = [&](std::uint32_t id) {
    return WireWriter(PacketType::Open).u32(id).string(path).u32(flags).attrs(attrs).finish();
  };
  auto reply = co_await round_trip(core_, build, std::nullopt);
  auto typed = expect_type(std::move(reply), PacketType::Handle);
  if (!typed) co_return R(typed.error());
  auto handle = parse_handle(typed.value().body);
  if (!handle) co_return R(client_error("malformed SFTP handle reply"));
  ++core_->open_handles;
  co_return R(std::unique_ptr<RemoteFile>(new RemoteFile(shared_from_this(), std::move(*handle), path)));
}

namespace {

// The body of both reads: replies handed to `sink` in offset order until it is full,
// the file ends or a failure comes. A sink has room() (0 when full), taken() (bytes
// so far) and give(body, off, end), which takes from the front of the data between
// off and end, moving off on (or the body out, when it takes all).
template <class Sink>
asio::awaitable<SftpResult<std::size_t>> read_into(const std::shared_ptr<ClientCore>& core_held,
                                                   const std::shared_ptr<RemoteFile::Io>& io_held, std::uint32_t block,
                                                   const std::string& handle, Sink& sink) {
  using R = SftpResult<std::size_t>;
  using Io = RemoteFile::Io;
  auto core = core_held;
  auto io = io_held;
  auto send_read = [&](std::uint64_t offset, std::uint32_t length) {
    const std::uint32_t id = core->queue([&](std::uint32_t i) {
      return WireWriter(PacketType::Read).u32(i).string(handle).u64(offset).u32(length).finish();
    });
    return Io::ReadRequest{id, offset, length};
  };
  // Hands the sink what is left of the reply taken last; a used-up reply's buffer
  // goes back for reuse unless the sink took it.
  auto hand_out = [&] {
    if (io->ready_off < io->ready_end && sink.room() > 0) sink.give(io->ready, io->ready_off, io->ready_end);
    if (io->ready_off == io->ready_end) {
      if (!io->ready.empty()) core->recycle(std::move(io->ready));
      io->ready = std::string();
      io->ready_off = io->ready_end = 0;
    }
  };
  ssh::Step<R> step = [&]() -> std::optional<R> {
    core->pump_out();
    core->pull();
    // What is left of the reply taken last goes first; then the replies that arrived
    // for the front requests, in order, as long as the caller's buffer has room. The
    // rest wait where they are, counted against the read-ahead, so no more is asked
    // of the server than the caller takes.
    hand_out();
    while (sink.room() > 0 && !io->reads.empty() && !io->read_error) {
      auto reply = core->take_reply(io->reads.front().id);
      if (!reply) break;
      const Io::ReadRequest front = io->reads.front();
      io->reads.pop_front();
      io->reads_bytes -= front.length;
      if (reply->type == PacketType::Data) {
        auto data = parse_data(reply->body);
        if (!data || data->size() > front.length) {
          io->read_error = client_error("malformed SFTP data reply");
          break;
        }
        if (data->empty()) {
          io->read_error = client_error("the server answered a read with no data");
          break;
        }
        const auto at = static_cast<std::size_t>(data->data() - reply->body.data());
        const std::size_t got = data->size();
        io->ready = std::move(reply->body);
        io->ready_off = at;
        io->ready_end = at + got;
        if (got < front.length) {
          // A short read: ask for the rest of that range before anything after it.
          auto rest = send_read(front.offset + got, front.length - static_cast<std::uint32_t>(got));
          io->reads.push_front(rest);
          io->reads_bytes += rest.length;
        }
        hand_out();
        continue;
      }
      if (reply->type == PacketType::Status) {
        auto s = parse_status(reply->body);
        if (s && s->code == kStatusEof) {
          io->eof = true;
          for (const auto& r : io->reads) core->abandon(r.id);
          io->reads.clear();
          io->reads_bytes = 0;
          break;
        }
        io->read_error = s ? SftpError{s->code, describe_status(*s)} : client_error("malformed SFTP status reply");
        break;
      }
      io->read_error = client_error(fmt::format("unexpected SFTP reply of type {}", static_cast<int>(reply->type)));
    }
    if (io->read_error) {
      for (const auto& r : io->reads) core->abandon(r.id);
      io->reads.clear();
      io->reads_bytes = 0;
    }
    // Keep the pipe full, also when this call is answered now: the server works on the
    // next requests while the caller writes these bytes out.
    if (!io->eof && !io->read_error && !core->failure()) {
      core->widen_window();
      while (io->reads_bytes < kReadAheadBytes && io->reads.size() < kReadsInFlight) {
        auto r = send_read(io->next_read_offset, block);
        io->next_read_offset += block;
        io->reads.push_back(r);
        io->reads_bytes += block;
      }
      core->pump_out();
    }
    const std::size_t filled = sink.taken();
    if (sink.room() == 0) return R(filled);
    if (io->eof) return R(filled);
    if (io->read_error) {
      if (filled > 0) return R(filled);
      return R(*io->read_error);
    }
    if (auto f = core->failure()) {
      if (filled > 0) return R(filled);
      return R(client_error(*f));
    }
    if (core->await_input(kInputPatience)) core->conn->again_now();
    return std::nullopt;
  };
  auto r = co_await core->conn->drive(step, Clock::now() + kRequestLimit);
  if (r) co_return std::move(*r);
  co_return R(gave_up(*core));
}

// Copies into a caller's buffer.
struct CopySink {
  std::span<char> buffer;
  std::size_t filled = 0;
  std::size_t room() const { return buffer.size() - filled; }
  std::size_t taken() const { return filled; }
  void give(std::string& body, std::size_t& off, std::size_t end) {
    const std::size_t n = std::min(end - off, room());
    std::memcpy(buffer.data() + filled, body.data() + off, n);
    off += n;
    filled += n;
  }
};

// Keeps the replies' bodies themselves, each with the place of its data.
struct PieceSink {
  std::vector<DataPiece>& pieces;
  std::size_t max;
  std::size_t count = 0;
  std::size_t room() const { return count < max ? max - count : 0; }
  std::size_t taken() const { return count; }
  void give(std::string& body, std::size_t& off, std::size_t end) {
    pieces.push_back(DataPiece{std::move(body), off, end - off});
    body = std::string();
    count += end - off;
    off = end;
  }
};

}  // namespace

asio::awaitable<SftpResult<std::size_t>> RemoteFile::read(std::span<char> buffer) {
  using R = SftpResult<std::size_t>;
  if (closed_) co_return R(client_error("the file is closed"));
  CopySink sink{buffer};
  co_return co_await read_into(client_->core_, io_, client_->read_block(), handle_, sink);
}

asio::awaitable<SftpResult<std::size_t>> RemoteFile::read_pieces(std::size_t max, std::vector<DataPiece>& pieces) {
  using R = SftpResult<std::size_t>;
  if (closed_) co_return R(client_error("the file is closed"));
  PieceSink sink{pieces, max};
  co_return co_await read_into(client_->core_, io_, client_->read_block(), handle_, sink);
}

void RemoteFile::give_back(std::vector<DataPiece>& pieces) {
  auto core = client_->core_;
  std::vector<std::string> bodies;
  bodies.reserve(pieces.size());
  for (auto& p : pieces) bodies.push_back(std::move(p.body));
  pieces.clear();
  asio::post(core->conn->strand(), [core, bodies = std::move(bodies)]() mutable {
    for (auto& b : bodies) core->recycle(std::move(b));
  });
}


namespace {

// Strand only: takes the answers of the oldest writes; false once one failed.
bool settle_writes(ClientCore& core, RemoteFile::Io& io);

}  // namespace

asio::awaitable<SftpResult<void>> RemoteFile::write(std::string_view bytes) {
  using R = SftpResult<void>;
  if (closed_) co_return R(client_error("the file is closed"));
  auto core = client_->core_;
  auto io = io_;
  std::uint32_t block = client_->write_block();
  if (client_->limits().max_packet_length > 0) {
    const std::uint64_t max_packet = client_->limits().max_packet_length;
    const std::uint64_t overhead = kWriteOverhead + handle_.size();
    block = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(block, max_packet > overhead ? max_packet - overhead : 1));
  }
  const std::string& handle = handle_;
  std::size_t off = 0;
  ssh::Step<R> step = [&]() -> std::optional<R> {
    core->pump_out();
    core->pull();
    if (!settle_writes(*core, *io)) return R(*io->write_error);
    if (auto f = core->failure()) return R(client_error(*f));
    while (off < bytes.size() && io->writes_bytes < kWriteBehindBytes) {
      const std::size_t n = std::min<std::size_t>(block, bytes.size() - off);
      const std::uint64_t at = io->write_offset;
      const std::string_view data = bytes.substr(off, n);
      const std::uint32_t id = core->queue_write(handle, at, data);
      io->writes.push_back({id, n});
      io->writes_bytes += n;
      io->write_offset += n;
      off += n;
    }
    core->pump_out();
    if (off == bytes.size()) return R();
    return std::nullopt;
  };
  auto r = co_await core->conn->drive(step, Clock::now() + kRequestLimit);
  if (r) co_return std::move(*r);
  co_return R(gave_up(*core));
}

namespace {

bool settle_writes(ClientCore& core, RemoteFile::Io& io) {
  if (io.write_error) return false;
  while (!io.writes.empty()) {
    auto reply = core.take_reply(io.writes.front().id);
    if (!reply) break;
    io.writes_bytes -= io.writes.front().length;
    io.writes.pop_front();
    auto ok = expect_ok(SftpResult<Reply>(std::move(*reply)));
    if (!ok) {
      io.write_error = ok.error();
      for (const auto& w : io.writes) core.abandon(w.id);
      io.writes.clear();
      io.writes_bytes = 0;
      return false;
    }
  }
  return true;
}

}  // namespace

asio::awaitable<SftpResult<void>> RemoteFile::drain() {
  using R = SftpResult<void>;
  auto core = client_->core_;
  auto io = io_;
  ssh::Step<R> step = [&]() -> std::optional<R> {
    core->pump_out();
    core->pull();
    if (!settle_writes(*core, *io)) return R(*io->write_error);
    if (io->writes.empty()) return R();
    if (auto f = core->failure()) return R(client_error(*f));
    return std::nullopt;
  };
  auto r = co_await core->conn->drive(step, Clock::now() + kRequestLimit);
  if (r) co_return std::move(*r);
  co_return R(gave_up(*core));
}

asio::awaitable<RemoteFile::Flushed> RemoteFile::drain_and_fsync() {
  auto core = client_->core_;
  auto io = io_;
  const bool want_sync = client_->extensions().fsync;
  const std::string& handle = handle_;
  std::optional<std::uint32_t> sync_id;
  std::optional<Reply> sync_reply;
  auto forget_sync = [&] {
    if (sync_id && !sync_reply) core->abandon(*sync_id);
  };
  ssh::Step<Flushed> step = [&]() -> std::optional<Flushed> {
    if (want_sync && !sync_id && !io->write_error && !core->failure()) {
      sync_id = core->queue([&](std::uint32_t i) {
        return WireWriter(PacketType::Extended).u32(i).string(kFsyncExtension).string(handle).finish();
      });
    }
    core->pump_out();
    core->pull();
    const bool writes_ok = settle_writes(*core, *io);
    if (sync_id && !sync_reply) sync_reply = core->take_reply(*sync_id);
    if (!writes_ok) {
      forget_sync();
      return Flushed{*io->write_error, {}};
    }
    if (io->writes.empty() && (!want_sync || sync_reply)) {
      if (!want_sync) return Flushed{};
      return Flushed{{}, expect_ok(ReplyResult(std::move(*sync_reply)))};
    }
    if (auto f = core->failure()) {
      forget_sync();
      return Flushed{client_error(*f), {}};
    }
    return std::nullopt;
  };
  auto r = co_await core->conn->drive(step, Clock::now() + kRequestLimit);
  if (r) co_return std::move(*r);
  {
    auto c = core;
    const std::optional<std::uint32_t> gone = sync_reply ? std::nullopt : sync_id;
    if (gone) asio::post(core->conn->strand(), [c, id = *gone] { c->abandon(id); });
  }
  co_return Flushed{gave_up(*core), {}};
}

asio::awaitable<SftpResult<void>> RemoteFile::close() {
  using R = SftpResult<void>;
  if (closed_) co_return R();
  auto drained = co_await drain();
  auto core = client_->core_;
  auto io = io_;
  {
    auto c = core;
    asio::post(core->conn->strand(), [c, io] { io->abandon_all(*c); });
  }
  const std::string& handle = handle_;
  const Build build = [&](std::uint32_t id) { return WireWriter(PacketType::Close).u32(id).string(handle).finish(); };
  auto closed = co_await status_request(core, build);
  closed_ = true;
  --core->open_handles;
  if (!drained) co_return drained;
  co_return closed;
}

}  // namespace halvane::sftp
