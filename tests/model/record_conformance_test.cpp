// One table per record, written from the record's field list (key, kind, whether the
// object and the array form require it, and the JSON of its value when absent). The
// cases are generated from the table: the minimal object, each required key dropped,
// arrays of every length, null in every field, every key twice, wrong types per kind,
// unknown keys. Each record is read where it lives inside a saved result and checked in
// the compact reply and the indented file it is written back to.

#include "model_test_support.h"

#include <functional>

namespace halvane::model {
namespace {

using testing::ordered_json;

// The kind decides a field's sample value, whether null is accepted and the wording of type
// errors. Status stands apart from String because a null there is reported with a different
// message.
enum class Kind { String, OptString, I32, OptI32, Bool, Strings, List, Map, Status, Nested };

// One field of a record. Values such as `absent` and `value` are raw JSON text, so a default
// string carries its own quotes. The members are views, so the text behind them must outlive the
// table.
struct FieldShape {
  std::string_view key;
  Kind kind;
  bool required = false;        // object form: the key must be there
  bool array_required = false;  // array form: the value must be there (required implies it)
  std::string_view absent = {};  // JSON of the value an absent key gives
  std::string_view element = {};  // List and Nested: the record's name
  std::string_view value = {};    // Nested: a valid value
};

FieldShape req(std::string_view key, Kind kind, std::string_view element = {}) {
  // No `absent` value is given: a required key has no default, and the checks never ask for one.
  return {key, kind, true, true, {}, element};
}
FieldShape opt(std::string_view key, Kind kind, std::string_view absent,
              std::string_view element = {}) {
  // For a trailing field this lets an array stop before it; `absent` is then what must be written
  // back.
  return {key, kind, false, false, absent, element};
}
// Defaulted in an object, required in the array form.
FieldShape arr(std::string_view key, Kind kind, std::string_view absent) {
  // With protocol in SGRule, an object of just id and direction reads and gives null, while the
  // array ["v0","v1"] fails as too short.
  return {key, kind, false, true, absent, {}};
}

// Describes one record and where it sits. The order of `fields` carries meaning: it is the order
// of array elements and the order in which keys are written back.
struct RecordShape {
  std::string_view name;
  std::vector<FieldShape> fields;
  // The saved-result text that holds `element` where the record lives, and the JSON
  // pointer of the element in what is written back.
  std::function<std::string(const std::string& element)> host;
  // An empty pointer selects the whole document, which SavedResult uses.
  std::string pointer;
};

// With "vpcs" the element becomes the only entry of that list and the other ten required lists
// stay empty. A name outside the required ones, such as "lb_pools", is added as one more key after
// them.
std::string in_list(std::string_view list, const std::string& element) {
  return testing::saved_with(testing::result_with(list, "[" + element + "]"));
}

// A result that holds no records: the host of CheckMetadata and the sample value of SavedResult's
// `result`.
const std::string kMinimalResult = testing::result_with();

// A field added to a record must be added here at the same position. The checks pair samples,
// array elements and written keys by index, so a field out of place fails several of them at once.
std::vector<RecordShape> record_shapes() {
  using K = Kind;
  // The inner lambda captures `list` by value because it is stored in the shape and called long
  // after this helper has returned. The view itself points at a string literal.
  auto top = [](std::string_view list) {
    return [list](const std::string& e) { return in_list(list, e); };
  };
  // For "vpcs" this gives "/result/vpcs/0", the single element that in_list placed there.
  auto ptr = [](std::string_view list) { return "/result/" + std::string(list) + "/0"; };
  std::vector<RecordShape> shapes;

  // Four required fields and one default: arrays of 0 to 3 values are too short, 4 values read
  // with tenant_id "", and 5 fill the record.
  shapes.push_back({"VPC",
                   {req("id", K::String), req("name", K::String), req("cidr", K::String),
                    req("state", K::String), opt("tenant_id", K::String, R"("")")},
                   top("vpcs"), ptr("vpcs")});
  shapes.push_back({"Subnet",
                   {req("id", K::String), req("vpc_id", K::String), req("name", K::String),
                    req("cidr", K::String), opt("gateway", K::String, R"("")"),
                    opt("tenant_id", K::String, R"("")")},
                   top("subnets"), ptr("subnets")});
  // The `routes` sample is an empty list; what a route itself accepts is covered by the Route
  // table below.
  shapes.push_back({"RoutingTable",
                   {req("id", K::String), req("name", K::String), req("vpc_id", K::String),
                    opt("subnet_ids", K::Strings, "[]"), opt("routes", K::List, "[]", "Route"),
                    opt("default_table", K::Bool, "false"), opt("gateway_id", K::String, R"("")")},
                   top("routing_tables"), ptr("routing_tables")});
  // A Route lives only inside a routing table, so the host wraps it in one that carries just its
  // three required keys. The pointer follows the same path down to the element.
  shapes.push_back({"Route",
                   {req("destination", K::String), req("gateway", K::String),
                    opt("gateway_type", K::String, R"("")")},
                   [](const std::string& e) {
                     return in_list("routing_tables",
                                    R"({"id":"rt","name":"n","vpc_id":"v","routes":[)" + e + "]}");
                   },
                   "/result/routing_tables/0/routes/0"});
  shapes.push_back({"Port",
                   {req("id", K::String), req("network_id", K::String), req("device_id", K::String),
                    req("device_owner", K::String), opt("mac_address", K::String, R"("")"),
                    opt("fixed_ips", K::List, "[]", "FixedIP"),
                    opt("security_group_ids", K::Strings, "[]")},
                   top("ports"), ptr("ports")});
  shapes.push_back({"FixedIP",
                   {req("subnet_id", K::String), req("ip_address", K::String)},
                   [](const std::string& e) {
                     return in_list("ports",
                                    R"({"id":"p","network_id":"n","device_id":"d","device_owner":"o",)"
                                    R"("fixed_ips":[)" + e + "]}");
                   },
                   "/result/ports/0/fixed_ips/0"});
  shapes.push_back({"SecurityGroup",
                   {req("id", K::String), req("name", K::String),
                    opt("description", K::String, R"("")"), opt("rules", K::List, "[]", "SGRule"),
                    opt("tenant_id", K::String, R"("")")},
                   top("security_groups"), ptr("security_groups")});
  // `protocol` is where the two forms differ: the object may omit it, but an array of two values
  // fails with "invalid length 2, expected struct SGRule with 7 elements".
  shapes.push_back({"SGRule",
                   {req("id", K::String), req("direction", K::String),
                    arr("protocol", K::OptString, "null"), opt("port_range_min", K::OptI32, "null"),
                    opt("port_range_max", K::OptI32, "null"),
                    opt("remote_ip_prefix", K::OptString, "null"),
                    opt("remote_group_id", K::OptString, "null")},
                   [](const std::string& e) {
                     return in_list("security_groups", R"({"id":"sg","name":"n","rules":[)" + e + "]}");
                   },
                   "/result/security_groups/0/rules/0"});
  shapes.push_back({"FloatingIP",
                   {req("id", K::String), req("floating_ip_address", K::String),
                    opt("port_id", K::OptString, "null"), opt("fixed_ip_address", K::OptString, "null"),
                    opt("status", K::String, R"("")"), opt("tenant_id", K::String, R"("")")},
                   top("floating_ips"), ptr("floating_ips")});
  shapes.push_back({"Instance",
                   {req("id", K::String), req("name", K::String), req("status", K::String),
                    opt("addresses", K::Map, "{}"), opt("tenant_id", K::String, R"("")"),
                    opt("image_id", K::String, R"("")"), opt("image_name", K::String, R"("")"),
                    opt("os_distro", K::String, R"("")"), opt("os_version", K::String, R"("")")},
                   top("instances"), ptr("instances")});
  // No field is required here, so both {} and [] are valid records. That is why some checks below
  // guard against an empty list of required members.
  shapes.push_back({"InstanceAddress",
                   {opt("addr", K::String, R"("")"), opt("version", K::I32, "0"),
                    opt("OS-EXT-IPS:type", K::String, R"("")")},
                   [](const std::string& e) {
                     return in_list("instances",
                                    R"({"id":"i","name":"n","status":"s","addresses":{"net":[)" + e +
                                        "]}}");
                   },
                   "/result/instances/0/addresses/net/0"});
  shapes.push_back({"NetworkACL",
                   {req("id", K::String), req("name", K::String), opt("rules", K::List, "[]", "ACLRule"),
                    opt("bindings", K::List, "[]", "ACLBinding"), opt("tenant_id", K::String, R"("")")},
                   top("network_acls"), ptr("network_acls")});
  // Required fields follow `protocol`, so an array needs at least five values. `policy` defaults
  // to "allow", not to an empty string.
  shapes.push_back({"ACLRule",
                   {req("id", K::String), req("acl_id", K::String), arr("protocol", K::OptString, "null"),
                    req("src_ip", K::String), req("dst_ip", K::String),
                    opt("src_port_min", K::OptI32, "null"), opt("src_port_max", K::OptI32, "null"),
                    opt("dst_port_min", K::OptI32, "null"), opt("dst_port_max", K::OptI32, "null"),
                    opt("policy", K::String, R"("allow")"), opt("order", K::I32, "0")},
                   [](const std::string& e) {
                     return in_list("network_acls", R"({"id":"a","name":"n","rules":[)" + e + "]}");
                   },
                   "/result/network_acls/0/rules/0"});
  shapes.push_back({"ACLBinding",
                   {req("acl_id", K::String), req("network_id", K::String)},
                   [](const std::string& e) {
                     return in_list("network_acls", R"({"id":"a","name":"n","bindings":[)" + e + "]}");
                   },
                   "/result/network_acls/0/bindings/0"});
  shapes.push_back({"LoadBalancer",
                   {req("id", K::String), req("name", K::String), req("vip_address", K::String),
                    req("vip_subnet_id", K::String), opt("provisioning_status", K::String, R"("")"),
                    opt("operating_status", K::String, R"("")"), opt("listeners", K::Strings, "[]"),
                    opt("pools", K::Strings, "[]")},
                   top("load_balancers"), ptr("load_balancers")});
  // `protocol_port` is a required number at index 3, so its sample is 103 while its neighbours get
  // strings such as "v2" and "v4".
  shapes.push_back({"LBListener",
                   {req("id", K::String), req("name", K::String), req("protocol", K::String),
                    req("protocol_port", K::I32), req("loadbalancer_id", K::String),
                    opt("default_pool_id", K::String, R"("")"),
                    opt("operating_status", K::String, R"("")"), opt("cert_name", K::String, R"("")"),
                    opt("cert_domain", K::String, R"("")"), opt("cert_expiry", K::String, R"("")")},
                   top("lb_listeners"), ptr("lb_listeners")});
  shapes.push_back({"LBPool",
                   {req("id", K::String), req("name", K::String), req("protocol", K::String),
                    req("lb_algorithm", K::String), opt("loadbalancer_id", K::String, R"("")"),
                    opt("listener_id", K::String, R"("")"),
                    opt("operating_status", K::String, R"("")")},
                   top("lb_pools"), ptr("lb_pools")});
  shapes.push_back({"LBMember",
                   {req("id", K::String), req("address", K::String), req("protocol_port", K::I32),
                    opt("subnet_id", K::OptString, "null"), opt("pool_id", K::String, R"("")"),
                    opt("operating_status", K::String, R"("")")},
                   top("lb_members"), ptr("lb_members")});
  shapes.push_back({"NATGateway",
                   {req("id", K::String), req("name", K::String), req("vpc_id", K::String),
                    req("subnet_id", K::String), opt("floating_ip", K::String, R"("")"),
                    opt("status", K::String, R"("")")},
                   top("nat_gateways"), ptr("nat_gateways")});
  shapes.push_back({"InternetGateway",
                   {req("id", K::String), req("name", K::String),
                    opt("external_network_id", K::String, R"("")"),
                    opt("routingtable_id", K::String, R"("")"), opt("state", K::String, R"("")"),
                    opt("tenant_id", K::String, R"("")")},
                   top("internet_gateways"), ptr("internet_gateways")});
  shapes.push_back({"ServiceGateway",
                   {req("id", K::String), req("name", K::String), opt("vpc_id", K::String, R"("")"),
                    opt("subnet_id", K::String, R"("")"), opt("state", K::String, R"("")"),
                    opt("tenant_id", K::String, R"("")")},
                   top("service_gateways"), ptr("service_gateways")});
  shapes.push_back({"ColocationGateway",
                   {req("id", K::String), req("name", K::String), opt("vpc_id", K::String, R"("")"),
                    opt("status", K::String, R"("")"), opt("tenant_id", K::String, R"("")")},
                   top("colocation_gateways"), ptr("colocation_gateways")});
  shapes.push_back({"VPNGateway",
                   {req("id", K::String), req("name", K::String), opt("vpc_id", K::String, R"("")"),
                    opt("subnet_id", K::String, R"("")"), opt("state", K::String, R"("")"),
                    opt("tenant_id", K::String, R"("")")},
                   top("vpn_gateways"), ptr("vpn_gateways")});
  shapes.push_back({"Peering",
                   {req("id", K::String), req("name", K::String), req("local_vpc_id", K::String),
                    req("peer_vpc_id", K::String), opt("state", K::String, R"("")"),
                    opt("tenant_id", K::String, R"("")")},
                   top("peerings"), ptr("peerings")});
  shapes.push_back({"TransitHub",
                   {req("id", K::String), req("name", K::String),
                    opt("attachments", K::List, "[]", "TransitHubAttachment"),
                    opt("tenant_id", K::String, R"("")")},
                   top("transit_hubs"), ptr("transit_hubs")});
  shapes.push_back({"TransitHubAttachment",
                   {req("id", K::String), req("transithub_id", K::String), req("resource_id", K::String),
                    opt("subnet_id", K::String, R"("")")},
                   [](const std::string& e) {
                     return in_list("transit_hubs", R"({"id":"h","name":"n","attachments":[)" + e + "]}");
                   },
                   "/result/transit_hubs/0/attachments/0"});
  shapes.push_back({"TrafficMirrorSession",
                   {req("id", K::String), req("name", K::String), opt("state", K::String, R"("")"),
                    opt("tenant_id", K::String, R"("")")},
                   top("traffic_mirror_sessions"), ptr("traffic_mirror_sessions")});
  shapes.push_back({"TrafficMirrorFilterGroup",
                   {req("id", K::String), req("name", K::String), opt("tenant_id", K::String, R"("")")},
                   top("traffic_mirror_filter_groups"), ptr("traffic_mirror_filter_groups")});
  shapes.push_back({"PrivateDNSZone",
                   {req("id", K::String), req("name", K::String), opt("state", K::String, R"("")"),
                    opt("tenant_id", K::String, R"("")")},
                   top("private_dns_zones"), ptr("private_dns_zones")});
  // The defaults are not uniform: check_type is "internal" and the two nacl flags are true, while
  // the other flags are false. A reader that simply zeroes absent fields fails on these.
  shapes.push_back({"ConnCheckResult",
                   {req("source_instance", K::String), req("target_instance", K::String),
                    req("source_ip", K::String), req("target_ip", K::String), req("status", K::Status),
                    opt("check_type", K::String, R"("internal")"), opt("igw_ok", K::Bool, "false"),
                    opt("access_route_ok", K::Bool, "false"), opt("route_ok", K::Bool, "false"),
                    opt("nacl_egress_ok", K::Bool, "true"), opt("nacl_ingress_ok", K::Bool, "true"),
                    opt("sg_egress_ok", K::Bool, "false"), opt("sg_ingress_ok", K::Bool, "false"),
                    opt("protocol", K::OptString, "null"), opt("port", K::OptI32, "null"),
                    opt("details", K::Strings, "[]"), opt("issues", K::Strings, "[]"),
                    opt("recommendations", K::Strings, "[]")},
                   top("connectivity"), ptr("connectivity")});
  // `internet_access` falls back to the text "NONE"; the three gateway fields before it fall back
  // to null.
  shapes.push_back({"ExternalAccess",
                   {req("instance_name", K::String), req("instance_id", K::String),
                    opt("floating_ip", K::OptString, "null"), opt("nat_gateway", K::OptString, "null"),
                    opt("internet_gateway", K::OptString, "null"),
                    opt("internet_access", K::String, R"("NONE")")},
                   top("external_access"), ptr("external_access")});
  shapes.push_back({"OrphanResource",
                   {req("resource_type", K::String), req("resource_id", K::String),
                    req("detail", K::String), opt("sub_type", K::String, R"("")")},
                   top("orphans"), ptr("orphans")});
  // The defaulted project_name sits between required fields, so an array must still supply it to
  // reach region. This record is hosted under "metadata" beside an empty result, not in a list.
  shapes.push_back({"CheckMetadata",
                   {req("tenant_id", K::String), opt("project_name", K::String, R"("")"),
                    req("region", K::String), req("cloud_type", K::String), req("timestamp", K::String),
                    opt("console_url", K::String, R"("")"), opt("app_version", K::String, R"("2.0")")},
                   [](const std::string& e) { return testing::saved_with(kMinimalResult, e); },
                   "/metadata"});

  // The 25 lists in the order they are written: the eleven required ones, then the fourteen that
  // default to empty.
  std::vector<FieldShape> result_fields;
  for (std::string_view k : testing::kRequiredLists) result_fields.push_back(req(k, K::List));
  for (std::string_view k :
       {"lb_listeners", "lb_pools", "network_acls", "transit_hubs", "internet_gateways",
        "service_gateways", "colocation_gateways", "vpn_gateways", "traffic_mirror_sessions",
        "traffic_mirror_filter_groups", "private_dns_zones", "connectivity", "external_access",
        "orphans"}) {
    result_fields.push_back(opt(k, K::List, "[]"));
  }
  // Runs parallel to result_fields: index 0 pairs vpcs with VPC, index 11 pairs lb_listeners with
  // LBListener. The loop below indexes it without a check, so both must keep the same length and
  // order.
  const std::vector<std::string_view> elements = {
      "VPC",          "Subnet",         "RoutingTable",      "Port",
      "SecurityGroup", "FloatingIP",    "Peering",           "LoadBalancer",
      "LBMember",     "NATGateway",     "Instance",          "LBListener",
      "LBPool",       "NetworkACL",     "TransitHub",        "InternetGateway",
      "ServiceGateway", "ColocationGateway", "VPNGateway",   "TrafficMirrorSession",
      "TrafficMirrorFilterGroup", "PrivateDNSZone", "ConnCheckResult", "ExternalAccess",
      "OrphanResource"};
  for (std::size_t i = 0; i < result_fields.size(); ++i) result_fields[i].element = elements[i];
  shapes.push_back({"AnalysisResult", result_fields,
                   [](const std::string& e) { return testing::saved_with(e); }, "/result"});

  // Static because the shape stores only a view of this text, which must still be valid after the
  // function returns.
  static const std::string kResult = kMinimalResult;
  // The outermost record: the element is the whole document, so the host returns it unchanged and
  // the pointer is empty.
  shapes.push_back({"SavedResult",
                   {{"metadata", K::Nested, true, true, {}, "CheckMetadata", testing::kMetadataText},
                    {"result", K::Nested, true, true, {}, "AnalysisResult", kResult}},
                   [](const std::string& e) { return e; }, ""});
  return shapes;
}

// A distinct valid value per field, so a value read into the wrong field shows.
std::string sample(const FieldShape& f, std::size_t index) {
  // At index 2 the kinds give "v2", "o2", 102, -202 and ["s2","t2"]. The prefix or sign separates
  // plain from optional fields, the number separates positions.
  std::string n = std::to_string(index);
  switch (f.kind) {
    case Kind::String: return "\"v" + n + "\"";
    case Kind::OptString: return "\"o" + n + "\"";
    case Kind::I32: return std::to_string(100 + index);
    case Kind::OptI32: return std::to_string(-200 - static_cast<int>(index));
    // The opposite of the default, so a value that was dropped on reading shows up. For
    // nacl_egress_ok, which defaults to true, the sample is false.
    case Kind::Bool: return f.absent == "true" ? "false" : "true";
    case Kind::Strings: return "[\"s" + n + "\",\"t" + n + "\"]";
    // An empty list is enough here: the element records have tables of their own.
    case Kind::List: return "[]";
    // One network without addresses and one whose single address is {}, so the address defaults
    // are exercised as well.
    case Kind::Map: return "{\"net" + n + "\":[],\"other\":[{}]}";
    case Kind::Status: return "\"BLOCKED\"";
    case Kind::Nested: return std::string(f.value);
  }
  return "null";
}

// The value a sample reads as, written back.
std::string written_sample(const FieldShape& f, std::size_t index) {
  // The only sample that changes on the way through: the {} in "other" comes back with its three
  // keys filled in by their defaults.
  if (f.kind == Kind::Map) {
    return "{\"net" + std::to_string(index) +
           "\":[],\"other\":[{\"addr\":\"\",\"version\":0,\"OS-EXT-IPS:type\":\"\"}]}";
  }
  if (f.kind == Kind::Nested) {
    // Re-dumping through the written form of the whole record fills in its defaults.
    return {};
  }
  // The other kinds must come back as they were given.
  return sample(f, index);
}

// Gives the words after "expected" in a type error. Optional kinds are worded like their plain
// ones, and Strings and List are both "a sequence"; `element` matters only for Nested.
std::string expected_for(Kind kind, std::string_view element) {
  switch (kind) {
    case Kind::String:
    case Kind::OptString: return "a string";
    case Kind::I32:
    case Kind::OptI32: return "i32";
    case Kind::Bool: return "a boolean";
    case Kind::Strings:
    case Kind::List: return "a sequence";
    case Kind::Map: return "a map";
    case Kind::Status: return "";
    case Kind::Nested: return "struct " + std::string(element);
  }
  return "";
}

// Two lowercase hex digits, high half first: 'i' is 0x69 and gives "69".
std::string fmt_hex(char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  return {kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
}

// The kinds for which an explicit null is a valid value.
bool optional_kind(Kind k) { return k == Kind::OptString || k == Kind::OptI32; }

// Both members are raw text: the value is already JSON, and the key is placed between quotes
// without escaping, so a caller can pass a key that holds an escape sequence.
struct Member {
  std::string key;
  std::string value;
};

// Built by hand because the checks need what a JSON object type would tidy away: repeated keys, a
// chosen key order and escaped key spellings.
std::string object_of(const std::vector<Member>& members) {
  std::string s = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) s += ',';
    s += '"' + members[i].key + "\":" + members[i].value;
  }
  return s + "}";
}

// The checks generated from one record's table.
class RecordChecks {
 public:
  // Keeps a reference, so the shape must outlive this object; the test passes its own parameter,
  // which does.
  explicit RecordChecks(const RecordShape& shape) : shape_(shape) {}
  const RecordShape& shape() const { return shape_; }
  std::size_t n() const { return shape().fields.size(); }
  std::string expected_text() const { return "struct " + std::string(shape().name); }
  // For Route this gives "struct Route with 3 elements", the count being every field of the table
  // and not only the required ones.
  std::string length_text() const {
    return expected_text() + " with " + std::to_string(n()) + " elements";
  }

  // Samples are taken at the index in the full table, not in the shortened list, so they match
  // what expect_written looks up. In CheckMetadata region keeps index 2 and thus "v2", though it
  // is the second required key.
  std::vector<Member> required_members() const {
    std::vector<Member> m;
    for (std::size_t i = 0; i < n(); ++i) {
      if (shape().fields[i].required) m.push_back({std::string(shape().fields[i].key), sample(shape().fields[i], i)});
    }
    return m;
  }

  // The element always travels inside a complete saved result, so the reader is tested through its
  // public entry point and any error comes from the element under test.
  core::Result<SavedResult> read(const std::string& element) const {
    return parse_saved_result(shape().host(element));
  }

  // The element as both forms write it back; they must agree.
  ordered_json written(const SavedResult& s) const {
    // ordered_json keeps the keys in the order of the text; the plain json type would sort them
    // and hide a wrong order. The dumps compared below therefore cover order as well as values.
    ordered_json compact = ordered_json::parse(testing::compact_reply(s));
    ordered_json pretty = ordered_json::parse(saved_result_to_pretty_json(s));
    auto p = ordered_json::json_pointer(shape().pointer);
    EXPECT_EQ(compact.at(p).dump(), pretty.at(p).dump());
    return compact.at(p);
  }

  // What the element must be written back as when the first `given` fields (or, with
  // given == npos, the fields in `present`) carried their samples.
  void expect_written(const SavedResult& s, const std::vector<bool>& present) const {
    // `present[i]` says whether field i was given its sample; if not, its default is expected.
    ordered_json got = written(s);
    ASSERT_TRUE(got.is_object());
    // Stops here on a wrong count, since the loop below uses the position in `got` as an index
    // into the table.
    ASSERT_EQ(got.size(), n()) << got.dump();
    std::size_t i = 0;
    for (auto it = got.begin(); it != got.end(); ++it, ++i) {
      const FieldShape& f = shape().fields[i];
      EXPECT_EQ(it.key(), f.key) << "keys are written in declaration order";
      if (f.kind == Kind::Nested) continue;  // checked by the nested record's own table
      // Callers must mark a field without a default as present, because its empty `absent` is not
      // JSON and would not parse.
      std::string want = present[i] ? written_sample(f, i) : std::string(f.absent);
      // The expected text is parsed and dumped again, so both sides have the same spacing and
      // escapes and only the value is compared.
      EXPECT_EQ(it.value().dump(), ordered_json::parse(want).dump()) << "field " << f.key;
    }
  }

  void expect_error(const std::string& element, const std::string& message) const {
    // Only the position suffix is cut off; the rest of the message must match exactly. A read that
    // succeeds gives "<read succeeded>" and so fails as well.
    auto r = read(element);
    EXPECT_EQ(testing::message_of(r), message) << "element: " << element;
  }

  void MinimalObjectTakesEveryDefault() const {
    auto r = read(object_of(required_members()));
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<bool> present;
    // Exactly the required fields were given, so every other one must come back as its default.
    for (const auto& f : shape().fields) present.push_back(f.required);
    expect_written(*r, present);
  }

  void FullObjectInAnyKeyOrderIsWrittenInDeclarationOrder() const {
    std::vector<Member> m;
    // Counts down with an unsigned index: the test runs before the decrement, so three fields give
    // 2, 1, 0 and the loop ends without wrapping.
    for (std::size_t i = n(); i-- > 0;) m.push_back({std::string(shape().fields[i].key), sample(shape().fields[i], i)});
    auto r = read(object_of(m));
    ASSERT_TRUE(r.ok()) << r.error();
    expect_written(*r, std::vector<bool>(n(), true));
  }

  void EachRequiredKeyDroppedIsNamed() const {
    auto all = required_members();
    // Each round starts from the full set and leaves out one key, so the message can name only
    // that one.
    for (std::size_t drop = 0; drop < all.size(); ++drop) {
      auto m = all;
      m.erase(m.begin() + static_cast<std::ptrdiff_t>(drop));
      expect_error(object_of(m), "missing field `" + all[drop].key + "`");
    }
    // With all of them missing, the first in declaration order is named; for CheckMetadata that is
    // tenant_id. A record without required keys accepts {}, so it is skipped.
    if (!all.empty()) expect_error("{}", "missing field `" + all.front().key + "`");
  }

  void ArraysOfEveryLength() const {
    // Runs from the empty array to one value too many, so each point where an array may or may not
    // stop is tried.
    for (std::size_t len = 0; len <= n() + 1; ++len) {
      SCOPED_TRACE("array of " + std::to_string(len));
      std::string a = "[";
      for (std::size_t i = 0; i < len; ++i) {
        if (i) a += ',';
        a += i < n() ? sample(shape().fields[i], i) : std::string("\"extra\"");
      }
      a += ']';
      // n() means nothing needed is missing. Otherwise it is the first position at or after the
      // end that has no default in the array form.
      std::size_t first_needed = n();
      for (std::size_t i = len; i < n(); ++i) {
        if (shape().fields[i].array_required) {
          first_needed = i;
          break;
        }
      }
      // A surplus value is not reported as a wrong length: the reader has all its fields and
      // objects to what follows them.
      if (len > n()) {
        expect_error(a, "trailing characters");
      } else if (first_needed < n()) {
        // The number is the position of the first missing value, not the array's length. A
        // CheckMetadata array of one value skips the defaulted project_name at index 1 and reports
        // "invalid length 2, expected struct CheckMetadata with 7 elements".
        expect_error(a, "invalid length " + std::to_string(first_needed) + ", expected " + length_text());
      } else {
        auto r = read(a);
        ASSERT_TRUE(r.ok()) << r.error();
        // The values given fill the leading fields; the rest must show their defaults. A
        // ServiceGateway array of four leaves state and tenant_id to theirs.
        std::vector<bool> present(n(), false);
        for (std::size_t i = 0; i < len; ++i) present[i] = true;
        expect_written(*r, present);
      }
    }
  }

  void TrailingCommaInEitherForm() const {
    std::string a = "[";
    // Every value gets a comma after it, so the array holds all its fields and the last comma is
    // the only fault.
    for (std::size_t i = 0; i < n(); ++i) a += sample(shape().fields[i], i) + ",";
    expect_error(a + "]", "trailing comma");
    std::string o = object_of(required_members());
    // The closing brace is replaced by ",}". An object without members is skipped, because "{,}"
    // has no member for the comma to trail.
    if (o != "{}") expect_error(o.substr(0, o.size() - 1) + ",}", "trailing comma");
  }

  void NullIsNoValueOnlyForOptionalFields() const {
    for (std::size_t i = 0; i < n(); ++i) {
      const FieldShape& f = shape().fields[i];
      SCOPED_TRACE(std::string(f.key));
      auto m = required_members();
      // A required field already has its sample in the list; left in, the null would be reported
      // as a duplicate key instead.
      std::erase_if(m, [&](const Member& x) { return x.key == f.key; });
      m.push_back({std::string(f.key), "null"});
      if (optional_kind(f.kind)) {
        auto r = read(object_of(m));
        ASSERT_TRUE(r.ok()) << r.error();
        // Null must also be written back as null, neither left out nor turned into an empty string
        // or 0.
        EXPECT_TRUE(written(*r).at(std::string(f.key)).is_null());
      } else if (f.kind == Kind::Status) {
        // A null status is reported as a syntax problem, without the "invalid type" wording of the
        // other kinds.
        expect_error(object_of(m), "expected value");
      } else {
        expect_error(object_of(m), "invalid type: null, expected " + expected_for(f.kind, f.element));
      }
    }
  }

  void EachKeyTwiceIsADuplicate() const {
    for (std::size_t i = 0; i < n(); ++i) {
      const FieldShape& f = shape().fields[i];
      auto m = required_members();
      // An optional field now occurs twice, a required one three times because required_members
      // already holds it. Either way the second occurrence must be refused, even though the values
      // are equal.
      m.push_back({std::string(f.key), sample(f, i)});
      m.push_back({std::string(f.key), sample(f, i)});
      // Written with its key escaped: keys compare after decoding.
      std::string escaped_key = "\\u00" + fmt_hex(f.key.front()) + std::string(f.key.substr(1));
      m.back().key = escaped_key;
      expect_error(object_of(m), "duplicate field `" + std::string(f.key) + "`");
    }
  }

  void WrongJsonTypesPerKind() const {
    struct Probe {
      std::string value;
      std::string unexpected;  // empty: the read succeeds
    };
    // Each field is tried on its own, with the other required fields valid, so the reported error
    // can come only from the value under test.
    for (std::size_t i = 0; i < n(); ++i) {
      const FieldShape& f = shape().fields[i];
      std::vector<Probe> probes;
      switch (f.kind) {
        case Kind::String:
        case Kind::OptString:
          probes = {{"1", "integer `1`"}, {"true", "boolean `true`"}, {"[]", "sequence"}, {"{}", "map"}};
          break;
        case Kind::I32:
        case Kind::OptI32:
          // A number with a fraction or exponent is refused even when its value is whole, and 4e0
          // is reported in the normalised form 4.0. The two limits of a 32-bit integer must still
          // read.
          probes = {{"\"4\"", "string \"4\""},
                    {"4.0", "floating point `4.0`"},
                    {"4e0", "floating point `4.0`"},
                    {"false", "boolean `false`"},
                    {"2147483647", ""},
                    {"-2147483648", ""}};
          break;
        case Kind::Bool:
          probes = {{"\"true\"", "string \"true\""}, {"1", "integer `1`"}};
          break;
        case Kind::Strings:
          probes = {{"\"a\"", "string \"a\""}, {"{}", "map"}};
          break;
        case Kind::List:
          probes = {{"{}", "map"}, {"\"x\"", "string \"x\""}};
          break;
        case Kind::Map:
          probes = {{"[]", "sequence"}, {"\"x\"", "string \"x\""}};
          break;
        case Kind::Nested:
          probes = {{"\"x\"", "string \"x\""}, {"7", "integer `7`"}};
          break;
        // No probes: expected_for has no wording for this kind.
        case Kind::Status:
          break;
      }
      for (const Probe& p : probes) {
        SCOPED_TRACE(std::string(f.key) + " = " + p.value);
        auto m = required_members();
        // Removes the valid sample first, so that the probe is not taken for a duplicate key.
        std::erase_if(m, [&](const Member& x) { return x.key == f.key; });
        m.push_back({std::string(f.key), p.value});
        if (p.unexpected.empty()) {
          auto r = read(object_of(m));
          ASSERT_TRUE(r.ok()) << r.error();
          // Only the two 32-bit limits get here; they must come back digit for digit.
          EXPECT_EQ(written(*r).at(std::string(f.key)).dump(), p.value) << "written back unchanged";
        } else {
          expect_error(object_of(m),
                       "invalid type: " + p.unexpected + ", expected " + expected_for(f.kind, f.element));
        }
      }
      if (f.kind == Kind::I32 || f.kind == Kind::OptI32) {
        // One past each end of the range, and a number too large even for 64 bits. All three must
        // be called out of range with their digits as written, neither wrapped nor rounded to a
        // floating-point value.
        for (std::string big : {"2147483648", "-2147483649", "99999999999999999999999"}) {
          auto m = required_members();
          std::erase_if(m, [&](const Member& x) { return x.key == f.key; });
          m.push_back({std::string(f.key), big});
          expect_error(object_of(m), "invalid value: integer `" + big + "`, expected i32");
        }
      }
      // A list of the right type with a wrong element: the error must name the element's record.
      // For `routes` that is "expected struct Route", not the list or the table around it.
      if (f.kind == Kind::List && !f.element.empty() && shape().name != "AnalysisResult") {
        auto m = required_members();
        std::erase_if(m, [&](const Member& x) { return x.key == f.key; });
        m.push_back({std::string(f.key), "[\"x\"]"});
        expect_error(object_of(m), "invalid type: string \"x\", expected struct " + std::string(f.element));
      }
    }
  }

  void NeitherObjectNorArrayIsAnInvalidType() const {
    // A record reads from an object or an array; any other JSON value, null included, must be
    // refused with the record's own name.
    expect_error("\"x\"", "invalid type: string \"x\", expected " + expected_text());
    expect_error("3", "invalid type: integer `3`, expected " + expected_text());
    expect_error("false", "invalid type: boolean `false`, expected " + expected_text());
    expect_error("null", "invalid type: null, expected " + expected_text());
  }

  void UnknownKeysAreCheckedAndSkipped() const {
    // The reference: the same record without extra keys, which the read below must equal.
    auto base = read(object_of(required_members()));
    ASSERT_TRUE(base.ok()) << base.error();
    auto m = required_members();
    // The skipped value mixes nesting, an exponent, null, an escape and empty containers, since
    // skipping has to find its exact end. It goes first, so every real key is read after a skip;
    // "zz" covers the last place.
    m.insert(m.begin(), {"unknown", R"([{"a":[1,-2.5e3,{"b":null}],"c":"\u00e9"},[],{}])"});
    m.push_back({"zz", "true"});
    // Another spelling of a real key is another key.
    std::string upper(shape().fields.front().key);
    // The cast matters because toupper is undefined for negative values, which a plain char may
    // hold. For a first field of id the extra key is ID.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    m.push_back({upper, "{}"});
    auto r = read(object_of(m));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(*r == *base);
    // A skipped value must still be well-formed.
    m.push_back({"bad", "[1,]"});
    // The earlier unknown keys are still in the object and harmless, so the error can come only
    // from the malformed value.
    expect_error(object_of(m), "trailing comma");
  }

 private:
  // Not a copy: valid only as long as the test's parameter.
  const RecordShape& shape_;
};

// Parameterised by shape, so each record becomes a test of its own and can be run or fail alone.
class RecordForm : public ::testing::TestWithParam<RecordShape> {};

TEST_P(RecordForm, ConformsToItsTable) {
  // The checks are plain methods, so a failed ASSERT leaves only the check it is in and the
  // following ones still run.
  RecordChecks checks(GetParam());
  {
    // The braces around each pair end the trace with its check, so a failure carries only the name
    // of the check that caused it.
    SCOPED_TRACE("MinimalObjectTakesEveryDefault");
    checks.MinimalObjectTakesEveryDefault();
  }
  {
    SCOPED_TRACE("FullObjectInAnyKeyOrderIsWrittenInDeclarationOrder");
    checks.FullObjectInAnyKeyOrderIsWrittenInDeclarationOrder();
  }
  {
    SCOPED_TRACE("EachRequiredKeyDroppedIsNamed");
    checks.EachRequiredKeyDroppedIsNamed();
  }
  {
    SCOPED_TRACE("ArraysOfEveryLength");
    checks.ArraysOfEveryLength();
  }
  {
    SCOPED_TRACE("TrailingCommaInEitherForm");
    checks.TrailingCommaInEitherForm();
  }
  {
    SCOPED_TRACE("NullIsNoValueOnlyForOptionalFields");
    checks.NullIsNoValueOnlyForOptionalFields();
  }
  {
    SCOPED_TRACE("EachKeyTwiceIsADuplicate");
    checks.EachKeyTwiceIsADuplicate();
  }
  {
    SCOPED_TRACE("WrongJsonTypesPerKind");
    checks.WrongJsonTypesPerKind();
  }
  {
    SCOPED_TRACE("NeitherObjectNorArrayIsAnInvalidType");
    checks.NeitherObjectNorArrayIsAnInvalidType();
  }
  {
    SCOPED_TRACE("UnknownKeysAreCheckedAndSkipped");
    checks.UnknownKeysAreCheckedAndSkipped();
  }
}

// Names each test after its record instead of a number, as in
// Records/RecordForm.ConformsToItsTable/VPC. GoogleTest needs such names to be unique and made of
// letters, digits and underscores, so a new shape's name must be too.
std::string shape_name(const ::testing::TestParamInfo<RecordShape>& info) {
  return std::string(info.param.name);
}

// A new entry in record_shapes() is enough to have a record tested; nothing has to be added here.
INSTANTIATE_TEST_SUITE_P(Records, RecordForm, ::testing::ValuesIn(record_shapes()), shape_name);

}  // namespace
}  // namespace halvane::model
