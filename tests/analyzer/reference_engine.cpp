/*
 * Works out, from one AnalysisResult snapshot, whether traffic can pass between two endpoints, and
 * explains its decisions in Korean detail, issue and recommendation lines. check_reachability
 * turns two pieces of text into instances, picks a private IP for those it finds, and hands over
 * to the pair, inbound or outbound evaluation. Those combine routing with the verdicts of
 * evaluate_nacl and evaluate_security_groups into one ConnCheckResult per direction. The remaining
 * entry points scan the whole project for pair connectivity, internet exposure and unattached
 * resources. There is no shared state: the snapshot is read through const references, and returned
 * pointers point into it, so it must outlive them.
 */
#include "reference_engine.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>

namespace halvane::analyzer::reference {

using model::AnalysisResult;
using model::ConnCheckResult;
using model::ConnectivityStatus;

// --- Addresses --------------------------------------------------------------------------

std::optional<Address> parse_address(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  Address a;
  // A colon alone selects IPv6. An IPv4 address fills just the first four entries of bytes, so the
  // v6 flag must be checked before bytes are compared.
  if (s.find(':') != std::string::npos) {
    a.v6 = true;
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  } else {
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  }
  return a;
}

std::optional<Network> parse_network(std::string_view text) {
  if (std::count(text.begin(), text.end(), '/') > 1) return std::nullopt;
  auto slash = text.find('/');
  // With no slash, substr(0, npos) yields the whole text, so both forms go through the same call.
  auto address = parse_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  int bits = address->v6 ? 128 : 32;
  Network n{*address, bits};
  if (slash == std::string_view::npos) return n;
  std::string prefix(text.substr(slash + 1));
  // A dot after the slash means a dotted mask, which has to be IPv4 on both sides.
  if (prefix.find('.') != std::string::npos) {
    if (address->v6) return std::nullopt;
    auto mask = parse_address(prefix);
    if (!mask || mask->v6) return std::nullopt;
    int ones = 0;
    bool zero_seen = false;
    for (int i = 0; i < 32; ++i) {
      // Bits are numbered from the most significant end: i = 10 reads byte 1 shifted right by 5.
      bool bit = (mask->bytes[i / 8] >> (7 - i % 8)) & 1;
      if (bit && zero_seen) return std::nullopt;
      if (bit) ++ones;
      else zero_seen = true;
    }
    n.prefix = ones;
    return n;
  }
  if (prefix.empty() || prefix.size() > 3) return std::nullopt;
  // "/0" is accepted, but a padded form such as "/08" is not.
  if (prefix.size() > 1 && prefix[0] == '0') return std::nullopt;
  for (char c : prefix)
    if (c < '0' || c > '9') return std::nullopt;
  n.prefix = std::stoi(prefix);
  // The digit check has already ruled out a minus sign, so the upper limit is the one bound left
  // to test: /33 fails for IPv4 and passes for IPv6.
  if (n.prefix > bits) return std::nullopt;
  return n;
}

// Compares the leading prefix bits one by one. A prefix of 0 skips the loop and so contains every
// address of the same family; addresses of the other family never match, not even for ::/0.
bool network_contains(const Network& n, const Address& a) {
  if (n.address.v6 != a.v6) return false;
  for (int i = 0; i < n.prefix; ++i) {
    int x = (n.address.bytes[i / 8] >> (7 - i % 8)) & 1;
    int y = (a.bytes[i / 8] >> (7 - i % 8)) & 1;
    if (x != y) return false;
  }
  return true;
}

// --- Rule matching ------------------------------------------------------------------------

namespace {

// Trims Unicode white space, such as the ideographic space, from both ends, but lowercases ASCII
// letters only. Protocol names are compared after this step, so " TCP " and "tcp" are equal.
std::string trim_and_lower(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  int32_t begin = 0, end = u.length();
  while (begin < end && u_isUWhiteSpace(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
  // end is exclusive, so the loop steps back one code point before testing it. moveIndex32 keeps a
  // surrogate pair together.
  while (end > begin) {
    int32_t prev = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(prev))) break;
    end = prev;
  }
  std::string out;
  u.tempSubStringBetween(begin, end).toUTF8String(out);
  // The bytes of a multi-byte UTF-8 character lie outside the A to Z range, so they pass through
  // unchanged.
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

// Uppercases by way of UTF-16, with each buffer sized for the worst growth of its step. UTF-8
// never needs more UTF-16 units than it has bytes, uppercasing can turn one unit into as many as
// three, and a unit takes at most three UTF-8 bytes. For "tcp" the buffers hold 14, 17 and 17
// elements, and the result is cut to 3.
std::string upper(const std::string& s) {
  UErrorCode e = U_ZERO_ERROR;
  std::vector<UChar> u16(s.size() * 2 + 8);
  int32_t n16 = 0;
  u_strFromUTF8(u16.data(), static_cast<int32_t>(u16.size()), &n16, s.data(), static_cast<int32_t>(s.size()), &e);
  std::vector<UChar> up(static_cast<std::size_t>(n16) * 3 + 8);
  // ICU functions return at once when handed a failing status, so the code is reset before the
  // next call.
  e = U_ZERO_ERROR;
  int32_t nup = u_strToUpper(up.data(), static_cast<int32_t>(up.size()), u16.data(), n16, "", &e);
  std::string out(static_cast<std::size_t>(nup) * 3 + 8, '\0');
  int32_t n8 = 0;
  e = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &n8, up.data(), nup, &e);
  // Drops the zero padding; without this the text would carry trailing NULs into the messages.
  out.resize(static_cast<std::size_t>(n8));
  return out;
}

// Counts code points rather than bytes, so a multi-byte character is not cut in half. An id of
// eight or fewer characters comes back unchanged.
std::string first_eight_characters(const std::string& id) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(id);
  if (u.countChar32() <= 8) return id;
  std::string out;
  u.tempSubString(0, u.moveIndex32(0, 8)).toUTF8String(out);
  return out;
}

std::string text_or(const std::optional<std::string>& s, const char* fallback) { return s ? *s : fallback; }

}  // namespace

// Decides whether a rule's protocol covers the requested one. A missing or blank rule value, "-1",
// "any" and "all" are wildcards.
bool protocol_matches(const std::optional<std::string>& rule, const std::optional<std::string>& requested) {
  if (!rule) return true;
  std::string r = trim_and_lower(*rule);
  if (r.empty()) return true;
  if (r == "-1" || r == "any" || r == "all") return true;
  // A request without a protocol means all traffic, which a rule for one named protocol cannot
  // cover. The wildcard tests must therefore come first.
  if (!requested) return false;
  std::string q = trim_and_lower(*requested);
  // This works one way: an icmpv6 rule covers an icmp request, but an icmp rule does not cover an
  // icmpv6 request.
  if (q == "icmp" && r == "icmpv6") return true;
  return q == r;
}

// Decides whether a rule's port range covers the request. A missing bound leaves that side open,
// and the protocol passed in is the requested one, not the rule's.
bool port_range_matches(std::optional<std::int32_t> min, std::optional<std::int32_t> max,
                        std::optional<std::int32_t> port, const std::optional<std::string>& protocol) {
  if (protocol) {
    std::string p = trim_and_lower(*protocol);
    // ICMP has no ports, so the range is ignored for it.
    if (p == "icmp" || p == "icmpv6") return true;
  }
  // Both bounds are inclusive: 80 to 443 covers port 443.
  if (port) return (!min || *port >= *min) && (!max || *port <= *max);
  // Without a port the request means all ports, so the range must span them. 1 to 65535 passes, as
  // does a rule with no bounds; 80 to 443 does not.
  return (!min || *min < 2) && (!max || *max >= 65535);
}

// --- Firewalls ------------------------------------------------------------------------------

namespace {

bool acl_address_matches(const std::string& rule_cidr, const Address& a) {
  if (rule_cidr.empty() || rule_cidr == "0.0.0.0/0") return true;
  auto n = parse_network(rule_cidr);
  return n && network_contains(*n, a);
}

const model::Subnet* subnet_by_id(const AnalysisResult& a, const std::string& id) {
  for (const auto& s : a.subnets)
    if (s.id == id) return &s;
  return nullptr;
}

const model::SecurityGroup* group_by_id(const AnalysisResult& a, const std::string& id) {
  for (const auto& g : a.security_groups)
    if (g.id == id) return &g;
  return nullptr;
}

}  // namespace

// Applies the ACL bound to the subnet; the first matching rule in ascending order decides. With
// order 10 denying tcp/22 and order 20 allowing everything, tcp/22 is blocked at 10 while tcp/80
// falls through to 20. An unknown subnet, an unbound subnet or no matching rule means allowed.
// direction affects only the label, so src and dst must be the packet's real source and
// destination in both cases.
FirewallVerdict evaluate_nacl(const AnalysisResult& a, const std::string& subnet_id, const std::string& src,
                              const std::string& dst, const Flow& flow, const std::string& direction) {
  std::string label = direction == "egress" ? "egress" : "ingress";
  const model::Subnet* subnet = subnet_by_id(a, subnet_id);
  if (!subnet) return {true, {fmt::format("NACL {}: 서브넷 정보 없음 → 기본 허용", label)}};
  const model::NetworkACL* acl = nullptr;
  // The scan runs on after a hit, but the !acl test keeps the first ACL that lists this subnet.
  for (const auto& candidate : a.network_acls) {
    for (const auto& b : candidate.bindings)
      if (b.network_id == subnet_id && !acl) acl = &candidate;
  }
  if (!acl) return {true, {fmt::format("NACL {}: 서브넷 '{}'에 ACL 미적용 → 기본 허용", label, subnet->name)}};
  auto s = parse_address(src);
  auto d = parse_address(dst);
  // An address that does not parse passes without a detail line, so callers must cope with an
  // empty lines list.
  if (!s || !d) return {true, {}};
  // The snapshot is const, so a copy is sorted. The stable sort leaves rules with equal order in
  // their listed sequence, which keeps the first match deterministic.
  std::vector<model::ACLRule> rules = acl->rules;
  std::stable_sort(rules.begin(), rules.end(), [](const auto& x, const auto& y) { return x.order < y.order; });
  if (rules.empty()) return {true, {fmt::format("NACL {}: ACL '{}' 매칭 규칙 없음 → 기본 허용", label, acl->name)}};
  for (const auto& r : rules) {
    if (!acl_address_matches(r.src_ip, *s)) continue;
    if (!acl_address_matches(r.dst_ip, *d)) continue;
    if (!protocol_matches(r.protocol, flow.protocol)) continue;
    if (!port_range_matches(r.dst_port_min, r.dst_port_max, flow.port, flow.protocol)) continue;
    std::string policy = r.policy;
    for (char& c : policy) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // Only "allow", in any letter case, permits; every other policy text blocks.
    bool allowed = policy == "allow";
    return {allowed, {fmt::format("NACL {}: ACL '{}' 규칙 #{} ({}) → {}", label, acl->name, r.order,
                                  text_or(r.protocol, "all"), allowed ? "허용" : "차단")}};
  }
  return {true, {fmt::format("NACL {}: ACL '{}' 매칭 규칙 없음 → 기본 허용", label, acl->name)}};
}

// Joins the names of the groups for messages. Ids that match no group are skipped, and "unknown"
// is returned when none resolve.
std::string security_group_names(const AnalysisResult& a, const std::vector<std::string>& ids) {
  std::vector<std::string> names;
  for (const auto& id : ids)
    if (auto* g = group_by_id(a, id)) names.push_back(g->name);
  if (names.empty()) return "unknown";
  return fmt::format("{}", fmt::join(names, ", "));
}

// Security groups hold permits only: one matching rule in any listed group allows the flow, and no
// match denies it, the opposite of the default in evaluate_nacl. remote is the far end of the
// flow, meaning the destination for egress and the source for ingress.
FirewallVerdict evaluate_security_groups(const AnalysisResult& a, const std::vector<std::string>& ids,
                                         const std::string& direction, const std::string& remote, const Flow& flow) {
  auto address = parse_address(remote);
  // This test precedes the empty-group test, so an address that does not parse is denied even when
  // no groups are attached.
  if (!address) return {false, {fmt::format("IP 파싱 실패: {}", remote)}};
  std::string label = direction == "egress" ? "Egress" : "Ingress";
  // Used in the denial line alone. It reads " (TCP/443)", " (TCP)" or " (port 443)", or stays
  // empty, depending on which parts of the flow are set.
  std::string port_text;
  if (flow.protocol && flow.port) port_text = fmt::format(" ({}/{})", upper(*flow.protocol), *flow.port);
  else if (flow.protocol) port_text = fmt::format(" ({})", upper(*flow.protocol));
  else if (flow.port) port_text = fmt::format(" (port {})", *flow.port);
  // No groups at all means allowed. That differs from a list whose ids cannot be resolved: those
  // are skipped below and the flow ends in the denial.
  if (ids.empty()) return {true, {fmt::format("SG {}: 보안그룹 없음 → 기본 허용", label)}};
  for (const auto& id : ids) {
    const model::SecurityGroup* g = group_by_id(a, id);
    if (!g) continue;
    for (const auto& r : g->rules) {
      if (r.direction != direction) continue;
      if (!protocol_matches(r.protocol, flow.protocol)) continue;
      if (!port_range_matches(r.port_range_min, r.port_range_max, flow.port, flow.protocol)) continue;
      std::string proto = text_or(r.protocol, "all");
      std::string how;
      // A rule with neither a prefix nor a group accepts any remote address.
      if (!r.remote_ip_prefix && !r.remote_group_id) {
        how = fmt::format("proto={} {}", proto, "remote=*");
      } else {
        // how doubles as the match flag: it stays empty until a remote condition holds. The prefix
        // is tried first and the group second, so either one is enough when a rule carries both.
        if (r.remote_ip_prefix) {
          auto n = parse_network(*r.remote_ip_prefix);
          if (n && network_contains(*n, *address)) how = fmt::format("proto={} {}", proto, "remote=" + *r.remote_ip_prefix);
        }
        // A remote group matches when one port both lists that group and holds the remote address.
        // Addresses are compared as text here, so an IPv6 address must be spelled as it is in the
        // snapshot.
        if (how.empty() && r.remote_group_id) {
          bool member = false;
          for (const auto& p : a.ports) {
            bool lists = std::find(p.security_group_ids.begin(), p.security_group_ids.end(), *r.remote_group_id) !=
                         p.security_group_ids.end();
            bool holds = std::any_of(p.fixed_ips.begin(), p.fixed_ips.end(),
                                     [&](const model::FixedIP& f) { return f.ip_address == remote; });
            // Both conditions must hold on the same port; the group on one port and the address on
            // another do not count.
            if (lists && holds) member = true;
          }
          if (member) how = fmt::format("proto={} {}", proto, "remote-group");
        }
        if (how.empty()) continue;
      }
      return {true, {fmt::format("SG {}: '{}' → {} 매칭 → 허용", label, g->name, how)}};
    }
  }
  return {false, {fmt::format("SG {}: '{}' → {}{} 매칭 규칙 없음 → 차단", label, security_group_names(a, ids), remote,
                              port_text)}};
}

// --- Lookups --------------------------------------------------------------------------------

const model::Port* find_port_by_address(const AnalysisResult& a, const std::string& address) {
  // Addresses are compared as text, and the first port holding the address wins.
  for (const auto& p : a.ports)
    for (const auto& f : p.fixed_ips)
      if (f.ip_address == address) return &p;
  return nullptr;
}

// A table that lists the subnet explicitly takes precedence. Only when there is none does the
// default table of the subnet's VPC apply, and null means that neither was found.
const model::RoutingTable* find_subnet_routing_table(const AnalysisResult& a, const std::string& subnet_id) {
  for (const auto& t : a.routing_tables)
    if (std::find(t.subnet_ids.begin(), t.subnet_ids.end(), subnet_id) != t.subnet_ids.end()) return &t;
  const model::Subnet* s = subnet_by_id(a, subnet_id);
  if (!s) return nullptr;
  for (const auto& t : a.routing_tables)
    if (t.vpc_id == s->vpc_id && t.default_table) return &t;
  return nullptr;
}

// Falls back to the first eight characters of the id when the subnet is unknown or has no name, so
// messages always have something to show for a non-empty id.
std::string subnet_display_name(const std::vector<model::Subnet>& subnets, const std::string& id) {
  for (const auto& s : subnets) {
    if (s.id != id) continue;
    if (!s.name.empty()) return s.name;
    // Ids are taken to be unique, so an unnamed match ends the search and goes to the fallback.
    break;
  }
  return first_eight_characters(id);
}

std::string vpc_display_name(const std::vector<model::VPC>& vpcs, const std::string& id) {
  for (const auto& v : vpcs) {
    if (v.id != id) continue;
    if (!v.name.empty()) return v.name;
    break;
  }
  return first_eight_characters(id);
}

// Picks an instance's address from three sources in turn: its first compute port with a fixed IP,
// then an address entry typed "fixed", then the first entry of the first network. Only the first
// source supplies a port; otherwise the pointer is null and the evaluators look the port up by
// address. An empty result means no address was found.
std::optional<PrivateIp> instance_private_ip(const AnalysisResult& a, const model::Instance& instance) {
  for (const auto& p : a.ports) {
    // rfind with position 0 is a prefix test, so it accepts owners such as "compute:zone1".
    // Requiring a fixed IP also lets the evaluators read fixed_ips[0] from this port.
    if (p.device_id == instance.id && p.device_owner.rfind("compute:", 0) == 0 && !p.fixed_ips.empty())
      return PrivateIp{p.fixed_ips[0].ip_address, &p};
  }
  for (const auto& [network, entries] : instance.addresses)
    for (const auto& e : entries)
      if (e.ip_type == "fixed") return PrivateIp{e.addr, nullptr};
  if (instance.addresses.empty()) return std::nullopt;
  const auto& first_network = instance.addresses.begin()->second;
  if (first_network.empty()) return std::nullopt;
  return PrivateIp{first_network[0].addr, nullptr};
}

// --- Pairs ----------------------------------------------------------------------------------

namespace {

// A missing protocol or port stands for all of them, and the labels say so in the messages.
std::string protocol_label(const Flow& f) { return f.protocol ? *f.protocol : "ALL"; }
std::string port_label(const Flow& f) { return f.port ? std::to_string(*f.port) : "전체"; }

// Turns each failed filter flag in r into one issue and one matching recommendation. The four
// flags must be filled in first: fresh_result starts them as false, so an earlier call would
// report every filter as blocking. Egress findings name the source's groups or subnet and the
// target address; ingress findings do the reverse.
void add_rule_block_findings(const AnalysisResult& a, ConnCheckResult& r, const std::vector<std::string>& source_groups,
                             const std::vector<std::string>& target_groups, const std::string& source_subnet,
                             const std::string& target_subnet, const std::string& source_ip,
                             const std::string& target_ip, const std::string& pl, const std::string& ptl) {
  if (!r.sg_egress_ok) {
    std::string names = security_group_names(a, source_groups);
    r.issues.push_back(fmt::format("SG '{}' egress에 {} ({}/{}) 허용 규칙 없음", names, target_ip, pl, ptl));
    r.recommendations.push_back(fmt::format("{}에 {} 허용 egress 규칙 추가 ({}/{})", names, target_ip, pl, ptl));
  }
  if (!r.sg_ingress_ok) {
    std::string names = security_group_names(a, target_groups);
    r.issues.push_back(fmt::format("SG '{}' ingress에 {} ({}/{}) 허용 규칙 없음", names, source_ip, pl, ptl));
    r.recommendations.push_back(fmt::format("{}에 {} 허용 ingress 규칙 추가 ({}/{})", names, source_ip, pl, ptl));
  }
  if (!r.nacl_egress_ok) {
    std::string name = subnet_display_name(a.subnets, source_subnet);
    r.issues.push_back(fmt::format("서브넷 '{}' NACL egress에서 차단됨", name));
    r.recommendations.push_back(
        fmt::format("서브넷 '{}' NACL에 egress 허용 규칙 추가: 대상 {} ({}/{})", name, target_ip, pl, ptl));
  }
  if (!r.nacl_ingress_ok) {
    std::string name = subnet_display_name(a.subnets, target_subnet);
    r.issues.push_back(fmt::format("서브넷 '{}' NACL ingress에서 차단됨", name));
    r.recommendations.push_back(
        fmt::format("서브넷 '{}' NACL에 ingress 허용 규칙 추가: 소스 {} ({}/{})", name, source_ip, pl, ptl));
  }
}

void append(std::vector<std::string>& to, const std::vector<std::string>& lines) {
  to.insert(to.end(), lines.begin(), lines.end());
}

// Starts from a blocked result, so a caller that returns early leaves the route and filter flags
// false.
ConnCheckResult fresh_result(const std::string& source_name, const std::string& target_name, const std::string& sip,
                             const std::string& tip, const Flow& flow) {
  ConnCheckResult r;
  r.source_instance = source_name;
  r.target_instance = target_name;
  r.source_ip = sip;
  r.target_ip = tip;
  r.status = ConnectivityStatus::Blocked;
  r.check_type = "internal";
  // Traffic between instances is not tested for an internet gateway or an access route, so these
  // two flags are preset to true.
  r.igw_ok = true;
  r.access_route_ok = true;
  r.route_ok = false;
  r.nacl_egress_ok = r.nacl_ingress_ok = r.sg_egress_ok = r.sg_ingress_ok = false;
  r.protocol = flow.protocol;
  r.port = flow.port;
  return r;
}

}  // namespace

// Judges one direction, from source to target; the reverse needs a second call. Once both ports
// are known, all four filters are evaluated even if routing has already failed, so the findings
// list every blocker at once.
ConnCheckResult evaluate_pair_connectivity(const AnalysisResult& a, const std::string& source_name,
                                           const std::string& target_name, const PrivateIp& source,
                                           const PrivateIp& target, const Flow& flow) {
  const std::string& sip = source.address;
  const std::string& tip = target.address;
  ConnCheckResult r = fresh_result(source_name, target_name, sip, tip, flow);

  // 1. Ports.
  const model::Port* sp = source.port ? source.port : find_port_by_address(a, sip);
  // The port supplies the subnet and the security groups, so nothing below can be evaluated
  // without it.
  if (!sp) {
    r.status = ConnectivityStatus::NoRoute;
    r.details = {"소스 포트 정보 없음"};
    return r;
  }
  const model::Port* tp = target.port ? target.port : find_port_by_address(a, tip);
  if (!tp) {
    r.status = ConnectivityStatus::NoRoute;
    r.details = {"대상 포트 정보 없음"};
    return r;
  }
  // This needs at least one fixed IP on both ports. Ports from instance_private_ip and
  // find_port_by_address meet that; a caller building its own PrivateIp must see to it as well.
  std::string source_subnet = sp->fixed_ips[0].subnet_id;
  std::string target_subnet = tp->fixed_ips[0].subnet_id;

  // 2. VPC relation.
  const model::Subnet* ss = subnet_by_id(a, source_subnet);
  const model::Subnet* ts = subnet_by_id(a, target_subnet);
  bool isolated = false;
  // Stays true when either subnet is unknown, leaving the decision to the source's routing table.
  bool run_route = true;
  if (ss && ts) {
    const std::string& sv = ss->vpc_id;
    const std::string& tv = ts->vpc_id;
    if (sv == tv) {
      // Inside one VPC the routing table is not consulted at all.
      r.route_ok = true;
      r.details.push_back(fmt::format("라우팅: 동일 VPC '{}' 내 통신 → 허용", vpc_display_name(a.vpcs, sv)));
      run_route = false;
    } else {
      bool linked = false;
      for (const auto& p : a.peerings)
        if ((p.local_vpc_id == sv && p.peer_vpc_id == tv) || (p.local_vpc_id == tv && p.peer_vpc_id == sv)) linked = true;
      for (const auto& h : a.transit_hubs) {
        // Both VPCs must be attached to the same hub. The flags are declared per hub, so being
        // attached to two separate hubs does not link them.
        bool has_s = false, has_t = false;
        for (const auto& at : h.attachments) {
          has_s = has_s || at.resource_id == sv;
          has_t = has_t || at.resource_id == tv;
        }
        if (has_s && has_t) linked = true;
      }
      // Without a link the route lookup is skipped, since no route could help, but the filters
      // below still run and add their findings.
      if (!linked) {
        isolated = true;
        r.status = ConnectivityStatus::Isolated;
        r.route_ok = false;
        std::string sn = vpc_display_name(a.vpcs, sv), tn = vpc_display_name(a.vpcs, tv);
        r.issues.push_back(fmt::format("VPC '{}' ↔ VPC '{}' 간 피어링 또는 트랜짓허브 연결 없음", sn, tn));
        r.recommendations.push_back(fmt::format("VPC 피어링 생성: {} ↔ {} 또는 Transit Hub에 두 VPC 연결", sn, tn));
        r.recommendations.push_back("피어링 생성 후 양쪽 라우팅 테이블에 상대 VPC CIDR에 대한 라우트 추가 필요");
        run_route = false;
      }
    }
  }

  // 3. Route lookup.
  if (run_route) {
    std::vector<std::string> lines;
    bool ok = false;
    auto target_address = parse_address(tip);
    if (!target_address) {
      lines.push_back(fmt::format("대상 IP 파싱 실패: {}", tip));
    } else if (const model::RoutingTable* table = find_subnet_routing_table(a, source_subnet); !table) {
      lines.push_back("라우팅 테이블 없음");
    } else {
      lines.push_back(fmt::format("라우팅 테이블: {} ({})", table->name, table->id));
      for (const auto& route : table->routes) {
        // A destination that does not parse is skipped, and the search goes on with the next
        // route.
        auto n = parse_network(route.destination);
        if (!n) continue;
        // The first route in table order that contains the target ends the search. Reachability
        // needs just one such route; the order decides which one appears in the details.
        if (network_contains(*n, *target_address)) {
          lines.push_back(fmt::format("라우트 매치: {} → {} ({})", route.destination, route.gateway, route.gateway_type));
          ok = true;
          break;
        }
      }
      // Falls back to the implicit local route: the target counts as reachable if it lies in the
      // CIDR of any subnet in the source's VPC. This is reached only after a table was found and
      // none of its routes matched.
      if (!ok && ss) {
        for (const auto& other : a.subnets) {
          if (other.vpc_id != ss->vpc_id) continue;
          auto n = parse_network(other.cidr);
          if (n && network_contains(*n, *target_address)) {
            ok = true;
            break;
          }
        }
        if (ok) lines.push_back("같은 VPC 내 로컬 라우트");
      }
      if (!ok) lines.push_back(fmt::format("대상 {}로의 라우트 없음", tip));
    }
    append(r.details, lines);
    r.route_ok = ok;
    if (!ok) {
      std::string name = subnet_display_name(a.subnets, source_subnet);
      r.issues.push_back(fmt::format("서브넷 '{}' 라우팅 테이블에 대상 {} 경로 없음", name, tip));
      r.recommendations.push_back(fmt::format("서브넷 '{}' 라우팅 테이블에 대상 {}으로의 라우트 추가", name, tip));
    }
  }

  // 4. Labels.
  std::string pl = protocol_label(flow), ptl = port_label(flow);

  // 5. Filters.
  auto ne = evaluate_nacl(a, source_subnet, sip, tip, flow, "egress");
  // Both ACL calls take the same source and destination, because an ACL rule describes the packet
  // itself. Only the subnet changes.
  auto ni = evaluate_nacl(a, target_subnet, sip, tip, flow, "ingress");
  // Security group rules describe the far end instead, so egress is tested against the target
  // address and ingress against the source address.
  auto se = evaluate_security_groups(a, sp->security_group_ids, "egress", tip, flow);
  auto si = evaluate_security_groups(a, tp->security_group_ids, "ingress", sip, flow);
  r.nacl_egress_ok = ne.allowed;
  r.nacl_ingress_ok = ni.allowed;
  r.sg_egress_ok = se.allowed;
  r.sg_ingress_ok = si.allowed;
  append(r.details, ne.lines);
  append(r.details, ni.lines);
  append(r.details, se.lines);
  append(r.details, si.lines);

  // 6. Status.
  bool all = r.nacl_egress_ok && r.nacl_ingress_ok && r.sg_egress_ok && r.sg_ingress_ok;
  // The order sets the precedence: a missing VPC link outranks a missing route, and a missing
  // route outranks a blocking filter.
  if (isolated) {
    r.status = ConnectivityStatus::Isolated;
  } else if (r.route_ok && all) {
    r.status = ConnectivityStatus::Full;
    // Everything passed, so there are no findings to add.
    return r;
  } else if (!r.route_ok) {
    r.status = ConnectivityStatus::NoRoute;
  } else {
    // A query naming a protocol or port was refused as asked, so it is Blocked. An all-traffic
    // query gives Partial, because a narrower flow may still pass: with a group allowing just
    // tcp/443, an empty flow is Partial while tcp/22 is Blocked.
    r.status = (flow.protocol || flow.port) ? ConnectivityStatus::Blocked : ConnectivityStatus::Partial;
  }

  // 7. Findings.
  add_rule_block_findings(a, r, sp->security_group_ids, tp->security_group_ids, source_subnet, target_subnet, sip, tip,
                          pl, ptl);
  return r;
}

// --- External paths -------------------------------------------------------------------------

const model::Instance* find_instance(const AnalysisResult& a, const std::string& text) {
  // Names are checked across all instances before any address, so an exact name wins over an
  // address match on an earlier instance.
  for (const auto& i : a.instances)
    if (i.name == text) return &i;
  for (const auto& i : a.instances) {
    // Gathers the fixed IPs of all the instance's ports, whatever their owner, because the
    // floating IP test below needs them too.
    std::vector<std::string> fixed;
    for (const auto& p : a.ports)
      if (p.device_id == i.id)
        for (const auto& f : p.fixed_ips) fixed.push_back(f.ip_address);
    if (std::find(fixed.begin(), fixed.end(), text) != fixed.end()) return &i;
    // A floating IP identifies the instance when the fixed address it maps to sits on one of the
    // instance's ports.
    for (const auto& fip : a.floating_ips) {
      if (fip.floating_ip_address == text && fip.fixed_ip_address &&
          std::find(fixed.begin(), fixed.end(), *fip.fixed_ip_address) != fixed.end())
        return &i;
    }
    // The instance's own address list is the last resort, and covers addresses that appear in no
    // port record.
    for (const auto& [network, entries] : i.addresses)
      for (const auto& e : entries)
        if (e.addr == text) return &i;
  }
  return nullptr;
}

namespace {

// A gateway has no direct VPC reference here; it is tied to one through its routing table, from
// routingtable_id to that table's vpc_id. Returns the verdict with its detail line.
std::pair<bool, std::string> check_vpc_internet_gateway(const AnalysisResult& a, const std::string& vpc_id) {
  std::string name = vpc_display_name(a.vpcs, vpc_id);
  for (const auto& g : a.internet_gateways) {
    const model::RoutingTable* table = nullptr;
    for (const auto& t : a.routing_tables) {
      if (t.id == g.routingtable_id) {
        table = &t;
        break;
      }
    }
    if (table && table->vpc_id == vpc_id)
      return {true, fmt::format("IGW: VPC '{}'에 Internet Gateway '{}' 존재", name, g.name)};
  }
  return {false, fmt::format("IGW: VPC '{}'에 Internet Gateway 없음", name)};
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

std::pair<bool, std::string> default_route_check(const AnalysisResult& a, const std::string& subnet_id, bool outbound) {
  std::string name = subnet_display_name(a.subnets, subnet_id);
  const model::RoutingTable* table = find_subnet_routing_table(a, subnet_id);
  if (!table) return {false, fmt::format("라우팅: 서브넷 '{}' 라우팅 테이블 없음", name)};
  for (const auto& r : table->routes) {
    if (r.destination != "0.0.0.0/0") continue;
    std::string kind = lower(r.gateway_type);
    if (kind.find("igw") != std::string::npos || kind.find("internet") != std::string::npos)
      return {true, fmt::format("라우팅: 서브넷 '{}' 라우팅 테이블에 0.0.0.0/0 → IGW 경로 확인", name)};
    if (!outbound)
      return {false, fmt::format("라우팅: 서브넷 '{}' 라우팅 테이블에 0.0.0.0/0 경로 존재하나 IGW 아님 ({})", name,
                                 r.gateway_type)};
    // This test affects only the wording, as any other gateway type also succeeds below.
    if (kind.find("nat") != std::string::npos)
      return {true, fmt::format("라우팅: 서브넷 '{}' 라우팅 테이블에 0.0.0.0/0 → NAT Gateway 경로 확인", name)};
    return {true, fmt::format("라우팅: 서브넷 '{}' 라우팅 테이블에 0.0.0.0/0 → {} 경로 확인", name, r.gateway_type)};
  }
  return {false, fmt::format("라우팅: 서브넷 '{}' 라우팅 테이블에 0.0.0.0/0 경로 없음", name)};
}

// Evaluates traffic from the external address x to a project instance. Gateway, access path,
// default route, ACL and security groups are all checked even after a failure, so the findings are
// complete. x is the caller's text as given: if it is not a valid address, any attached security
// groups deny it.
ConnCheckResult inbound(const AnalysisResult& a, const std::string& x, const model::Instance& t, const PrivateIp& p,
                        const Flow& flow) {
  ConnCheckResult r;
  r.source_instance = fmt::format("[External] {}", x);
  r.target_instance = t.name;
  r.source_ip = x;
  r.target_ip = p.address;
  r.check_type = "inbound";
  r.igw_ok = r.access_route_ok = r.route_ok = false;
  // The egress flags are not evaluated for inbound checks and stay false even when the status is
  // Full, so they must not be read as a block.
  r.nacl_egress_ok = r.nacl_ingress_ok = r.sg_egress_ok = r.sg_ingress_ok = false;
  r.status = ConnectivityStatus::Blocked;
  r.protocol = flow.protocol;
  r.port = flow.port;
  std::string pl = protocol_label(flow), ptl = port_label(flow);

  const model::Port* port = p.port ? p.port : find_port_by_address(a, p.address);
  if (!port) {
    r.status = ConnectivityStatus::NoRoute;
    r.details = {"대상 포트 정보 없음"};
    return r;
  }
  std::string subnet_id = port->fixed_ips[0].subnet_id;
  const model::Subnet* subnet = subnet_by_id(a, subnet_id);
  std::string vpc_id = subnet ? subnet->vpc_id : "";

  auto [igw_ok, igw_line] = check_vpc_internet_gateway(a, vpc_id);
  r.igw_ok = igw_ok;
  r.details.push_back(igw_line);
  if (!igw_ok) {
    std::string name = vpc_display_name(a.vpcs, vpc_id);
    r.issues.push_back(fmt::format("VPC '{}'에 Internet Gateway가 없어 외부 접근 불가", name));
    r.recommendations.push_back(fmt::format("VPC '{}'에 Internet Gateway 생성 및 라우팅 테이블 연결", name));
  }

  const model::FloatingIP* fip = nullptr;
  for (const auto& f : a.floating_ips)
    if (f.fixed_ip_address && *f.fixed_ip_address == p.address && !fip) fip = &f;
  bool member = std::any_of(a.lb_members.begin(), a.lb_members.end(), [&](auto& m) { return m.address == p.address; });
  bool vip = std::any_of(a.load_balancers.begin(), a.load_balancers.end(), [](auto& lb) { return !lb.vip_address.empty(); });
  // A floating IP takes precedence; the load balancer path is considered only without one.
  if (fip) {
    r.access_route_ok = true;
    r.details.push_back(fmt::format("접근경로: Floating IP {} → Private IP {} (1:1 NAT)", fip->floating_ip_address, p.address));
  } else if (member && vip) {
    r.access_route_ok = true;
    r.details.push_back("접근경로: Load Balancer VIP를 통한 접근 경로 존재");
  } else {
    r.access_route_ok = false;
    r.details.push_back(fmt::format("접근경로: 인스턴스 '{}'에 Floating IP 없음, LB 연결 없음", t.name));
    r.issues.push_back(fmt::format("인스턴스 '{}'에 Floating IP/LB 접근 경로 없어 외부에서 직접 접근 불가", t.name));
    r.recommendations.push_back(fmt::format("인스턴스 '{}'에 Floating IP 할당 또는 Load Balancer 구성", t.name));
  }

  // Passing false demands an internet gateway, so a default route through NAT does not count here.
  auto [route_ok, route_line] = default_route_check(a, subnet_id, false);
  r.route_ok = route_ok;
  r.details.push_back(route_line);
  std::string subnet_name = subnet_display_name(a.subnets, subnet_id);
  if (!route_ok) {
    r.issues.push_back(fmt::format("서브넷 '{}' 라우팅 테이블에 0.0.0.0/0 → IGW 경로 없음", subnet_name));
    r.recommendations.push_back(fmt::format("서브넷 '{}' 라우팅 테이블에 0.0.0.0/0 → Internet Gateway 경로 추가", subnet_name));
  }

  auto nacl = evaluate_nacl(a, subnet_id, x, p.address, flow, "ingress");
  r.nacl_ingress_ok = nacl.allowed;
  append(r.details, nacl.lines);
  if (!nacl.allowed) {
    r.issues.push_back(fmt::format("서브넷 '{}' NACL ingress에서 {} ({}/{}) 차단됨", subnet_name, x, pl, ptl));
    r.recommendations.push_back(fmt::format("서브넷 '{}' NACL에 ingress 허용 규칙 추가: 소스 {} ({}/{})", subnet_name, x, pl, ptl));
  }

  auto sg = evaluate_security_groups(a, port->security_group_ids, "ingress", x, flow);
  r.sg_ingress_ok = sg.allowed;
  append(r.details, sg.lines);
  if (!sg.allowed) {
    std::string names = security_group_names(a, port->security_group_ids);
    r.issues.push_back(fmt::format("SG '{}' ingress에 {} ({}/{}) 허용 규칙 없음", names, x, pl, ptl));
    r.recommendations.push_back(fmt::format("{}에 {} 허용 ingress 규칙 추가 ({}/{})", names, x, pl, ptl));
  }

  // A missing gateway, default route or access path gives NoRoute whatever the filters say; the
  // filters choose between the remaining states.
  if (!r.igw_ok) r.status = ConnectivityStatus::NoRoute;
  else if (!(r.route_ok && r.access_route_ok)) r.status = ConnectivityStatus::NoRoute;
  else if (r.nacl_ingress_ok && r.sg_ingress_ok) r.status = ConnectivityStatus::Full;
  else r.status = (flow.protocol || flow.port) ? ConnectivityStatus::Blocked : ConnectivityStatus::Partial;
  return r;
}

// Evaluates traffic from a project instance to the external address x. The default route, the ACL
// and the security groups decide the status.
ConnCheckResult outbound(const AnalysisResult& a, const model::Instance& s, const PrivateIp& p, const std::string& x,
                         const Flow& flow) {
  ConnCheckResult r;
  r.source_instance = s.name;
  r.target_instance = fmt::format("[External] {}", x);
  r.source_ip = p.address;
  r.target_ip = x;
  r.check_type = "outbound";
  // Neither gateway nor access path is tested separately for outbound traffic, so both flags are
  // preset to true. The two ingress flags stay false because they are not evaluated.
  r.igw_ok = r.access_route_ok = true;
  r.route_ok = false;
  r.nacl_egress_ok = r.nacl_ingress_ok = r.sg_egress_ok = r.sg_ingress_ok = false;
  r.status = ConnectivityStatus::Blocked;
  r.protocol = flow.protocol;
  r.port = flow.port;
  std::string pl = protocol_label(flow), ptl = port_label(flow);

  const model::Port* port = p.port ? p.port : find_port_by_address(a, p.address);
  if (!port) {
    r.status = ConnectivityStatus::NoRoute;
    r.details = {"소스 포트 정보 없음"};
    return r;
  }
  std::string subnet_id = port->fixed_ips[0].subnet_id;
  std::string subnet_name = subnet_display_name(a.subnets, subnet_id);

  // A floating IP only adds a detail line and suppresses one recommendation; it does not make up
  // for a missing default route.
  bool fip = std::any_of(a.floating_ips.begin(), a.floating_ips.end(),
                         [&](auto& f) { return f.fixed_ip_address && *f.fixed_ip_address == p.address; });
  if (fip) r.details.push_back("Floating IP 보유 → IGW를 통한 아웃바운드 (1:1 NAT)");

  auto [route_ok, route_line] = default_route_check(a, subnet_id, true);
  r.route_ok = route_ok;
  r.details.push_back(route_line);
  if (!route_ok) {
    r.issues.push_back(fmt::format("서브넷 '{}' 라우팅 테이블에 0.0.0.0/0 경로 없음", subnet_name));
    r.recommendations.push_back(
        fmt::format("서브넷 '{}' 라우팅 테이블에 0.0.0.0/0 → Internet Gateway 또는 NAT Gateway 경로 추가", subnet_name));
    if (!fip) r.recommendations.push_back(fmt::format("인스턴스 '{}'에 Floating IP 할당 또는 서브넷에 NAT Gateway 연결", s.name));
  }

  auto nacl = evaluate_nacl(a, subnet_id, p.address, x, flow, "egress");
  r.nacl_egress_ok = nacl.allowed;
  append(r.details, nacl.lines);
  if (!nacl.allowed) {
    r.issues.push_back(fmt::format("서브넷 '{}' NACL egress에서 {} ({}/{}) 차단됨", subnet_name, x, pl, ptl));
    r.recommendations.push_back(fmt::format("서브넷 '{}' NACL에 egress 허용 규칙 추가: 대상 {} ({}/{})", subnet_name, x, pl, ptl));
  }

  auto sg = evaluate_security_groups(a, port->security_group_ids, "egress", x, flow);
  r.sg_egress_ok = sg.allowed;
  append(r.details, sg.lines);
  if (!sg.allowed) {
    std::string names = security_group_names(a, port->security_group_ids);
    r.issues.push_back(fmt::format("SG '{}' egress에 {} ({}/{}) 허용 규칙 없음", names, x, pl, ptl));
    r.recommendations.push_back(fmt::format("{}에 {} 허용 egress 규칙 추가 ({}/{})", names, x, pl, ptl));
  }

  // Routing outranks the filters, as in the inbound check.
  if (!r.route_ok) r.status = ConnectivityStatus::NoRoute;
  else if (r.nacl_egress_ok && r.sg_egress_ok) r.status = ConnectivityStatus::Full;
  else r.status = (flow.protocol || flow.port) ? ConnectivityStatus::Blocked : ConnectivityStatus::Partial;
  return r;
}

}  // namespace

// At least one side must resolve to a project instance, by name or address; the other may be
// external. Two instances give two results, forward first and then reverse, and one instance gives
// a single result. An instance without an address is an error rather than a blocked result.
core::Result<std::vector<ConnCheckResult>> check_reachability(const AnalysisResult& a, const std::string& source,
                                                              const std::string& target, const Flow& flow) {
  const model::Instance* s = find_instance(a, source);
  const model::Instance* t = find_instance(a, target);
  if (!s && !t) {
    return core::err(fmt::format(
        "소스 '{}', 대상 '{}' 모두 프로젝트 인스턴스에서 찾을 수 없습니다. 최소 한쪽은 프로젝트 인스턴스여야 합니다.", source,
        target));
  }
  std::optional<PrivateIp> sp, tp;
  if (s) {
    sp = instance_private_ip(a, *s);
    if (!sp) return core::err(fmt::format("소스 인스턴스 '{}' IP 없음", source));
  }
  if (t) {
    tp = instance_private_ip(a, *t);
    if (!tp) return core::err(fmt::format("대상 인스턴스 '{}' IP 없음", target));
  }
  if (s && t) {
    // The same flow is used both ways, so its port is the destination port in each direction.
    return std::vector<ConnCheckResult>{evaluate_pair_connectivity(a, s->name, t->name, *sp, *tp, flow),
                                        evaluate_pair_connectivity(a, t->name, s->name, *tp, *sp, flow)};
  }
  // The source matched no instance, so its text is passed on as the external address.
  if (t) return std::vector<ConnCheckResult>{inbound(a, source, *t, *tp, flow)};
  // s cannot be null here, since the case with neither side found has already returned.
  return std::vector<ConnCheckResult>{outbound(a, *s, *sp, target, flow)};
}

// --- Project-wide ---------------------------------------------------------------------------

std::vector<ConnCheckResult> analyze_all_pairs(const AnalysisResult& a) {
  std::vector<ConnCheckResult> out;
  for (std::size_t i = 0; i < a.instances.size(); ++i) {
    // Starting at i + 1 visits each pair once and skips self-pairs: three instances give (0,1),
    // (0,2) and (1,2). Only the direction from i to j is evaluated.
    for (std::size_t j = i + 1; j < a.instances.size(); ++j) {
      auto pi = instance_private_ip(a, a.instances[i]);
      auto pj = instance_private_ip(a, a.instances[j]);
      // An instance without an address drops out of the list instead of failing the whole
      // analysis.
      if (!pi || !pj) continue;
      // An empty flow asks about all traffic, so a rule limited to one protocol or to a narrow
      // port range does not satisfy it.
      out.push_back(evaluate_pair_connectivity(a, a.instances[i].name, a.instances[j].name, *pi, *pj, Flow{}));
    }
  }
  return out;
}

// Classifies each instance by the gateways available to it. Routes, ACLs and security groups are
// not evaluated, so the result describes attachment rather than proven reachability.
std::vector<model::ExternalAccess> analyze_external_access(const AnalysisResult& a) {
  std::vector<model::ExternalAccess> out;
  for (const auto& inst : a.instances) {
    model::ExternalAccess e;
    e.instance_name = inst.name;
    e.instance_id = inst.id;
    std::optional<std::string> fip;
    // Follows the floating IP to its port and from there to the port's device. The first one that
    // leads to this instance is kept.
    for (const auto& f : a.floating_ips) {
      if (!f.port_id) continue;
      const model::Port* port = nullptr;
      for (const auto& p : a.ports) {
        if (p.id == *f.port_id) {
          port = &p;
          break;
        }
      }
      if (port && port->device_id == inst.id) {
        fip = f.floating_ip_address;
        break;
      }
    }
    const model::Subnet* subnet = nullptr;
    for (const auto& p : a.ports) {
      // The first compute port with a fixed IP places the instance in a subnet. If no subnet is
      // found, both gateway fields stay unset.
      if (p.device_id == inst.id && p.device_owner.rfind("compute:", 0) == 0 && !p.fixed_ips.empty()) {
        subnet = subnet_by_id(a, p.fixed_ips[0].subnet_id);
        break;
      }
    }
    if (subnet) {
      for (const auto& n : a.nat_gateways) {
        if (n.vpc_id == subnet->vpc_id) {
          e.nat_gateway = fmt::format("{} ({})", n.name, n.floating_ip);
          break;
        }
      }
      for (const auto& t : a.routing_tables) {
        // The first table of the VPC with a gateway id is the only one consulted, because the
        // break after the inner loop ends the search. If that id is no internet gateway, the field
        // stays unset.
        if (t.vpc_id != subnet->vpc_id || t.gateway_id.empty()) continue;
        for (const auto& g : a.internet_gateways) {
          if (g.id == t.gateway_id) {
            e.internet_gateway = g.name;
            break;
          }
        }
        break;
      }
    }
    // Only a floating IP permits connections started from outside, so it outranks the gateways.
    // The NAT and internet gateway fields keep their values in that case too.
    if (fip) {
      e.internet_access = "IN/OUT";
      e.floating_ip = fip;
    } else if (e.nat_gateway || e.internet_gateway) {
      e.internet_access = "OUT";
    } else {
      e.internet_access = "NONE";
    }
    out.push_back(e);
  }
  return out;
}

// Lists floating IPs without a port, ports without a device, and security groups that no port
// uses, in that order.
std::vector<model::OrphanResource> find_orphan_resources(const AnalysisResult& a) {
  std::vector<model::OrphanResource> out;
  for (const auto& f : a.floating_ips) {
    if (!f.port_id || f.port_id->empty())
      out.push_back({"Floating IP", f.id, fmt::format("{} - 연결된 포트 없음", f.floating_ip_address), ""});
  }
  for (const auto& p : a.ports) {
    // A port counts as attached only when both the device id and the owner are set; if either is
    // empty it is reported.
    if (!p.device_id.empty() && !p.device_owner.empty()) continue;
    std::vector<std::string> ips;
    for (const auto& f : p.fixed_ips) ips.push_back(f.ip_address);
    std::string joined = fmt::format("{}", fmt::join(ips, ", "));
    std::string detail = joined.empty() ? "연결된 디바이스 없음" : fmt::format("{} - 연결된 디바이스 없음", joined);
    out.push_back({"Network Interface", p.id, detail, p.device_owner.empty() ? "unowned" : p.device_owner});
  }
  for (const auto& g : a.security_groups) {
    // The group named "default" is exempt, whether or not a port uses it.
    if (g.name == "default") continue;
    bool used = false;
    // Use means being listed on a port. A group that is merely named as the remote group of a rule
    // is still reported.
    for (const auto& p : a.ports)
      for (const auto& id : p.security_group_ids) used = used || id == g.id;
    if (!used) out.push_back({"Security Group", g.id, fmt::format("{} - 사용되지 않음", g.name), ""});
  }
  return out;
}

}  // namespace halvane::analyzer::reference
