// The Edge console commands end to end: a real headless Chromium started by the
// commands on the fake provider's console, signed in as the operator would, its
// cookies read and used for the peering lists; the peering sync on its fixed port; and
// the browser start itself, recorded by a stand-in program.

#include "cloud/app_state.h"
#include "console/commands.h"
#include "console/console_commands.h"
#include "console/devtools_connection.h"
#include "console/peering_sync.h"
#include "ipc/dispatcher.h"
#include "model/record_json.h"

#include "console/console_harness.h"
#include "console/console_site.h"

#include <gtest/gtest.h>

#include <future>

namespace halvane::console::testing {
namespace {

using nlohmann::json;

// The operator: finds the console's sign-in page in the browser and presses its button.
asio::awaitable<bool> sign_in_as_operator(std::uint16_t port, std::string domain) {
  // A single lookup gives up quickly, and the loop below does the waiting. The page may not exist
  // yet or may be replaced by a redirect, so each pass finds and opens it anew.
  DevToolsTimings t;
  t.retry_pause = 100ms;
  t.list_attempts = 2;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // 300 passes with a pause of 100 ms give the page at least 30 seconds to appear, not counting
  // the lookups themselves.
  for (int i = 0; i < 300; ++i) {
    auto url = co_await find_console_page_ws_url(port, domain, t);
    if (url) {
      auto page = co_await PageConnection::open(*url, port, t);
      if (page) {
        json params = json::object();
        // The script returns false while the button is missing, so a page that is still loading
        // leads to another pass and not to a false success.
        params["expression"] =
            "(() => { const b = document.getElementById('login'); if (!b) return false; b.click(); return true; })()";
        // Makes the browser send the boolean itself and not a handle to it. It is then read two
        // results deep: the reply's own and the evaluated object's.
        params["returnByValue"] = true;
        auto r = co_await (*page)->call(std::string("Runtime.evaluate"), std::move(params));
        if (r && r->value("/result/result/value"_json_pointer, false)) co_return true;
      }
    }
    timer.expires_after(100ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// Sends commands through the real dispatcher, so argument checks and the JSON form of answers are
// tested along with the commands. It keeps a reference to the harness, which must therefore be
// declared before it.
struct Dispatch {
  explicit Dispatch(ConsoleHarness& h) : harness(h) {
    // Commands are registered before the table is moved into the dispatcher; afterwards this local
    // is empty.
    ipc::CommandTable table;
    register_console_commands(table, h.settings);
    states.add(state, "AppState");
    dispatcher = std::make_unique<ipc::Dispatcher>(std::move(table), ipc::Services{&h.rt, &states, &h.events});
  }
  // The answer: ok, its JSON value (keys sorted) and its text as sent.
  struct Answer {
    bool first;
    json second;
    std::string text;
  };
  Answer call(const std::string& name, json args, std::chrono::seconds limit = 90s) {
    // The promise is shared with the reply callback, which may run on another thread and outlive
    // this stack frame.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto fut = promise->get_future();
    ipc::Call c;
    c.name = name;
    c.payload = ipc::Payload::object(std::move(args));
    // Failures are JSON as well, a plain string, so both outcomes go through the same parser and
    // the tests compare error texts directly with the value.
    c.reply = ipc::Reply([promise](bool ok, std::string text) { promise->set_value({ok, json::parse(text), text}); });
    EXPECT_TRUE(dispatcher->dispatch_command(std::move(c)));
    // A command that missed its limit may still be using the harness. Aborting ends the process
    // without destroying those objects under it.
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      std::abort();
    }
    return fut.get();
  }
  ConsoleHarness& harness;
  std::shared_ptr<cloud::AppState> state = std::make_shared<cloud::AppState>();
  ipc::StateRegistry states;
  // Declared last and so destroyed first, because it holds pointers to the registry above.
  std::unique_ptr<ipc::Dispatcher> dispatcher;
};

TEST(EdgeConsoleCommands, SignInCookiesAndPeeringsThroughARealBrowser) {
  ConsoleHarness h;
  install_console_site(h.fake);
  // A free port chosen at run time keeps this browser apart from others, and the same number names
  // its profile folder.
  const std::uint16_t port = free_port();
  Dispatch d(h);

  auto launched = d.call("cdp_launch_edge", {{"port", port}});
  ASSERT_TRUE(launched.first) << launched.second;
  EXPECT_TRUE(launched.second.is_null());
  EXPECT_TRUE(std::filesystem::is_directory(h.home.data_dir() / "edge-profile" / std::to_string(port)));

  // The command does not answer until the sign-in is done, so it waits on a second thread while
  // this one plays the operator.
  auto login = std::async(std::launch::async, [&] { return d.call("cdp_wait_for_login", {{"port", port}}); });
  EXPECT_TRUE(h.run(sign_in_as_operator(port, std::string(kPublicDomain))));
  auto signed_in = login.get();
  ASSERT_TRUE(signed_in.first) << signed_in.second;
  // The address after signing in names the organisation and the project, the two ids that the
  // peering request below needs.
  EXPECT_EQ(signed_in.second, h.console_base() + "/org/ORG1/project/PRJ1/");

  auto cookies = d.call("cdp_get_cookies", {{"port", port}});
  ASSERT_TRUE(cookies.first) << cookies.second;
  // A cookie is a pair of name and value in an array, the same shape that the fetch command
  // accepts, so the answer can be passed on unchanged.
  json expected_session = json::array({"QIAMSID", kSession});
  ASSERT_TRUE(cookies.second.is_array()) << cookies.second;
  EXPECT_NE(std::find(cookies.second.begin(), cookies.second.end(), expected_session), cookies.second.end())
      << cookies.second.dump();

  auto peerings = d.call("cdp_fetch_peerings", {{"cookies", cookies.second}, {"orgId", "ORG1"}, {"projectId", "PRJ1"}});
  ASSERT_TRUE(peerings.first) << peerings.second;
  // The raw text is compared because parsing would sort the keys and lose their order. The second
  // peering shows that fields without a value come out as empty strings.
  EXPECT_EQ(peerings.text,
            R"([{"peering_id":"pc-1","name":"to-shared","local_vpc_id":"vpc-a","peer_vpc_id":"vpc-b","peer_tenant_id":"T9","state":"ACTIVE"},)"
            R"({"peering_id":"pc-2","name":"","local_vpc_id":"","peer_vpc_id":"","peer_tenant_id":"","state":""}])");
  const std::string fields = "/v2.0/peerings?fields=id,name,local_vpc_id,peer_vpc_id,peer_tenant_id,state";
  EXPECT_EQ(h.fake.count(std::string("kr1-api-network.") + kPublicDomain, fields), 1u);  // 404, then the next host
  // The search ends at the first host that answers, so the third candidate is not asked.
  EXPECT_EQ(h.fake.count(std::string("kr3-api-network.") + kPublicDomain, fields), 0u);
}

TEST(EdgeConsoleCommands, FetchFailsOnTheConsoleOrNamesEveryHost) {
  ConsoleHarness h;
  install_console_site(h.fake);
  h.settings.access.http.resolve.clear();  // only the console host resolves
  h.settings.access.http.resolve = h.fake.resolve_entries({kConsoleHost});
  Dispatch d(h);

  // Without a session the console lists no usable product, so the command fails before it tries
  // any network host.
  auto no_session = d.call("cdp_fetch_peerings", {{"cookies", json::array()}, {"orgId", "ORG1"}, {"projectId", "PRJ1"}});
  EXPECT_FALSE(no_session.first);
  EXPECT_EQ(no_session.second, "Infrastructure product not found");
  auto seen = h.fake.requests();
  ASSERT_FALSE(seen.empty());
  ASSERT_NE(seen.back().header("cookie"), nullptr);  // sent even when empty
  EXPECT_EQ(*seen.back().header("cookie"), "");

  // With the session the console step succeeds, and what fails now is reaching the candidate
  // hosts, none of which resolve here.
  auto unreachable = d.call("cdp_fetch_peerings", {{"cookies", json::array({json::array({"QIAMSID", kSession})})},
                                                   {"orgId", "ORG1"},
                                                   {"projectId", "PRJ1"}});
  ASSERT_FALSE(unreachable.first);
  const std::string text = unreachable.second.get<std::string>();
  EXPECT_EQ(text.rfind("Failed to fetch peerings from all candidate hosts: https://kr1-api-network.pub.vyr.test:", 0), 0u)
      << text;
  // Six separators mean seven hosts in the message. Moving p on by one after each hit keeps the
  // search from finding the same separator again.
  std::size_t bars = 0;
  for (std::size_t p = 0; (p = text.find(" | ", p)) != std::string::npos; ++p) ++bars;
  EXPECT_EQ(bars, 6u);
  EXPECT_NE(text.find(" | https://kr2-api-network.gov.vyr.test:"), std::string::npos);
  EXPECT_NE(text.find(" request error: "), std::string::npos);

  // The inner array has one element where a pair is needed. The arguments are rejected before the
  // command runs, and the text names the one at fault.
  auto bad_args = d.call("cdp_fetch_peerings", {{"cookies", json::array({json::array({"a"})})}, {"orgId", "O"}, {"projectId", "P"}});
  EXPECT_FALSE(bad_args.first);
  EXPECT_EQ(bad_args.second,
            "invalid args `cookies` for command `cdp_fetch_peerings`: invalid length 1, expected a tuple of size 2");
}

// A stand-in browser that records its arguments, one per line.
std::string recording_browser(ConsoleHarness& h) {
  auto path = h.home.path() / "recording-browser.sh";
  // The arguments go to a temporary name first and are then renamed within the same folder. A
  // reader that waits for the final name therefore never sees a half-written list.
  halvane::testing::write_file(path, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" +
                                         (h.home.path() / "args.txt").string() + ".tmp'\nmv '" +
                                         (h.home.path() / "args.txt").string() + ".tmp' '" +
                                         (h.home.path() / "args.txt").string() + "'\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

std::vector<std::string> recorded_args(ConsoleHarness& h) {
  auto file = h.home.path() / "args.txt";
  const auto deadline = std::chrono::steady_clock::now() + 60s;  // a slow start on a loaded machine
  while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(BrowserStart, FirstUsableCandidateGetsItsOwnProfileAndTheStartPage) {
  ConsoleHarness h;
  // The first two entries cover both ways a candidate can be missing: a path without a file and a
  // bare name that is not on the search path. Neither may end the search.
  h.settings.browser_candidates = {(h.home.path() / "missing-edge").string(), "no-such-browser-name",
                                   recording_browser(h)};
  auto r = launch_edge(h.settings, 9555);
  ASSERT_TRUE(r.ok()) << r.error();
  auto profile = h.home.data_dir() / "edge-profile" / "9555";
  EXPECT_EQ(recorded_args(h), (std::vector<std::string>{"--remote-debugging-port=9555",
                                                        "--user-data-dir=" + profile.string(), "--no-first-run",
                                                        h.console_base()}));
  // The mask compares all permission bits, so the folder must be open to its owner and nobody
  // else. A browser profile holds the cookies of the signed-in console.
  EXPECT_EQ(std::filesystem::status(profile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(BrowserStart, NoBrowserAnywhere) {
  ConsoleHarness h;
  // Both kinds of missing candidate and nothing after them, so the search runs out and the command
  // answers with the error.
  h.settings.browser_candidates = {(h.home.path() / "missing-edge").string(), "no-such-browser-name"};
  Dispatch d(h);
  auto r = d.call("cdp_launch_edge", {{"port", std::uint16_t{9555}}});
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second, "Microsoft Edge not found");
}

TEST(PeeringSyncStart, ConsoleUrlMissingOrAnOptionSendsNothing) {
  // "///" is empty once its trailing slashes are cut, and a text that starts with dashes would be
  // read by the browser as an option instead of an address. All three must be refused before
  // anything starts.
  for (std::string url : {"", "///", "--disable-web-security"}) {
    ConsoleHarness h;
    h.settings.browser_candidates = {recording_browser(h)};
    cloud::AppState state;
    auto r = h.run(sync_peerings(h.settings, state, h.events, url, "T1", h.rt.blocking_pool()));
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error(), kNoConsoleUrlText);
    EXPECT_EQ(h.event_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(h.home.path() / "args.txt"));
  }
}

TEST(PeeringSyncStart, NoBrowserAfterTheFirstProgressText) {
  ConsoleHarness h;
  h.settings.browser_candidates = {"no-such-browser-name"};
  cloud::AppState state;
  auto r = h.run(sync_peerings(h.settings, state, h.events, h.console_base(), "T1", h.rt.blocking_pool()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Microsoft Edge를 찾을 수 없습니다.");
  // The first progress text goes out before the search for a browser, so it is sent even when that
  // search fails. The event name ends in the tenant id.
  EXPECT_EQ(h.texts("scan-progress:T1"), std::vector<std::string>{"Edge 브라우저 실행 중..."});
}

TEST(PeeringSyncStart, BrowserThatNeverListensTimesOut) {
  ConsoleHarness h;
  h.settings.browser_candidates = {recording_browser(h)};
  h.settings.sync_port = free_port();
  h.settings.timings.endpoint_attempts = 3;
  h.settings.timings.endpoint_pause = 10ms;
  cloud::AppState state;
  auto r = h.run(sync_peerings(h.settings, state, h.events, h.console_base() + "///", "T1", h.rt.blocking_pool()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Edge CDP 포트 " + std::to_string(h.settings.sync_port) + "에 연결할 수 없습니다. (30초 초과)");
  auto args = recorded_args(h);
  // The sync passes the port, the profile and the address, without the first-run option that
  // launch_edge adds. The address must have lost the three slashes appended above.
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[1], "--user-data-dir=" +
                         (h.home.data_dir() / "edge-profile" / std::to_string(h.settings.sync_port)).string());
  EXPECT_EQ(args[2], h.console_base());
}

TEST(PeeringSyncFiles, TheScansFileOfTheTenantsSessionAndTheTenantsOwnName) {
  const std::filesystem::path dir = "/data/results";
  cloud::AuthSession t1;
  t1.tenant_id = "T1";
  t1.region = "KR1";
  t1.cloud_type = "Public";
  cloud::AuthSession other = t1;
  other.tenant_id = "T2";
  struct Case {
    const char* what;
    const cloud::AuthSession* session;
    std::string tenant;
    // The cloud type and region are lowercased in the file name, so "Public" and "KR1" give
    // public_kr1, while the tenant id keeps its case.
    std::vector<std::filesystem::path> files;
  } cases[] = {
      {"the session's scan file first", &t1, "T1", {dir / "public_kr1_T1.json", dir / "T1.json"}},
      {"no session: the tenant's name only", nullptr, "T1", {dir / "T1.json"}},
      {"another tenant's session is not this tenant's scan", &other, "T1", {dir / "T1.json"}},
  };
  for (const auto& c : cases) EXPECT_EQ(synced_result_files(dir, c.session, c.tenant), c.files) << c.what;

  // A tenant id that is no plain name: the scan's name is sanitised into the folder, the
  // tenant's own name is not used.
  cloud::AuthSession slash = t1;
  // In the scan's name the slash becomes an underscore, which keeps the file in the folder. Used
  // directly, this id would point to the parent folder, so that second file is left out.
  slash.tenant_id = "../T1";
  EXPECT_EQ(synced_result_files(dir, &slash, "../T1"),
            (std::vector<std::filesystem::path>{dir / "public_kr1_.._T1.json"}));
}

model::SavedResult saved_for(const std::string& tenant) {
  model::SavedResult s;
  s.metadata.tenant_id = tenant;
  s.metadata.project_name = "Alpha";
  s.result.vpcs.push_back(model::VPC{"vpc-a", "main", "10.0.0.0/16", "ACTIVE", tenant});
  // A peering that the console does not have. It must be gone after the sync, which tells
  // replacing the list from adding to it.
  s.result.peerings.push_back(model::Peering{"stale", "", "", "", "", ""});
  return s;
}

TEST(FixedPortPeeringSync, CollectsThroughTheSignedInConsoleAndUpdatesAnalysisAndFile) {
  ConsoleHarness h;
  install_console_site(h.fake);
  // Shorter pauses between looks at the sign-in page and at its frames keep the real browser run
  // quick.
  h.settings.timings.sign_in_poll = 200ms;
  h.settings.timings.frame_pause = 200ms;
  // Both the file the scan saved and the tenant's own name are brought up to date.
  auto file = h.home.data_dir() / "results" / "T1.json";
  auto scan_file = h.home.data_dir() / "results" / "public_kr1_T1.json";
  halvane::testing::write_file(file, model::saved_result_to_pretty_json(saved_for("T1")));
  halvane::testing::write_file(scan_file, model::saved_result_to_pretty_json(saved_for("T1")));
  // Kept as a separate copy, so that the saved files can later be compared with data that the sync
  // has not touched.
  const model::AnalysisResult analysis = saved_for("T1").result;
  cloud::AppState state;
  state.set_analysis(std::make_shared<const model::AnalysisSnapshot>(model::AnalysisResult(analysis)));
  // Holding the old snapshot keeps its lists alive. The comparison of vpcs below is one of
  // pointers, and without this a new list could happen to get the old address.
  const auto before = state.analysis();
  cloud::AuthSession session;
  session.tenant_id = "T1";
  session.region = "KR1";
  session.cloud_type = "public";
  state.set_session(std::make_shared<const cloud::AuthSession>(session));

  // The sync runs in the background, because it opens the browser and then waits for a sign-in
  // that the next line performs on the sync's fixed port.
  auto sync = h.start(sync_peerings(h.settings, state, h.events, h.console_base() + "/", "T1", h.rt.blocking_pool()));
  EXPECT_TRUE(h.run(sign_in_as_operator(kCdpPort, std::string(kPublicDomain))));
  ASSERT_EQ(sync.wait_for(120s), std::future_status::ready);
  auto r = std::move(*sync.get());
  ASSERT_TRUE(r.ok()) << r.error();

  const model::Peering expected{"pc-1", "to-shared", "vpc-a", "vpc-b", "ACTIVE", "T1"};
  EXPECT_EQ(*r, R"([{"id":"pc-1","name":"to-shared","local_vpc_id":"vpc-a","peer_vpc_id":"vpc-b","state":"ACTIVE","tenant_id":"T1"}])");
  ASSERT_NE(state.analysis(), nullptr);
  EXPECT_EQ(*state.analysis()->peerings, std::vector<model::Peering>{expected});
  EXPECT_EQ(state.analysis()->vpcs, before->vpcs) << "every other list is kept as it was, not copied";
  // Both files started with the stale peering. They must now hold the collected one, with their
  // other lists unchanged.
  for (const auto& f : {file, scan_file}) {
    auto saved = model::parse_saved_result(halvane::testing::read_file(f));
    ASSERT_TRUE(saved.ok()) << f << ": " << saved.error();
    EXPECT_EQ(saved->result.peerings, std::vector<model::Peering>{expected}) << f;
    EXPECT_EQ(saved->result.vpcs, analysis.vpcs) << f;
  }

  // The first and last texts are checked by position, the ones between by presence alone, so their
  // order is left open. Beta has no infrastructure service and is skipped without failing the
  // sync.
  auto texts = h.texts("scan-progress:T1");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Edge 브라우저 실행 중...");
  EXPECT_EQ(texts.back(), "피어링 동기화 완료: 1개");
  for (const char* t : {"로그인 감지됨", "프로젝트 [Alpha] 피어링 1개 수집", "프로젝트 [Beta] 인프라 서비스 없음, 건너뜀",
                        "총 피어링 1개 수집 완료"})
    EXPECT_NE(std::find(texts.begin(), texts.end(), t), texts.end()) << t;

  // The console's own frame named the host: the candidates were never asked.
  EXPECT_EQ(h.fake.count(std::string("kr1-api-network.") + kPublicDomain,
                         std::string("/iaas-console/v2.0/appkeys/") + kAppKey + "/peerings"),
            0u);
  // The call has to be in the log with its key masked. Without these two checks, the next one
  // would also pass if nothing had been logged.
  EXPECT_FALSE(h.logs->matching("[CDP] peering API call: ").empty());
  EXPECT_FALSE(h.logs->matching("/appkeys/[REDACTED]/peerings").empty());
  EXPECT_TRUE(h.logs->matching(kAppKey).empty());
  EXPECT_FALSE(h.logs->matching("[CDP] peerings saved to ").empty());
}

}  // namespace
}  // namespace halvane::console::testing
