#pragma once
// FlowFilters: the network ACLs and security groups of one project prepared for one
// requested protocol and port. Every rule that cannot match the request is dropped
// once, ACL rules are sorted once (stable, by `order`), each profile's group rules
// are flattened per direction, CIDRs are parsed once, and every trace line that does
// not depend on the addresses is written once. An evaluation then only tests
// addresses.
//
// Built over a ProjectIndex, which must outlive it; read-only afterwards and safe to
// share between threads.

#include "analyzer/project_index.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace halvane::analyzer {

struct Flow {
  std::optional<std::string> protocol;
  std::optional<std::int32_t> port;
  bool requested() const { return protocol.has_value() || port.has_value(); }
};

enum Direction : std::uint8_t { Egress = 0, Ingress = 1 };

// The outcome of one filter: allowed or not, and its one trace line (none only when an
// ACL evaluation met an unparsable address). A blocking security-group line depends on
// the remote text and is written by `FlowFilters::append_sg_block_line`.
struct FilterOutcome {
  bool allowed = true;
  const std::string* line = nullptr;
  bool sg_blocked_line = false;  // the line is the blocking line of `profile`
  bool parse_failed = false;     // the security-group line is "IP 파싱 실패: <remote>"
};

class FlowFilters {
 public:
  FlowFilters(const ProjectIndex& index, Flow flow);
  FlowFilters(const FlowFilters&) = delete;
  FlowFilters& operator=(const FlowFilters&) = delete;

  const Flow& flow() const { return flow_; }
  const std::string& protocol_label() const { return protocol_label_; }
  const std::string& port_label() const { return port_label_; }

  // The network ACL of the endpoint's subnet for source `src` and destination `dst`.
  FilterOutcome nacl(const Endpoint& at, const std::optional<IpAddress>& src, const std::optional<IpAddress>& dst,
                     Direction d) const;
  // The security groups of `profile` against the flow's other end, `remote`.
  FilterOutcome security_groups(Index profile, Direction d, const Endpoint& remote) const;
  void append_sg_block_line(std::string& out, Index profile, Direction d, std::string_view remote) const;
  // Appends the line an outcome stands for.
  void append_line(std::string& out, const FilterOutcome& o, Index profile, Direction d,
                   std::string_view remote) const;
  std::string line(const FilterOutcome& o, Index profile, Direction d, std::string_view remote) const;

 private:
  struct AddressTest {
    enum Kind : std::uint8_t { Any, Net } kind = Any;  // Any: empty or the literal "0.0.0.0/0"
    IpNetwork net;
    bool matches(const IpAddress& a) const { return kind == Any || net.contains(a); }
  };
  struct AclRule {
    AddressTest src, dst;
    bool allow = false;
    std::array<std::string, 2> line;
  };
  struct Acl {
    std::vector<AclRule> rules;
    std::array<std::string, 2> no_match;
  };
  struct SgRule {
    enum Kind : std::uint8_t { Any, Conditional } kind = Any;
    bool has_prefix = false;  // a valid prefix
    IpNetwork prefix;
    Index remote_group = kNone;
    const std::string* any_line = nullptr;
    const std::string* prefix_line = nullptr;
    const std::string* group_line = nullptr;
  };
  struct ProfileRules {
    std::array<std::vector<SgRule>, 2> rules;
    std::array<std::string, 2> block_prefix;  // "SG Egress: '<names>' → "
  };

  const ProjectIndex& index_;
  Flow flow_;
  std::string protocol_label_, port_label_, sg_suffix_;
  std::array<std::string, 2> no_subnet_line_, no_groups_line_;
  std::vector<std::array<std::string, 2>> unbound_line_;  // per subnet
  std::vector<Acl> acls_;
  // Per group and direction, the allow lines of its kept rules (stable storage).
  std::vector<std::array<std::vector<std::array<std::string, 3>>, 2>> group_lines_;
  std::vector<ProfileRules> profiles_;
};

}  // namespace halvane::analyzer
