// `start_scan` and `authenticate` through a real dispatcher against the fake provider.

#include "cloud_harness.h"

#include "cloud/commands.h"
#include "ipc/dispatcher.h"

#include <gtest/gtest.h>

using namespace halvane;
using namespace halvane::cloud;
using namespace halvane::cloud::testing;
using nlohmann::json;
namespace fx = halvane::peers::fixture;

namespace {

const std::string kEvent = std::string("scan-progress:") + fx::kTenant;

// Stands in for the analysis area: records what it was given and answers nothing,
// so the test sees where the scan puts its lists.
struct RecordingAnalysis final : model::ConnectivityAnalysis {
  // Mutable because the interface's methods are const while the recorder has to write; the mutex
  // guards the two fields below.
  mutable std::mutex m;
  mutable std::vector<std::string> calls;
  mutable std::size_t instances_seen = 0;
  std::vector<model::ConnCheckResult> analyze_all_pairs(const model::AnalysisResult& r) const override {
    std::lock_guard g(m);
    calls.push_back("pairs");
    instances_seen = r.instances.size();
    return {};
  }
  std::vector<model::ExternalAccess> analyze_external_access(const model::AnalysisResult&) const override {
    std::lock_guard g(m);
    calls.push_back("external");
    return {};
  }
  std::vector<model::OrphanResource> find_orphan_resources(const model::AnalysisResult&) const override {
    std::lock_guard g(m);
    calls.push_back("orphans");
    return {};
  }
};

struct Answer {
  bool ok = false;
  json value;
  std::string text;  // as the front end gets it (member order kept)
  std::string message() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

class ScanCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_project = peers::standard_project(h.hosts, h.fake.pki());
    peers::install_project(h.fake, h.hosts, fake_project);
  }

  // The dispatcher is built on first use, so a test can still change the services.
  ipc::Dispatcher& dispatcher() {
    // What is copied into the services here is fixed from the first command on, so `analysis` and
    // h.access must be changed before that. `save_failure` is read through `this` at each save and
    // may change later.
    if (!dispatcher_) {
      CloudServices services;
      services.access = h.access;
      services.analysis = analysis;
      services.save_result_file = [this](const model::CheckMetadata& m, const model::AnalysisView& r)
          -> core::Result<std::string> {
        std::lock_guard g(saved_m);
        // Recorded before the failure is returned, so `saved` counts attempts, including refused
        // ones.
        saved.emplace_back(m, r.instances.size());
        if (!save_failure.empty()) return core::err(save_failure);
        return std::string("/results/x.json");
      };
      ipc::CommandTable table;
      register_cloud_commands(table, std::move(services));
      states.add(state, "AppState");
      dispatcher_ = std::make_unique<ipc::Dispatcher>(std::move(table), ipc::Services{&h.rt, &states, &h.events});
    }
    return *dispatcher_;
  }

  std::future<Answer> start(const std::string& name, json args) {
    // Shared between this function and the reply callback, so the promise lives until the reply
    // comes, even when the test has stopped waiting.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    ipc::Call call;
    call.name = name;
    call.payload = ipc::Payload::object(std::move(args));
    // The raw text is kept next to the parsed value, because parsing sorts the members and their
    // order would be lost.
    call.reply = ipc::Reply([promise](bool ok, std::string text) { promise->set_value({ok, json::parse(text), text}); });
    EXPECT_TRUE(dispatcher().dispatch_command(std::move(call))) << name;
    return future;
  }
  static Answer wait(std::future<Answer>& f) {
    // The limit turns a reply that never comes into a test failure instead of a hang.
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 60 s";
      return {};
    }
    return f.get();
  }
  Answer call(const std::string& name, json args) {
    auto f = start(name, std::move(args));
    return wait(f);
  }

  // A complete set of arguments, from which tests take away or null single keys. The access key
  // pair may be missing, the password may not, as AuthenticateAnswersTheSessionFacts shows.
  static json sign_in_args(const std::string& password = fx::kPassword) {
    return {{"tenantId", fx::kTenant}, {"username", fx::kUser}, {"password", password}, {"region", "kr1"},
            {"cloudType", "public"},   {"accessKeyId", fx::kAccessKey},   {"secretKey", fx::kSecretKey}};
  }

  CloudHarness h;
  peers::FakeProject fake_project;
  std::shared_ptr<RecordingAnalysis> analysis = std::make_shared<RecordingAnalysis>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::mutex saved_m;
  std::vector<std::pair<model::CheckMetadata, std::size_t>> saved;
  std::string save_failure;
  ipc::StateRegistry states;
  // Declared last so that it is destroyed first: it holds pointers to h, to states and, through
  // the save callback, to this fixture.
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

}  // namespace

// Follows one scan from sign-in through collecting, the three analyses and saving, and compares
// what each stage left behind: the reply, the progress texts, AppState, the recorder and the data
// handed over for saving.
TEST_F(ScanCommands, FixtureProjectScannedEndToEnd) {
  auto a = call("start_scan", sign_in_args());
  ASSERT_TRUE(a.ok) << a.message();

  // Checked on the text since the parsed value has no member order: metadata opens with tenant_id
  // and project_name, and closes with app_version, directly followed by a result that starts with
  // vpcs.
  EXPECT_TRUE(a.text.starts_with(std::string(R"({"metadata":{"tenant_id":")") + fx::kTenant + "\",\"project_name\":"))
      << a.text.substr(0, 200);
  EXPECT_NE(a.text.find(R"("app_version":"2.0"},"result":{"vpcs":[)"), std::string::npos);
  const json& meta = a.value["metadata"];
  EXPECT_EQ(meta["tenant_id"], fx::kTenant);
  EXPECT_EQ(meta["project_name"], fx::kProjectName);
  EXPECT_EQ(meta["region"], "kr1");
  EXPECT_EQ(meta["cloud_type"], "public");
  EXPECT_EQ(meta["console_url"], "");
  EXPECT_EQ(meta["app_version"], "2.0");
  EXPECT_TRUE(meta["timestamp"].get<std::string>().ends_with("+00:00")) << meta["timestamp"];
  const json& result = a.value["result"];
  EXPECT_EQ(result.size(), 25u);
  EXPECT_EQ(result["vpcs"].size(), 2u);
  EXPECT_EQ(result["instances"].size(), 3u);
  EXPECT_EQ(result["lb_listeners"].size(), 2u);
  EXPECT_EQ(result["lb_members"].size(), 2u);

  auto texts = h.recorded.texts(kEvent);
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[0], "Authenticating...");
  EXPECT_EQ(texts[1], "리소스 병렬 수집 중...");
  EXPECT_EQ(texts[2], "LB Member 수집 중...");
  EXPECT_TRUE(texts[3].starts_with("전체 수집 완료 ("));
  EXPECT_EQ(texts[4], "Analyzing connectivity...");
  EXPECT_EQ(texts[5], "Saving result...");
  EXPECT_EQ(texts[6], "Scan completed.");

  // The session and the result are held; the analysis saw the collected project.
  auto session = state->session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->token, fx::kToken);
  auto held = state->analysis();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->instances->size(), 3u);
  EXPECT_EQ(held->vpcs->size(), 2u);
  EXPECT_EQ(analysis->calls, (std::vector<std::string>{"pairs", "external", "orphans"}));
  EXPECT_EQ(analysis->instances_seen, 3u);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].first.project_name, fx::kProjectName);
  // Reply and saved data must carry the same timestamp; a second clock reading for the save could
  // show up here.
  EXPECT_EQ(saved[0].first.timestamp, meta["timestamp"]);
  EXPECT_EQ(saved[0].second, 3u);

  // Holds the log of the whole scan, sign-in included, to the rule that neither password nor token
  // may appear in a line.
  for (const auto& line : h.logs->all()) {
    EXPECT_EQ(line.find(fx::kPassword), std::string::npos) << line;
    EXPECT_EQ(line.find(fx::kToken), std::string::npos) << line;
  }
}

// A first sign-in leaves a session for the failed one to spoil. The pointer comparison shows that
// a refused sign-in does not replace the session, and the single progress text shows that
// collecting never began.
TEST_F(ScanCommands, WrongPasswordStopsAfterAuthenticatingAndKeepsTheSession) {
  ASSERT_TRUE(call("authenticate", sign_in_args()).ok);
  auto before = state->session();
  auto a = call("start_scan", sign_in_args("wrong"));
  ASSERT_FALSE(a.ok);
  EXPECT_TRUE(a.message().starts_with("인증 실패: [401 Unauthorized] {\"error\":")) << a.message();
  EXPECT_EQ(h.recorded.texts(kEvent), (std::vector<std::string>{"Authenticating..."}));
  EXPECT_EQ(state->session(), before);
  EXPECT_FALSE(state->analysis());
  EXPECT_TRUE(saved.empty());
}

// Fixes the order of the last steps: the analysis is stored in AppState before the save is tried,
// so after a failed save the command reports the error but the result stays usable. The save's own
// message is answered unchanged.
TEST_F(ScanCommands, SavingFailureComesAfterTheAnalysisIsHeld) {
  save_failure = "Permission denied (os error 13)";
  auto a = call("start_scan", sign_in_args());
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.message(), save_failure);
  auto texts = h.recorded.texts(kEvent);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Saving result...");
  ASSERT_TRUE(state->analysis());
  EXPECT_EQ(state->analysis()->instances->size(), 3u);
}

TEST_F(ScanCommands, RequiredCollectorFailureIsTheScanFailure) {
  h.fake.script(h.hosts.network, "/v2.0/vpcs", {[] {
                  peers::Fault f;
                  f.status = 403;
                  return f;
                }()});
  auto a = call("start_scan", sign_in_args());
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.message(), "API 오류 [403 Forbidden] " + h.hosts.base(h.hosts.network) + "/v2.0/vpcs");
  ASSERT_TRUE(state->session());
  EXPECT_FALSE(state->analysis());
  EXPECT_EQ(h.recorded.texts(kEvent).back(), "리소스 병렬 수집 중...");
}

TEST_F(ScanCommands, WithoutTheAnalysisTheScanSaysSo) {
  // Takes effect only because no command has run yet: the pointer is copied when the dispatcher is
  // first built.
  analysis = nullptr;
  auto a = call("start_scan", sign_in_args());
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.message(), kAnalysisNotBuilt);
  EXPECT_FALSE(state->analysis());
  EXPECT_TRUE(saved.empty());
}

// A sign-in that finishes while the scan collects replaces AppState's session, but the
// scan's metadata still names the scan's own project.
TEST_F(ScanCommands, MetadataNamesTheScansOwnProject) {
  // The second project lives on the gov hosts with its own tenant id, so both sign-ins work side
  // by side on one fake provider.
  auto other = peers::standard_project(h.gov_hosts, h.fake.pki());
  other.tenant_id = "other-tenant";
  other.tenant = {{"name", "Other Project"}};
  peers::install_project(h.fake, h.gov_hosts, other);
  peers::Fault hold;
  hold.hold = true;
  // Holding the VPC list stops the scan in the middle of collecting, after its own sign-in, so
  // that the second sign-in surely finishes in between.
  h.fake.script(h.hosts.network, "/v2.0/vpcs", {hold});

  auto scan = start("start_scan", sign_in_args());
  ASSERT_TRUE(eventually([&] { return h.fake.held() == 1; }));
  json other_args = {{"tenantId", "other-tenant"}, {"username", fx::kUser}, {"password", fx::kPassword},
                     {"region", "kr1"},            {"cloudType", "gov"}};
  auto auth = call("authenticate", other_args);
  ASSERT_TRUE(auth.ok) << auth.message();
  h.fake.release_held(1);
  auto a = wait(scan);
  ASSERT_TRUE(a.ok) << a.message();
  EXPECT_EQ(a.value["metadata"]["project_name"], fx::kProjectName);
  // The later sign-in wins in AppState, while the reply above keeps the project the scan began
  // with.
  EXPECT_EQ(state->session()->project_name, "Other Project");
  EXPECT_EQ(state->signed_in_project()->project_name, "Other Project") << "saved results follow the session kept";
}

TEST_F(ScanCommands, AuthenticateAnswersTheSessionFacts) {
  auto args = sign_in_args();
  args["region"] = "KR1";
  // One half of the key pair is null and the other absent; the sign-in goes on without them.
  args["accessKeyId"] = nullptr;
  args.erase("secretKey");
  auto a = call("authenticate", args);
  ASSERT_TRUE(a.ok) << a.message();
  // Without the access key the tenant id takes the place of the project name; the full sign-in of
  // the first test gives kProjectName. The region comes back as typed, KR1, not lowered.
  EXPECT_EQ(a.text, std::string(R"({"token":")") + fx::kToken + R"(","project_name":")" + fx::kTenant +
                        R"(","region":"KR1","cloud_type":"public"})");
  EXPECT_EQ(h.logs->matching("[auth] no access key provided, skipping Framework API").size(), 1u);
  ASSERT_TRUE(state->session());
  EXPECT_EQ(state->session()->region, "KR1");
  // What the store files a saved analysis under (it sees only the current analysis).
  auto project = state->signed_in_project();
  ASSERT_TRUE(project);
  EXPECT_EQ(project->tenant_id, state->session()->tenant_id);
  EXPECT_EQ(project->project_name, state->session()->project_name);
  EXPECT_EQ(project->region, "KR1");
  EXPECT_EQ(project->cloud_type, "public");
  EXPECT_TRUE(h.recorded.texts(kEvent).empty());

  // The password has no such fallback: leaving out its key refuses the command.
  auto missing = sign_in_args();
  missing.erase("password");
  auto refused = call("authenticate", missing);
  EXPECT_FALSE(refused.ok);
}
