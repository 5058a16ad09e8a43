#pragma once
// The reference engine: the connectivity rules written out step by step, with plain
// list scans and an address parser of its own (inet_pton), so that it can serve as the
// oracle for the production engine. Slow on purpose; never used by the product.
//
// Where an instance's address was taken from one of its ports, that port is used again
// instead of searching the ports by the address text (addresses overlap across VPCs).

#include "core/result.h"
#include "model/records.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::analyzer::reference {

struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
};
struct Network {
  Address address;
  int prefix = 0;
};
std::optional<Address> parse_address(std::string_view text);
std::optional<Network> parse_network(std::string_view text);
bool network_contains(const Network& n, const Address& a);

bool protocol_matches(const std::optional<std::string>& rule, const std::optional<std::string>& requested);
bool port_range_matches(std::optional<std::int32_t> min, std::optional<std::int32_t> max,
                        std::optional<std::int32_t> port, const std::optional<std::string>& protocol);

struct FirewallVerdict {
  bool allowed = false;
  std::vector<std::string> lines;
};

struct Flow {
  std::optional<std::string> protocol;
  std::optional<std::int32_t> port;
};

FirewallVerdict evaluate_nacl(const model::AnalysisResult& a, const std::string& subnet_id, const std::string& src,
                              const std::string& dst, const Flow& flow, const std::string& direction);
FirewallVerdict evaluate_security_groups(const model::AnalysisResult& a, const std::vector<std::string>& ids,
                                         const std::string& direction, const std::string& remote, const Flow& flow);

const model::Port* find_port_by_address(const model::AnalysisResult& a, const std::string& address);
const model::RoutingTable* find_subnet_routing_table(const model::AnalysisResult& a, const std::string& subnet_id);
std::string subnet_display_name(const std::vector<model::Subnet>& subnets, const std::string& id);
std::string vpc_display_name(const std::vector<model::VPC>& vpcs, const std::string& id);
std::string security_group_names(const model::AnalysisResult& a, const std::vector<std::string>& ids);

struct PrivateIp {
  std::string address;
  const model::Port* port = nullptr;  // the port the address came from, if any
};
std::optional<PrivateIp> instance_private_ip(const model::AnalysisResult& a, const model::Instance& instance);

model::ConnCheckResult evaluate_pair_connectivity(const model::AnalysisResult& a, const std::string& source_name,
                                                  const std::string& target_name, const PrivateIp& source,
                                                  const PrivateIp& target, const Flow& flow);

const model::Instance* find_instance(const model::AnalysisResult& a, const std::string& text);
core::Result<std::vector<model::ConnCheckResult>> check_reachability(const model::AnalysisResult& a,
                                                                     const std::string& source,
                                                                     const std::string& target, const Flow& flow);

std::vector<model::ConnCheckResult> analyze_all_pairs(const model::AnalysisResult& a);
std::vector<model::ExternalAccess> analyze_external_access(const model::AnalysisResult& a);
std::vector<model::OrphanResource> find_orphan_resources(const model::AnalysisResult& a);

}  // namespace halvane::analyzer::reference
