// The packet assembler against frame_packet: the same packets, or the same refusal,
// for every way a server's stream can be cut into channel pieces.

#include "sftp/wire.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace halvane::sftp {
namespace {

// Big-endian, as SFTP numbers are: be32(70000) is the bytes 00 01 11 70. The braces build a
// four-char string, so zero bytes are kept.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// One packet's bytes as a server sends them: length, type, id (but for VERSION), body.
std::string packet(PacketType type, std::uint32_t id, const std::string& body) {
  // The length counts the type, the id if there is one, and the body, but not its own four bytes.
  // A STATUS with a 12-byte body says 17; a VERSION with the same body says 13.
  const bool has_id = type != PacketType::Version;
  std::string out = be32(static_cast<std::uint32_t>(1 + (has_id ? 4 : 0) + body.size()));
  out += static_cast<char>(type);
  if (has_id) out += be32(id);
  return out + body;
}

// Packets gathered up to the point where the stream ended or was refused. Both readers fill this
// same form, so they can be compared field by field.
struct Cut {
  std::vector<PacketAssembler::Packet> packets;
  bool broken = false;
};

// What frame_packet makes of the whole stream at once.
Cut whole(std::string_view stream) {
  Cut c;
  for (;;) {
    FramedPacket p;
    const auto o = frame_packet(stream, p);
    // Covers both a stream used up exactly and one with an unfinished packet at its end; neither
    // is a refusal.
    if (o == FrameOutcome::NeedMore) return c;
    if (o == FrameOutcome::Broken) {
      c.broken = true;
      return c;
    }
    // The body is copied into a string the result owns, to match the assembler's packets.
    c.packets.push_back({p.type, p.id, std::string(p.body)});
    stream.remove_prefix(p.consumed);
  }
}

// What the assembler makes of the stream handed over in pieces of the given sizes.
Cut pieces(std::string_view stream, const std::vector<std::size_t>& sizes) {
  PacketAssembler a;
  Cut c;
  std::size_t at = 0;
  // Once the sizes run out, the rest goes over in one piece. An empty list thus means the whole
  // stream at once, and a single size means one cut.
  for (std::size_t i = 0; at < stream.size() && !c.broken; ++i) {
    const std::size_t n = std::min(i < sizes.size() ? sizes[i] : stream.size(), stream.size() - at);
    std::string_view in = stream.substr(at, n);
    at += n;
    // One piece may finish several packets, so take is called until it asks for more. It moves the
    // start of the view forward as it reads.
    for (;;) {
      PacketAssembler::Packet p;
      const auto o = a.take(in, p);
      if (o == FrameOutcome::NeedMore) {
        // The rest of a piece is not offered again, so bytes left here would be lost; the
        // assembler has to store them itself before asking for more.
        EXPECT_TRUE(in.empty()) << "asked for more with bytes left";
        break;
      }
      if (o == FrameOutcome::Broken) {
        c.broken = true;
        // It stays broken, whatever comes after.
        const std::string valid = packet(PacketType::Status, 1, be32(0));
        std::string_view more = valid;
        // Even a well-formed packet must be refused now: after a bad length there is no way to
        // know where the next packet starts.
        EXPECT_EQ(a.take(more, p), FrameOutcome::Broken);
        break;
      }
      c.packets.push_back(std::move(p));
    }
  }
  return c;
}

void expect_same(const Cut& want, const Cut& got, const std::string& how) {
  EXPECT_EQ(got.broken, want.broken) << how;
  // Fatal, so the loop below cannot index past the shorter list. It leaves this helper but not the
  // calling test, which goes on to the next split.
  ASSERT_EQ(got.packets.size(), want.packets.size()) << how;
  for (std::size_t i = 0; i < want.packets.size(); ++i) {
    EXPECT_EQ(got.packets[i].type, want.packets[i].type) << how << ", packet " << i;
    EXPECT_EQ(got.packets[i].id, want.packets[i].id) << how << ", packet " << i;
    EXPECT_EQ(got.packets[i].body, want.packets[i].body) << how << ", packet " << i;
  }
}

TEST(PacketAssembler, CutsWhatFramePacketCutsHoweverTheStreamIsSplit) {
  std::string big(70000, '\0');
  // i * 7 alone repeats every 256 bytes; adding i >> 8 shifts each block by one, so byte 0 is 0
  // and byte 256 is 1. A block put in the wrong place then shows up as a difference.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 8));
  // Mixes the awkward shapes: a packet without an id, a body with a NUL inside (hence the explicit
  // length 4), an empty body, an id near the 32-bit limit, and a body larger than the largest
  // random piece.
  const std::string good = packet(PacketType::Version, 0, be32(3) + be32(4) + std::string("ab\0c", 4) + be32(1) + "1") +
                           packet(PacketType::Status, 1, be32(0) + be32(0) + be32(0)) +
                           packet(PacketType::Handle, 0xfffffffe, "") + packet(PacketType::Data, 7, be32(70000) + big) +
                           packet(PacketType::Data, 8, be32(1) + "x");
  struct Case {
    const char* name;
    std::string stream;
  };
  // No outcome is written down here, because whole() supplies it for each stream. The cut-off
  // packet keeps 11 bytes: 4 of length, 1 of type, 4 of id and 2 of body. "too short for its id"
  // says 4, which leaves three bytes after the type where an id needs four.
  const std::vector<Case> cases = {
      {"good packets", good},
      {"a good packet then a cut-off one", good + packet(PacketType::Data, 9, be32(5) + "abcde").substr(0, 11)},
      {"length 0", packet(PacketType::Status, 1, "") + be32(0) + "\x65"},
      {"length 0 and nothing after it", packet(PacketType::Status, 1, "") + be32(0)},
      {"longer than the limit", good + be32(kMaxIncomingPacket + 1) + "\x67" + be32(2)},
      {"the limit itself, incomplete", be32(kMaxIncomingPacket) + "\x67" + be32(2) + "abc"},
      {"too short for its id", good + be32(4) + "\x65" + "abc" + packet(PacketType::Status, 3, "")},
      {"only a type", be32(1) + "\x65" + packet(PacketType::Status, 3, "")},
      {"a VERSION of a type byte alone", be32(1) + "\x02" + packet(PacketType::Status, 3, "")},
  };
  // A fixed seed, so a failing round has the same pieces on the next run.
  std::mt19937 random(57);
  for (const auto& c : cases) {
    const Cut want = whole(c.stream);
    expect_same(want, pieces(c.stream, {}), std::string(c.name) + ", in one piece");
    // Puts a cut inside each length, id and body longer than one byte.
    expect_same(want, pieces(c.stream, std::vector<std::size_t>(c.stream.size(), 1)),
                std::string(c.name) + ", a byte at a time");
    // Every cut into two pieces within the first packets' headers and bodies.
    for (std::size_t first = 1; first < std::min<std::size_t>(c.stream.size(), 96); ++first)
      expect_same(want, pieces(c.stream, {first}), std::string(c.name) + ", cut at " + std::to_string(first));
    // Channel-sized and odd pieces.
    for (int round = 0; round < 20; ++round) {
      std::vector<std::size_t> sizes;
      for (std::size_t sum = 0; sum < c.stream.size();) {
        // Even rounds use pieces of 1 to 13 bytes, which often split headers; odd rounds go up to
        // 32768. The last size may run past the end, and pieces() trims it.
        const std::size_t n = 1 + random() % (round % 2 ? 32768 : 13);
        sizes.push_back(n);
        sum += n;
      }
      expect_same(want, pieces(c.stream, sizes), std::string(c.name) + ", random pieces " + std::to_string(round));
    }
  }
}

TEST(PacketAssembler, PutsBodiesTogetherInTheStorageItIsGiven) {
  std::vector<PacketType> asked;
  // The callback supplies the string a body is built in, and learns the packet's type first.
  PacketAssembler a([&](PacketType type) {
    asked.push_back(type);
    std::string reused;
    reused.reserve(1 << 16);
    // Assigning a shorter text keeps the reserved capacity. The old text must be gone from the
    // finished body, though the storage stays.
    reused = "left over from before";
    return reused;
  });
  const std::string stream = packet(PacketType::Data, 5, be32(3) + "abc") + packet(PacketType::Status, 6, be32(1));
  std::string_view in = stream;
  PacketAssembler::Packet p;
  ASSERT_EQ(a.take(in, p), FrameOutcome::Packet);
  EXPECT_EQ(p.body, be32(3) + "abc");
  // A capacity of at least 65536 for a 7-byte body shows that the supplied string itself came
  // through and was not replaced by a fresh copy.
  EXPECT_GE(p.body.capacity(), std::size_t{1} << 16);
  ASSERT_EQ(a.take(in, p), FrameOutcome::Packet);
  EXPECT_EQ(p.id, 6u);
  EXPECT_EQ(p.body, be32(1));
  EXPECT_EQ(a.take(in, p), FrameOutcome::NeedMore);
  // One request per packet, in stream order; the last take, with no bytes left, must not have
  // asked for storage.
  EXPECT_EQ(asked, (std::vector<PacketType>{PacketType::Data, PacketType::Status}));
}

}  // namespace
}  // namespace halvane::sftp
