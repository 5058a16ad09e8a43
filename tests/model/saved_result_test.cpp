// Whole scans: the saved file and the compact reply byte for byte (golden files), the
// entry protocol of replies, seeded random round trips checked against nlohmann-json,
// every-prefix truncation and the particulars of single records the tables do not
// cover (status forms, the addresses map).

#include "model_test_support.h"

#include <cstdlib>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>

namespace halvane::model {
namespace {

using testing::compact_reply;
using testing::message_of;
using testing::ordered_json;

// One scan that fills every list, with texts that need escapes, non-ASCII letters,
// negative and extreme integers, optional fields with and without values.
SavedResult fixture() {
  SavedResult s;
  // These brace lists fill the structs by position, so a field added or moved in the model shifts
  // the values here. Two neighbouring fields of type string would swap without a compile error and
  // show up only in the golden files.
  s.metadata = {"tenant-1", "Proj \"Alpha\"", "eu-west-0", "public",
                "2024-05-01T10:00:00.123456700+00:00", "", "2.0"};
  AnalysisResult& r = s.result;
  // The second VPC has nothing but an id, which keeps empty strings apart from absent values: an
  // empty string is written as "", not as null.
  r.vpcs = {{"vpc-1", "main", "10.0.0.0/16", "OK", "tenant-1"}, {"vpc-2", "", "", "", ""}};
  r.subnets = {{"sub-1", "vpc-1", "web", "10.0.1.0/24", "10.0.1.1", "tenant-1"}};
  r.routing_tables = {{"rt-1", "default", "vpc-1", {"sub-1", "sub-2"},
                       {{"0.0.0.0/0", "igw-1", "internet"}, {"10.1.0.0/16", "pcx-1", ""}},
                       true, "igw-1"},
                      {"rt-2", "empty", "vpc-2", {}, {}, false, ""}};
  r.ports = {{"port-1", "net-1", "vm-1", "compute:az1", "fa:16:3e:00:00:01",
              {{"sub-1", "10.0.1.10"}}, {"sg-1"}},
             {"port-2", "net-1", "", "", "", {}, {}}};
  // The description holds a tab, which must be escaped, and a slash and an accented letter. The
  // two rules swap which optional fields are absent, and their ports run from -1 to 2147483647,
  // the largest 32-bit signed integer.
  r.security_groups = {{"sg-1", "web", "tab\there/slash é", {
                            {"rule-1", "ingress", "tcp", 80, 443, "0.0.0.0/0", std::nullopt},
                            {"rule-2", "egress", std::nullopt, -1, 2147483647, std::nullopt, "sg-1"}},
                        "tenant-1"}};
  r.floating_ips = {{"fip-1", "203.0.113.5", "port-1", "10.0.1.10", "ACTIVE", "tenant-1"},
                    {"fip-2", "203.0.113.6", std::nullopt, std::nullopt, "DOWN", ""}};
  r.peerings = {{"pcx-1", "to-b", "vpc-1", "vpc-9", "ACTIVE", "tenant-1"}};
  // The listeners are filled and the pools left empty, so one record shows both layouts of a
  // nested list.
  r.load_balancers = {{"lb-1", "front", "10.0.1.100", "sub-1", "ACTIVE", "ONLINE", {"ls-1", "ls-2"}, {}}};
  r.lb_members = {{"m-1", "10.0.1.10", 8080, "sub-1", "pool-1", "ONLINE"},
                  {"m-2", "10.0.1.11", -1, std::nullopt, "", ""}};
  r.nat_gateways = {{"nat-1", "nat", "vpc-1", "sub-1", "198.51.100.1", "ACTIVE"}};
  // The first network name has quotes and a backslash, so escaping is tested on keys as well as on
  // values. It stands before "net-a" though it would sort after it, so a map that sorted its keys
  // would change the written text.
  r.instances = {{"vm-1", "web-1", "ACTIVE",
                  AddressMap{{"net \"b\"\\", {{"10.0.1.10", 4, "fixed"}, {"203.0.113.5", 4, "floating"}}},
                             {"net-a", {}}},
                  "tenant-1", "img-1", "Ubuntu 22.04", "ubuntu", "22.04"},
                 {"vm-2", "db", "SHUTOFF", {}, "", "", "", "", ""}};
  r.lb_listeners = {{"ls-1", "https", "HTTPS", 443, "lb-1", "pool-1", "ONLINE", "cert", "a.example, b.example",
                     "2025-01-31"}};
  r.lb_pools = {{"pool-1", "pool", "HTTP", "ROUND_ROBIN", "lb-1", "ls-1", "ONLINE"}};
  // The two rules fill opposite pairs of the four optional integers: the first has 22 and 22 in
  // the last pair, the second 1 and 65535 in the first pair. Writing one pair under the other's
  // keys would therefore change the golden text.
  r.network_acls = {{"acl-1", "acl", {
                         {"ar-1", "acl-1", "tcp", "0.0.0.0/0", "10.0.1.0/24", std::nullopt, std::nullopt, 22, 22,
                          "allow", 1},
                         {"ar-2", "acl-1", std::nullopt, "0.0.0.0/0", "0.0.0.0/0", 1, 65535, std::nullopt,
                          std::nullopt, "deny", -5}},
                     {{"acl-1", "sub-1"}}, "tenant-1"}};
  // The second attachment names hub th-9 although it is held by th-1. The round trip must keep
  // that text as given and not replace it with the id of the enclosing record.
  r.transit_hubs = {{"th-1", "hub", {{"att-1", "th-1", "vpc-1", "sub-1"}, {"att-2", "th-9", "vpc-2", ""}}, ""}};
  r.internet_gateways = {{"igw-1", "igw", "ext-net", "rt-1", "available", "tenant-1"}};
  r.service_gateways = {{"svc-1", "svc", "vpc-1", "sub-1", "ok", ""}};
  r.colocation_gateways = {{"col-1", "col", "vpc-1", "ok", ""}};
  r.vpn_gateways = {{"vpn-1", "vpn", "vpc-1", "sub-1", "up", "tenant-1"}};
  r.traffic_mirror_sessions = {{"tm-1", "mirror", "on", ""}};
  r.traffic_mirror_filter_groups = {{"tf-1", "filter", ""}};
  r.private_dns_zones = {{"dz-1", "corp.internal.", "ACTIVE", "tenant-1"}};
  // Set by member name, not by position, so that the fields left alone keep their defaults. The
  // second result below relies on the same.
  ConnCheckResult c;
  c.source_instance = "web-1";
  c.target_instance = "[External] 8.8.8.8";
  c.source_ip = "10.0.1.10";
  c.target_ip = "8.8.8.8";
  c.status = ConnectivityStatus::NoRoute;
  c.check_type = "outbound";
  c.igw_ok = true;
  c.nacl_ingress_ok = false;
  c.protocol = "tcp";
  // One above the largest 16-bit value: a port squeezed into 16 bits on the way would come back as
  // 0.
  c.port = 65536;
  c.details = {"step 1", "line\nbreak \x01"};
  c.issues = {"no route"};
  // Only the two names, the two addresses and the status are set. The reachability test spells out
  // this record's reply, so it also pins the default of the other fields.
  ConnCheckResult d;
  d.source_instance = "a";
  d.target_instance = "b";
  d.source_ip = "1";
  d.target_ip = "2";
  d.status = ConnectivityStatus::Isolated;
  // The order matters to other code here: the reachability test takes index 1 for the record with
  // defaults, and small_fixture drops index 1 to keep the filled one.
  r.connectivity = {c, d};
  r.external_access = {{"web-1", "vm-1", "203.0.113.5", "nat (198.51.100.1)", std::nullopt, "IN/OUT"},
                       {"db", "vm-2", std::nullopt, std::nullopt, std::nullopt, "NONE"}};
  r.orphans = {{"Floating IP", "fip-2", "not bound to a port", ""},
               {"Network Interface", "port-2", "no device", "unowned"}};
  return s;
}

// With HALVANE_UPDATE_GOLDEN set, a golden file is rewritten from `current` (review
// the diff before keeping it).
// The fixture with one element per list: every record and every field kind, in a
// text short enough to be cut at every byte.
SavedResult small_fixture() {
  SavedResult s = fixture();
  // The size check leaves an empty list empty, because resize(1) on it would add a default record.
  // Lists inside the kept records are not cut, so the routing table still has its two routes.
  auto first = [](auto& list) {
    if (list.size() > 1) list.resize(1);
  };
  AnalysisResult& r = s.result;
  first(r.vpcs), first(r.routing_tables), first(r.ports), first(r.floating_ips), first(r.lb_members);
  first(r.instances), first(r.transit_hubs), first(r.external_access), first(r.orphans);
  // Keeps the result that has details, issues, a protocol and a port, and drops the one made
  // mostly of defaults.
  r.connectivity.erase(r.connectivity.begin() + 1);
  return s;
}

// Returns the stored text to compare with. The path starts at the source directory given at build
// time, so the test does not depend on the directory it is run from.
std::string golden(const std::string& name, const std::string& current) {
  const std::string path = std::string(HALVANE_SOURCE_DIR) + "/tests/model/golden/" + name;
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before it is opened again below. In this mode the comparison sees what was just written.
  // Binary mode here and on reading keeps line ends untouched, which a byte for byte check needs.
  if (std::getenv("HALVANE_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << current;
  // If the file cannot be opened, the result is an empty string, so the caller's comparison fails
  // and shows the whole expected text.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SavedResultGolden, IndentedFileIsByteExact) {
  std::string text = saved_result_to_pretty_json(fixture());
  const std::string file = golden("saved_result.json", text);
  EXPECT_EQ(text, file);
  // Checks the stored file itself against a second writer, so a golden file rewritten from wrong
  // output does not pass merely by agreeing with the code that made it. The ordered variant is
  // needed because plain nlohmann objects sort their keys.
  EXPECT_EQ(ordered_json::parse(file).dump(2), file) << "nlohmann lays it out alike";
  auto back = parse_saved_result(file);
  ASSERT_TRUE(back.ok()) << back.error();
  // Byte equality shows that writing is stable; this shows that reading loses nothing, since a
  // field skipped by both the writer and the reader would differ from the fixture here.
  EXPECT_TRUE(*back == fixture());
}

TEST(SavedResultGolden, CompactReplyIsByteExact) {
  std::string text = compact_reply(fixture());
  EXPECT_EQ(text, golden("compact_reply.json", text));
  auto back = parse_saved_result(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == fixture());
}

TEST(SavedResultLayout, EmptyAnalysisHoldsAll25KeysAsEmptyLists) {
  SavedResult s;
  s.metadata = {"t", "", "r", "gov", "ts", "", "2.0"};
  std::string pretty = saved_result_to_pretty_json(s);
  std::istringstream lines(pretty);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  // Counted in the order written: the opening brace, the metadata key, its 7 fields, its closing
  // brace, the result key, the 25 lists, and two closing braces, which makes 38 lines. The lists
  // thus take indexes 11 to 35, and a new list moves the indexes checked below.
  ASSERT_EQ(all.size(), 1u + 1 + 7 + 1 + 1 + 25 + 1 + 1);
  EXPECT_EQ(all[0], "{");
  EXPECT_EQ(all[1], "  \"metadata\": {");
  EXPECT_EQ(all[2], "    \"tenant_id\": \"t\",");
  EXPECT_EQ(all[8], "    \"app_version\": \"2.0\"");
  EXPECT_EQ(all[9], "  },");
  EXPECT_EQ(all[10], "  \"result\": {");
  EXPECT_EQ(all[11], "    \"vpcs\": [],");
  EXPECT_EQ(all[35], "    \"orphans\": []");
  EXPECT_EQ(all[36], "  }");
  EXPECT_EQ(all[37], "}");
  // The text ends with the closing brace itself. A line break added at the end would also make it
  // differ from nlohmann's layout.
  EXPECT_NE(pretty.back(), '\n');
  EXPECT_EQ(pretty.find('\r'), std::string::npos);
  const std::string start =
      R"({"metadata":{"tenant_id":"t","project_name":"","region":"r","cloud_type":"gov","timestamp":"ts",)"
      R"("console_url":"","app_version":"2.0"},"result":{"vpcs":[],"subnets":[],)";
  // Only the beginning is compared, enough to pin the order of the two parts, the absence of
  // spaces and the form of an empty list.
  EXPECT_EQ(compact_reply(s).substr(0, start.size()), start);
}

TEST(SavedResultLayout, ListElementsStandAtTheirLevels) {
  // The line break at the start of the searched texts makes the indentation exact: with two spaces
  // more or fewer, the text is not found. Lists stand at 4 spaces, their records at 6, the fields
  // at 8 and the items of a nested list at 10.
  std::string pretty = saved_result_to_pretty_json(fixture());
  EXPECT_NE(pretty.find("\n    \"vpcs\": [\n      {\n        \"id\": \"vpc-1\","), std::string::npos);
  EXPECT_NE(pretty.find("\n        \"subnet_ids\": [\n          \"sub-1\",\n          \"sub-2\"\n        ],"),
            std::string::npos);
  // Comes from the second routing table: an empty list stays on one line inside a record too, with
  // no line break between the brackets.
  EXPECT_NE(pretty.find("\n        \"routes\": [],"), std::string::npos);
}

// --- Entry protocol ---------------------------------------------------------------

// A buffer grown while it is written moves the text at every growth; the indented
// text is measured first and written into one buffer of about its own size.
TEST(SavedResultLayout, IndentedTextFillsOneBufferOfItsMeasuredSize) {
  SavedResult big = fixture();
  for (int i = 0; i < 12; ++i) {
    auto& r = big.result;
    r.connectivity.insert(r.connectivity.end(), r.connectivity.begin(), r.connectivity.end());
    r.routing_tables.insert(r.routing_tables.end(), r.routing_tables.begin(), r.routing_tables.end());
  }
  const std::string pretty = saved_result_to_pretty_json(big);
  // Makes sure the bound below says something. For a text of 1,000,000 bytes it allows 7812 + 64 =
  // 7876 spare bytes, far less than a buffer that grows by doubling would usually leave.
  ASSERT_GT(pretty.size(), 1'000'000u);
  EXPECT_LE(pretty.capacity(), pretty.size() + pretty.size() / 128 + 64) << pretty.size();
  EXPECT_EQ(ordered_json::parse(pretty).dump(2), pretty);

  // Escapes are what the measure leaves out: a text made mostly of them still comes out
  // whole.
  SavedResult escapes;
  escapes.result.vpcs.assign(2000, VPC{"\x01\x02", std::string(40, '\x1f'), "\"\"", "\n\r", "\t"});
  const std::string text = saved_result_to_pretty_json(escapes);
  EXPECT_EQ(ordered_json::parse(text).dump(2), text);
  auto back = parse_saved_result(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == escapes);
}

// A saved file of a large project is written in pieces as its text is made, never held
// whole: the pieces, joined, are exactly the whole text, in order, each at least the
// asked size but the last, and a sink that fails takes nothing more.
TEST(SavedResultLayout, TextInPiecesIsTheWholeText) {
  SavedResult big = fixture();
  for (int i = 0; i < 8; ++i) {
    auto& r = big.result;
    r.connectivity.insert(r.connectivity.end(), r.connectivity.begin(), r.connectivity.end());
  }
  const SavedResult small = small_fixture();
  SavedResult escapes;
  // The same record as in the buffer test, here to see that escapes stay whole when the text is
  // split: a piece boundary that lost or repeated part of one would show in the joined text.
  escapes.result.vpcs.assign(300, VPC{"\x01\x02", std::string(40, '\x1f'), "\"\"", "\n\r", "\t"});
  // The cases hold the scans by reference, so the three scans must be declared before this table
  // and outlive the loop.
  struct Case {
    const char* name;
    const SavedResult& saved;
    std::size_t piece;
  } cases[] = {
      {"one byte", small, 1},
      {"odd size", big, 1000},
      {"escapes", escapes, 512},
      {"default piece, several", big, kSavedTextPiece / 64},
      {"larger than the text", small, kSavedTextPiece},
  };
  for (const auto& c : cases) {
    const std::string whole = saved_result_to_pretty_json(c.saved);
    std::vector<std::string> pieces;
    // The sink copies the view into a string of its own, so the checks after the call do not
    // depend on the writer keeping its buffer. Returning true asks for more.
    const bool taken = write_saved_result_pieces(c.saved.metadata, c.saved.result, [&](std::string_view p) {
      pieces.emplace_back(p);
      return true;
    }, c.piece);
    EXPECT_TRUE(taken) << c.name;
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // The last piece carries whatever is left and may be shorter than asked. When the asked size
      // exceeds the text, as in the final case, there is just that one piece and this check does
      // not run.
      if (i + 1 < pieces.size()) {
        EXPECT_GE(pieces[i].size(), c.piece) << c.name << " piece " << i;
      }
      // Holds for the last piece as well: when the text ends exactly at a piece boundary, no empty
      // piece may follow.
      EXPECT_FALSE(pieces[i].empty()) << c.name << " piece " << i;
      joined += pieces[i];
    }
    EXPECT_EQ(joined, whole) << c.name;
  }

  // The sink refuses its third piece. The count must stay at 3, which also rules out a final call
  // that hands over the remainder after the refusal, and the refusal must reach the caller as
  // false.
  int calls = 0;
  const bool taken = write_saved_result_pieces(big.metadata, big.result, [&](std::string_view) {
    ++calls;
    return calls < 3;
  }, 4096);
  EXPECT_FALSE(taken);
  EXPECT_EQ(calls, 3);
}

// The scan's reply is the entry protocol's text, written into one buffer measured first.
TEST(ReplyEntries, WholeScanReplyIsTheEntriesTextInOneBuffer) {
  SavedResult big = fixture();
  for (int i = 0; i < 12; ++i) {
    auto& r = big.result;
    r.connectivity.insert(r.connectivity.end(), r.connectivity.begin(), r.connectivity.end());
  }
  SavedResult escapes;
  escapes.result.vpcs.assign(2000, VPC{"\x01\x02", std::string(40, '\x1f'), "\"\"", "\n\r", "\t"});
  // Puts multi-byte letters and quotes into the metadata too, since the reply's measure has to
  // cover both parts and not just the lists.
  escapes.metadata.project_name = "프로젝트 \"따옴표\"";
  for (const SavedResult* s : {&big, &escapes}) {
    // Builds the expected text by hand through the entry writers. The object must be closed before
    // the comparison, since that is what ends the text.
    std::string entries;
    CompactObject obj(entries);
    write_metadata_entry(obj, s->metadata);
    write_result_entry(obj, s->result);
    obj.close();
    const std::string reply = scan_reply_json(s->metadata, s->result);
    EXPECT_EQ(reply, entries);
    // The size bound is checked for the large scan alone. The other is mostly escapes, whose extra
    // length the measure does not count, so its buffer may well have grown.
    if (s == &big) {
      ASSERT_GT(reply.size(), 1'000'000u);
      EXPECT_LE(reply.capacity(), reply.size() + reply.size() / 128 + 64) << reply.size();
    }
  }
}

// A refresh answers some lists by name: the same text as their entry writers, in the
// order named.
TEST(ReplyEntries, NamedListsAreTheirEntriesInTheOrderNamed) {
  // A named copy, because the functions in the table capture it by reference and run later, in the
  // loop.
  const AnalysisResult r = fixture().result;
  using Names = std::vector<std::string_view>;
  struct Case {
    Names names;
    std::function<void(CompactObject&)> entries;
  } cases[] = {
      {{}, [](CompactObject&) {}},
      {{"load_balancers", "lb_listeners", "lb_pools", "lb_members"},
       [&](CompactObject& o) {
         write_load_balancers_entry(o, r.load_balancers);
         write_lb_listeners_entry(o, r.lb_listeners);
         write_lb_pools_entry(o, r.lb_pools);
         write_lb_members_entry(o, r.lb_members);
       }},
      {{"connectivity", "vpcs", "peerings", "orphans"},
       [&](CompactObject& o) {
         write_connectivity_entry(o, r.connectivity);
         write_vpcs_entry(o, r.vpcs);
         write_peerings_entry(o, r.peerings);
         write_orphans_entry(o, r.orphans);
       }},
  };
  // The first case names no list, so an empty object is expected and not an empty text. The last
  // names its lists in an order other than that of the saved file, so a reply that walked the
  // lists in file order would fail.
  for (const auto& c : cases) {
    std::string expected;
    CompactObject obj(expected);
    c.entries(obj);
    obj.close();
    EXPECT_EQ(lists_reply_json(r, c.names), expected);
  }
}

TEST(ReplyEntries, CommaOnlyAfterAnEarlierEntry) {
  const AnalysisResult r = fixture().result;
  std::string out;
  CompactObject obj(out);
  write_vpcs_entry(obj, {});
  // A plain entry between two lists: the comma depends on the object's own state, so writers of
  // different kinds can be mixed freely in one reply.
  obj.entry("status").string("ok");
  write_nat_gateways_entry(obj, {});
  obj.close();
  EXPECT_EQ(out, R"({"vpcs":[],"status":"ok","nat_gateways":[]})");

  std::string lb;
  CompactObject reply(lb);
  write_load_balancers_entry(reply, {});
  write_lb_listeners_entry(reply, {});
  write_lb_pools_entry(reply, {});
  write_lb_members_entry(reply, {});
  reply.close();
  EXPECT_EQ(lb, R"({"load_balancers":[],"lb_listeners":[],"lb_pools":[],"lb_members":[]})");

  // The bare array has no key and no object around it. The entry further down must be the same
  // array behind its key, so the two ways of answering peerings cannot drift apart.
  std::string peers;
  write_peerings_json(peers, r.peerings);
  EXPECT_EQ(peers, R"([{"id":"pcx-1","name":"to-b","local_vpc_id":"vpc-1","peer_vpc_id":"vpc-9",)"
                   R"("state":"ACTIVE","tenant_id":"tenant-1"}])");
  std::string entry;
  CompactObject pe(entry);
  write_peerings_entry(pe, r.peerings);
  pe.close();
  EXPECT_EQ(entry, "{\"peerings\":" + peers + "}");
  // Both writers append to the string they are given. If the second cleared it first, the result
  // would be one pair of brackets, not two.
  std::string none;
  write_peerings_json(none, {});
  write_conn_check_result(none, {});
  EXPECT_EQ(none, "[][]");
}

TEST(ReplyEntries, InstanceDetailAddressesFollowTheStatus) {
  std::string out;
  CompactObject obj(out);
  obj.entry("status").string("ACTIVE");
  // The scan is a temporary that lives until the end of this statement, so the writer may read the
  // addresses, but nothing may keep a reference to them afterwards.
  write_instance_addresses_entry(obj, fixture().result.instances[0].addresses);
  obj.close();
  EXPECT_EQ(out,
            R"({"status":"ACTIVE","addresses":{"net \"b\"\\":[{"addr":"10.0.1.10","version":4,"OS-EXT-IPS:type":"fixed"},)"
            R"({"addr":"203.0.113.5","version":4,"OS-EXT-IPS:type":"floating"}],"net-a":[]}})");
}

TEST(ReplyEntries, ReachabilityReplyIsTheBareArray) {
  std::string out;
  // The second result has just its five set fields, so the expected text lists the defaults: an
  // internal check, both nacl flags true, the other flags false, null for protocol and port, and
  // three empty lists.
  write_conn_check_result(out, {fixture().result.connectivity[1]});
  EXPECT_EQ(out,
            R"([{"source_instance":"a","target_instance":"b","source_ip":"1","target_ip":"2","status":"ISOLATED",)"
            R"("check_type":"internal","igw_ok":false,"access_route_ok":false,"route_ok":false,)"
            R"("nacl_egress_ok":true,"nacl_ingress_ok":true,"sg_egress_ok":false,"sg_ingress_ok":false,)"
            R"("protocol":null,"port":null,"details":[],"issues":[],"recommendations":[]}])");
}

// --- Particulars ------------------------------------------------------------------

std::string with_connectivity_status(const std::string& status) {
  // The record holds the five keys given here and no others. That the accepted cases parse shows
  // the remaining fields may be absent. The status is pasted in as raw JSON, so the caller must
  // supply its own quotes.
  return testing::saved_with(testing::result_with(
      "connectivity",
      R"([{"source_instance":"a","target_instance":"b","source_ip":"1","target_ip":"2","status":)" + status +
          "}]"));
}

TEST(ConnectivityStatusForm, ReadFromANameOrAOneMemberObject) {
  // An empty `read` marks a case that must be refused, and only then is `message` compared.
  struct Case {
    std::string json;
    std::optional<ConnectivityStatus> read;
    std::string message;
  };
  const std::string kVariants = "expected one of `FULL`, `PARTIAL`, `BLOCKED`, `NO_ROUTE`, `ISOLATED`";
  const std::vector<Case> cases = {
      {R"("FULL")", ConnectivityStatus::Full, ""},
      {R"("PARTIAL")", ConnectivityStatus::Partial, ""},
      {R"("\u0042LOCKED")", ConnectivityStatus::Blocked, ""},
      {R"("NO_ROUTE")", ConnectivityStatus::NoRoute, ""},
      {R"({"ISOLATED":null})", ConnectivityStatus::Isolated, ""},
      {R"( { "FULL" : null } )", ConnectivityStatus::Full, ""},
      {R"("full")", std::nullopt, "unknown variant `full`, " + kVariants},
      {R"({"Full":null})", std::nullopt, "unknown variant `Full`, " + kVariants},
      {R"({"FULL":null,"PARTIAL":null})", std::nullopt, "expected value"},
      {R"({"BLOCKED":1})", std::nullopt, "invalid type: integer `1`, expected null"},
      {R"({"BLOCKED":[]})", std::nullopt, "invalid type: sequence, expected null"},
      {R"({})", std::nullopt, "expected value"},
      {"null", std::nullopt, "expected value"},
      {"3", std::nullopt, "expected value"},
      {"true", std::nullopt, "expected value"},
      {R"(["FULL"])", std::nullopt, "expected value"},
  };
  for (const Case& c : cases) {
    auto r = parse_saved_result(with_connectivity_status(c.json));
    if (c.read) {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
      EXPECT_EQ(r->result.connectivity.at(0).status, *c.read) << c.json;
      std::string out;
      write_conn_check_result(out, r->result.connectivity);
      // Whichever form was read, the plain name is written back: {"ISOLATED":null} comes out as
      // "ISOLATED".
      EXPECT_NE(out.find("\"status\":\"" + std::string(to_string(*c.read)) + "\""), std::string::npos);
    } else {
      EXPECT_EQ(message_of(r), c.message) << c.json;
    }
  }
}

// The addresses are pasted in as raw JSON text, so callers can pass repeated keys and values of
// the wrong type, which a map in memory could not express.
std::string instance_with_addresses(const std::string& addresses) {
  return testing::saved_with(testing::result_with(
      "instances", R"([{"id":"i","name":"n","status":"s","addresses":)" + addresses + "}]"));
}

TEST(InstanceAddresses, NetworkGivenTwiceKeepsTheLaterListInItsPlace) {
  // The later "b" replaces the earlier list and is not joined to it: the result has 2 addresses,
  // not 3. Its place stays the first, ahead of "a". The entry ["3",6] is the positional form of an
  // address, with the trailing type left out.
  auto r = parse_saved_result(instance_with_addresses(
      R"({"b":[{"addr":"1"}],"a":[],"b":[{"addr":"2"},["3",6]]})"));
  ASSERT_TRUE(r.ok()) << r.error();
  const AddressMap& m = r->result.instances[0].addresses;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->first, "b");
  EXPECT_EQ(m.find("b")->size(), 2u);
  EXPECT_EQ(m.find("b")->at(1).addr, "3");
  EXPECT_EQ(m.find("b")->at(1).version, 6);
  EXPECT_TRUE(m.find("a")->empty());
  // The same data always writes the same text: networks in the order first read.
  EXPECT_EQ(compact_reply(*r), compact_reply(*parse_saved_result(compact_reply(*r))));
  EXPECT_NE(compact_reply(*r).find(R"("addresses":{"b":[)"), std::string::npos);
}

TEST(InstanceAddresses, ManyNetworksWithRepeatsStayLinear) {
  // 20000 distinct names are followed by 10000 repeats of the even ones. Finding a name by walking
  // the entries would take about 200 million comparisons for the first part alone, so a lookup of
  // that kind shows as a very slow test.
  std::string a = "{";
  const int kNetworks = 20000;
  for (int i = 0; i < kNetworks; ++i) a += "\"n" + std::to_string(i) + "\":[],";
  for (int i = 0; i < kNetworks; i += 2) a += "\"n" + std::to_string(i) + "\":[{}],";
  // Turns the comma after the last entry into the closing brace. Both loops leave such a comma, so
  // this must come after them.
  a.back() = '}';
  auto r = parse_saved_result(instance_with_addresses(a));
  ASSERT_TRUE(r.ok()) << r.error();
  const AddressMap& m = r->result.instances[0].addresses;
  ASSERT_EQ(m.size(), static_cast<std::size_t>(kNetworks));
  // The even names were given again with one address, so n0 has the later list. n1 came once and
  // keeps its empty one. Repeats add no entry and move none, which is why position 17 still holds
  // n17.
  EXPECT_EQ(m.find("n0")->size(), 1u);
  EXPECT_EQ(m.find("n1")->size(), 0u);
  EXPECT_EQ((m.begin() + 17)->first, "n17");
}

TEST(InstanceAddresses, ValuesMustBeAMapOfLists) {
  // The checks go one level deeper at a time: the map, the list of a network, the address, and a
  // field inside it. A positional address fails at its first wrong field, so [1,2,3,4] reports the
  // integer and not its length, while ["a",2,"c","d"] fills three fields and fails on the fourth.
  EXPECT_EQ(message_of(parse_saved_result(instance_with_addresses("null"))),
            "invalid type: null, expected a map");
  EXPECT_EQ(message_of(parse_saved_result(instance_with_addresses(R"({"n":{}})"))),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(message_of(parse_saved_result(instance_with_addresses(R"({"n":[1]})"))),
            "invalid type: integer `1`, expected struct InstanceAddress");
  EXPECT_EQ(message_of(parse_saved_result(instance_with_addresses(R"({"n":[[1,2,3,4]]})"))),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(message_of(parse_saved_result(instance_with_addresses(R"({"n":[["a",2,"c","d"]]})"))),
            "trailing characters");
  // Written back, an unusual spelling of the type key is an unknown key.
  auto r = parse_saved_result(instance_with_addresses(R"({"":[{"os-ext-ips:type":"x","OS_EXT_IPS:type":"y"}]})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->result.instances[0].addresses.find("")->at(0), InstanceAddress{});
}

TEST(SavedResultText, WholeTextRules) {
  const std::string text = saved_result_to_pretty_json(fixture());
  // Whitespace is allowed on both sides of the value, but any other text after it is refused, even
  // a complete second value. A byte order mark is not whitespace, so it fails at column 1.
  EXPECT_TRUE(parse_saved_result(" \n" + text + "\n\r\t ").ok());
  EXPECT_EQ(message_of(parse_saved_result(text + "{}")), "trailing characters");
  EXPECT_EQ(message_of(parse_saved_result(text + "\n}")), "trailing characters");
  EXPECT_EQ(parse_saved_result("\xEF\xBB\xBF" + text).error(), "expected value at line 1 column 1");
  EXPECT_EQ(message_of(parse_saved_result("{}")), "missing field `metadata`");
  // The unknown key's value is skipped as a whole, so a "result" nested inside it does not count
  // as the scan's own.
  EXPECT_EQ(message_of(parse_saved_result(R"({"x":{"result":1}})")), "missing field `metadata`");
  // A record may also be given as an array of its fields in order. It then needs both parts, and
  // the message tells how many were found.
  EXPECT_EQ(message_of(parse_saved_result("[]")), "invalid length 0, expected struct SavedResult with 2 elements");
  EXPECT_EQ(message_of(parse_saved_result("[" + testing::kMetadataText + "]")),
            "invalid length 1, expected struct SavedResult with 2 elements");
  EXPECT_TRUE(parse_saved_result("[" + testing::kMetadataText + "," + testing::result_with() + "]").ok());
  // The first list is present, so the report names the next one in order. An empty list has to be
  // written out, since a missing one is an error.
  EXPECT_EQ(message_of(parse_saved_result(testing::saved_with(R"({"vpcs":[]})"))), "missing field `subnets`");
  EXPECT_EQ(message_of(parse_saved_result(testing::saved_with(testing::result_with("instances", "null")))),
            "invalid type: null, expected a sequence");
  auto analysis = parse_analysis_result(" " + testing::result_with() + " ");
  ASSERT_TRUE(analysis.ok()) << analysis.error();
  EXPECT_TRUE(*analysis == AnalysisResult{});
  EXPECT_EQ(message_of(parse_analysis_result(testing::result_with() + ",")), "trailing characters");
}

// The reader must stop exactly behind the analysis it has read: the comma and the 5 that follow
// are then still there for the caller. Unlike parse_analysis_result, this entry point does not
// treat following text as an error.
TEST(SavedResultText, ReaderStandingAtAValue) {
  std::string text = "[" + testing::result_with() + ", 5]";
  core::json::Reader reader(text);
  reader.enter_array();
  // The argument tells whether this is the first element: true here, and false further down, where
  // a comma has to come before the next one.
  ASSERT_TRUE(reader.next_element(true));
  auto r = read_analysis_result(reader);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(reader.next_element(false));
  EXPECT_EQ(reader.read_integer<int>(), 5);
  core::json::Reader bad(R"({"vpcs":[],"subnets":[{}]})");
  // Column 24 is the closing brace of the empty subnet, the point where its missing id becomes
  // certain. The inner record is reported first, although the outer object lacks most of its lists
  // as well.
  EXPECT_EQ(read_analysis_result(bad).error(), "missing field `id` at line 1 column 24");
}

// --- Round trips and hostile text -----------------------------------------------

class RandomScan {
 public:
  // One engine serves the whole scan, so the result depends on the order of the draws. Brace lists
  // evaluate their items from left to right, which fixes that order; calling a constructor or
  // function with several text() arguments would leave it to the compiler.
  explicit RandomScan(unsigned seed) : rng_(seed) {}

  // Builds a scan with 0 to 3 records in a list, so empty lists and lists with several records
  // both occur across the seeds. Fields are given by position, and a new field needs its own draw
  // here to be covered.
  SavedResult make() {
    SavedResult s;
    s.metadata = {text(), text(), text(), text(), text(), text(), text()};
    AnalysisResult& r = s.result;
    fill(r.vpcs, [&] { return VPC{text(), text(), text(), text(), text()}; });
    fill(r.subnets, [&] { return Subnet{text(), text(), text(), text(), text(), text()}; });
    fill(r.routing_tables, [&] {
      RoutingTable t{text(), text(), text(), {}, {}, coin(), text()};
      fill(t.subnet_ids, [&] { return text(); });
      fill(t.routes, [&] { return Route{text(), text(), text()}; });
      return t;
    });
    fill(r.ports, [&] {
      Port p{text(), text(), text(), text(), text(), {}, {}};
      fill(p.fixed_ips, [&] { return FixedIP{text(), text()}; });
      fill(p.security_group_ids, [&] { return text(); });
      return p;
    });
    fill(r.security_groups, [&] {
      SecurityGroup g{text(), text(), text(), {}, text()};
      fill(g.rules, [&] { return SGRule{text(), text(), otext(), oint(), oint(), otext(), otext()}; });
      return g;
    });
    fill(r.floating_ips, [&] { return FloatingIP{text(), text(), otext(), otext(), text(), text()}; });
    fill(r.peerings, [&] { return Peering{text(), text(), text(), text(), text(), text()}; });
    fill(r.load_balancers, [&] {
      LoadBalancer b{text(), text(), text(), text(), text(), text(), {}, {}};
      fill(b.listeners, [&] { return text(); });
      fill(b.pools, [&] { return text(); });
      return b;
    });
    fill(r.lb_members, [&] { return LBMember{text(), text(), integer(), otext(), text(), text()}; });
    fill(r.nat_gateways, [&] { return NATGateway{text(), text(), text(), text(), text(), text()}; });
    fill(r.instances, [&] {
      Instance i{text(), text(), text(), {}, text(), text(), text(), text(), text()};
      for (int n = pick(3); n > 0; --n) {
        std::vector<InstanceAddress> list;
        fill(list, [&] { return InstanceAddress{text(), integer(), text()}; });
        // Random names can repeat, the empty one above all, and a repeat replaces the earlier
        // list. The map may therefore hold fewer networks than were drawn, but no duplicate that
        // reading back would merge.
        i.addresses.insert_or_assign(text(), list);
      }
      return i;
    });
    fill(r.lb_listeners, [&] {
      return LBListener{text(), text(), text(), integer(), text(), text(), text(), text(), text(), text()};
    });
    fill(r.lb_pools, [&] { return LBPool{text(), text(), text(), text(), text(), text(), text()}; });
    fill(r.network_acls, [&] {
      NetworkACL a{text(), text(), {}, {}, text()};
      fill(a.rules, [&] {
        return ACLRule{text(), text(), otext(), text(), text(), oint(), oint(), oint(), oint(), text(), integer()};
      });
      fill(a.bindings, [&] { return ACLBinding{text(), text()}; });
      return a;
    });
    fill(r.transit_hubs, [&] {
      TransitHub h{text(), text(), {}, text()};
      fill(h.attachments, [&] { return TransitHubAttachment{text(), text(), text(), text()}; });
      return h;
    });
    fill(r.internet_gateways, [&] { return InternetGateway{text(), text(), text(), text(), text(), text()}; });
    fill(r.service_gateways, [&] { return ServiceGateway{text(), text(), text(), text(), text(), text()}; });
    fill(r.colocation_gateways, [&] { return ColocationGateway{text(), text(), text(), text(), text()}; });
    fill(r.vpn_gateways, [&] { return VPNGateway{text(), text(), text(), text(), text(), text()}; });
    fill(r.traffic_mirror_sessions, [&] { return TrafficMirrorSession{text(), text(), text(), text()}; });
    fill(r.traffic_mirror_filter_groups, [&] { return TrafficMirrorFilterGroup{text(), text(), text()}; });
    fill(r.private_dns_zones, [&] { return PrivateDNSZone{text(), text(), text(), text()}; });
    fill(r.connectivity, [&] {
      // pick(5) gives 0 to 4 for the five statuses. Another status would not be drawn until this
      // number is raised.
      ConnCheckResult c{text(), text(), text(), text(), static_cast<ConnectivityStatus>(pick(5)), text(),
                        coin(), coin(), coin(), coin(), coin(), coin(), coin(), otext(), oint(), {}, {}, {}};
      fill(c.details, [&] { return text(); });
      fill(c.issues, [&] { return text(); });
      fill(c.recommendations, [&] { return text(); });
      return c;
    });
    fill(r.external_access, [&] { return ExternalAccess{text(), text(), otext(), otext(), otext(), text()}; });
    fill(r.orphans, [&] { return OrphanResource{text(), text(), text(), text()}; });
    return s;
  }

 private:
  // The bounds of the distribution are inclusive, hence n - 1: pick(4) gives 0 to 3. n must be at
  // least 1, or the range would be empty.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool coin() { return pick(2) == 1; }
  template <class T, class F>
  void fill(std::vector<T>& v, F make) {
    // The length is drawn once, before the first element, and not again on each turn. Nested calls
    // draw from the same engine in between.
    for (int n = pick(4); n > 0; --n) v.push_back(make());
  }
  std::string text() {
    // The zero byte needs a string built with a length, since a plain literal would end at it and
    // give an empty fragment. Multi-byte letters are whole fragments, so any joining of them
    // remains valid UTF-8. A lone part of one would make nlohmann's writer throw.
    static const std::vector<std::string> fragments = {
        "a", "Z", "0", " ", "\"", "\\", "/", "\t", "\n", "\r", "\b", "\f", std::string(1, '\0'),
        "\x01", "\x1f", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "id-", "10.0.0.0/8",
        "\xEF\xBB\xBF"};
    std::string s;
    for (int n = pick(8); n > 0; --n) s += fragments[static_cast<std::size_t>(pick(static_cast<int>(fragments.size())))];
    return s;
  }
  std::optional<std::string> otext() {
    if (coin()) return std::nullopt;
    return text();
  }
  std::int32_t integer() {
    // Half of the draws are the two extremes, which a uniform draw would almost never hit. The
    // default distribution runs from 0 up to the maximum, so the minimum is the one negative value
    // produced.
    switch (pick(4)) {
      case 0: return std::numeric_limits<std::int32_t>::min();
      case 1: return std::numeric_limits<std::int32_t>::max();
      default: return std::uniform_int_distribution<std::int32_t>()(rng_);
    }
  }
  std::optional<std::int32_t> oint() {
    if (coin()) return std::nullopt;
    return integer();
  }
  std::mt19937 rng_;
};

TEST(SavedResultRoundTrip, SeededRandomScansInBothForms) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SavedResult s = RandomScan(seed).make();
    std::string pretty = saved_result_to_pretty_json(s);
    std::string compact = compact_reply(s);
    // nlohmann-json, an independent parser and writer, sees valid JSON with the same
    // content and lays it out byte for byte as we do.
    EXPECT_EQ(ordered_json::parse(pretty).dump(2), pretty);
    EXPECT_EQ(ordered_json::parse(compact).dump(), compact);
    // Both texts must lead to the same scan, and that scan must give both texts again, so the
    // indented and the compact form are interchangeable as input.
    for (const std::string* text : {&pretty, &compact}) {
      auto back = parse_saved_result(*text);
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_TRUE(*back == s);
      EXPECT_EQ(saved_result_to_pretty_json(*back), pretty);
      EXPECT_EQ(compact_reply(*back), compact);
    }
  }
}

TEST(SavedResultHostile, EveryPrefixFailsAsCutShort) {
  // Every prefix of the compact reply; of the longer indented file, every prefix
  // that ends at or just after a line break, where the indentation is.
  const std::string compact = compact_reply(small_fixture());
  const std::string pretty = saved_result_to_pretty_json(small_fixture());
  for (const std::string& text : {compact, pretty}) {
    // Starts with the empty text and stops one byte short of the whole. The outermost value is an
    // object, so it is incomplete until its last brace and no shorter prefix can be valid.
    for (std::size_t len = 0; len < text.size(); ++len) {
      if (&text == &pretty && len > 0 && text[len - 1] != '\n' && text[len] != '\n') continue;
      auto r = parse_saved_result(std::string_view(text).substr(0, len));
      ASSERT_FALSE(r.ok()) << "prefix of " << len;
      // rfind with position 0 tests whether the message begins with these words. The cause must be
      // reported as the end of the text, wherever the cut falls: in a name, an escape, a number or
      // between values.
      ASSERT_EQ(r.error().rfind("EOF while parsing ", 0), 0u) << "prefix of " << len << ": " << r.error();
    }
  }
}

TEST(SavedResultHostile, EveryByteFlipIsReadOrRefusedCleanly) {
  // Under the sanitizers: no read past the text, no overflow, whatever byte is wrong.
  const std::string text = compact_reply(small_fixture());
  // A constant seed, so a failure comes back with the same bytes at the same places.
  std::mt19937 rng(7);
  // Replaces one byte at a time, at every second position, by a random value, which may happen to
  // be the old one.
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::string bad = text;
    bad[i] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    auto r = parse_saved_result(bad);
    if (r.ok()) {
      // A changed byte inside a string or an unknown key can still give a readable text. What was
      // read must then be written as valid JSON; bytes that are not UTF-8, if let through, would
      // make nlohmann's parser throw here.
      EXPECT_EQ(ordered_json::parse(compact_reply(*r)).dump(), compact_reply(*r));
    } else {
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
  }
}

TEST(SavedResultHostile, DeepNestingInsideARecordCountsEveryLevel) {
  // Saved result, result, the list, the VPC: four levels before the unknown value.
  auto with_depth = [](std::size_t extra) {
    return testing::saved_with(testing::result_with(
        "vpcs", R"([{"id":"v","name":"n","cidr":"c","state":"s","x":)" + std::string(extra, '[') +
                    std::string(extra, ']') + "}]"));
  };
  // The four outer levels and 124 brackets make 128 open levels, which is still accepted. The next
  // bracket makes 129 and is refused. The value belongs to an unknown key, so skipping counts
  // depth just as reading does.
  EXPECT_TRUE(parse_saved_result(with_depth(124)).ok());
  EXPECT_EQ(message_of(parse_saved_result(with_depth(125))), "recursion limit exceeded");
  // These brackets are never closed, yet the depth is reported and not the end of the text: the
  // limit is applied as brackets open, long before 200000 of them could exhaust the stack.
  EXPECT_EQ(message_of(parse_saved_result(testing::saved_with(testing::result_with(
                "unknown", std::string(200000, '['))))),
            "recursion limit exceeded");
}

}  // namespace
}  // namespace halvane::model
