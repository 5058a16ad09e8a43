#pragma once
// The SFTP version 3 wire format (the filexfer draft 02, with OpenSSH's extensions):
// packet types, status codes, attribute records, and the readers and writers of the
// packets this client sends and receives. Pure code without state but for the
// assembler's place in its stream; every reader refuses a short or malformed body
// (nothing is read past the end of the input).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane::sftp {

enum class PacketType : std::uint8_t {
  Init = 1,
  Version = 2,
  Open = 3,
  Close = 4,
  Read = 5,
  Write = 6,
  Lstat = 7,
  Fstat = 8,
  Setstat = 9,
  Fsetstat = 10,
  Opendir = 11,
  Readdir = 12,
  Remove = 13,
  Mkdir = 14,
  Rmdir = 15,
  Realpath = 16,
  Stat = 17,
  Rename = 18,
  Readlink = 19,
  Symlink = 20,
  Status = 101,
  Handle = 102,
  Data = 103,
  Name = 104,
  Attrs = 105,
  Extended = 200,
  ExtendedReply = 201,
};

// Status codes (SSH_FX_*).
inline constexpr std::uint32_t kStatusOk = 0;
inline constexpr std::uint32_t kStatusEof = 1;
inline constexpr std::uint32_t kStatusNoSuchFile = 2;
inline constexpr std::uint32_t kStatusPermissionDenied = 3;
inline constexpr std::uint32_t kStatusFailure = 4;
inline constexpr std::uint32_t kStatusBadMessage = 5;
inline constexpr std::uint32_t kStatusNoConnection = 6;
inline constexpr std::uint32_t kStatusConnectionLost = 7;
inline constexpr std::uint32_t kStatusOpUnsupported = 8;

// "SSH_FX_NO_SUCH_FILE" for 2 and so on; "SSH_FX_UNKNOWN(<n>)" outside the list.
std::string status_code_name(std::uint32_t code);

// Open flags (SSH_FXF_*).
inline constexpr std::uint32_t kOpenRead = 0x01;
inline constexpr std::uint32_t kOpenWrite = 0x02;
inline constexpr std::uint32_t kOpenAppend = 0x04;
inline constexpr std::uint32_t kOpenCreate = 0x08;
inline constexpr std::uint32_t kOpenTruncate = 0x10;
inline constexpr std::uint32_t kOpenExclusive = 0x20;

// Attribute flags.
inline constexpr std::uint32_t kAttrSize = 0x01;
inline constexpr std::uint32_t kAttrUidGid = 0x02;
inline constexpr std::uint32_t kAttrPermissions = 0x04;
inline constexpr std::uint32_t kAttrAcModTime = 0x08;
inline constexpr std::uint32_t kAttrExtended = 0x80000000u;

// The largest packet this client accepts from a server, whatever it announces: a
// length above it means the stream is broken (OpenSSH's own limit is 256 KiB).
inline constexpr std::uint32_t kMaxIncomingPacket = 4u << 20;

struct FileAttributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid, gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime, mtime;
  std::vector<std::pair<std::string, std::string>> extended;
};

struct NameEntry {
  std::string filename;
  std::string longname;
  FileAttributes attrs;
};

struct StatusReply {
  std::uint32_t code = 0;
  std::string message;
  std::string language;
};

struct VersionReply {
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
};

// OpenSSH's limits@openssh.com reply; 0 means "no limit announced" for each.
struct ServerLimits {
  std::uint64_t max_packet_length = 0;
  std::uint64_t max_read_length = 0;
  std::uint64_t max_write_length = 0;
  std::uint64_t max_open_handles = 0;
};

// Reads the big-endian fields of one packet body.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : rest_(bytes) {}
  std::optional<std::uint8_t> u8();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  std::optional<std::string> string();
  // A string's bytes without a copy; valid while the input is.
  std::optional<std::string_view> string_view();
  std::optional<FileAttributes> attrs();
  bool empty() const { return rest_.empty(); }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// Appends big-endian fields to a packet under construction.
class WireWriter {
 public:
  // Starts a packet: a length placeholder and the type.
  explicit WireWriter(PacketType type);
  WireWriter& u8(std::uint8_t v);
  WireWriter& u32(std::uint32_t v);
  WireWriter& u64(std::uint64_t v);
  WireWriter& string(std::string_view v);
  WireWriter& attrs(const FileAttributes& a);
  // The packet with its length filled in.
  std::string finish();

 private:
  std::string out_;
};

// Body readers: `body` is what follows the type byte and (for every reply but
// VERSION) the request id.
std::optional<VersionReply> parse_version(std::string_view body);
std::optional<StatusReply> parse_status(std::string_view body);
std::optional<std::string> parse_handle(std::string_view body);
// The data of a DATA reply, without a copy.
std::optional<std::string_view> parse_data(std::string_view body);
std::optional<std::vector<NameEntry>> parse_name(std::string_view body);
std::optional<FileAttributes> parse_attrs(std::string_view body);
std::optional<ServerLimits> parse_limits(std::string_view body);

// One whole packet cut from the front of a byte stream.
struct FramedPacket {
  PacketType type{};
  std::uint32_t id = 0;        // 0 for VERSION, which carries none
  std::string_view body;       // after the id
  std::size_t consumed = 0;    // bytes of the stream this packet took
};
enum class FrameOutcome { Packet, NeedMore, Broken };
// Cuts the first packet off `stream`: NeedMore while it is incomplete, Broken when
// the length is 0, above kMaxIncomingPacket, or too short for its id.
FrameOutcome frame_packet(std::string_view stream, FramedPacket& out);

// Cuts packets from a stream that comes in pieces of any size (a channel's data as it
// arrives), with the outcomes frame_packet gives for the whole stream: each packet's
// body is put together in a string of its own as its bytes come, so nothing is held
// twice; only the few bytes of a header that arrives in parts wait apart.
class PacketAssembler {
 public:
  struct Packet {
    PacketType type{};
    std::uint32_t id = 0;  // 0 for VERSION
    std::string body;      // after the id
  };
  // Gives the string a body of the given type is put together in (a used buffer to
  // reuse, say); its contents are dropped. Unset: a fresh string.
  using Storage = std::function<std::string(PacketType)>;
  explicit PacketAssembler(Storage storage = {}) : storage_(std::move(storage)) {}

  // Takes bytes from the front of `in` until a packet is whole (Packet, in `out`) or
  // `in` is used up (NeedMore). Broken when a length is 0, above kMaxIncomingPacket or
  // too short for its id; a broken stream stays broken and takes nothing more.
  FrameOutcome take(std::string_view& in, Packet& out);

 private:
  Storage storage_;
  char head_[9] = {};
  std::size_t head_len_ = 0;
  std::size_t head_need_ = 9;
  bool in_packet_ = false;
  bool broken_ = false;
  PacketType type_{};
  std::uint32_t id_ = 0;
  std::size_t body_left_ = 0;
  std::string body_;
};

}  // namespace halvane::sftp
