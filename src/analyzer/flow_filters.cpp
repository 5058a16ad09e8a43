/*
 * Turns the project's ACLs and security groups into short rule lists for one protocol and port,
 * then answers address tests against them. The constructor builds labels, ACL rules, rules per
 * group and finally the per-profile lists copied from those. Outcomes point at strings owned by
 * the FlowFilters, so they are valid only while it lives. ACLs take the first matching rule, allow
 * or deny, and allow when none matches; security groups hold only allow rules and block when none
 * matches.
 */
#include "analyzer/flow_filters.h"

#include "analyzer/rule_match.h"
#include "analyzer/trace_text.h"
#include "core/text.h"

#include <algorithm>
#include <charconv>

namespace halvane::analyzer {

namespace {

// These arrays are subscripted by Direction, so egress must stay at 0 and ingress at 1. kSgLabel
// is for trace text, while kSgDirection is compared exactly with the rules' own direction.
constexpr std::string_view kAclLabel[2] = {"egress", "ingress"};
constexpr std::string_view kSgLabel[2] = {"Egress", "Ingress"};
constexpr std::string_view kSgDirection[2] = {"egress", "ingress"};

// The longest 64-bit value takes 20 characters with its sign, so the buffer cannot overflow and
// the error code needs no test. to_chars writes no terminator, hence the end taken from r.ptr.
std::string decimal(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

FlowFilters::FlowFilters(const ProjectIndex& index, Flow flow) : index_(index), flow_(std::move(flow)) {
  const auto& a = index.analysis();
  // Reads flow_, since `flow` has been moved from. The namespace is spelled out because the member
  // function of the same name would hide the free one.
  protocol_label_ = analyzer::protocol_label(flow_.protocol);
  port_label_ = analyzer::port_label(flow_.port);
  sg_suffix_ = sg_block_suffix(flow_.protocol, flow_.port);
  for (int d = 0; d < 2; ++d) {
    no_subnet_line_[d] = concat("NACL ", kAclLabel[d], ": 서브넷 정보 없음 → 기본 허용");
    no_groups_line_[d] = concat("SG ", kSgLabel[d], ": 보안그룹 없음 → 기본 허용");
  }
  unbound_line_.resize(a.subnets.size());
  for (std::size_t s = 0; s < a.subnets.size(); ++s) {
    for (int d = 0; d < 2; ++d)
      unbound_line_[s][d] = concat("NACL ", kAclLabel[d], ": 서브넷 '", a.subnets[s].name, "'에 ACL 미적용 → 기본 허용");
  }

  acls_.resize(a.network_acls.size());
  for (std::size_t i = 0; i < a.network_acls.size(); ++i) {
    const auto& acl = a.network_acls[i];
    std::vector<const model::ACLRule*> sorted;
    sorted.reserve(acl.rules.size());
    for (const auto& r : acl.rules) sorted.push_back(&r);
    // The first match decides, so this order fixes the verdict: a deny with order 10 beats an
    // allow with order 20 however they are listed. Stability keeps rules of equal order as listed.
    std::stable_sort(sorted.begin(), sorted.end(), [](auto* x, auto* y) { return x->order < y->order; });
    auto& out = acls_[i];
    for (int d = 0; d < 2; ++d) out.no_match[d] = concat("NACL ", kAclLabel[d], ": ACL '", acl.name, "' 매칭 규칙 없음 → 기본 허용");
    for (const auto* r : sorted) {
      if (!protocol_matches(r->protocol, flow_.protocol)) continue;
      if (!port_range_matches(r->dst_port_min, r->dst_port_max, flow_.port, flow_.protocol)) continue;
      AclRule rule;
      bool valid = true;
      for (auto [text, test] : {std::pair{&r->src_ip, &rule.src}, std::pair{&r->dst_ip, &rule.dst}}) {
        if (text->empty() || *text == "0.0.0.0/0") continue;
        auto net = parse_network(*text);
        if (!net) valid = false;
        else *test = AddressTest{AddressTest::Net, *net};
      }
      if (!valid) continue;  // an invalid CIDR never matches
      // Any policy other than "allow", in whatever letter case, denies; that includes an empty
      // one.
      rule.allow = core::ascii_lower(r->policy) == "allow";
      std::string order = decimal(r->order);
      std::string_view proto = r->protocol ? std::string_view(*r->protocol) : std::string_view("all");
      // The same rule list serves both directions; only the label in the line differs.
      for (int d = 0; d < 2; ++d)
        rule.line[d] = concat("NACL ", kAclLabel[d], ": ACL '", acl.name, "' 규칙 #", order, " (", proto, ") → ",
                              rule.allow ? std::string_view("허용") : std::string_view("차단"));
      out.rules.push_back(std::move(rule));
    }
  }

  // Per group and direction, the rules that can match this flow.
  std::vector<std::array<std::vector<SgRule>, 2>> group_rules(a.security_groups.size());
  group_lines_.resize(a.security_groups.size());
  for (std::size_t g = 0; g < a.security_groups.size(); ++g) {
    const auto& group = a.security_groups[g];
    for (int d = 0; d < 2; ++d) {
      auto& lines = group_lines_[g][d];
      std::vector<const model::SGRule*> kept;
      for (const auto& r : group.rules) {
        if (r.direction != kSgDirection[d]) continue;
        if (!protocol_matches(r.protocol, flow_.protocol)) continue;
        if (!port_range_matches(r.port_range_min, r.port_range_max, flow_.port, flow_.protocol)) continue;
        kept.push_back(&r);
      }
      // Sized once, after the kept rules are known, because the rules store pointers into `lines`
      // and later growth would leave them dangling. Slot 0 is for any, 1 for prefix, 2 for group;
      // unused slots stay empty.
      lines.resize(kept.size());
      for (std::size_t k = 0; k < kept.size(); ++k) {
        const auto& r = *kept[k];
        SgRule rule;
        std::string head = concat("SG ", kSgLabel[d], ": '", group.name, "' → ");
        auto line = [&](RemoteMatch m, std::string_view prefix) {
          return concat(head, sg_match_label(r.protocol, m, prefix), " 매칭 → 허용");
        };
        // Only a rule with neither remote counts as Any. One whose sole prefix does not parse is
        // Conditional and gets dropped below, so a bad CIDR does not open the group to everyone.
        if (!r.remote_ip_prefix && !r.remote_group_id) {
          rule.kind = SgRule::Any;
          lines[k][0] = line(RemoteMatch::Any, {});
          rule.any_line = &lines[k][0];
        } else {
          rule.kind = SgRule::Conditional;
          if (r.remote_ip_prefix) {
            if (auto net = parse_network(*r.remote_ip_prefix)) {
              rule.has_prefix = true;
              rule.prefix = *net;
              lines[k][1] = line(RemoteMatch::Prefix, *r.remote_ip_prefix);
              rule.prefix_line = &lines[k][1];
            }
          }
          if (r.remote_group_id) {
            rule.remote_group = index.remote_group(*r.remote_group_id);
            lines[k][2] = line(RemoteMatch::Group, {});
            rule.group_line = &lines[k][2];
          }
          if (!rule.has_prefix && rule.remote_group == kNone) continue;  // can never match
        }
        group_rules[g][d].push_back(rule);
      }
    }
  }

  profiles_.resize(index.profile_count());
  for (std::size_t p = 0; p < profiles_.size(); ++p) {
    const auto& profile = index.profile(static_cast<Index>(p));
    for (int d = 0; d < 2; ++d) {
      auto& flat = profiles_[p].rules[d];
      // The copies keep pointing into group_lines_, so profiles sharing a group share its text.
      // The order, by group and then by rule, affects only which line is shown, since each of
      // these rules allows.
      for (Index g : profile.groups) {
        const auto& rules = group_rules[static_cast<std::size_t>(g)][d];
        flat.insert(flat.end(), rules.begin(), rules.end());
      }
      profiles_[p].block_prefix[d] = concat("SG ", kSgLabel[d], ": '", profile.names, "' → ");
    }
  }
}

FilterOutcome FlowFilters::nacl(const Endpoint& at, const std::optional<IpAddress>& src,
                                const std::optional<IpAddress>& dst, Direction d) const {
  // A missing subnet or ACL allows with its own line, even if an address is unparsable. Only past
  // these two tests can the outcome lack a line.
  if (at.subnet == kNone) return {true, &no_subnet_line_[d]};
  if (at.acl == kNone) return {true, &unbound_line_[static_cast<std::size_t>(at.subnet)][d]};
  if (!src || !dst) return {true, nullptr};
  const Acl& acl = acls_[static_cast<std::size_t>(at.acl)];
  for (const AclRule& r : acl.rules) {
    if (r.src.matches(*src) && r.dst.matches(*dst)) return {r.allow, &r.line[d]};
  }
  return {true, &acl.no_match[d]};
}

FilterOutcome FlowFilters::security_groups(Index profile, Direction d, const Endpoint& remote) const {
  // Comes before the empty-list test, so an unparsable remote is refused even where a profile
  // without groups would allow everything.
  if (!remote.ip) return {false, nullptr, false, true};
  if (index_.profile(profile).empty_list) return {true, &no_groups_line_[d]};
  for (const SgRule& r : profiles_[static_cast<std::size_t>(profile)].rules[d]) {
    if (r.kind == SgRule::Any) return {true, r.any_line};
    // A rule with both remotes matches on either one. For an address that is in the prefix and in
    // the group, the trace names the prefix.
    if (r.has_prefix && r.prefix.contains(*remote.ip)) return {true, r.prefix_line};
    if (r.remote_group != kNone && index_.group_holds_address(r.remote_group, remote.address_id))
      return {true, r.group_line};
  }
  return {false, nullptr, true, false};
}

void FlowFilters::append_sg_block_line(std::string& out, Index profile, Direction d, std::string_view remote) const {
  append_all(out, profiles_[static_cast<std::size_t>(profile)].block_prefix[d], remote, sg_suffix_,
             " 매칭 규칙 없음 → 차단");
}

void FlowFilters::append_line(std::string& out, const FilterOutcome& o, Index profile, Direction d,
                              std::string_view remote) const {
  // The outcomes of nacl and security_groups set at most one of these three. With none set,
  // nothing is appended.
  if (o.line) out.append(*o.line);
  else if (o.sg_blocked_line) append_sg_block_line(out, profile, d, remote);
  else if (o.parse_failed) append_all(out, "IP 파싱 실패: ", remote);
}

std::string FlowFilters::line(const FilterOutcome& o, Index profile, Direction d, std::string_view remote) const {
  std::string out;
  append_line(out, o, profile, d, remote);
  return out;
}

}  // namespace halvane::analyzer
