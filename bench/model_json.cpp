// The model's JSON forms on a large generated scan (tens of MB), side by side with
// reference libraries on the same text in the same run:
//
//   read   our strict reader into records   vs  simdjson DOM parse, nlohmann parse
//   write  our writers from records         vs  nlohmann dump of the same document,
//                                               and a plain copy of the same bytes
//
// Each benchmark runs five times; after the runs it prints the ratios of the fastest
// repetitions (ours / reference time; below 1 is faster) and our throughput. Absolute
// times depend on the machine; the ratios are the result.

#include "model/record_json.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

namespace {

using namespace halvane::model;

// Fills the lists from one random stream. Lists that others refer to come first: VPCs before
// subnets, subnets before routing tables, ports and ACLs, instances before the connectivity
// checks. pick() needs a filled list, so this order has to stay.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // A scan of a large project: `scale` 1 gives roughly 1 MB of indented text.
  SavedResult scan(int scale) {
    SavedResult s;
    s.metadata = {id(), "Project Benchmark", "eu-west-0", "public",
                  "2024-05-01T10:00:00.123456700+00:00", "", "2.0"};
    AnalysisResult& r = s.result;
    for (int i = 0; i < 20 * scale; ++i) r.vpcs.push_back({id(), name("vpc"), cidr(), "OK", tenant_});
    for (int i = 0; i < 100 * scale; ++i) {
      // The parent's id comes from a VPC already in the result, so the reference resolves within
      // the scan; the ids drawn by id() alone point at nothing in it.
      r.subnets.push_back({id(), pick(r.vpcs).id, name("subnet"), cidr(), ip(), tenant_});
    }
    for (int i = 0; i < 40 * scale; ++i) {
      RoutingTable t{id(), name("rt"), pick(r.vpcs).id, {}, {}, i % 7 == 0, id()};
      // The picks are independent, so one table can list the same subnet twice.
      for (int k = 0; k < 3; ++k) t.subnet_ids.push_back(pick(r.subnets).id);
      for (int k = 0; k < 4; ++k) t.routes.push_back({cidr(), id(), k == 0 ? "internet" : "peering"});
      r.routing_tables.push_back(std::move(t));
    }
    for (int i = 0; i < 400 * scale; ++i) {
      Port p{id(), id(), id(), "compute:eu-west-0a", "fa:16:3e:12:34:56", {}, {}};
      p.fixed_ips.push_back({pick(r.subnets).id, ip()});
      p.security_group_ids = {id(), id()};
      r.ports.push_back(std::move(p));
    }
    for (int i = 0; i < 60 * scale; ++i) {
      SecurityGroup g{id(), name("sg"), "Security group for the web tier, managed", {}, tenant_};
      for (int k = 0; k < 6; ++k) {
        // k = 0 and k = 3 leave the protocol and both ports null, one for each direction; the
        // other four rules are tcp with 443 and 8443. Each group thus exercises both null and
        // filled optionals.
        g.rules.push_back({id(), k % 2 ? "egress" : "ingress", k % 3 ? std::optional<std::string>("tcp") : std::nullopt,
                           k % 3 ? std::optional<std::int32_t>(443) : std::nullopt,
                           k % 3 ? std::optional<std::int32_t>(8443) : std::nullopt, "0.0.0.0/0", std::nullopt});
      }
      r.security_groups.push_back(std::move(g));
    }
    for (int i = 0; i < 80 * scale; ++i) {
      r.floating_ips.push_back({id(), ip(), i % 4 ? std::optional<std::string>(id()) : std::nullopt, ip(), "ACTIVE",
                                tenant_});
    }
    for (int i = 0; i < 10 * scale; ++i) {
      r.peerings.push_back({id(), name("peering"), pick(r.vpcs).id, id(), "ACTIVE", tenant_});
    }
    for (int i = 0; i < 200 * scale; ++i) {
      Instance in{id(), name("server"), "ACTIVE", {}, tenant_, id(), "Ubuntu 22.04 LTS", "ubuntu", "22.04"};
      // Both keys are drawn from the same 100000 names. Should they coincide, the second call
      // replaces the first entry and the instance ends up with one network instead of two.
      in.addresses.insert_or_assign(name("net"), {{ip(), 4, "fixed"}, {ip(), 4, "floating"}});
      in.addresses.insert_or_assign(name("net"), {{ip(), 4, "fixed"}});
      r.instances.push_back(std::move(in));
    }
    for (int i = 0; i < 30 * scale; ++i) {
      NetworkACL a{id(), name("acl"), {}, {{id(), pick(r.subnets).id}}, tenant_};
      for (int k = 0; k < 5; ++k) {
        // a.id was drawn when the ACL was built above, so the rules refer back to their own ACL; k
        // numbers them 0 to 4.
        a.rules.push_back({id(), a.id, "tcp", cidr(), "0.0.0.0/0", std::nullopt, std::nullopt, 22, 22, "allow", k});
      }
      r.network_acls.push_back(std::move(a));
    }
    for (int i = 0; i < 300 * scale; ++i) {
      ConnCheckResult c;
      c.source_instance = pick(r.instances).name;
      c.target_instance = pick(r.instances).name;
      c.source_ip = ip();
      c.target_ip = ip();
      // Cycles through the underlying values 0 to 4, each equally often because 300 * scale is a
      // multiple of 5. The modulus is tied to the values of ConnectivityStatus and has to follow a
      // change there.
      c.status = static_cast<ConnectivityStatus>(i % 5);
      c.route_ok = i % 2;
      c.details = {"Route from " + c.source_ip + " via routing table " + id(),
                   "Security group " + id() + " allows egress to 0.0.0.0/0"};
      if (i % 3 == 0) c.issues = {"Ingress blocked by the security groups of the target"};
      r.connectivity.push_back(std::move(c));
    }
    // Adds one entry per instance, so this has to run after the instances are complete.
    for (const Instance& in : r.instances) {
      r.external_access.push_back({in.name, in.id, std::nullopt, "nat-gw (198.51.100.1)", std::nullopt, "OUT"});
    }
    for (int i = 0; i < 20 * scale; ++i) {
      r.orphans.push_back({"Floating IP", id(), "Floating IP 203.0.113.7 is not bound to any port", ""});
    }
    return s;
  }

 private:
  // Returns a reference into `v`, valid only until that vector grows. `v` must not be empty: the
  // distribution's upper bound is inclusive, and size() - 1 would wrap around to a huge index.
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng_)];
  }
  std::string id() {
    static constexpr char kHex[] = "0123456789abcdef";
    // Starts as 36 dashes; the loop overwrites all but positions 8, 13, 18 and 23, which leaves
    // hex groups of 8-4-4-4-12. Each digit takes the low four bits of one draw.
    std::string s(36, '-');
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (i != 8 && i != 13 && i != 18 && i != 23) s[i] = kHex[rng_() & 15];
    }
    return s;
  }
  std::string name(const char* kind) { return std::string(kind) + "-" + std::to_string(rng_() % 100000); }
  std::string ip() {
    return "10." + std::to_string(rng_() % 256) + "." + std::to_string(rng_() % 256) + "." +
           std::to_string(rng_() % 256);
  }
  std::string cidr() { return ip() + "/" + std::to_string(16 + rng_() % 13); }

  // Every helper advances this one generator, so an added or removed draw changes all the values
  // after it.
  std::mt19937 rng_;
  std::string tenant_ = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
};

// Writes metadata and then result as entries of one object, appending to `out`; the object is
// closed before the text is returned. The entry order matters, because Inputs re-indents this text
// and compares it with the pretty writer's output.
std::string compact_reply(const SavedResult& s) {
  std::string out;
  CompactObject obj(out);
  write_metadata_entry(obj, s.metadata);
  write_result_entry(obj, s.result);
  obj.close();
  return out;
}

// Holds every form of the scan that the benchmarks use, prepared once so that generating,
// converting and padding stay out of the timed loops.
struct Inputs {
  SavedResult scan;
  std::string pretty;
  std::string compact;
  simdjson::padded_string pretty_padded;
  simdjson::padded_string compact_padded;
  nlohmann::ordered_json doc;

  Inputs() {
    // Scale 32 gives, for example, 640 VPCs, 3200 subnets and 6400 instances.
    scan = Generator(2024).scan(32);
    pretty = saved_result_to_pretty_json(scan);
    compact = compact_reply(scan);
    // simdjson reads past the end of its input and needs spare bytes there; making the padded
    // copies here keeps that copying out of ReadSimdjson's time.
    pretty_padded = simdjson::padded_string(pretty);
    compact_padded = simdjson::padded_string(compact);
    // ordered_json keeps the keys in the order they were read. The default json type sorts them,
    // and its dump could then not match our text byte for byte.
    doc = nlohmann::ordered_json::parse(compact);
    // The write ratios only mean something if both sides produce identical bytes, so a difference
    // in either form ends the program before anything is measured.
    if (doc.dump(2) != pretty || doc.dump() != compact) {
      std::fprintf(stderr, "reference documents differ from our text\n");
      std::abort();
    }
  }
};

// Built on the first call and kept until exit. main calls it before it starts the benchmarks, so
// no timed run pays for the construction.
const Inputs& inputs() {
  static const Inputs in;
  return in;
}

const std::string& text_of(bool pretty) { return pretty ? inputs().pretty : inputs().compact; }

void ReadHalvane(benchmark::State& state) {
  const std::string& text = text_of(state.range(0));
  for (auto _ : state) {
    auto r = parse_saved_result(text);
    // A failed parse marks the run as an error, and RatioReporter leaves such runs out of the
    // ratios.
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
    // Freeing the records is not part of reading (the DOM parser keeps its buffers).
    state.PauseTiming();
    { auto freed = std::move(r); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void ReadSimdjson(benchmark::State& state) {
  const auto& padded = state.range(0) ? inputs().pretty_padded : inputs().compact_padded;
  // One parser serves all iterations, so its buffers are reused after the first parse. The element
  // it hands out refers to the parser's memory and is valid only until the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    auto error = parser.parse(padded).get(doc);
    if (error) state.SkipWithError(simdjson::error_message(error));
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * padded.size()));
}

void ReadNlohmann(benchmark::State& state) {
  const std::string& text = text_of(state.range(0));
  for (auto _ : state) {
    auto doc = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(doc);
    state.PauseTiming();
    { auto freed = std::move(doc); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void WriteHalvane(benchmark::State& state) {
  bool pretty = state.range(0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The string is freed at the end of each pass, inside the timed region; the other two write
    // benchmarks do the same, so the cost falls on all alike.
    std::string out = pretty ? saved_result_to_pretty_json(inputs().scan) : compact_reply(inputs().scan);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void WriteNlohmann(benchmark::State& state) {
  bool pretty = state.range(0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = pretty ? inputs().doc.dump(2) : inputs().doc.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The floor for a writer: producing the same bytes by copying them.
void WriteCopy(benchmark::State& state) {
  const std::string& text = text_of(state.range(0));
  for (auto _ : state) {
    // A new string each pass includes the allocation, as the writers' results do.
    std::string out;
    out.resize(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The argument name and value become part of the run's name as "pretty:1" or "pretty:0". main
// looks the times up by that text and by the function names, so a rename here has to be made there
// too.
BENCHMARK(ReadHalvane)->ArgName("pretty")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(ReadSimdjson)->ArgName("pretty")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(ReadNlohmann)->ArgName("pretty")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(WriteHalvane)->ArgName("pretty")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(WriteNlohmann)->ArgName("pretty")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(WriteCopy)->ArgName("pretty")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Passes the runs on to the console table first, then records them. Only plain iteration runs
  // count; the mean, median and deviation rows that repetitions add are skipped.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // The fastest repetition: the machine may be shared, and interference only
      // ever adds time.
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        // The adjusted time is in the unit set at registration, milliseconds for every benchmark
        // here, so 40 becomes 0.04 s. Another Unit would need another divisor.
        double s = r.GetAdjustedRealTime() / 1e3;  // unit: ms
        // The key has the form "ReadHalvane/pretty:1" and carries no repetition number, so all
        // five repetitions meet in one entry and the smallest stays.
        auto [it, inserted] = seconds_.emplace(r.run_name.function_name + "/" + r.run_name.args, s);
        if (!inserted && s < it->second) it->second = s;
      }
    }
  }
  // Gives 0 for a benchmark that did not run, for instance because of a filter on the command
  // line, or that failed; main's calculations check for that value.
  double at(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("input: %.1f MB indented, %.1f MB compact\n", inputs().pretty.size() / 1e6,
              inputs().compact.size() / 1e6);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios (our time / reference time; < 1 means faster than the reference)\n");
  for (const char* form : {"pretty:1", "pretty:0"}) {
    std::string f = form;
    const char* label = f == "pretty:1" ? "indented" : "compact ";
    auto t = [&](const char* bench) { return reporter.at(std::string(bench) + "/" + f); };
    // A missing reference time prints as 0.00 instead of dividing by zero, and so does a missing
    // time of ours. With both present, 0.06 s against 0.04 s gives 1.50, meaning slower than the
    // reference.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    // Throughput counts the bytes of the JSON text for reading and writing alike: 32e6 bytes in
    // 0.04 s print as 0.80 GB/s.
    double bytes = static_cast<double>(text_of(f == "pretty:1").size());
    std::printf("%s read : %.2f x simdjson DOM, %.2f x nlohmann; %.2f GB/s\n", label,
                ratio(t("ReadHalvane"), t("ReadSimdjson")), ratio(t("ReadHalvane"), t("ReadNlohmann")),
                t("ReadHalvane") > 0 ? bytes / t("ReadHalvane") / 1e9 : 0.0);
    std::printf("%s write: %.2f x nlohmann dump, %.2f x plain copy; %.2f GB/s\n", label,
                ratio(t("WriteHalvane"), t("WriteNlohmann")), ratio(t("WriteHalvane"), t("WriteCopy")),
                t("WriteHalvane") > 0 ? bytes / t("WriteHalvane") / 1e9 : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
