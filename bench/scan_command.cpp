// A whole scan of a large project through the real dispatcher: `start_scan` against
// the fake provider on loopback (no added latency), with the real connectivity
// analysis and the real result writer into a temporary HOME, as the desktop runs it.
//
// The floor is what the scan cannot avoid, each part measured on the same project:
// the collection alone, the full analysis alone, one compact write and one indented
// write of the same result, both whole into memory and at the writers' own speed
// (through a buffer that stays in the caches). The scan and the floor each run in a
// fresh process of their own, alternately, so both pay the same for a process's first
// large allocations; the best of the repetitions counts. The run prints the scan's
// wall time as a ratio to both floors (goal: at most 1.5), its stages, the process's
// peak memory during the scan against the bytes the result's records hold (goal: at
// most 2), and the reply and file sizes.
//
// Usage: bench_scan_command [--repeat=R] [servers ...]   (default: R = 3; 250 1000)

#include "allocation_counter.h"
#include "run_to_completion.h"
#include "analyzer/scan_analysis.h"
#include "cloud/app_state.h"
#include "cloud/auth_session.h"
#include "cloud/collect_all.h"
#include "cloud/commands.h"
#include "cloud/request_context.h"
#include "core/events.h"
#include "core/runtime.h"
#include "ipc/dispatcher.h"
#include "model/analysis_snapshot.h"
#include "model/record_forms.h"
#include "model/record_json.h"
#include "peers/cloud_provider/fake_provider.h"
#include "peers/cloud_provider/project_fixture.h"
#include "store/saved_results.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace halvane;
namespace asio = boost::asio;
using bench::run;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kDomain = "pub.vyr.test";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double mb(std::size_t bytes) { return static_cast<double>(bytes) / 1e6; }

// A /proc/self/status figure in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.starts_with(prefix)) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;
  return 0;
}

// Lowers the high-water mark to the current resident size, so the next reading of
// VmHWM is the peak of what runs from here.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// When each progress text arrived, and the resident size then.
struct Stamped {
  struct Stamp {
    std::string text;
    Clock::time_point when;
    std::size_t resident;
  };
  std::mutex m;
  std::vector<Stamp> events;
  const Stamp* find(const std::string& text) {
    std::lock_guard g(m);
    for (const auto& e : events)
      if (e.text == text) return &e;
    return nullptr;
  }
  double at(const std::string& text, Clock::time_point start) {
    const Stamp* e = find(text);
    return e ? std::chrono::duration<double>(e->when - start).count() : -1;
  }
  double resident(const std::string& text) {
    const Stamp* e = find(text);
    return e ? static_cast<double>(e->resident) : -1;
  }
};

// The fake provider with the large project of `servers` servers, and the client
// settings that reach it.
struct Project {
  explicit Project(int servers) {
    peers::LargeCounts counts;
    counts.servers = servers;
    counts.ports = servers * 5 / 2;
    counts.groups = servers / 2;
    fake_project = peers::large_project(hosts, fake.pki(), counts);
    peers::install_project(fake, hosts, fake_project);
    auto& cfg = services.access.provider;
    cfg.public_domain = std::string(kDomain) + ":" + std::to_string(fake.port());
    cfg.oauth_public = hosts.base(hosts.oauth);
    cfg.organization_public = hosts.base(hosts.organization);
    services.access.http.trust_anchors_pem = fake.pki().ca_pem();
    services.access.http.no_proxy = true;
    services.access.http.resolve = fake.resolve_entries(hosts.all());
    services.analysis = analyzer::make_connectivity_analysis();
    services.save_result_file = store::save_result_file;
  }

  peers::FakeProvider fake{{std::string("*.") + kDomain}};
  peers::ProviderHosts hosts = peers::hosts_for(fake.port(), kDomain);
  peers::FakeProject fake_project;
  cloud::CloudServices services;
};

// One scan through the dispatcher; prints "key=value" figures on one line.
int scan_child(int servers) {
  Project p(servers);
  core::Runtime rt{4, 2};
  core::EventHub events;
  Stamped stamps;
  events.add_listener([&](const std::string&, const nlohmann::json& payload) {
    if (!payload.is_string()) return;
    std::lock_guard g(stamps.m);
    stamps.events.push_back({payload.get<std::string>(), Clock::now(), status_bytes("VmRSS")});
  });
  auto state = std::make_shared<cloud::AppState>();
  ipc::StateRegistry states;
  states.add(state, "AppState");
  ipc::CommandTable table;
  cloud::register_cloud_commands(table, p.services);
  ipc::Dispatcher dispatcher(std::move(table), ipc::Services{&rt, &states, &events});

  struct Answer {
    bool ok = false;
    std::string text;
  };
  std::promise<Answer> promise;
  auto answered = promise.get_future();
  ipc::Call call;
  call.name = "start_scan";
  call.payload = ipc::Payload::object(nlohmann::json{{"tenantId", p.fake_project.tenant_id},
                                                     {"username", p.fake_project.username},
                                                     {"password", p.fake_project.password},
                                                     {"region", "kr1"},
                                                     {"cloudType", "public"},
                                                     {"accessKeyId", peers::fixture::kAccessKey},
                                                     {"secretKey", peers::fixture::kSecretKey}});
  call.reply = ipc::Reply([&](bool ok, std::string text) { promise.set_value({ok, std::move(text)}); });

  const std::size_t rss_before = status_bytes("VmRSS");
  reset_peak();
  const auto started = Clock::now();
  if (!dispatcher.dispatch_command(std::move(call))) {
    std::fprintf(stderr, "start_scan is not registered\n");
    return 1;
  }
  Answer answer = answered.get();
  const double wall = seconds_since(started);
  const std::size_t peak = status_bytes("VmHWM") - rss_before;
  if (!answer.ok) {
    std::fprintf(stderr, "scan failed: %s\n", answer.text.c_str());
    return 1;
  }
  const std::size_t reply_bytes = answer.text.size();
  answer = {};
  std::size_t file_bytes = 0;
  for (const auto& e : fs::directory_iterator(store::results_dir_path())) file_bytes += e.file_size();

  const auto held = state->analysis();
  std::size_t records_bytes = 0;
  const std::size_t resident_before_copy = status_bytes("VmRSS");
  std::size_t copy_resident = 0;
  {
    model::AnalysisResult copy;
    records_bytes = bench::allocated_by([&] { copy = held->to_result(); });
    copy_resident = status_bytes("VmRSS") - resident_before_copy;
  }
  std::printf("wall=%.6f collected=%.6f analysed=%.6f saved=%.6f peak=%zu records=%zu reply=%zu file=%zu "
              "pairs=%zu resident_collected=%.0f resident_analysed=%.0f copy_resident=%zu\n",
              wall, stamps.at("Analyzing connectivity...", started), stamps.at("Saving result...", started),
              stamps.at("Scan completed.", started), peak, records_bytes, reply_bytes, file_bytes,
              held->connectivity->size(), stamps.resident("Analyzing connectivity...") - static_cast<double>(rss_before),
              stamps.resident("Saving result...") - static_cast<double>(rss_before), copy_resident);
  return 0;
}

// The floor's parts on the same project; prints "key=value" figures on one line.
int floor_child(int servers) {
  Project p(servers);
  core::Runtime rt{4, 2};
  core::EventHub events;
  cloud::AppState app;
  cloud::AuthSession s;
  s.tenant_id = p.fake_project.tenant_id;
  s.region = "kr1";
  s.cloud_type = "public";
  s.token = p.fake_project.token;
  s.network_endpoint = p.hosts.base(p.hosts.network);
  s.compute_endpoint = p.hosts.base(p.hosts.compute) + "/v2/" + p.fake_project.tenant_id;
  s.image_endpoint = p.hosts.base(p.hosts.image);
  s.block_storage_endpoint = p.hosts.base(p.hosts.block_storage);
  s.key_manager_endpoint = p.hosts.base(p.hosts.key_manager);

  model::SavedResult saved;
  auto started_at = Clock::now();
  {
    auto ctx = cloud::make_request_context(s, app, p.services.access);
    auto got = run(rt, cloud::collect_all(ctx, events, "scan-progress:floor"));
    if (!got) {
      std::fprintf(stderr, "collection failed: %s\n", got.error().c_str());
      return 1;
    }
    saved.result = std::move(got).value();
  }
  const double collect_s = seconds_since(started_at);
  model::AnalysisResult& r = saved.result;
  const auto& analysis = *p.services.analysis;
  started_at = Clock::now();
  r.connectivity = analysis.analyze_all_pairs(r);
  r.external_access = analysis.analyze_external_access(r);
  r.orphans = analysis.find_orphan_resources(r);
  const double analysis_s = seconds_since(started_at);

  model::CheckMetadata& metadata = saved.metadata;
  metadata.tenant_id = p.fake_project.tenant_id;
  metadata.project_name = "bench-project";
  metadata.region = "kr1";
  metadata.cloud_type = "public";
  metadata.timestamp = "2026-01-01T00:00:00Z";
  metadata.app_version = "2.0";
  const model::AnalysisView view(r);

  // Each text written once at the writers' own speed, through a buffer that stays in
  // the caches (what the writers' benchmark measures): the floor of any writer...
  std::size_t sunk = 0;
  auto sink = [&](std::string_view piece) {
    sunk += piece.size();
    return true;
  };
  started_at = Clock::now();
  {
    core::json::Spill spill(model::kSavedTextPiece, sink);
    std::string buffer;
    core::json::CompactWriter w(buffer, &spill);
    core::json::Codec<model::SavedResult>::write(w, saved);
    spill.finish(buffer);
  }
  const double compact_stream_s = seconds_since(started_at);
  started_at = Clock::now();
  model::write_saved_result_pieces(metadata, view, sink);
  const double pretty_stream_s = seconds_since(started_at);

  // ...and once whole into memory, as a reply must be.
  started_at = Clock::now();
  const std::size_t compact_bytes = model::scan_reply_json(metadata, view).size();
  const double compact_s = seconds_since(started_at);
  started_at = Clock::now();
  const std::size_t pretty_bytes = model::saved_result_to_pretty_json(metadata, view).size();
  const double pretty_s = seconds_since(started_at);
  if (sunk != compact_bytes + pretty_bytes) {
    std::fprintf(stderr, "the texts written in pieces (%zu bytes) differ in size from the whole ones (%zu)\n", sunk,
                 compact_bytes + pretty_bytes);
    return 1;
  }

  // The saved file as the scan writes it (flushed to disk): not part of the floor,
  // shown for what the disk adds.
  started_at = Clock::now();
  if (auto written = store::save_result_file(metadata, view); !written) {
    std::fprintf(stderr, "saving failed: %s\n", written.error().c_str());
    return 1;
  }
  const double save_s = seconds_since(started_at);
  std::printf("collect=%.6f analysis=%.6f compact_stream=%.6f pretty_stream=%.6f compact=%.6f pretty=%.6f "
              "save=%.6f compact_bytes=%zu pretty_bytes=%zu\n",
              collect_s, analysis_s, compact_stream_s, pretty_stream_s, compact_s, pretty_s, save_s, compact_bytes,
              pretty_bytes);
  return 0;
}

using Figures = std::map<std::string, double>;

// Runs this program again as a child in a fresh HOME and reads its figures.
std::optional<Figures> run_child(const std::string& part, int servers) {
  char templ[] = "/var/tmp/halvane-bench-XXXXXX";
  if (!::mkdtemp(templ)) return std::nullopt;
  const fs::path home = templ;
  const std::string command = "HOME='" + home.string() + "' '" + fs::read_symlink("/proc/self/exe").string() +
                              "' --child=" + part + " " + std::to_string(servers);
  std::string text;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f)) text += buf;
    if (::pclose(f) != 0) text.clear();
  }
  fs::remove_all(home);
  if (text.empty()) return std::nullopt;
  Figures out;
  std::istringstream in(text);
  std::string item;
  while (in >> item)
    if (auto eq = item.find('='); eq != std::string::npos) out[item.substr(0, eq)] = std::atof(item.c_str() + eq + 1);
  return out;
}

// The best (smallest) of each figure over the repetitions.
void keep_best(Figures& best, const Figures& f) {
  for (const auto& [k, v] : f)
    if (!best.count(k) || v < best[k]) best[k] = v;
}

int report(int servers, int repeat) {
  Figures scan, floor;
  for (int i = 0; i < repeat; ++i) {
    auto s = run_child("scan", servers);
    auto f = run_child("floor", servers);
    if (!s || !f) {
      std::fprintf(stderr, "a run at %d servers failed\n", servers);
      return 1;
    }
    keep_best(scan, *s);
    keep_best(floor, *f);
  }
  const double whole = floor["collect"] + floor["analysis"] + floor["compact"] + floor["pretty"];
  const double writers = floor["collect"] + floor["analysis"] + floor["compact_stream"] + floor["pretty_stream"];
  std::printf("== %d servers, %.0f pairs (best of %d fresh processes each)\n", servers, scan["pairs"], repeat);
  std::printf("floor     : collection %.3f s + analysis %.3f s + a compact and an indented write: %.3f s + %.3f s "
              "at the writers' speed, %.3f s + %.3f s whole into memory\n",
              floor["collect"], floor["analysis"], floor["compact_stream"], floor["pretty_stream"], floor["compact"],
              floor["pretty"]);
  std::printf("file      : %.3f s to save the indented text in the results folder (in pieces, flushed to disk)\n",
              floor["save"]);
  std::printf("scan      : %.3f s wall; ratio %.2f to the floor at the writers' speed (%.3f s), %.2f to the floor "
              "with whole writes (%.3f s); goal <= 1.5\n",
              scan["wall"], scan["wall"] / writers, writers, scan["wall"] / whole, whole);
  std::printf("stages    : collected at %.3f s, analysed at %.3f s, saved and answered at %.3f s\n",
              scan["collected"], scan["analysed"], scan["saved"]);
  std::printf("memory    : peak %.1f MB above the process before the scan; the records hold %.1f MB; ratio %.2f "
              "(goal <= 2); resident %.1f MB once collected, %.1f MB once analysed; a copy of the records takes %.1f MB "
              "resident\n",
              mb(static_cast<std::size_t>(scan["peak"])), mb(static_cast<std::size_t>(scan["records"])),
              scan["peak"] / scan["records"], scan["resident_collected"] / 1e6, scan["resident_analysed"] / 1e6,
              scan["copy_resident"] / 1e6);
  std::printf("sizes     : reply %.1f MB, saved file %.1f MB\n", mb(static_cast<std::size_t>(scan["reply"])),
              mb(static_cast<std::size_t>(scan["file"])));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  std::string child;
  int repeat = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--child=")) {
      child = a.substr(8);
    } else if (a.starts_with("--repeat=")) {
      repeat = std::max(1, std::atoi(a.c_str() + 9));
    } else {
      sizes.push_back(std::atoi(a.c_str()));
    }
  }
  if (sizes.empty()) sizes = {250, 1000};
  if (child == "scan") return scan_child(sizes.front());
  if (child == "floor") return floor_child(sizes.front());
  for (int n : sizes)
    if (int rc = report(n, repeat); rc != 0) return rc;
  return 0;
}
