/*
 * Turns records into JSON text and back with the tables of record_forms.h. Reading goes through a
 * Reader whose failures are exceptions, turned into an error result at the boundary. Writing runs
 * the same templates over different writers: TextLength only counts, PrettyWriter indents,
 * CompactWriter does not. A whole text is therefore usually produced in two passes, one to size
 * the buffer and one to fill it, while the piecewise writer makes a single pass. The entry
 * functions at the end instead add single lists to a compact object that the caller has open.
 */
#include "model/record_json.h"

#include "core/large_buffer.h"

#include "model/record_forms.h"

#include <array>
#include <charconv>
#include <type_traits>
#include <unordered_map>

namespace halvane::core::json {

using model::AddressMap;
using model::ConnectivityStatus;
using model::InstanceAddress;

namespace {

// The place of a name is the numeric value of its enumerator, because status_named casts the
// index: "BLOCKED" at index 2 becomes ConnectivityStatus 2. Reordering this list or the enum alone
// would silently change the meaning of stored results.
constexpr std::array<std::string_view, 5> kStatusNames = {"FULL", "PARTIAL", "BLOCKED",
                                                          "NO_ROUTE", "ISOLATED"};

ConnectivityStatus status_named(Reader& r, std::string_view name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == name) return static_cast<ConnectivityStatus>(i);
  }
  // Does not return: the reader's fail functions leave by an exception, so no value is needed
  // after the loop. The message lists the accepted names.
  r.fail_at_token(unknown_variant(name, kStatusNames.data(), kStatusNames.size()));
}

}  // namespace

void Codec<ConnectivityStatus>::read(Reader& r, ConnectivityStatus& v) {
  int c = r.peek();
  // The usual form, and the one that write produces.
  if (c == '"') {
    std::string name;
    r.read_string(name);
    v = status_named(r, name);
    return;
  }
  if (c != '{') {
    // Neither the string nor the one-member object form: no value of a status
    // begins here, whatever JSON value it is.
    if (c == Reader::kEnd) r.fail_at(r.offset(), "EOF while parsing a value");
    r.fail_at(r.offset(), "expected value");
  }
  // The object form, {"FULL":null}: the name is read as the key and checked at once, before the
  // colon, so an unknown name is reported ahead of any fault behind it.
  r.enter_object();
  c = r.peek();
  // An empty object names no status, so it is an error and does not leave `v` as it was.
  if (c == '}') r.fail_at(r.offset(), "expected value");
  if (c == Reader::kEnd) r.fail_at(r.offset(), "EOF while parsing an object");
  if (c != '"') r.fail_at(r.offset(), "key must be a string");
  v = status_named(r, r.read_key());
  r.colon();
  // Any value other than null is refused, so {"FULL":1} fails although the name is known.
  if (!r.read_null()) r.fail_invalid_type("null");
  // The object has to end here: a status has one name, so a second member is not accepted.
  r.close_object_here();
}

void Codec<AddressMap>::read(Reader& r, AddressMap& v) {
  if (r.peek() != '{') r.fail_invalid_type(kExpectMap);
  r.enter_object();
  // Holds each name once, in the order of first appearance; from_unique at the end relies on that.
  std::vector<AddressMap::Entry> entries;
  // A name given again replaces the earlier list in its place. Beyond a few networks
  // the names are indexed, so hostile input cannot make this quadratic.
  constexpr std::size_t kIndexFrom = 16;
  // Stays empty until 16 entries exist, so the usual few networks cost no hashing.
  std::unordered_map<std::string, std::size_t> index;
  std::string_view key;
  for (bool first = true; r.next_key(first, key); first = false) {
    // Copied because the name is needed after the value has been read, and `key` is only a view
    // that further reading need not preserve.
    std::string network(key);
    r.colon();
    std::vector<InstanceAddress> addresses;
    Codec<std::vector<InstanceAddress>>::read(r, addresses);
    // One past the last entry stands for "not seen before"; the search below lowers it when the
    // name is found.
    std::size_t at = entries.size();
    if (entries.size() < kIndexFrom) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].first == network) at = i;
      }
    } else {
      // Runs once, on the first name read after 16 entries are held, and brings those entries into
      // the index. From then on each new name is added as it comes, so the index stays complete.
      if (index.empty()) {
        for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].first, i);
      }
      // The place stored for a new name is the one emplace_back is about to give it. If the name
      // is known, emplace changes nothing and `it` leads to its earlier place.
      auto [it, inserted] = index.emplace(network, entries.size());
      if (!inserted) at = it->second;
    }
    // For the names a, b, a the third gives `at` 0 with two entries held, so a's list is replaced
    // and the order stays a, b.
    if (at < entries.size()) {
      entries[at].second = std::move(addresses);
    } else {
      entries.emplace_back(std::move(network), std::move(addresses));
    }
  }
  v = AddressMap::from_unique(std::move(entries));
}

}  // namespace halvane::core::json

namespace halvane::model {

namespace json = core::json;

namespace {

// Keeps the key and the codec of one list together; `entry` writes the key into the open object
// and hands back the writer for its value.
template <class T>
void list_entry(CompactObject& obj, std::string_view key, const std::vector<T>& list) {
  json::Codec<std::vector<T>>::write(obj.entry(key), list);
}

// Reads one record where `reader` stands and turns a ReadError into an error result, dropping the
// partly filled value. Other exceptions, such as a failed allocation, pass through. It does not
// itself check that the text ends after the record.
template <class T>
core::Result<T> read_at(json::Reader& reader) {
  try {
    T value{};
    json::read_record(reader, value);
    return value;
  } catch (const json::ReadError& e) {
    return core::err(reader.error_text(e));
  }
}

}  // namespace

core::Result<SavedResult> parse_saved_result(std::string_view text) {
  return json::read_text<SavedResult>(text);
}

namespace {

// Counts what a PrettyWriter (or, with `pretty` false, a CompactWriter) writes, byte
// for byte, except the escapes inside strings (a string counts as its bytes and two
// quotes), so the count is at most a little short of the text. Only the lengths of
// strings are read, never their bytes.
class TextLength {
 public:
  // Must offer every call that the record templates make on a writer, and must follow the layout
  // of the real writers: a change of indentation or separators there has to be repeated here.
  explicit TextLength(bool pretty) : pretty_(pretty) {}
  std::size_t bytes() const { return bytes_; }

  void null() { bytes_ += 4; }
  void boolean(bool b) { bytes_ += b ? 4 : 5; }
  template <std::integral T>
  void integer(T v) {
    // The longest 64-bit integers take 20 characters with their sign, so to_chars cannot run out
    // of room here.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    bytes_ += static_cast<std::size_t>(r.ptr - buf);
  }
  void string(std::string_view s) { bytes_ += s.size() + 2; }

  void begin_object(std::size_t n) { open(n); }
  void end_object(std::size_t n) { close(n); }
  void begin_array(std::size_t n) { open(n); }
  void end_array(std::size_t n) { close(n); }
  void key(std::string_view k, bool first) { plain_key(k, first); }
  void plain_key(std::string_view k, bool first) {
    element(first);
    // For the key `id` this adds 6 bytes indented and 5 compact, on top of what element adds for
    // comma and line.
    bytes_ += k.size() + (pretty_ ? 4 : 3);  // the quotes, ':' and, indented, ' '
  }
  void element(bool first) {
    if (!first) ++bytes_;
    line();
  }

 private:
  // An empty object or array opens no level, so it counts as its two brackets with no line between
  // them.
  void open(std::size_t n) {
    ++bytes_;
    if (n) ++level_;
  }
  // The level drops before the line is counted, since the closing bracket stands at the outer
  // indentation. Indented {"a": null} counts 1 for the brace, 3 for the line, 5 for the key, 4 for
  // null, 1 for the last line and 1 for the brace: 15 bytes.
  void close(std::size_t n) {
    if (n) {
      --level_;
      line();
    }
    ++bytes_;
  }
  // A line break and two spaces a level: 7 bytes at level 3, none in compact text.
  void line() {
    if (pretty_) bytes_ += 1 + level_ * 2;
  }

  bool pretty_;
  std::size_t bytes_ = 0;
  std::size_t level_ = 0;
};

// Room for a measured text: the margin is for escapes, which the measure leaves out; a
// text with more of them still comes out whole, its buffer then grows once.
std::size_t with_escape_margin(std::size_t bytes) { return bytes + bytes / 256 + 64; }

// Calls f(name, list) for the 25 lists of an analysis, in the order of its records.
template <class F>
void for_each_named_list(const AnalysisView& r, F&& f) {
  // Names and order have to match the table of Record<AnalysisResult>, which reads them back. Each
  // call passes a different list type, so `f` must be generic.
  f("vpcs", r.vpcs);
  f("subnets", r.subnets);
  f("routing_tables", r.routing_tables);
  f("ports", r.ports);
  f("security_groups", r.security_groups);
  f("floating_ips", r.floating_ips);
  f("peerings", r.peerings);
  f("load_balancers", r.load_balancers);
  f("lb_members", r.lb_members);
  f("nat_gateways", r.nat_gateways);
  f("instances", r.instances);
  f("lb_listeners", r.lb_listeners);
  f("lb_pools", r.lb_pools);
  f("network_acls", r.network_acls);
  f("transit_hubs", r.transit_hubs);
  f("internet_gateways", r.internet_gateways);
  f("service_gateways", r.service_gateways);
  f("colocation_gateways", r.colocation_gateways);
  f("vpn_gateways", r.vpn_gateways);
  f("traffic_mirror_sessions", r.traffic_mirror_sessions);
  f("traffic_mirror_filter_groups", r.traffic_mirror_filter_groups);
  f("private_dns_zones", r.private_dns_zones);
  f("connectivity", r.connectivity);
  f("external_access", r.external_access);
  f("orphans", r.orphans);
}

template <class W, class List>
void write_list(W& w, const List& list) {
  json::Codec<std::remove_cvref_t<List>>::write(w, list);
}

// The whole-scan object: {"metadata": …, "result": {<the 25 lists>}}, as write_record
// lays out a SavedResult; indented, it is a saved file, compact, the scan's reply.
template <class W>
void write_whole_scan(W& w, const CheckMetadata& metadata, const AnalysisView& r) {
  w.begin_object(2);
  w.plain_key("metadata", true);
  json::write_record(w, metadata);
  w.plain_key("result", false);
  // The number of calls in for_each_named_list; a list added there has to raise it here and at the
  // matching end_object.
  w.begin_object(25);
  bool first = true;
  for_each_named_list(r, [&](std::string_view key, const auto& list) {
    w.plain_key(key, first);
    first = false;
    write_list(w, list);
  });
  w.end_object(25);
  w.end_object(2);
}

// The object of the named lists, in the order named.
template <class W>
void write_named_lists(W& w, const AnalysisView& r, std::span<const std::string_view> names) {
  // The count is taken from `names` before any is looked up, so each must be one of the 25 list
  // names.
  w.begin_object(names.size());
  bool first = true;
  for (const std::string_view name : names) {
    for_each_named_list(r, [&](std::string_view key, const auto& list) {
      // Every name is compared with all 25 keys, and the outer loop sets the order: asking for
      // `ports`, then `vpcs` gives them in that order. The cost is small beside writing the lists.
      if (key != name) return;
      w.plain_key(key, first);
      first = false;
      write_list(w, list);
    });
  }
  w.end_object(names.size());
}

// A compact text measured first, so its buffer is allocated once.
template <class Write>
std::string measured_compact(Write&& write) {
  // `write` is run twice, on the counter and on the real writer, so it must accept either type and
  // produce the same text both times.
  TextLength length(false);
  write(length);
  std::string out;
  core::reserve_large(out, with_escape_margin(length.bytes()));
  json::CompactWriter w(out);
  write(w);
  return out;
}

}  // namespace

std::string saved_result_to_pretty_json(const SavedResult& saved) {
  // The result becomes a view of `saved.result` on the way, so no record is copied.
  return saved_result_to_pretty_json(saved.metadata, saved.result);
}

std::string saved_result_to_pretty_json(const CheckMetadata& metadata, const AnalysisView& result) {
  // A buffer grown by doubling while it is written costs more than the writing itself
  // (every growth moves the text and touches fresh pages), so the text is measured
  // first.
  TextLength length(true);
  // Both passes must see the same data; the view's lists must not change between them.
  write_whole_scan(length, metadata, result);
  std::string out;
  core::reserve_large(out, with_escape_margin(length.bytes()));
  json::PrettyWriter w(out);
  write_whole_scan(w, metadata, result);
  return out;
}

bool write_saved_result_pieces(const CheckMetadata& metadata, const AnalysisView& result,
                               const std::function<bool(std::string_view)>& sink, std::size_t piece) {
  // Passes the text on to `sink` as it grows, so memory is bounded by about a piece and not by the
  // whole text, and no measuring pass is needed.
  json::Spill spill(piece, sink);
  // A piece of 65,536 bytes gets room for 81,920.
  std::string buffer;
  // An element may end a little past the piece size; the buffer rarely grows.
  buffer.reserve(piece + piece / 4);
  json::PrettyWriter w(buffer, 0, &spill);
  write_whole_scan(w, metadata, result);
  // Hands over what is still in the buffer after the last full piece; without it the end of the
  // text would be lost.
  return spill.finish(buffer);
}

std::string scan_reply_json(const CheckMetadata& metadata, const AnalysisView& result) {
  return measured_compact([&](auto& w) { write_whole_scan(w, metadata, result); });
}

std::string lists_reply_json(const AnalysisView& lists, std::span<const std::string_view> names) {
  return measured_compact([&](auto& w) { write_named_lists(w, lists, names); });
}

// For a result inside a larger text that the caller is already reading; parse_analysis_result
// takes a text of its own.
core::Result<AnalysisResult> read_analysis_result(json::Reader& reader) {
  return read_at<AnalysisResult>(reader);
}

core::Result<AnalysisResult> parse_analysis_result(std::string_view text) {
  return json::read_text<AnalysisResult>(text);
}

void write_metadata_entry(CompactObject& obj, const CheckMetadata& metadata) {
  json::write_record(obj.entry("metadata"), metadata);
}

void write_result_entry(CompactObject& obj, const AnalysisView& r) {
  // The inner object writes into the same string as `obj`, so nothing may be added to `obj` until
  // `inner` is closed.
  CompactObject inner(obj.entry("result").out());
  // These calls repeat the order of for_each_named_list, so a result has the same key order in
  // either way of writing.
  write_vpcs_entry(inner, r.vpcs);
  write_subnets_entry(inner, r.subnets);
  write_routing_tables_entry(inner, r.routing_tables);
  write_ports_entry(inner, r.ports);
  write_security_groups_entry(inner, r.security_groups);
  write_floating_ips_entry(inner, r.floating_ips);
  write_peerings_entry(inner, r.peerings);
  write_load_balancers_entry(inner, r.load_balancers);
  write_lb_members_entry(inner, r.lb_members);
  write_nat_gateways_entry(inner, r.nat_gateways);
  write_instances_entry(inner, r.instances);
  write_lb_listeners_entry(inner, r.lb_listeners);
  write_lb_pools_entry(inner, r.lb_pools);
  write_network_acls_entry(inner, r.network_acls);
  write_transit_hubs_entry(inner, r.transit_hubs);
  write_internet_gateways_entry(inner, r.internet_gateways);
  write_service_gateways_entry(inner, r.service_gateways);
  write_colocation_gateways_entry(inner, r.colocation_gateways);
  write_vpn_gateways_entry(inner, r.vpn_gateways);
  write_traffic_mirror_sessions_entry(inner, r.traffic_mirror_sessions);
  write_traffic_mirror_filter_groups_entry(inner, r.traffic_mirror_filter_groups);
  write_private_dns_zones_entry(inner, r.private_dns_zones);
  write_connectivity_entry(inner, r.connectivity);
  write_external_access_entry(inner, r.external_access);
  write_orphans_entry(inner, r.orphans);
  // Writes the closing brace of the inner object; the outer one is left open for the caller.
  inner.close();
}

// From here on, one function for each list, so that a caller can put single lists into a reply of
// its own. The keys have to stay those of Record<AnalysisResult>.
void write_vpcs_entry(CompactObject& obj, const std::vector<VPC>& list) {
  list_entry(obj, "vpcs", list);
}
void write_subnets_entry(CompactObject& obj, const std::vector<Subnet>& list) {
  list_entry(obj, "subnets", list);
}
void write_routing_tables_entry(CompactObject& obj, const std::vector<RoutingTable>& list) {
  list_entry(obj, "routing_tables", list);
}
void write_ports_entry(CompactObject& obj, const std::vector<Port>& list) {
  list_entry(obj, "ports", list);
}
void write_security_groups_entry(CompactObject& obj, const std::vector<SecurityGroup>& list) {
  list_entry(obj, "security_groups", list);
}
void write_floating_ips_entry(CompactObject& obj, const std::vector<FloatingIP>& list) {
  list_entry(obj, "floating_ips", list);
}
void write_peerings_entry(CompactObject& obj, const std::vector<Peering>& list) {
  // Goes through the function for the bare array, so the entry and the separate text cannot drift
  // apart.
  write_peerings_json(obj.entry("peerings").out(), list);
}
void write_load_balancers_entry(CompactObject& obj, const std::vector<LoadBalancer>& list) {
  list_entry(obj, "load_balancers", list);
}
void write_lb_members_entry(CompactObject& obj, const std::vector<LBMember>& list) {
  list_entry(obj, "lb_members", list);
}
void write_nat_gateways_entry(CompactObject& obj, const std::vector<NATGateway>& list) {
  list_entry(obj, "nat_gateways", list);
}
void write_instances_entry(CompactObject& obj, const std::vector<Instance>& list) {
  list_entry(obj, "instances", list);
}
void write_lb_listeners_entry(CompactObject& obj, const std::vector<LBListener>& list) {
  list_entry(obj, "lb_listeners", list);
}
void write_lb_pools_entry(CompactObject& obj, const std::vector<LBPool>& list) {
  list_entry(obj, "lb_pools", list);
}
void write_network_acls_entry(CompactObject& obj, const std::vector<NetworkACL>& list) {
  list_entry(obj, "network_acls", list);
}
void write_transit_hubs_entry(CompactObject& obj, const std::vector<TransitHub>& list) {
  list_entry(obj, "transit_hubs", list);
}
void write_internet_gateways_entry(CompactObject& obj, const std::vector<InternetGateway>& list) {
  list_entry(obj, "internet_gateways", list);
}
void write_service_gateways_entry(CompactObject& obj, const std::vector<ServiceGateway>& list) {
  list_entry(obj, "service_gateways", list);
}
void write_colocation_gateways_entry(CompactObject& obj,
                                     const std::vector<ColocationGateway>& list) {
  list_entry(obj, "colocation_gateways", list);
}
void write_vpn_gateways_entry(CompactObject& obj, const std::vector<VPNGateway>& list) {
  list_entry(obj, "vpn_gateways", list);
}
void write_traffic_mirror_sessions_entry(CompactObject& obj,
                                         const std::vector<TrafficMirrorSession>& list) {
  list_entry(obj, "traffic_mirror_sessions", list);
}
void write_traffic_mirror_filter_groups_entry(CompactObject& obj,
                                              const std::vector<TrafficMirrorFilterGroup>& list) {
  list_entry(obj, "traffic_mirror_filter_groups", list);
}
void write_private_dns_zones_entry(CompactObject& obj, const std::vector<PrivateDNSZone>& list) {
  list_entry(obj, "private_dns_zones", list);
}
void write_connectivity_entry(CompactObject& obj, const std::vector<ConnCheckResult>& list) {
  // Shares its writing with the bare array form, as the peerings do.
  write_conn_check_result(obj.entry("connectivity").out(), list);
}
void write_external_access_entry(CompactObject& obj, const std::vector<ExternalAccess>& list) {
  list_entry(obj, "external_access", list);
}
void write_orphans_entry(CompactObject& obj, const std::vector<OrphanResource>& list) {
  list_entry(obj, "orphans", list);
}

void write_instance_addresses_entry(CompactObject& obj, const AddressMap& addresses) {
  // Writes the address map of one instance alone, in the form it has inside an Instance record.
  json::Codec<AddressMap>::write(obj.entry("addresses"), addresses);
}

// Adds to the end of `out` and does not clear it, which write_peerings_entry needs: its string
// already holds the object begun before.
void write_peerings_json(std::string& out, const std::vector<Peering>& list) {
  json::CompactWriter w(out);
  json::Codec<std::vector<Peering>>::write(w, list);
}

// Appends likewise; on an empty string the outcome is a complete JSON array, [] for an empty list.
void write_conn_check_result(std::string& out, const std::vector<ConnCheckResult>& list) {
  json::CompactWriter w(out);
  json::Codec<std::vector<ConnCheckResult>>::write(w, list);
}

}  // namespace halvane::model
