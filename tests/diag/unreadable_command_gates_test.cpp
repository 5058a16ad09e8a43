// The diagnostics' unattended gates against commands the checks cannot read byte for
// byte: a model-proposed probe with a NUL, a control character or a look-alike dash is
// never planned, never validated, never retried with sudo.

#include "diag/probe_execution.h"
#include "diag/probe_plan.h"
#include "diag/think_plan.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace halvane {
namespace {

using namespace std::string_literals;
using diag::PlannedProbe;
using diag::SessionTarget;
using nlohmann::json;

// Without the odd bytes each is a plain read the gates let through, so a refusal here is
// the byte check's doing.
const std::vector<std::string> kHostile = {
    "find /srv/x -name canary -delete\0"s,
    "cat /var/log/syslog\0; rm -rf /srv/x"s,
    "cat /var/log/syslog\r",
    "tail /var/log/messages\x1b[2K",
    "ls \xe2\x88\x92la /var/log",      // U+2212 minus
    "ls \xef\xbc\x8dla /var/log",      // U+FF0D fullwidth hyphen-minus
    "cat /etc/hostname \xef\xbc\x9b id",  // U+FF1B fullwidth semicolon
    "ls /var/log \xef\xbd\x9c head",  // U+FF5C fullwidth vertical bar
    "find /srv/x -name canary $'-delete\\0'",
};

class UnreadableCommandGates : public ::testing::Test {
 protected:
  void SetUp() override {
    log::reset_for_tests();
    logs = std::make_shared<testing::LogLines>();
    log::install_sink(logs);
  }
  void TearDown() override { log::reset_for_tests(); }

  std::vector<SessionTarget> sessions{SessionTarget{"s-web", "web", "10.0.0.1", "ops", {}}};
  std::shared_ptr<testing::LogLines> logs;
};

TEST_F(UnreadableCommandGates, EveryGateRefuses) {
  for (const auto& command : kHostile) {
    SCOPED_TRACE(json(command).dump());
    EXPECT_TRUE(diag::unattended_command_refusal(command));
    EXPECT_TRUE(diag::unattended_read_refusal(command));
    EXPECT_FALSE(diag::sudo_retry_allowed(command));

    // The ad-hoc probe of a plan and the Think plan, as a model would send them.
    const std::string adhoc = json{{"probes", {{{"target", "web"}, {"probe_key", "adhoc:" + command}}}}}.dump();
    auto plan = diag::parse_probe_plan(adhoc, sessions);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_TRUE(plan->empty());
    auto think = diag::parse_think_plan(json::array({{{"target", "web"}, {"command", command}}}).dump(), sessions);
    ASSERT_TRUE(think) << think.error();
    EXPECT_TRUE(think->empty());

    // The Think validator passes plain discovery commands by prefix; these look like one.
    std::uint32_t blocked = 0;
    PlannedProbe probe{"web", "think:x", command, "x", 8000, 0};
    EXPECT_FALSE(diag::validate_speculative_probe({"/srv/x", "/var/log"}, "", blocked, probe));
    EXPECT_EQ(blocked, 1u);
  }
}

// The same commands without the odd bytes pass, so the gates are not refusing them for
// another reason.
TEST_F(UnreadableCommandGates, TheirPlainFormsPass) {
  for (std::string command : {"cat /var/log/syslog", "ls -la /var/log", "tail /var/log/messages"}) {
    EXPECT_FALSE(diag::unattended_command_refusal(command)) << command;
    std::uint32_t blocked = 0;
    PlannedProbe probe{"web", "think:x", command, "x", 8000, 0};
    EXPECT_TRUE(diag::validate_speculative_probe({"/var/log"}, "", blocked, probe)) << command;
  }
  EXPECT_TRUE(diag::sudo_retry_allowed("cat /var/log/syslog"));
}

}  // namespace
}  // namespace halvane
