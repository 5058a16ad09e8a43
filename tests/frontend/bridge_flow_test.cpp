// Agents' commands through the bridge, end to end: the real window holds an SSH tab to a
// loopback sshd as an account that needs its password for sudo; `halvane bridge-cli`,
// as an outside agent runs it, asks the bridge to run commands on that tab. A command
// that changes something waits for the operator's approval in the window; a sudo
// command then asks the operator for the password, which goes to sudo and nowhere else.

#include "gateway_app.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <nlohmann/json.hpp>

using namespace halvane;
using namespace halvane::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const fs::path kShots = FRONTEND_SCREENSHOT_DIR;
const std::string kApproval = "//div[@role='dialog'][@aria-label='브리지 명령 승인']";
const std::string kPassword = "//div[@role='dialog'][@aria-label='sudo 비밀번호']";

// `halvane bridge-cli ARGS…` under `home`, where the running window's bridge left its
// credential file; runs on its own thread, so that the test can answer the window.
std::future<ProcessResult> bridge_cli(const TempHome& home, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/env", "HOME=" + home.path().string(), HALVANE_EXE, "bridge-cli"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::async(std::launch::async, [argv] { return run_process(argv); });
}

// Waits for a bridge-cli run, with room for a loaded machine.
ProcessResult finished(std::future<ProcessResult>& run) {
  if (run.wait_for(std::chrono::seconds(180)) != std::future_status::ready) return {-1, "", "bridge-cli never ended"};
  return run.get();
}

}  // namespace

TEST(BridgeFlow, TheOperatorApprovesACommandAndAnswersTheSudoPassword) {
  if (auto why = sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = shell_users_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const auto& sudoer = ensure_shell_users().sudoer;
  SshdPeer server(SshdOptions{.authorize_shell_users = true});
  GatewayApp a;
  // This build's terminal routes are off; the test executable's build may switch them on.
  ASSERT_TRUE(a.start({{"HALVANE_TEST_BRIDGE_TERMINAL_ROUTES", "1"}}));
  ASSERT_TRUE(a.connect_ssh(server.port(), sudoer, "bridge-tab"));

  // The tab reaches the bridge's session list as the page syncs its tabs.
  std::string target;
  ASSERT_TRUE(poll_until([&] {
    auto run = bridge_cli(a.home, {"sessions"});
    auto r = finished(run);
    const json listed = json::parse(r.out, nullptr, false);
    if (r.exit_code != 0 || !listed.is_array() || listed.empty()) return false;
    target = listed[0].value("sessionId", "");
    return !target.empty();
  })) << a.diagnostics();

  // A read-only command runs at once.
  auto read = bridge_cli(a.home, {"exec", target, "echo bridge-ready"});
  auto read_r = finished(read);
  ASSERT_EQ(read_r.exit_code, 0) << read_r.out << read_r.err << a.diagnostics();
  EXPECT_NE(json::parse(read_r.out, nullptr, false).value("stdout", "").find("bridge-ready"), std::string::npos) << read_r.out;

  // A change waits for the operator; refused, nothing runs.
  const fs::path refused_flag = fs::path("/tmp") / ("halvane-bridge-refused-" + std::to_string(::getpid()));
  fs::remove(refused_flag);
  auto refused = bridge_cli(a.home, {"exec", target, "touch " + refused_flag.string()});
  const std::string refused_dialog = kApproval + "[contains(., '" + refused_flag.string() + "')]";
  ASSERT_FALSE(a.ui->wait_for(refused_dialog).empty()) << a.diagnostics();
  ASSERT_TRUE(a.ui->click(refused_dialog + button("거부")));
  auto refused_r = finished(refused);
  EXPECT_EQ(refused_r.exit_code, 1) << refused_r.out;
  EXPECT_NE(refused_r.out.find("Command approval was denied"), std::string::npos) << refused_r.out;
  EXPECT_FALSE(fs::exists(refused_flag));

  // A sudo command that changes something: approved, then the password the operator
  // types goes to sudo, and the command runs as root.
  const fs::path sudo_flag = fs::path("/tmp") / ("halvane-bridge-sudo-" + std::to_string(::getpid()));
  fs::remove(sudo_flag);
  const std::string command = "sudo touch " + sudo_flag.string();
  auto sudo = bridge_cli(a.home, {"exec", target, command});
  const std::string sudo_dialog = kApproval + "[contains(., '" + command + "')]";
  ASSERT_FALSE(a.ui->wait_for(sudo_dialog).empty()) << a.diagnostics();
  a.shoot(kShots, "bridge-approval");
  ASSERT_TRUE(a.ui->click(sudo_dialog + button("실행 허용")));
  ASSERT_FALSE(a.ui->wait_for(kPassword).empty()) << a.diagnostics();
  EXPECT_TRUE(a.ui->wait_text("sudo password required for server inspection"));
  a.shoot(kShots, "bridge-sudo-password");
  ASSERT_TRUE(a.ui->type(kPassword + "//input[@type='password']", sudoer.password));
  ASSERT_TRUE(a.ui->click(kPassword + button("보내기")));
  auto sudo_r = finished(sudo);
  ASSERT_EQ(sudo_r.exit_code, 0) << sudo_r.out << sudo_r.err << a.diagnostics();
  struct stat made {};
  ASSERT_EQ(::stat(sudo_flag.c_str(), &made), 0) << "sudo never ran the command: " << sudo_r.out;
  EXPECT_EQ(made.st_uid, 0u);
  fs::remove(sudo_flag);
  EXPECT_EQ(sudo_r.out.find(sudoer.password), std::string::npos) << "the password came back to the agent";
  EXPECT_EQ(read_file(a.home.data_dir() / "app.log").find(sudoer.password), std::string::npos)
      << "the password reached the log";
  EXPECT_TRUE(a.ui->find(kPassword).empty()) << "the password dialog stayed open";

  // A read-only sudo command needs no approval, and the password the operator gave is
  // not asked for again: it ran once, so the bridge tries it first.
  auto again = bridge_cli(a.home, {"exec", target, "sudo id -u"});
  auto again_r = finished(again);
  ASSERT_EQ(again_r.exit_code, 0) << again_r.out << a.diagnostics();
  EXPECT_EQ(json::parse(again_r.out, nullptr, false).value("stdout", ""), "0\n") << again_r.out;
  EXPECT_TRUE(a.ui->find(kApproval).empty() && a.ui->find(kPassword).empty()) << "the operator was asked again";
}
