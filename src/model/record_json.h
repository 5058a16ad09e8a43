#pragma once
// The two JSON forms of the network model and their readers.
//
//  - Indented form (saved scan files): saved_result_to_pretty_json.
//  - Compact form (command replies): the entry writers below, each of which adds one
//    member to a compact object the caller has opened (core::json::CompactObject):
//    "," unless the object is still empty, the key, ":" and the value. The whole-scan
//    reply is: open, write_metadata_entry, write_result_entry, close; scan_reply_json
//    writes the same text into a buffer measured first.
//  - Readers take a record as a JSON object or as a JSON array of its values.
//
// Every operation is pure, works on the caller's thread and keeps no state. Writers
// cannot fail. Readers fail with one text: the message ("missing field `k`",
// "duplicate field `k`", "invalid length N, expected struct R with M elements",
// "invalid type: ..., expected ...", "trailing characters", ...) followed by
// " at line L column C"; nothing partly read is handed back.

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/result.h"
#include "model/analysis_snapshot.h"
#include "model/records.h"

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::model {

using core::json::CompactObject;

// A whole saved scan file (or any text holding one SavedResult): whitespace may
// surround the value, nothing else may follow it.
core::Result<SavedResult> parse_saved_result(std::string_view text);

// The content of a saved scan file: the indented form, no line feed after the final
// "}". The order of network names inside an instance's addresses is the map's order.
// The text is measured before it is written, so its buffer is allocated once.
std::string saved_result_to_pretty_json(const SavedResult& saved);
// The same text for a SavedResult of these parts, without assembling one.
std::string saved_result_to_pretty_json(const CheckMetadata& metadata, const AnalysisView& result);

// The size of the pieces write_saved_result_pieces hands on: small enough to stay in
// the processor's caches, large enough that each is one cheap write to a file.
inline constexpr std::size_t kSavedTextPiece = std::size_t{1} << 20;

// The same text handed to `sink` in order, in pieces of about `piece` bytes, so a
// saved file of any size is written without holding its text whole. Once `sink`
// answers false it gets nothing more; answers whether it took every piece.
bool write_saved_result_pieces(const CheckMetadata& metadata, const AnalysisView& result,
                               const std::function<bool(std::string_view)>& sink,
                               std::size_t piece = kSavedTextPiece);

// The whole-scan reply {"metadata":…,"result":…} in the compact form, in a buffer
// measured before it is written, so it is allocated once.
std::string scan_reply_json(const CheckMetadata& metadata, const AnalysisView& result);

// The compact object of the named lists of `lists` ("vpcs", "connectivity", …), keyed
// by their names, in the order named (a name that is no list is passed over); the same
// text as the entry writers of those lists in that order, in a buffer measured first.
std::string lists_reply_json(const AnalysisView& lists, std::span<const std::string_view> names);

// Reads one AnalysisResult from the value at the reader's cursor; on failure the error
// text carries the position suffix and the reader is spent.
core::Result<AnalysisResult> read_analysis_result(core::json::Reader& reader);
// A whole text holding one AnalysisResult (the `resultJson` argument of a check).
core::Result<AnalysisResult> parse_analysis_result(std::string_view text);

// Whole-scan entries.
void write_metadata_entry(CompactObject& obj, const CheckMetadata& metadata);
void write_result_entry(CompactObject& obj, const AnalysisView& result);

// One entry per list of an AnalysisResult, keyed by the list's name.
void write_vpcs_entry(CompactObject& obj, const std::vector<VPC>& list);
void write_subnets_entry(CompactObject& obj, const std::vector<Subnet>& list);
void write_routing_tables_entry(CompactObject& obj, const std::vector<RoutingTable>& list);
void write_ports_entry(CompactObject& obj, const std::vector<Port>& list);
void write_security_groups_entry(CompactObject& obj, const std::vector<SecurityGroup>& list);
void write_floating_ips_entry(CompactObject& obj, const std::vector<FloatingIP>& list);
void write_peerings_entry(CompactObject& obj, const std::vector<Peering>& list);
void write_load_balancers_entry(CompactObject& obj, const std::vector<LoadBalancer>& list);
void write_lb_members_entry(CompactObject& obj, const std::vector<LBMember>& list);
void write_nat_gateways_entry(CompactObject& obj, const std::vector<NATGateway>& list);
void write_instances_entry(CompactObject& obj, const std::vector<Instance>& list);
void write_lb_listeners_entry(CompactObject& obj, const std::vector<LBListener>& list);
void write_lb_pools_entry(CompactObject& obj, const std::vector<LBPool>& list);
void write_network_acls_entry(CompactObject& obj, const std::vector<NetworkACL>& list);
void write_transit_hubs_entry(CompactObject& obj, const std::vector<TransitHub>& list);
void write_internet_gateways_entry(CompactObject& obj, const std::vector<InternetGateway>& list);
void write_service_gateways_entry(CompactObject& obj, const std::vector<ServiceGateway>& list);
void write_colocation_gateways_entry(CompactObject& obj,
                                     const std::vector<ColocationGateway>& list);
void write_vpn_gateways_entry(CompactObject& obj, const std::vector<VPNGateway>& list);
void write_traffic_mirror_sessions_entry(CompactObject& obj,
                                         const std::vector<TrafficMirrorSession>& list);
void write_traffic_mirror_filter_groups_entry(CompactObject& obj,
                                              const std::vector<TrafficMirrorFilterGroup>& list);
void write_private_dns_zones_entry(CompactObject& obj, const std::vector<PrivateDNSZone>& list);
void write_connectivity_entry(CompactObject& obj, const std::vector<ConnCheckResult>& list);
void write_external_access_entry(CompactObject& obj, const std::vector<ExternalAccess>& list);
void write_orphans_entry(CompactObject& obj, const std::vector<OrphanResource>& list);

// The `addresses` entry of one instance (also the instance-detail reply).
void write_instance_addresses_entry(CompactObject& obj, const AddressMap& addresses);

// Bare compact arrays, no key: the peering-sync reply and the reachability reply.
void write_peerings_json(std::string& out, const std::vector<Peering>& list);
void write_conn_check_result(std::string& out, const std::vector<ConnCheckResult>& list);

}  // namespace halvane::model
