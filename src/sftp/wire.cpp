/*
 * Converts SFTP packets between bytes and values; integers are big-endian and strings carry a
 * 32-bit length in front. WireReader consumes its input from the front and answers nullopt when
 * bytes run out, which the parse functions pass on as a failed reply. WireWriter builds a packet
 * behind four reserved bytes that finish fills in last. Incoming packets are cut from the stream
 * in two ways: frame_packet needs the whole packet in one buffer, while PacketAssembler keeps its
 * state between calls and accepts pieces of any size. Both yield the type, the id and the body
 * that the parse functions expect.
 */
#include "sftp/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace halvane::sftp {

std::string status_code_name(std::uint32_t code) {
  switch (code) {
    case kStatusOk: return "SSH_FX_OK";
    case kStatusEof: return "SSH_FX_EOF";
    case kStatusNoSuchFile: return "SSH_FX_NO_SUCH_FILE";
    case kStatusPermissionDenied: return "SSH_FX_PERMISSION_DENIED";
    case kStatusFailure: return "SSH_FX_FAILURE";
    case kStatusBadMessage: return "SSH_FX_BAD_MESSAGE";
    case kStatusNoConnection: return "SSH_FX_NO_CONNECTION";
    case kStatusConnectionLost: return "SSH_FX_CONNECTION_LOST";
    case kStatusOpUnsupported: return "SSH_FX_OP_UNSUPPORTED";
    // A code without a name keeps its number, so 42 reads "SSH_FX_UNKNOWN(42)".
    default: return fmt::format("SSH_FX_UNKNOWN({})", code);
  }
}

// ---- reader ----

std::optional<std::uint8_t> WireReader::u8() {
  if (rest_.empty()) return std::nullopt;
  const auto v = static_cast<std::uint8_t>(rest_[0]);
  rest_.remove_prefix(1);
  return v;
}

std::optional<std::uint32_t> WireReader::u32() {
  if (rest_.size() < 4) return std::nullopt;
  // Read as unsigned char: a plain char may be signed, and a byte such as 0xFF would then spread
  // ones over the upper bits. The bytes 00 00 01 02 give 258.
  const auto* p = reinterpret_cast<const unsigned char*>(rest_.data());
  const std::uint32_t v = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  rest_.remove_prefix(4);
  return v;
}

std::optional<std::uint64_t> WireReader::u64() {
  // When only the high half is there, its four bytes stay consumed; callers give up on the whole
  // reply after a failed read.
  auto hi = u32();
  if (!hi) return std::nullopt;
  auto lo = u32();
  if (!lo) return std::nullopt;
  return (std::uint64_t{*hi} << 32) | *lo;
}

std::optional<std::string_view> WireReader::string_view() {
  // Works on a copy and commits it only when the length and all its bytes are there, so a failed
  // read leaves the position unchanged. The result points into the input buffer and is valid only
  // as long as that is. A zero length gives an empty view, not nullopt.
  WireReader probe = *this;
  auto n = probe.u32();
  if (!n || probe.rest_.size() < *n) return std::nullopt;
  std::string_view v = probe.rest_.substr(0, *n);
  probe.rest_.remove_prefix(*n);
  *this = probe;
  return v;
}

std::optional<std::string> WireReader::string() {
  auto v = string_view();
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<FileAttributes> WireReader::attrs() {
  FileAttributes a;
  auto flags = u32();
  if (!flags) return std::nullopt;
  // The fields have no tags of their own: the flag word alone tells which are present, and they
  // must be read in this fixed order.
  if (*flags & kAttrSize) {
    auto v = u64();
    if (!v) return std::nullopt;
    a.size = *v;
  }
  // One flag covers both ids, so they are present or absent together; the two times below work the
  // same way.
  if (*flags & kAttrUidGid) {
    auto u = u32();
    auto g = u32();
    if (!u || !g) return std::nullopt;
    a.uid = *u;
    a.gid = *g;
  }
  if (*flags & kAttrPermissions) {
    auto v = u32();
    if (!v) return std::nullopt;
    a.permissions = *v;
  }
  if (*flags & kAttrAcModTime) {
    auto at = u32();
    auto mt = u32();
    if (!at || !mt) return std::nullopt;
    a.atime = *at;
    a.mtime = *mt;
  }
  if (*flags & kAttrExtended) {
    auto count = u32();
    if (!count) return std::nullopt;
    // Nothing is reserved from the count. Each pair takes at least 8 bytes, so an inflated count
    // stops at the first read past the end.
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto type = string();
      auto data = string();
      if (!type || !data) return std::nullopt;
      a.extended.emplace_back(std::move(*type), std::move(*data));
    }
  }
  return a;
}

// ---- writer ----

WireWriter::WireWriter(PacketType type) {
  out_.reserve(64);
  // Room for the packet length, which is known only in finish.
  out_.append(4, '\0');
  out_.push_back(static_cast<char>(type));
}

WireWriter& WireWriter::u8(std::uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}

WireWriter& WireWriter::u32(std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out_.append(b, 4);
  return *this;
}

WireWriter& WireWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

WireWriter& WireWriter::string(std::string_view v) {
  // The prefix is 32 bits wide, so `v` must be shorter than 4 GiB.
  u32(static_cast<std::uint32_t>(v.size()));
  out_.append(v);
  return *this;
}

WireWriter& WireWriter::attrs(const FileAttributes& a) {
  // The flag word goes out before the fields, so it is worked out first, and the writes below test
  // it rather than the optionals to stay in step. A uid without a gid, or one time without the
  // other, is not sent.
  std::uint32_t flags = 0;
  if (a.size) flags |= kAttrSize;
  if (a.uid && a.gid) flags |= kAttrUidGid;
  if (a.permissions) flags |= kAttrPermissions;
  if (a.atime && a.mtime) flags |= kAttrAcModTime;
  if (!a.extended.empty()) flags |= kAttrExtended;
  u32(flags);
  if (flags & kAttrSize) u64(*a.size);
  if (flags & kAttrUidGid) u32(*a.uid).u32(*a.gid);
  if (flags & kAttrPermissions) u32(*a.permissions);
  if (flags & kAttrAcModTime) u32(*a.atime).u32(*a.mtime);
  if (flags & kAttrExtended) {
    u32(static_cast<std::uint32_t>(a.extended.size()));
    for (const auto& [type, data] : a.extended) string(type).string(data);
  }
  return *this;
}

// Call this last and once: it moves the buffer out of the writer. The length leaves out its own
// four bytes, so a type and an id alone, 9 bytes in the buffer, are sent with length 5.
std::string WireWriter::finish() {
  const auto n = static_cast<std::uint32_t>(out_.size() - 4);
  out_[0] = static_cast<char>(n >> 24);
  out_[1] = static_cast<char>(n >> 16);
  out_[2] = static_cast<char>(n >> 8);
  out_[3] = static_cast<char>(n);
  return std::move(out_);
}

// ---- replies ----

std::optional<VersionReply> parse_version(std::string_view body) {
  WireReader r(body);
  VersionReply v;
  auto version = r.u32();
  if (!version) return std::nullopt;
  v.version = *version;
  // Extension pairs have no count and run to the end of the body; half a pair fails the whole
  // reply.
  while (!r.empty()) {
    auto name = r.string();
    auto data = r.string();
    if (!name || !data) return std::nullopt;
    v.extensions.emplace_back(std::move(*name), std::move(*data));
  }
  return v;
}

std::optional<StatusReply> parse_status(std::string_view body) {
  WireReader r(body);
  StatusReply s;
  auto code = r.u32();
  if (!code) return std::nullopt;
  s.code = *code;
  // Some servers (and version 1 and 2 of the protocol) send the code alone.
  if (r.empty()) return s;
  // The message may end the reply without a language, but a cut-off string in either place fails
  // it.
  auto message = r.string();
  if (!message) return std::nullopt;
  s.message = std::move(*message);
  if (r.empty()) return s;
  auto language = r.string();
  if (!language) return std::nullopt;
  s.language = std::move(*language);
  return s;
}

std::optional<std::string> parse_handle(std::string_view body) {
  WireReader r(body);
  auto h = r.string();
  // The draft caps handles at 256 bytes; a longer one is a broken reply.
  if (!h || h->size() > 256) return std::nullopt;
  return h;
}

std::optional<std::string_view> parse_data(std::string_view body) {
  WireReader r(body);
  // Not copied: the view points into `body`, which must outlive it.
  return r.string_view();
}

std::optional<std::vector<NameEntry>> parse_name(std::string_view body) {
  WireReader r(body);
  auto count = r.u32();
  if (!count) return std::nullopt;
  std::vector<NameEntry> out;
  // Each entry takes at least 12 bytes, so a count beyond that is a lie: do not let it
  // size the vector.
  out.reserve(std::min<std::size_t>(*count, body.size() / 12));
  // Entries are all or nothing: one that is cut short discards those already read.
  for (std::uint32_t i = 0; i < *count; ++i) {
    NameEntry e;
    auto filename = r.string();
    if (!filename) return std::nullopt;
    auto longname = r.string();
    if (!longname) return std::nullopt;
    auto attrs = r.attrs();
    if (!attrs) return std::nullopt;
    e.filename = std::move(*filename);
    e.longname = std::move(*longname);
    e.attrs = std::move(*attrs);
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<FileAttributes> parse_attrs(std::string_view body) {
  WireReader r(body);
  return r.attrs();
}

std::optional<ServerLimits> parse_limits(std::string_view body) {
  WireReader r(body);
  ServerLimits l;
  // Separate statements fix the read order, which must match the order of the assignments below.
  // Bytes after these 32 are ignored.
  auto a = r.u64();
  auto b = r.u64();
  auto c = r.u64();
  auto d = r.u64();
  if (!a || !b || !c || !d) return std::nullopt;
  l.max_packet_length = *a;
  l.max_read_length = *b;
  l.max_write_length = *c;
  l.max_open_handles = *d;
  return l;
}

FrameOutcome frame_packet(std::string_view stream, FramedPacket& out) {
  WireReader r(stream);
  auto len = r.u32();
  if (!len) return FrameOutcome::NeedMore;
  // Checked before waiting for the rest, so an oversized length fails at once instead of making
  // the caller buffer it.
  if (*len == 0 || *len > kMaxIncomingPacket) return FrameOutcome::Broken;
  if (r.rest().size() < *len) return FrameOutcome::NeedMore;
  // Limited to this packet, so a short one cannot take its id from the next. The length is at
  // least 1 here, which is why the type is read without a check.
  WireReader p(r.rest().substr(0, *len));
  const auto type = static_cast<PacketType>(*p.u8());
  out.type = type;
  // Counts the length field too: a length of 5 gives 9, the bytes the caller has to drop from the
  // stream.
  out.consumed = 4 + std::size_t{*len};
  if (type == PacketType::Version) {
    out.id = 0;
    out.body = p.rest();
    return FrameOutcome::Packet;
  }
  auto id = p.u32();
  // A length of 1 to 4 has no room for the type and an id.
  if (!id) return FrameOutcome::Broken;
  out.id = *id;
  out.body = p.rest();
  return FrameOutcome::Packet;
}

namespace {

// Does no bounds check; the caller must have four bytes at `p`.
std::uint32_t be32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

// Advances `in` past what it used and hands out at most one packet, so call it again while it
// returns Packet. Broken is permanent, because after a bad length the next packet boundary is
// unknown.
FrameOutcome PacketAssembler::take(std::string_view& in, Packet& out) {
  if (broken_) return FrameOutcome::Broken;
  while (!in_packet_) {
    // The header: the length, checked as soon as it is there; the type; then the id
    // of every packet but VERSION.
    const std::size_t need = head_len_ < 4 ? 4 : head_len_ < 5 ? 5 : head_need_;
    // Takes only what the current step lacks, leaving body bytes in `in`. With 3 header bytes held
    // and 10 arriving for a packet with an id, the passes take 1, 1 and 4, and 4 are left for the
    // body.
    const std::size_t n = std::min(need - head_len_, in.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(head_ + head_len_, in.data(), n);
    head_len_ += n;
    in.remove_prefix(n);
    if (head_len_ < need) return FrameOutcome::NeedMore;
    const std::uint32_t length = be32(head_);
    if (need == 4) {
      if (length == 0 || length > kMaxIncomingPacket) {
        broken_ = true;
        return FrameOutcome::Broken;
      }
      continue;
    }
    const auto type = static_cast<PacketType>(static_cast<std::uint8_t>(head_[4]));
    if (need == 5) {
      if (type != PacketType::Version && length < 5) {
        broken_ = true;
        return FrameOutcome::Broken;
      }
      head_need_ = type == PacketType::Version ? 5 : 9;
      if (head_len_ < head_need_) continue;
    }
    type_ = type;
    id_ = head_need_ == 9 ? be32(head_ + 5) : 0;
    // The length counts the type and id but not itself: 13 leaves 13 - (9 - 4) = 8 body bytes, and
    // a VERSION of length 5 leaves 4.
    body_left_ = length - (head_need_ - 4);
    // The callback may supply a string to reuse, hence the clear. The reserve is bounded by the
    // length check above.
    body_ = storage_ ? storage_(type) : std::string();
    body_.clear();
    body_.reserve(body_left_);
    in_packet_ = true;
  }
  // Also reached with no input left, so a packet with an empty body is returned as soon as its
  // header is complete.
  const std::size_t n = std::min(body_left_, in.size());
  body_.append(in.data(), n);
  body_left_ -= n;
  in.remove_prefix(n);
  if (body_left_ > 0) return FrameOutcome::NeedMore;
  // Back to the header state for the next call; `head_need_` is set anew at the fifth byte.
  in_packet_ = false;
  head_len_ = 0;
  out.type = type_;
  out.id = id_;
  out.body = std::move(body_);
  body_ = std::string();
  return FrameOutcome::Packet;
}

}  // namespace halvane::sftp
