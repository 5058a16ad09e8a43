#pragma once
// The small per-rule decisions shared by the network ACL and security-group
// evaluations, and the protocol/port texts that appear in trace lines and findings.
// Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::analyzer {

// Full Unicode upper-casing ("ß" becomes "SS").
std::string unicode_upper(std::string_view s);

// Rule protocol absent, empty after trimming, "-1", "any" or "all" matches anything;
// otherwise a requested protocol must be given and equal the rule's after trimming and
// ASCII lower-casing, except that a request "icmp" also matches a rule "icmpv6".
// Numbers are compared as texts: a rule "6" does not match a request "tcp".
bool protocol_matches(const std::optional<std::string>& rule, const std::optional<std::string>& requested);

// An ICMP request ("icmp"/"icmpv6" after trimming and lower-casing) matches any range.
// A requested port must lie in the range (an absent bound is open). Without a
// requested port the range must cover every port: minimum absent or below 2, maximum
// absent or at least 65535.
bool port_range_matches(std::optional<std::int32_t> min, std::optional<std::int32_t> max,
                        std::optional<std::int32_t> port, const std::optional<std::string>& protocol);

enum class RemoteMatch { Any, Prefix, Group };

// The match description of a security-group trace line: "proto=tcp remote=*",
// "proto=all remote=10.0.0.0/8", "proto=udp remote-group".
std::string sg_match_label(const std::optional<std::string>& protocol, RemoteMatch kind,
                           std::string_view prefix = {});

// "ALL" or the protocol unchanged; "전체" or the port in decimal.
std::string protocol_label(const std::optional<std::string>& protocol);
std::string port_label(std::optional<std::int32_t> port);

// The suffix of a security group's blocking line: " (TCP/22)", " (TCP)", " (port 22)"
// or empty.
std::string sg_block_suffix(const std::optional<std::string>& protocol, std::optional<std::int32_t> port);

}  // namespace halvane::analyzer
