// What a server sends on the SFTP channel, as the client takes it in: the stream cut
// into packets, each body through every reply reader, and the listing rows and JSON a
// NAME reply becomes. The cut must agree with the packet layout and must not depend on
// how the channel split the bytes; a reply that reads must write back to the bytes the
// server sent (less what the client drops on purpose) and read again to the same
// values; the listing must be valid JSON with one faithful row per entry.

#include "core/text.h"
#include "sftp/listing.h"
#include "sftp/wire.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace halvane;
using namespace halvane::sftp;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

std::uint32_t be32(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t be64(std::string_view s, std::size_t at) {
  return (std::uint64_t{be32(s, at)} << 32) | be32(s, at + 4);
}

// The bytes after the length and type of a packet the writer made.
std::string body_of(std::string packet) { return packet.substr(5); }

std::string attrs_bytes(const FileAttributes& a) { return body_of(WireWriter(PacketType::Attrs).attrs(a).finish()); }

std::string name_bytes(const std::vector<NameEntry>& names) {
  WireWriter w(PacketType::Name);
  w.u32(static_cast<std::uint32_t>(names.size()));
  for (const auto& e : names) w.string(e.filename).string(e.longname).attrs(e.attrs);
  return body_of(w.finish());
}

bool same_attrs(const FileAttributes& a, const FileAttributes& b) {
  return a.size == b.size && a.uid == b.uid && a.gid == b.gid && a.permissions == b.permissions &&
         a.atime == b.atime && a.mtime == b.mtime && a.extended == b.extended;
}

bool same_names(const std::vector<NameEntry>& a, const std::vector<NameEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].filename != b[i].filename || a[i].longname != b[i].longname || !same_attrs(a[i].attrs, b[i].attrs))
      return false;
  }
  return true;
}

// The attribute record as the server wrote it at `at`, rebuilt from what was read: the
// server's own flag word (the reader keeps no unknown bits, so the writer cannot know
// them) and the empty extension count the writer leaves out. The bytes it took, or 0
// when it is not the record there.
std::size_t server_attrs_at(std::string_view body, std::size_t at, const FileAttributes& a) {
  if (body.size() - at < 4) return 0;
  const std::uint32_t raw = be32(body, at);
  std::string expected = attrs_bytes(a);
  // The fields read must be the ones the flags announce: a field read or skipped
  // against its flag still leaves bytes that match, as the fields keep their order.
  constexpr std::uint32_t kFields = kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime;
  const std::uint32_t derived = be32(expected, 0);
  if ((raw & kFields) != (derived & kFields)) return 0;
  if ((raw & kAttrExtended) != (derived & kAttrExtended) && !a.extended.empty()) return 0;
  expected.replace(0, 4, body.substr(at, 4));
  if ((raw & kAttrExtended) && a.extended.empty()) expected.append(4, '\0');
  if (body.substr(at, expected.size()) != expected) return 0;
  return expected.size();
}

// The reader must take each field from where the layout puts it: rebuilt in the
// server's form, the record must be what the body starts with.
void check_attrs(std::string_view body) {
  const auto a = parse_attrs(body);
  if (!a) return;
  if ((a->uid.has_value() != a->gid.has_value()) || (a->atime.has_value() != a->mtime.has_value()))
    fail("ATTRS read half of a field pair");
  if (server_attrs_at(body, 0, *a) == 0) fail("ATTRS read values the body does not hold where the flags put them");
  const std::string written = attrs_bytes(*a);
  const auto again = parse_attrs(written);
  if (!again || !same_attrs(*again, *a)) fail("ATTRS written back do not read the same");
  if (attrs_bytes(*again) != written) fail("ATTRS written twice differ");
}

std::string expected_time(std::uint32_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) fail("gmtime_r refused a 32-bit time");
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

struct Row {
  std::string name;
  bool is_dir;
  std::uint64_t size;
  std::string modified;
  std::string permissions;
};

// The rows worked out apart from the listing code, from the attributes alone.
// The names a listing may hand the page, judged on the raw bytes: not empty, "." or "..",
// and no "/", C0 control, DEL or C1 control (U+0080..U+009F, in UTF-8 C2 80..C2 9F).
bool plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b == '/' || b < 0x20 || b == 0x7F) return false;
    if (b == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

std::vector<Row> expected_rows(const std::vector<NameEntry>& names) {
  std::vector<Row> rows;
  for (const auto& e : names) {
    if (!plain_name(e.filename)) continue;
    const auto& a = e.attrs;
    std::string perms = "---------";
    if (a.permissions) {
      for (int i = 0; i < 9; ++i)
        if (*a.permissions & (1u << (8 - i))) perms[static_cast<std::size_t>(i)] = "rwx"[i % 3];
    }
    rows.push_back(Row{e.filename, a.permissions && (*a.permissions & 0170000) == 0040000, a.size.value_or(0),
                       a.mtime ? expected_time(*a.mtime) : std::string(), perms});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
    if (x.is_dir != y.is_dir) return x.is_dir;
    const int c = std::memcmp(x.name.data(), y.name.data(), std::min(x.name.size(), y.name.size()));
    return c != 0 ? c < 0 : x.name.size() < y.name.size();
  });
  return rows;
}

void check_listing(const std::vector<NameEntry>& names) {
  const auto rows = sftp_entries_from(names);
  const auto expected = expected_rows(names);
  if (rows.size() != expected.size()) fail("the listing has not one row per entry with a plain name");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const auto& x = expected[i];
    if (r.name != x.name) fail("a listing row is out of order or renamed");
    if (r.is_dir != x.is_dir) fail("a listing row's folder mark disagrees with its file type");
    if (r.size != x.size) fail("a listing row's size is not the one sent");
    if (r.modified != x.modified) fail("a listing row's time is not the UTC minute of its mtime");
    if (r.permissions != x.permissions) fail("a listing row's permission letters disagree with the word");
  }
  const std::string text = sftp_entries_json(rows);
  // Ordered, so the key order the front end relies on is checked too.
  const auto doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) fail("the listing is not valid JSON");
  if (!doc.is_array() || doc.size() != rows.size()) fail("the listing JSON is not an array of one object per row");
  static const char* const kKeys[] = {"name", "is_dir", "size", "modified", "permissions"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& o = doc[i];
    if (!o.is_object() || o.size() != 5) fail("a listing JSON row is not an object of five members");
    std::size_t k = 0;
    for (auto it = o.begin(); it != o.end(); ++it, ++k)
      if (it.key() != kKeys[k]) fail("a listing JSON row has its keys out of order");
    const auto& name = o["name"];
    if (!name.is_string()) fail("a listing JSON name is not a string");
    const auto& shown = name.get_ref<const std::string&>();
    if (shown != core::lossy_utf8(rows[i].name)) fail("a listing JSON name is not the name with bad bytes replaced");
    if (core::is_valid_utf8(rows[i].name) && shown != rows[i].name) fail("a valid UTF-8 name changed in the JSON");
    if (!o["is_dir"].is_boolean() || o["is_dir"].get<bool>() != rows[i].is_dir) fail("a listing JSON is_dir is wrong");
    if (!o["size"].is_number_unsigned() || o["size"].get<std::uint64_t>() != rows[i].size)
      fail("a listing JSON size is not the row's size");
    if (!o["modified"].is_string() || o["modified"].get<std::string>() != rows[i].modified)
      fail("a listing JSON time is not the row's");
    const auto& perms = o["permissions"];
    if (!perms.is_string()) fail("a listing JSON permissions is not a string");
    const auto& p = perms.get_ref<const std::string&>();
    if (p.size() != 9) fail("a listing JSON permissions is not nine characters");
    for (std::size_t j = 0; j < 9; ++j)
      if (p[j] != '-' && p[j] != "rwx"[j % 3]) fail("a listing JSON permissions holds a letter out of place");
  }
}

void check_name(std::string_view body) {
  const auto names = parse_name(body);
  if (!names) return;
  if (body.size() < 4 || be32(body, 0) != names->size()) fail("NAME read another number of entries than it says");
  // Rebuilt in the server's form, the entries must be what the body starts with (what
  // follows the last entry is not the reply's).
  std::size_t at = 4;
  for (const auto& e : *names) {
    for (const std::string* s : {&e.filename, &e.longname}) {
      if (body.size() - at < 4 + s->size() || be32(body, at) != s->size() || body.substr(at + 4, s->size()) != *s)
        fail("a NAME entry's string is not the one in the body");
      at += 4 + s->size();
    }
    const std::size_t took = server_attrs_at(body, at, e.attrs);
    if (took == 0) fail("a NAME entry's attributes are not the ones in the body");
    at += took;
  }
  const std::string written = name_bytes(*names);
  const auto again = parse_name(written);
  if (!again || !same_names(*again, *names)) fail("NAME written back does not read the same");
  if (name_bytes(*again) != written) fail("NAME written twice differs");
  check_listing(*names);
}

void check_version(std::string_view body) {
  const auto v = parse_version(body);
  if (!v) return;
  // Extensions run to the end of the packet, so the reply is the body whole.
  WireWriter w(PacketType::Version);
  w.u32(v->version);
  for (const auto& [name, data] : v->extensions) w.string(name).string(data);
  if (body_of(w.finish()) != body) fail("VERSION does not write back to its own bytes");
}

void check_status(std::string_view body) {
  const auto s = parse_status(body);
  if (!s) return;
  // Short forms (the code alone, or without the language) are the server's choice.
  WireWriter w(PacketType::Status);
  w.u32(s->code);
  if (body.size() > 4) w.string(s->message);
  if (body.size() > 8 + s->message.size()) w.string(s->language);
  const std::string sent = body_of(w.finish());
  if (!body.starts_with(sent)) fail("STATUS read values the body does not hold");
  const auto again = parse_status(body_of(WireWriter(PacketType::Status).u32(s->code).string(s->message).string(s->language).finish()));
  if (!again || again->code != s->code || again->message != s->message || again->language != s->language)
    fail("STATUS written back does not read the same");
  const std::string code_name = status_code_name(s->code);
  if (s->code > kStatusOpUnsupported ? code_name != "SSH_FX_UNKNOWN(" + std::to_string(s->code) + ")"
                                     : !code_name.starts_with("SSH_FX_") || code_name.starts_with("SSH_FX_UNKNOWN"))
    fail("a status code has the wrong name");
}

void check_handle(std::string_view body) {
  const auto h = parse_handle(body);
  const bool fits = body.size() >= 4 && be32(body, 0) <= 256 && body.size() - 4 >= be32(body, 0);
  if (h.has_value() != fits) fail("HANDLE refused a handle that fits or took one that does not");
  if (h && body.substr(4, h->size()) != *h) fail("HANDLE is not the bytes of the body");
}

void check_data(std::string_view body) {
  const auto d = parse_data(body);
  const bool fits = body.size() >= 4 && body.size() - 4 >= be32(body, 0);
  if (d.has_value() != fits) fail("DATA refused data that fits or took data that does not");
  if (d && (d->data() != body.data() + 4 || d->size() != be32(body, 0))) fail("DATA is not the bytes of the body");
}

void check_limits(std::string_view body) {
  const auto l = parse_limits(body);
  if (l.has_value() != (body.size() >= 32)) fail("the limits reply refused 32 bytes or took fewer");
  if (l && (l->max_packet_length != be64(body, 0) || l->max_read_length != be64(body, 8) ||
            l->max_write_length != be64(body, 16) || l->max_open_handles != be64(body, 24)))
    fail("the limits reply read values out of place");
}

// The readers on a copy of exactly the body's size, so a read past its end is one the
// address sanitizer sees (the stream around it would hide it). A server may send any
// type, so every reader gets every body.
void check_body(std::string_view body) {
  std::unique_ptr<char[]> copy(new char[body.size()]);
  std::memcpy(copy.get(), body.data(), body.size());
  const std::string_view b(copy.get(), body.size());
  check_version(b);
  check_status(b);
  check_handle(b);
  check_data(b);
  check_name(b);
  check_attrs(b);
  check_limits(b);
}

// What frame_packet must answer at the front of `s`, from the layout alone.
void check_frame(std::string_view s, FrameOutcome outcome, const FramedPacket& p) {
  auto type_at_4 = [&s] { return static_cast<PacketType>(static_cast<std::uint8_t>(s[4])); };
  FrameOutcome want;
  std::uint32_t len = 0;
  if (s.size() < 4) {
    want = FrameOutcome::NeedMore;
  } else if (len = be32(s, 0); len == 0 || len > kMaxIncomingPacket) {
    want = FrameOutcome::Broken;
  } else if (s.size() - 4 < len) {
    want = FrameOutcome::NeedMore;
  } else if (type_at_4() != PacketType::Version && len < 5) {
    want = FrameOutcome::Broken;
  } else {
    want = FrameOutcome::Packet;
  }
  if (outcome != want) fail("frame_packet answered another outcome than the length and type call for");
  if (outcome != FrameOutcome::Packet) return;
  const std::size_t header = type_at_4() == PacketType::Version ? 5 : 9;
  if (p.consumed != 4 + std::size_t{len} || p.consumed > s.size()) fail("a packet took other than its length");
  if (p.type != type_at_4()) fail("a packet's type is not its fifth byte");
  if (p.id != (header == 9 ? be32(s, 5) : 0)) fail("a packet's id is not the one after its type");
  if (p.body.data() != s.data() + header || p.body.size() != p.consumed - header)
    fail("a packet's body is not the rest of the packet in the stream");
  WireWriter w(p.type);
  if (header == 9) w.u32(p.id);
  for (char c : p.body) w.u8(static_cast<std::uint8_t>(c));
  if (w.finish() != s.substr(0, p.consumed)) fail("a packet does not write back to the bytes it was cut from");
}

struct Cut {
  PacketType type;
  std::uint32_t id;
  std::string_view body;
};

struct Framing {
  std::vector<Cut> packets;
  FrameOutcome end;
  std::size_t rest;  // where the unframed tail starts
};

Framing frame_all(std::string_view stream) {
  Framing f;
  std::size_t at = 0;
  for (;;) {
    FramedPacket p;
    const auto outcome = frame_packet(stream.substr(at), p);
    check_frame(stream.substr(at), outcome, p);
    if (outcome != FrameOutcome::Packet) {
      f.end = outcome;
      f.rest = at;
      return f;
    }
    // The smallest packet is a length and a type: a cut that takes less could spin.
    if (p.consumed < 5) fail("a packet took fewer than five bytes");
    f.packets.push_back(Cut{p.type, p.id, p.body});
    at += p.consumed;
  }
}

// The client's inbox: pieces appended as the channel hands them over, packets cut off
// its front after each, the cut stopping for good once the stream is broken.
void check_pieces(std::string_view stream, const Framing& whole, const std::vector<std::size_t>& ends) {
  std::string inbox;
  std::size_t off = 0;
  std::size_t next = 0;
  bool broken = false;
  std::size_t from = 0;
  for (std::size_t end : ends) {
    if (broken) break;
    inbox.append(stream.substr(from, end - from));
    from = end;
    for (;;) {
      FramedPacket p;
      const auto outcome = frame_packet(std::string_view(inbox).substr(off), p);
      if (outcome == FrameOutcome::NeedMore) break;
      if (outcome == FrameOutcome::Broken) {
        broken = true;
        break;
      }
      if (next >= whole.packets.size()) fail("a split stream framed a packet the whole one does not have");
      const Cut& w = whole.packets[next++];
      if (p.type != w.type || p.id != w.id || p.body != w.body) fail("a split stream framed another packet");
      off += p.consumed;
    }
  }
  if (next != whole.packets.size()) fail("a split stream framed fewer packets");
  if (broken != (whole.end == FrameOutcome::Broken)) fail("a split stream broke where the whole did not, or not");
  if (std::string_view(inbox).substr(off) != stream.substr(whole.rest, from - whole.rest))
    fail("a split stream left another tail");
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const Framing whole = frame_all(stream);

  // Split in two at every point of a short stream, at a few of a long one; then in
  // pieces of varied size, as the channel's windows and reads may hand them over. The
  // splits come from the bytes, so an input replays the same way.
  std::uint64_t h = fnv1a(stream);
  auto next_random = [&h] {
    h ^= h << 13;
    h ^= h >> 7;
    h ^= h << 17;
    return h;
  };
  if (size <= 256) {
    for (std::size_t cut = 0; cut <= size; ++cut) check_pieces(stream, whole, {cut, size});
  } else {
    for (int i = 0; i < 8; ++i) {
      const std::size_t cut = next_random() % (size + 1);
      check_pieces(stream, whole, {cut, size});
    }
  }
  std::vector<std::size_t> ends;
  for (std::size_t at = 0; at < size;) {
    const std::uint64_t r = next_random();
    // Mostly short pieces (a byte at a time crosses every field edge), now and then long.
    at = std::min(size, at + 1 + static_cast<std::size_t>(r % 8 == 0 ? r % 4096 : r % 16));
    ends.push_back(at);
  }
  check_pieces(stream, whole, ends);

  for (const Cut& c : whole.packets) check_body(c.body);
  return 0;
}
