/*
 * Runs tables of rule and request pairs through both the production matcher and the reference
 * matcher, so a row fails when either one departs from the expected value written beside it.
 * Because that value is fixed in the row, a mistake shared by both engines still shows up. The
 * remaining tests pin the exact text of the trace labels and the way Unicode white space is
 * trimmed.
 */
#include "analyzer/rule_match.h"
#include "core/white_space.h"
#include "reference_engine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvane::analyzer {
namespace {

using std::nullopt;
using std::optional;
using std::string;

struct ProtocolCase {
  optional<string> rule;
  optional<string> requested;
  bool matches;
};

// A rule that is absent, blank after trimming, "-1", "any" or "all" accepts a request without a
// protocol; a named rule such as "tcp" refuses it. The ICMP pairing runs one way: rule "icmpv6"
// accepts "icmp", but rule "icmp" refuses "icmpv6".
const ProtocolCase kProtocols[] = {
    {nullopt, nullopt, true},
    {nullopt, "tcp", true},
    {"", nullopt, true},
    {" \t", nullopt, true},
    {"\u3000", nullopt, true},  // an ideographic space trims to empty
    {"-1", nullopt, true},
    {"any", "udp", true},
    {"ALL", nullopt, true},
    {" Any ", nullopt, true},
    {"tcp", nullopt, false},
    {"tcp", "tcp", true},
    {"tcp", "TCP ", true},
    {"\u00a0TCP\u2003", "tcp", true},  // Unicode blanks on both ends
    {"tcp", "udp", false},
    {"icmpv6", "icmp", true},
    {"icmpv6", "ICMP", true},
    {"icmp", "icmpv6", false},
    {"icmpv6", "icmpv6", true},
    {"6", "tcp", false},  // numbers are texts
    {"6", "6", true},
    {"tcp", "6", false},
    {"t cp", "tcp", false},
    {"TCP", "ｔｃｐ", false},  // only ASCII folds
};

TEST(ProtocolMatching, BothEnginesAgreeWithTheTable) {
  for (const auto& c : kProtocols) {
    string label = c.rule.value_or("<none>") + " vs " + c.requested.value_or("<none>");
    EXPECT_EQ(protocol_matches(c.rule, c.requested), c.matches) << label;
    EXPECT_EQ(reference::protocol_matches(c.rule, c.requested), c.matches) << "reference: " << label;
  }
}

struct PortCase {
  optional<int> min, max, port;
  optional<string> protocol;
  bool matches;
};

// With no port requested, a row matches only if min is absent or at most 1 and max is absent or at
// least 65535, unless the protocol is ICMP. With a port, an absent bound sets no limit: -5 passes
// {none, 100}. The inverted range 100 to 50 refuses 75, which lies below its min.
const PortCase kPorts[] = {
    {22, 22, 22, "tcp", true},
    {22, 22, 23, "tcp", false},
    {22, 22, nullopt, nullopt, false},  // a request for all ports needs a full range
    {nullopt, nullopt, nullopt, nullopt, true},
    {1, 65535, 65535, "tcp", true},
    {0, 65535, nullopt, nullopt, true},
    {1, 65535, nullopt, nullopt, true},
    {2, 65535, nullopt, nullopt, false},
    {1, 65534, nullopt, nullopt, false},
    {nullopt, 65535, nullopt, nullopt, true},
    {1, nullopt, nullopt, nullopt, true},
    {80, 80, 9999, "icmp", true},  // ICMP ignores ranges
    {80, 80, nullopt, " ICMPv6 ", true},
    {80, 80, nullopt, "icmp6", false},
    {nullopt, 100, -5, "udp", true},  // signed comparison
    {-10, -1, -5, "udp", true},
    {100, nullopt, 99, "tcp", false},
    {100, 50, 75, "tcp", false},
};

TEST(PortRangeMatching, BothEnginesAgreeWithTheTable) {
  for (const auto& c : kPorts) {
    // Here -999 only marks an absent value in the message; -1 would be ambiguous, since the table
    // has real negative ports.
    string label = std::to_string(c.min.value_or(-999)) + "-" + std::to_string(c.max.value_or(-999)) + " port " +
                   std::to_string(c.port.value_or(-999)) + " " + c.protocol.value_or("<none>");
    EXPECT_EQ(port_range_matches(c.min, c.max, c.port, c.protocol), c.matches) << label;
    EXPECT_EQ(reference::port_range_matches(c.min, c.max, c.port, c.protocol), c.matches) << "reference: " << label;
  }
}

TEST(TraceTexts, MatchLabelsLabelsAndBlockSuffixes) {
  EXPECT_EQ(sg_match_label("tcp", RemoteMatch::Any), "proto=tcp remote=*");
  EXPECT_EQ(sg_match_label(nullopt, RemoteMatch::Prefix, "10.0.0.0/255.0.0.0"), "proto=all remote=10.0.0.0/255.0.0.0");
  // The protocol is printed untouched, leading blank included, and an empty one gives "proto="
  // while an absent one gives "proto=all".
  EXPECT_EQ(sg_match_label(" UDP", RemoteMatch::Group), "proto= UDP remote-group");
  EXPECT_EQ(sg_match_label("", RemoteMatch::Any), "proto= remote=*");

  EXPECT_EQ(protocol_label(nullopt), "ALL");
  EXPECT_EQ(protocol_label(" tcp"), " tcp");
  EXPECT_EQ(port_label(nullopt), "전체");
  // A port of -1 is printed as a number; only an absent port gets the word for "all".
  EXPECT_EQ(port_label(-1), "-1");
  EXPECT_EQ(port_label(443), "443");

  struct Suffix {
    optional<string> protocol;
    optional<int> port;
    string expected;
  };
  // Upper-casing may lengthen the text, as ß becomes SS, and the protocol is not trimmed: "tcp "
  // keeps its blank before the slash.
  const Suffix suffixes[] = {
      {"tcp", 22, " (TCP/22)"},
      {"udp", nullopt, " (UDP)"},
      {nullopt, 22, " (port 22)"},
      {nullopt, nullopt, ""},
      {"straße", 80, " (STRASSE/80)"},  // full Unicode upper-casing
      {"tcp ", -1, " (TCP /-1)"},
  };
  for (const auto& s : suffixes) EXPECT_EQ(sg_block_suffix(s.protocol, s.port), s.expected);
}

TEST(TraceTexts, TrimmingStopsAtTheFirstNonSpaceCharacter) {
  EXPECT_EQ(core::trim_white_space("\u2028\t tcp\u205f\u00a0"), "tcp");
  // The leading character stops the trim at once, so the ordinary space behind it survives as
  // well.
  EXPECT_EQ(core::trim_white_space("\u200b tcp"), "\u200b tcp");  // zero width space is not White_Space
  EXPECT_EQ(core::trim_white_space("  "), "");
  EXPECT_EQ(core::trim_white_space("한 글"), "한 글");
}

}  // namespace
}  // namespace halvane::analyzer
