// The connectivity analysis on generated projects of realistic shape, side by side
// with floors and the reference engine in the same run:
//
//   verdicts   every pair's status only, at the largest size
//   full       every pair with its trace lines, issues and recommendations
//              vs  a copy floor: the same records built by copying precomputed
//                  strings into a preallocated vector, on the same threads
//   reference  the step-by-step engine of the test tree (one thread) vs the
//              production engine on one thread and on all threads
//
// Before timing anything it checks that both engines write the same compact text for
// the reference size. After the runs it prints, from the fastest repetition of each,
// the ratios (the goal for full analysis is within 1.5x of the copy floor), the
// speed-up over the reference and the process's peak memory.
//
// Options of its own (before Google Benchmark's): --small runs small sizes only (for
// CI), --threads=N sets the worker count (default: one per hardware thread).

#include "analyzer/connectivity.h"
#include "model/record_json.h"
#include "reference_engine.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace halvane;
using model::AnalysisResult;
using model::ConnCheckResult;

struct Sizes {
  int verdicts;
  std::vector<int> full;
  int reference;
};

Sizes g_sizes{2000, {250, 500, 1000}, 200};
unsigned g_threads = 0;
int g_repetitions = 5;

// A project of `n` instances: VPCs whose CIDRs repeat (10.0-10.3/16 over and over, so
// private addresses overlap across VPCs), four subnets each, default tables with a
// local, a default and peering routes and some subnets on tables of their own,
// peerings and a transit hub, network ACLs with allow and deny rules, 1-5 security
// groups per port with CIDR, remote-group and port rules, floating IPs on a fifth of
// the instances, load balancers with members, NAT and internet gateways, DHCP ports
// and a few unbound resources.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  AnalysisResult project(int n) {
    AnalysisResult a;
    const int vpcs = std::max(3, n / 125);
    std::vector<std::vector<std::size_t>> subnets_of(static_cast<std::size_t>(vpcs));
    std::vector<std::string> vpc_cidr;
    for (int v = 0; v < vpcs; ++v) {
      std::string block = "10." + std::to_string(v % 4);
      vpc_cidr.push_back(block + ".0.0/16");
      a.vpcs.push_back({id(), "vpc-" + std::to_string(v), vpc_cidr.back(), "ACTIVE", tenant_});
      for (int s = 0; s < 4; ++s) {
        subnets_of[static_cast<std::size_t>(v)].push_back(a.subnets.size());
        a.subnets.push_back({id(), a.vpcs.back().id, "subnet-" + std::to_string(v) + "-" + std::to_string(s),
                             block + "." + std::to_string(s) + ".0/24", block + "." + std::to_string(s) + ".1", tenant_});
      }
    }
    // Peerings between neighbours, a hub over every third VPC.
    for (int v = 0; v + 1 < vpcs; v += 2) {
      a.peerings.push_back({id(), "peer-" + std::to_string(v), a.vpcs[static_cast<std::size_t>(v)].id,
                            a.vpcs[static_cast<std::size_t>(v + 1)].id, v % 4 ? "ACTIVE" : "PENDING_ACCEPTANCE", tenant_});
    }
    model::TransitHub hub;
    hub.id = id();
    hub.name = "hub";
    for (int v = 0; v < vpcs; v += 3) hub.attachments.push_back({id(), hub.id, a.vpcs[static_cast<std::size_t>(v)].id, ""});
    a.transit_hubs.push_back(hub);

    for (int v = 0; v < vpcs; ++v) {
      const auto& vpc = a.vpcs[static_cast<std::size_t>(v)];
      bool internet = v % 2 == 0;
      std::string igw = id();
      model::RoutingTable main{id(), "main-" + std::to_string(v), vpc.id, {}, {}, true, internet ? igw : ""};
      main.routes.push_back({vpc_cidr[static_cast<std::size_t>(v)], "local", "local"});
      if (v % 2 == 0 && v + 1 < vpcs) main.routes.push_back({vpc_cidr[static_cast<std::size_t>(v + 1)], id(), "peering"});
      if (v % 2 == 1) main.routes.push_back({vpc_cidr[static_cast<std::size_t>(v - 1)], id(), "peering"});
      if (v % 3 == 0) main.routes.push_back({"10.0.0.0/8", hub.id, "transit_hub"});
      main.routes.push_back({"0.0.0.0/0", internet ? igw : id(), internet ? "IGW" : "nat_gateway"});
      a.routing_tables.push_back(main);
      if (internet) a.internet_gateways.push_back({igw, "igw-" + std::to_string(v), id(), main.id, "available", tenant_});
      // The last subnet on a private table without a default route.
      model::RoutingTable isolated{id(), "private-" + std::to_string(v), vpc.id, {}, {}, false, ""};
      isolated.subnet_ids.push_back(a.subnets[subnets_of[static_cast<std::size_t>(v)][3]].id);
      isolated.routes.push_back({vpc_cidr[static_cast<std::size_t>(v)], "local", "local"});
      a.routing_tables.push_back(isolated);
      if (v % 4 == 1) {
        a.nat_gateways.push_back({id(), "nat-" + std::to_string(v), vpc.id,
                                  a.subnets[subnets_of[static_cast<std::size_t>(v)][0]].id, public_ip(), "ACTIVE"});
      }
      // An ACL over the first two subnets: deny telnet and one foreign block, allow
      // SSH and web from private space, then allow everything else.
      model::NetworkACL acl{id(), "acl-" + std::to_string(v), {}, {}, tenant_};
      auto rule = [&](std::optional<std::string> proto, std::string src, std::string dst, std::optional<int> lo,
                      std::optional<int> hi, std::string policy, int order) {
        acl.rules.push_back({id(), acl.id, std::move(proto), std::move(src), std::move(dst), std::nullopt, std::nullopt,
                             lo, hi, std::move(policy), order});
      };
      rule("tcp", "0.0.0.0/0", "", 23, 23, "deny", 5);
      rule("tcp", "10.0.0.0/8", "", 22, 22, "allow", 10);
      rule(std::nullopt, "10." + std::to_string((v + 2) % 4) + ".0.0/16", "", std::nullopt, std::nullopt, "deny", 20);
      rule("tcp", "0.0.0.0/0", "", 80, 443, "allow", 30);
      rule(std::nullopt, "0.0.0.0/0", "", std::nullopt, std::nullopt, v % 5 == 0 ? "deny" : "allow", 100);
      for (int s = 0; s < 2; ++s) acl.bindings.push_back({acl.id, a.subnets[subnets_of[static_cast<std::size_t>(v)][static_cast<std::size_t>(s)]].id});
      a.network_acls.push_back(acl);
    }

    const int groups = std::max(8, n / 8);
    for (int g = 0; g < groups; ++g) a.security_groups.push_back({id(), g == 0 ? "default" : "sg-" + std::to_string(g),
                                                                  "managed", {}, tenant_});
    for (int g = 0; g < groups; ++g) {
      auto& rules = a.security_groups[static_cast<std::size_t>(g)].rules;
      auto add = [&](const char* dir, std::optional<std::string> proto, std::optional<int> lo, std::optional<int> hi,
                     std::optional<std::string> prefix, std::optional<std::string> remote) {
        rules.push_back({id(), dir, std::move(proto), lo, hi, std::move(prefix), std::move(remote)});
      };
      if (g % 4 != 3) add("egress", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
      else add("egress", "tcp", 443, 443, "0.0.0.0/0", std::nullopt);
      add("ingress", "tcp", 22, 22, g % 2 ? "10.0.0.0/8" : "192.168.0.0/16", std::nullopt);
      std::string peer = a.security_groups[static_cast<std::size_t>(below(groups))].id;
      add("ingress", "tcp", 80, 8080, std::nullopt, peer);
      if (g % 3 == 0) add("ingress", "udp", 53, 53, "10." + std::to_string(g % 4) + ".0.0/16", std::nullopt);
      if (g % 5 == 0) add("ingress", "icmp", std::nullopt, std::nullopt, "0.0.0.0/0", std::nullopt);
      if (g % 7 == 0) add("ingress", std::nullopt, std::nullopt, std::nullopt, std::nullopt, a.security_groups[static_cast<std::size_t>(g)].id);
    }

    std::vector<int> next_host(a.subnets.size(), 4);
    for (int i = 0; i < n; ++i) {
      int v = below(vpcs);
      std::size_t s = subnets_of[static_cast<std::size_t>(v)][static_cast<std::size_t>(below(4))];
      int host = next_host[s]++;
      const auto& subnet = a.subnets[s];
      std::string prefix = subnet.cidr.substr(0, subnet.cidr.rfind('.') + 1);
      std::string addr = prefix + std::to_string(host % 250 + 4);
      if (host >= 254) addr = prefix.substr(0, prefix.size() - 1) + std::to_string(host / 250) + "." + std::to_string(host % 250 + 4);

      model::Instance inst{id(), "server-" + std::to_string(i), "ACTIVE", {}, tenant_, id(), "Ubuntu 22.04", "ubuntu", "22.04"};
      model::Port p{id(), id(), inst.id, "compute:kr-pub-a", mac(), {{subnet.id, addr}}, {}};
      for (int k = 1 + below(5); k > 0; --k) p.security_group_ids.push_back(a.security_groups[static_cast<std::size_t>(below(groups))].id);
      std::vector<model::InstanceAddress> entries{{addr, 4, "fixed"}};
      if (i % 5 == 0) {
        std::string fip = public_ip();
        a.floating_ips.push_back({id(), fip, p.id, addr, "ACTIVE", tenant_});
        entries.push_back({fip, 4, "floating"});
      }
      inst.addresses.insert_or_assign("net-" + std::to_string(v), std::move(entries));
      a.ports.push_back(std::move(p));
      a.instances.push_back(std::move(inst));
    }
    // DHCP ports, an unbound port and an unbound floating IP per VPC.
    for (int v = 0; v < vpcs; ++v) {
      const auto& subnet = a.subnets[subnets_of[static_cast<std::size_t>(v)][0]];
      std::string prefix = subnet.cidr.substr(0, subnet.cidr.rfind('.') + 1);
      a.ports.push_back({id(), id(), "dhcp" + id(), "network:dhcp", mac(), {{subnet.id, prefix + "2"}}, {}});
      a.ports.push_back({id(), id(), "", "", mac(), {{subnet.id, prefix + "3"}}, {a.security_groups[0].id}});
      a.floating_ips.push_back({id(), public_ip(), std::nullopt, std::nullopt, "DOWN", tenant_});
    }
    // Load balancers, each with three members among the instances.
    for (int l = 0; l < std::max(1, n / 50); ++l) {
      model::LoadBalancer lb;
      lb.id = id();
      lb.name = "lb-" + std::to_string(l);
      lb.vip_address = "10.0.0." + std::to_string(200 + l % 50);
      a.load_balancers.push_back(lb);
      for (int m = 0; m < 3; ++m) {
        model::LBMember member;
        member.id = id();
        member.address = a.ports[static_cast<std::size_t>(below(n))].fixed_ips[0].ip_address;
        member.protocol_port = 8080;
        a.lb_members.push_back(member);
      }
    }
    return a;
  }

 private:
  int below(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  std::string id() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s(36, '-');
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (i != 8 && i != 13 && i != 18 && i != 23) s[i] = kHex[rng_() & 15];
    }
    return s;
  }
  std::string mac() { return "fa:16:3e:" + std::to_string(rng_() % 90 + 10) + ":00:01"; }
  std::string public_ip() {
    return "203.0." + std::to_string(rng_() % 256) + "." + std::to_string(rng_() % 254 + 1);
  }

  std::mt19937_64 rng_;
  std::string tenant_ = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
};

const AnalysisResult& project(int n) {
  static std::map<int, std::unique_ptr<AnalysisResult>> cache;
  auto& p = cache[n];
  if (!p) p = std::make_unique<AnalysisResult>(Generator(2024 + static_cast<std::uint64_t>(n)).project(n));
  return *p;
}

// The records of the full analysis, computed once, for the copy floor.
const std::vector<ConnCheckResult>& records(int n) {
  static std::map<int, std::unique_ptr<std::vector<ConnCheckResult>>> cache;
  auto& r = cache[n];
  if (!r) r = std::make_unique<std::vector<ConnCheckResult>>(analyzer::analyze_all_pairs(project(n), g_threads));
  return *r;
}

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::size_t text_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// What the records hold: the records themselves and every text and list they own.
double records_mb(const std::vector<ConnCheckResult>& v) {
  std::size_t bytes = v.capacity() * sizeof(ConnCheckResult);
  for (const auto& r : v) {
    for (const auto* s : {&r.source_instance, &r.target_instance, &r.source_ip, &r.target_ip, &r.check_type})
      bytes += text_bytes(*s);
    if (r.protocol) bytes += text_bytes(*r.protocol);
    for (const auto* list : {&r.details, &r.issues, &r.recommendations}) {
      bytes += list->capacity() * sizeof(std::string);
      for (const auto& s : *list) bytes += text_bytes(s);
    }
  }
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

unsigned workers() { return g_threads ? g_threads : std::max(1u, std::thread::hardware_concurrency()); }

std::string compact(const std::vector<ConnCheckResult>& v) {
  std::string out;
  model::write_conn_check_result(out, v);
  return out;
}

void Verdicts(benchmark::State& state) {
  const auto& a = project(static_cast<int>(state.range(0)));
  std::size_t pairs = 0;
  for (auto _ : state) {
    auto v = analyzer::analyze_all_pair_verdicts(a, g_threads);
    pairs = v.size();
    benchmark::DoNotOptimize(v);
  }
  state.counters["pairs"] = static_cast<double>(pairs);
}

void Full(benchmark::State& state) {
  const auto& a = project(static_cast<int>(state.range(0)));
  unsigned threads = state.range(1) ? 1 : g_threads;
  for (auto _ : state) {
    auto v = analyzer::analyze_all_pairs(a, threads);
    benchmark::DoNotOptimize(v);
  }
}

// The floor for the full analysis: the same records, preallocated, each assigned from
// its precomputed copy, the vector split over the same number of threads.
void CopyFloor(benchmark::State& state) {
  const auto& from = records(static_cast<int>(state.range(0)));
  unsigned threads = workers();
  for (auto _ : state) {
    std::vector<ConnCheckResult> out(from.size());
    auto copy = [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) out[i] = from[i];
    };
    std::vector<std::thread> pool;
    std::size_t chunk = (from.size() + threads - 1) / threads;
    for (unsigned t = 1; t < threads; ++t)
      pool.emplace_back(copy, std::min(from.size(), t * chunk), std::min(from.size(), (t + 1) * chunk));
    copy(0, std::min(from.size(), chunk));
    for (auto& t : pool) t.join();
    benchmark::DoNotOptimize(out);
  }
}

void Reference(benchmark::State& state) {
  const auto& a = project(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = analyzer::reference::analyze_all_pairs(a);
    benchmark::DoNotOptimize(v);
  }
}

void register_benchmarks() {
  auto common = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Repetitions(g_repetitions)->UseRealTime();
  };
  common(benchmark::RegisterBenchmark("Verdicts", Verdicts)->Arg(g_sizes.verdicts));
  for (int n : g_sizes.full) {
    common(benchmark::RegisterBenchmark("Full", Full)->Args({n, 0}));
    common(benchmark::RegisterBenchmark("CopyFloor", CopyFloor)->Arg(n));
  }
  common(benchmark::RegisterBenchmark("Full", Full)->Args({g_sizes.reference, 0}));
  common(benchmark::RegisterBenchmark("Full", Full)->Args({g_sizes.reference, 1}));
  common(benchmark::RegisterBenchmark("Reference", Reference)->Arg(g_sizes.reference));
}

// Keeps each run's fastest repetition (in seconds) so the ratios can be printed at the
// end: the machine may be shared, and interference only ever adds time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      double s = r.GetAdjustedRealTime() / 1e3;  // unit: ms
      auto [it, inserted] = seconds_.emplace(r.run_name.function_name + "/" + r.run_name.args, s);
      if (!inserted && s < it->second) it->second = s;
    }
  }
  double at(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

// Takes this program's own options out of argv.
void read_own_options(int& argc, char** argv) {
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--small") == 0) {
      g_sizes = {300, {60, 120}, 40};
      g_repetitions = 1;
    } else if (std::strncmp(argv[i], "--threads=", 10) == 0) {
      g_threads = static_cast<unsigned>(std::strtoul(argv[i] + 10, nullptr, 10));
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
}

}  // namespace

int main(int argc, char** argv) {
  read_own_options(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // Peak memory of one run of each kind, on top of its project (the high-water mark
  // before and after the first run at that size).
  double before = (project(g_sizes.verdicts), peak_mb());
  benchmark::DoNotOptimize(analyzer::analyze_all_pair_verdicts(project(g_sizes.verdicts), g_threads));
  double verdicts_peak = peak_mb() - before;
  before = (project(g_sizes.full.back()), peak_mb());
  const auto& largest = records(g_sizes.full.back());
  double full_peak = peak_mb() - before;

  // Both engines must give the same text before any time means something.
  const int ref = g_sizes.reference;
  if (compact(analyzer::analyze_all_pairs(project(ref), g_threads)) !=
      compact(analyzer::reference::analyze_all_pairs(project(ref)))) {
    std::fprintf(stderr, "the production and reference engines differ at N = %d\n", ref);
    return 1;
  }
  std::printf("threads: %u; pairs: %zu at N = %d", workers(),
              static_cast<std::size_t>(g_sizes.verdicts) * (g_sizes.verdicts - 1) / 2, g_sizes.verdicts);
  for (int n : g_sizes.full) std::printf(", %zu at N = %d", records(n).size(), n);
  std::printf("\n");
  // The verdict mix of the largest full size: a realistic project has some of each.
  std::map<std::string, std::size_t> mix;
  for (const auto& rec : records(g_sizes.full.back())) ++mix[std::string(model::to_string(rec.status))];
  std::printf("statuses at N = %d:", g_sizes.full.back());
  for (const auto& [status, count] : mix) std::printf(" %s %zu", status.c_str(), count);
  std::printf("\n");

  register_benchmarks();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nresults (fastest repetition of each)\n");
  auto at = [&](const std::string& name) { return reporter.at(name); };
  double verdicts = at("Verdicts/" + std::to_string(g_sizes.verdicts));
  if (verdicts > 0) {
    // Against the full analysis of the largest full size, per pair.
    double pairs = static_cast<double>(g_sizes.verdicts) * (g_sizes.verdicts - 1) / 2;
    double full = at("Full/" + std::to_string(g_sizes.full.back()) + "/0");
    double full_pairs = static_cast<double>(records(g_sizes.full.back()).size());
    std::printf("verdicts only, N = %d: %.1f ms, %.0f ns per pair, %.3f x the full analysis per pair (N = %d)\n",
                g_sizes.verdicts, verdicts * 1e3, verdicts / pairs * 1e9,
                full > 0 ? (verdicts / pairs) / (full / full_pairs) : 0.0, g_sizes.full.back());
  }
  for (int n : g_sizes.full) {
    std::string args = std::to_string(n);
    double full = at("Full/" + args + "/0"), floor = at("CopyFloor/" + args);
    if (full > 0 && floor > 0)
      std::printf("full analysis, N = %d: %.1f ms, %.2f x copy floor (goal <= 1.5)\n", n, full * 1e3, full / floor);
  }
  std::string r = std::to_string(ref);
  double reference = at("Reference/" + r), one = at("Full/" + r + "/1"), all = at("Full/" + r + "/0");
  if (reference > 0 && one > 0 && all > 0)
    std::printf("reference engine, N = %d: %.1f ms; production %.1f x faster on one thread, %.1f x on %u threads\n",
                ref, reference * 1e3, reference / one, reference / all, workers());
  std::printf("peak memory: verdicts N = %d +%.1f MB; full analysis N = %d +%.1f MB (its records hold %.1f MB); "
              "process %.1f MB\n",
              g_sizes.verdicts, verdicts_peak, g_sizes.full.back(), full_peak, records_mb(largest), peak_mb());
  benchmark::Shutdown();
  return 0;
}
