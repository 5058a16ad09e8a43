// The real halvane window under Xvfb, closed while work still runs: a scan waiting on
// a provider that stalls, an update download that stalls. The process ends at once
// with exit code 0 and without a sanitizer report. And "install and restart": the
// install command keeps a live parent after the application has exited, and the next
// start logs how it ended.

#include "desktop_fixture.h"
#include "peers/cloud_provider/fake_provider.h"
#include "peers/cloud_provider/project_fixture.h"
#include "support/process.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <functional>

using namespace halvane;
using namespace halvane::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kUpdateHost = "updates.localhost";

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// What a sanitizer prints when it finds a fault, in the program's own output.
bool has_sanitizer_report(const std::string& output) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "==ABORTING"})
    if (output.find(mark) != std::string::npos) return true;
  return false;
}

// The fake provider with the reference project (for scans) and an update server,
// and every halvane started from now on pointed at both.
struct Peers {
  peers::FakeProvider fake{{"*.pub.localhost", "*.gov.localhost", kUpdateHost}};
  peers::ProviderHosts hosts = peers::hosts_for(fake.port(), "pub.localhost");
  peers::ProviderHosts gov = peers::hosts_for(fake.port(), "gov.localhost");
  fs::path key_dir;

  explicit Peers(const TempHome& home) : key_dir(home.path() / "signing") {
    peers::install_project(fake, hosts, peers::standard_project(hosts, fake.pki()));
    const std::string port = ":" + std::to_string(fake.port());
    fs::path ca = home.path() / "provider-ca.pem";
    write_file(ca, fake.pki().ca_pem());
    json settings = {{"public_domain", "pub.localhost" + port},
                     {"gov_domain", "gov.localhost" + port},
                     {"oauth_public", hosts.base(hosts.oauth)},
                     {"oauth_gov", gov.base(gov.oauth)},
                     {"organization_public", hosts.base(hosts.organization)},
                     {"organization_gov", gov.base(gov.organization)},
                     {"ca_file", ca.string()}};
    write_file(home.path() / "provider-settings.json", settings.dump(2));
    fs::create_directories(key_dir);
    auto made = run_process({"/usr/bin/minisign", "-G", "-W", "-p", (key_dir / "key.pub").string(), "-s",
                             (key_dir / "key.sec").string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    ::setenv("HALVANE_PROVIDER_SETTINGS", (home.path() / "provider-settings.json").c_str(), 1);
    ::setenv("HALVANE_UPDATE_ENDPOINT", update_url("/updates/latest.json").c_str(), 1);
    ::setenv("HALVANE_UPDATE_PUBKEY", base64(read_file(key_dir / "key.pub")).c_str(), 1);
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  }

  std::string update_url(const std::string& target) const {
    return "https://" + std::string(kUpdateHost) + ":" + std::to_string(fake.port()) + target;
  }

  // Offers release 2.6.0 whose package is `package`, signed with the update key.
  void offer(const std::string& package) {
    fs::path file = key_dir / "package";
    write_file(file, package);
    auto signed_ = run_process({"/usr/bin/minisign", "-S", "-s", (key_dir / "key.sec").string(), "-m", file.string()});
    EXPECT_EQ(signed_.exit_code, 0) << signed_.err;
    fake.route("GET", kUpdateHost, "/pkg/halvane_2.6.0_amd64.deb", [package](const peers::SeenRequest&) {
      return peers::Reply{200, package, "application/octet-stream", {}};
    });
    json m = {{"version", "2.6.0"},
              {"url", update_url("/pkg/halvane_2.6.0_amd64.deb")},
              {"signature", base64(read_file(file.string() + ".minisig"))}};
    std::string manifest = m.dump();
    fake.route("GET", kUpdateHost, "/updates/latest.json",
               [manifest](const peers::SeenRequest&) { return peers::Reply{200, manifest, "application/json", {}}; });
  }
};

// The real window driven by WebDriver, started through a small shell program that
// keeps the application's exit code and output, which WebDriver does not report.
struct ClosingApp {
  TempHome home;
  Xvfb x;
  Peers peers{home};
  fs::path output = home.path() / "halvane.out";
  fs::path code_file = home.path() / "halvane.code";
  fs::path launcher = home.path() / "run-halvane";
  std::string driver_log = (home.path() / "webdriver.log").string();
  std::unique_ptr<WebDriver> wd;

  ClosingApp() {
    write_file(launcher, "#!/bin/sh\n'" + std::string(HALVANE_EXE) + "' \"$@\" >> '" + output.string() +
                             "' 2>&1\necho $? > '" + code_file.string() + ".tmp'\nmv '" + code_file.string() +
                             ".tmp' '" + code_file.string() + "'\n");
    fs::permissions(launcher, fs::perms::owner_all);
  }
  ::testing::AssertionResult start() {
    wd = std::make_unique<WebDriver>(home, x, driver_log, std::map<std::string, std::string>{}, launcher.string());
    bool ready = poll_until([&] {
      auto r = wd->run("return document.readyState === 'complete' && !!window.__HALVANE__;");
      return r.is_boolean() && r.get<bool>();
    });
    if (!ready) return ::testing::AssertionFailure() << "the page never loaded\n" << read_file(driver_log);
    return ::testing::AssertionSuccess();
  }
  // Starts a command from the page without waiting for its answer.
  void start_command(const std::string& name, const json& args = json::object()) {
    wd->run("window.__HALVANE__.invoke(arguments[0], arguments[1]).catch(() => {}); return true;", {name, args});
  }
  // The exit code, once the application has ended within `limit`.
  std::optional<int> exit_code(std::chrono::milliseconds limit) {
    if (!poll_until([&] { return fs::exists(code_file); }, limit)) return std::nullopt;
    return std::stoi(read_file(code_file));
  }
  std::string app_log() { return read_file(home.data_dir() / "app.log"); }
};

const json kScanArgs = {{"tenantId", peers::fixture::kTenant}, {"username", peers::fixture::kUser},
                        {"password", peers::fixture::kPassword}, {"region", "kr1"},
                        {"cloudType", "public"},              {"accessKeyId", peers::fixture::kAccessKey},
                        {"secretKey", peers::fixture::kSecretKey}};

}  // namespace

TEST(DesktopExit, ClosingTheWindowWhileWorkRunsEndsTheProcessAtOnce) {
  struct Case {
    std::string name;
    // Makes the work stall, starts it, and answers true once it is under way.
    std::function<bool(ClosingApp&)> start_stalled_work;
  } cases[] = {
      {"a scan waiting on a stalled provider request",
       [](ClosingApp& app) {
         // Every attempt of one collector request gets the head and then nothing.
         std::vector<peers::Fault> stalls(3, peers::Fault{.stall = true});
         app.peers.fake.script(app.peers.hosts.network, "/v2.0/vpcs", stalls);
         app.start_command("start_scan", kScanArgs);
         return poll_until([&] { return app.peers.fake.count(app.peers.hosts.network, "/v2.0/vpcs") > 0; });
       }},
      {"an update download that stalled",
       [](ClosingApp& app) {
         app.peers.offer(std::string(100'000, 'p'));
         app.peers.fake.script(kUpdateHost, "/pkg/halvane_2.6.0_amd64.deb", {peers::Fault{.stall = true}});
         auto checked = app.wd->invoke("update_check");
         if (!checked.contains("ok")) {
           ADD_FAILURE() << "update_check: " << checked;
           return false;
         }
         app.start_command("update_install");
         return poll_until([&] { return app.peers.fake.count(kUpdateHost, "/pkg/halvane_2.6.0_amd64.deb") > 0; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClosingApp app;
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(c.start_stalled_work(app)) << app.app_log();
    // Give the request a moment to be the one the work waits on.
    ASSERT_TRUE(poll_until([&] { return app.peers.fake.in_flight() > 0; })) << app.app_log();

    auto closed = std::chrono::steady_clock::now();
    app.wd->cmd("DELETE", "/window");
    auto code = app.exit_code(std::chrono::seconds(15));
    ASSERT_TRUE(code) << "still running 15 s after its window closed\n" << app.app_log();
    EXPECT_EQ(*code, 0) << read_file(app.output);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(8));
    EXPECT_FALSE(has_sanitizer_report(read_file(app.output))) << read_file(app.output);
    // The stalled work was stopped and ended within the grace, so the states were
    // destroyed after it in order.
    EXPECT_EQ(app.app_log().find("[exit]"), std::string::npos) << app.app_log();
  }
}

TEST(DesktopExit, TheInstallCommandKeepsALiveParentAfterTheApplicationHasExited) {
  ClosingApp app;
  fs::path bin = app.home.path() / "bin";
  fs::path record = app.home.path() / "record";
  fs::create_directories(record);
  // The stand-in records its arguments and its parent, waits until the test has seen
  // the application end, then checks that its parent is the same and still alive.
  write_file(bin / "stand-in-install",
             "#!/bin/sh\n"
             "r='" + record.string() + "'\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$r/args\"\n"
             "parent=$PPID\n"
             "i=0\n"
             "while [ ! -e \"$r/go\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
             "now=$(cut -d' ' -f4 /proc/$$/stat)\n"
             "if [ \"$now\" = \"$parent\" ] && kill -0 \"$parent\" 2>/dev/null; then echo alive > \"$r/after.tmp\";"
             " else echo \"gone (parent now $now)\" > \"$r/after.tmp\"; fi\n"
             "mv \"$r/after.tmp\" \"$r/after\"\n"
             "exit 7\n");
  fs::permissions(bin / "stand-in-install", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  ::setenv("HALVANE_INSTALL_COMMAND", "stand-in-install --passive {file}", 1);
  const std::string package(150'000, 'd');
  app.peers.offer(package);

  ASSERT_TRUE(app.start());
  auto checked = app.wd->invoke("update_check");
  ASSERT_TRUE(checked.contains("ok")) << checked;
  EXPECT_EQ(checked["ok"]["version"], "2.6.0");
  app.start_command("update_install");
  // The application ends by itself once the installer has started.
  auto code = app.exit_code(std::chrono::seconds(60));
  ASSERT_TRUE(code) << app.app_log();
  EXPECT_EQ(*code, 0) << read_file(app.output);
  ASSERT_TRUE(poll_until([&] { return fs::exists(record / "args"); })) << app.app_log();
  write_file(record / "go", "");
  ASSERT_TRUE(poll_until([&] { return fs::exists(record / "after"); }));
  EXPECT_EQ(read_file(record / "after"), "alive\n");
  std::string args = read_file(record / "args");
  ASSERT_TRUE(args.starts_with("--passive\n")) << args;
  fs::path file = args.substr(10, args.size() - 11);
  EXPECT_EQ(file.filename(), "halvane_2.6.0_amd64.deb");
  EXPECT_EQ(read_file(file), package);

  // The helper keeps the outcome; the next start logs it and clears it.
  fs::path outcome = app.home.data_dir() / "update-install.outcome";
  ASSERT_TRUE(poll_until([&] { return fs::exists(outcome); }));
  EXPECT_EQ(read_file(outcome), "2.6.0 7\n");
  app.wd->quit();
  Child next({HALVANE_EXE}, desktop_env(app.home, app.x), (app.home.path() / "next.out").string());
  EXPECT_TRUE(poll_until([&] {
    return app.app_log().find("WARN tidewell_lib::commands::update_cmd] The install of update 2.6.0 failed with "
                              "exit code 7") != std::string::npos;
  })) << app.app_log();
  EXPECT_FALSE(fs::exists(outcome));
  next.signal(SIGTERM);
  auto next_code = next.wait(std::chrono::seconds(30));
  ASSERT_TRUE(next_code);
  EXPECT_EQ(*next_code, 0);
  EXPECT_FALSE(has_sanitizer_report(read_file(app.output) + read_file(app.home.path() / "next.out")));
}
