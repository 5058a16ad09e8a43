/*
 * Runs fixed tables of address and network texts through the production functions and their
 * counterparts in the reference engine. The expected value is written in each row, so an error
 * that both engines share still shows up, which a mere comparison of the two would miss. Parsing
 * is tested first, for addresses and then for networks; the containment test builds on both
 * parsers and feeds their results to the membership check.
 */
#include "analyzer/address.h"
#include "reference_engine.h"

#include <gtest/gtest.h>

#include <string>

namespace halvane::analyzer {
namespace {

struct AddressCase {
  // A `std::string` rather than a C string, so that the last row can carry an embedded NUL: eight
  // visible characters plus the terminator make length 9, and the parser must refuse the extra
  // byte.
  std::string text;
  bool valid;
};

// A standard dotted quad or IPv6 text and nothing else. Leading zeros in an IPv4 part
// and zone ids are refused (our reading of "standard").
const AddressCase kAddresses[] = {
    {"10.0.0.5", true},
    {"0.0.0.0", true},
    {"255.255.255.255", true},
    {"256.0.0.1", false},
    {"10.0.0", false},
    {"10.0.0.5.1", false},
    {"10.0.0.05", false},
    {"010.0.0.1", false},
    {"10.0.0.x", false},
    {" 10.0.0.5", false},
    {"10.0.0.5 ", false},
    {"10.0.0.5/32", false},
    {"", false},
    {"10..0.1", false},
    {"10.0.0.", false},
    {"+1.0.0.1", false},
    {"::", true},
    {"::1", true},
    {"fd00::10", true},
    {"FD00::A", true},
    {"2001:db8:0:0:0:0:0:1", true},
    {"2001:0db8:0000:0000:0000:0000:0000:0001", true},
    {"1:2:3:4:5:6:7::", true},
    {"::2:3:4:5:6:7:8", true},
    {"1:2:3:4:5:6:7:8::", false},
    {"1::2:3:4:5:6:7:8", false},
    {"1:2:3:4:5:6:7", false},
    {"1:2:3:4:5:6:7:8:9", false},
    {"::ffff:10.0.0.5", true},
    {"::10.0.0.5", true},
    {"1:2:3:4:5:6:10.0.0.5", true},
    {"1:2:3:4:5:6:7:10.0.0.5", false},
    {"::ffff:10.0.0.05", false},
    {"10.0.0.5::", false},
    {"fe80::1%eth0", false},
    {"1:::2", false},
    {"1::2::3", false},
    {":1:2:3:4:5:6:7", false},
    {"1:2:3:4:5:6:7:", false},
    {"12345::1", false},
    {"g::1", false},
    {"[::1]", false},
    {std::string("10.0.0.5\0", 9), false},
};

TEST(AddressParsing, BothParsersAgreeWithTheTable) {
  for (const auto& c : kAddresses) {
    // EXPECT lets the loop go on after a mismatch, so one run reports every row that differs and
    // names the engine at fault.
    EXPECT_EQ(parse_address(c.text).has_value(), c.valid) << "production: '" << c.text << "'";
    EXPECT_EQ(reference::parse_address(c.text).has_value(), c.valid) << "reference: '" << c.text << "'";
  }
}

struct NetworkCase {
  std::string text;
  bool valid;
  int prefix;  // when valid
};

const NetworkCase kNetworks[] = {
    {"10.0.0.0/8", true, 8},
    {"10.0.0.0/0", true, 0},
    {"10.0.0.0/32", true, 32},
    {"10.0.0.0/33", false, 0},
    {"10.0.0.5", true, 32},
    {"10.0.0.0/255.0.0.0", true, 8},
    {"10.0.0.0/255.255.255.255", true, 32},
    {"10.0.0.0/0.0.0.0", true, 0},
    {"10.0.0.0/255.0.255.0", false, 0},
    {"10.0.0.0/255.255.000.0", false, 0},
    {"10.0.0.0/8/1", false, 0},
    {"10.0.0.0/", false, 0},
    {"10.0.0.0/08", false, 0},
    {"10.0.0.0/-8", false, 0},
    {"10.0.0.0/+8", false, 0},
    {"10.0.0.0/ 8", false, 0},
    {"fd00::/64", true, 64},
    {"fd00::/128", true, 128},
    {"fd00::/129", false, 0},
    {"fd00::/ffff::", false, 0},
    {"fd00::/255.255.0.0", false, 0},
    {"::/0", true, 0},
    {"fd00::1", true, 128},
    {"bad-cidr", false, 0},
    {"", false, 0},
    {"/8", false, 0},
};

TEST(NetworkParsing, BothParsersAgreeWithTheTable) {
  for (const auto& c : kNetworks) {
    auto n = parse_network(c.text);
    auto r = reference::parse_network(c.text);
    // These must be ASSERTs: the prefix checks below dereference both optionals.
    ASSERT_EQ(n.has_value(), c.valid) << "production: '" << c.text << "'";
    ASSERT_EQ(r.has_value(), c.valid) << "reference: '" << c.text << "'";
    if (c.valid) {
      EXPECT_EQ(n->prefix, c.prefix) << c.text;
      EXPECT_EQ(r->prefix, c.prefix) << c.text;
    }
  }
}

struct ContainsCase {
  std::string network;
  std::string address;
  bool contains;
};

// The IPv6 rows sit around the 64-bit middle of the address. fd00:0:0:1::1 differs from fd00:: in
// bit 64, so /64 excludes it while /63 still contains it; the /65 rows depend on the top bit of
// the fifth group.
const ContainsCase kContains[] = {
    {"10.1.2.3/8", "10.9.9.9", true},  // host bits of the network are ignored
    {"10.0.0.0/8", "11.0.0.1", false},
    {"10.0.0.0/255.0.0.0", "10.200.1.1", true},
    {"10.0.0.5", "10.0.0.5", true},
    {"10.0.0.5", "10.0.0.6", false},
    {"0.0.0.0/0", "203.0.113.7", true},
    {"0.0.0.0/0", "fd00::1", false},  // families never mix
    {"0.0.0.0/1", "fd00::1", false},
    {"::/0", "10.0.0.1", false},
    {"::/0", "2001:db8::1", true},
    {"fd00::/64", "fd00::abcd", true},
    {"fd00::/64", "fd00:0:0:1::1", false},
    {"fd00::/63", "fd00:0:0:1::1", true},
    {"fd00::8000:0:0:0/65", "fd00::ffff:0:0:1", true},
    {"fd00::/65", "fd00::8000:0:0:1", false},
    {"10.0.1.0/24", "10.0.1.255", true},
    {"10.0.1.0/25", "10.0.1.128", false},
    {"::ffff:10.0.0.0/104", "::ffff:10.1.2.3", true},
};

TEST(NetworkContainment, BothEnginesAgreeWithTheTable) {
  for (const auto& c : kContains) {
    auto n = parse_network(c.network);
    auto a = parse_address(c.address);
    // Every text in this table is meant to parse, so a failure here points to a parser and not to
    // the containment logic.
    ASSERT_TRUE(n && a) << c.network << " " << c.address;
    EXPECT_EQ(n->contains(*a), c.contains) << c.network << " contains " << c.address;
    auto rn = reference::parse_network(c.network);
    auto ra = reference::parse_address(c.address);
    ASSERT_TRUE(rn && ra);
    EXPECT_EQ(reference::network_contains(*rn, *ra), c.contains) << "reference: " << c.network << " " << c.address;
  }
}

}  // namespace
}  // namespace halvane::analyzer
