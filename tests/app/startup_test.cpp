/*
 * Covers two parts of start-up: the registration of the shared states and the stored preference
 * for background RDP. Registration asks a callback for the preference partway through, and its
 * answer ends up in the input broker. The preference itself is parsed strictly from a small JSON
 * record, then read through a replaceable decrypt function that turns every problem into off plus
 * one warning. The log is global, so the tests that look at it reset it around their own sink.
 */
#include "agent/background_policy.h"
#include "support/log_capture.h"
#include "agent/state.h"
#include "app/pending_update.h"
#include "app/startup.h"
#include "cloud/app_state.h"
#include "connector/state.h"
#include "core/log.h"
#include "rdp/state.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using namespace halvane;

TEST(SharedStates, RegisteredInTheFixedOrderAsMade) {
  ipc::StateRegistry r;
  bool asked = false;
  // The InputBroker is tenth in the order below, and the true returned here is what its
  // background_enabled must show. Asking any later would be too late to fill it.
  app::register_shared_states(r, [&] {
    // The preference is read after the ninth registration and before the tenth.
    EXPECT_EQ(r.order().size(), 9u);
    asked = true;
    return true;
  });
  EXPECT_TRUE(asked);
  EXPECT_EQ(r.order(), (std::vector<std::string>{"AppState", "SshState", "SshMonitorState", "SftpState", "RdpState",
                                                 "AnsibleState", "OpenClawGatewayLifecycleState", "OpenClawBridgeState",
                                                 "AgentControlState", "InputBroker", "AgentRdpState",
                                                 "ConnectorAppState", "PendingUpdate"}));
  // The analyzer and the store reach the current analysis through its own type.
  EXPECT_EQ(&r.get<model::CurrentAnalysis>(), static_cast<model::CurrentAnalysis*>(&r.get<cloud::AppState>()));
  EXPECT_TRUE(r.get<rdp::InputBroker>().background_enabled);
  EXPECT_FALSE(r.get<rdp::InputBroker>().foreground_mouse_enabled);
  EXPECT_FALSE(r.get<agent::AgentControlState>().enabled);
  EXPECT_FALSE(r.get<agent::AgentControlState>().locked);
  EXPECT_EQ(r.get<agent::AgentControlState>().action_permit->available(), 1u);
  auto& conn = r.get<connector::ConnectorAppState>();
  EXPECT_EQ(conn.status->value.status, "disconnected");
  EXPECT_EQ(conn.status->value.message, "Not started");
  EXPECT_FALSE(conn.status->value.device_token);
  EXPECT_FALSE(r.get<app::PendingUpdate>().slot.value);
  EXPECT_FALSE(r.get<rdp::RdpState>().clipboard_backend_factory());
}

// Stricter than a reader that skips what it doesn't know: extra members and the array form are
// refused. The number 4294967296 is 2^32, one more than a u32 holds, and 1e999 is beyond a double.
// Version 2 parses here, since the version is judged only when the preference is read.
TEST(BackgroundPolicy, StrictRecordParse) {
  struct Case {
    std::string text;
    bool ok;
    std::string error_has;
  } cases[] = {
      {R"({"version":1,"backgroundEnabled":true})", true, ""},
      {" {\"backgroundEnabled\":false,\"version\":2}\n", true, ""},
      {R"({"version":1})", false, "missing field `backgroundEnabled`"},
      {R"({"backgroundEnabled":true})", false, "missing field `version`"},
      {R"({"version":1,"backgroundEnabled":true,"extra":0})", false, "unknown field `extra`"},
      {R"({"version":1,"version":1,"backgroundEnabled":true})", false, "duplicate field `version`"},
      {R"({"version":1,"backgroundEnabled":"true"})", false, "expected a boolean"},
      {R"({"version":-1,"backgroundEnabled":true})", false, "expected u32"},
      {R"({"version":1.0,"backgroundEnabled":true})", false, "expected u32"},
      {R"({"version":4294967296,"backgroundEnabled":true})", false, "expected u32"},
      {R"({"version":1,"backgroundEnabled":true} x)", false, "line 1"},
      {R"([1,true])", false, "expected struct RdpBackgroundPolicy"},
      {"not json", false, "line 1"},
      {R"({"version":1e999,"backgroundEnabled":true})", false, "number out of range at line 1 column"},
      {"[1, 6077777777777777777700000077777777777777770E77777777777777777777731]]", false, "number out of range"},
  };
  for (const auto& c : cases) {
    auto r = agent::parse_rdp_background_policy(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // A success has no error text to look at, and a mismatch has already been reported by the line
    // above.
    if (!c.ok && !r.ok()) {
      EXPECT_NE(r.error().find(c.error_has), std::string::npos) << c.text << " -> " << r.error();
    }
  }
}

namespace {

using Captured = halvane::testing::LogLines;

}  // namespace

TEST(BackgroundPolicy, OffUnlessAReadableVersionOneRecordSaysOn) {
  halvane::testing::TempHome home;
  // Returns the bytes unchanged, so the rows can write their records to the file as plain text.
  auto identity = [](std::span<const std::uint8_t> b) -> core::Result<std::vector<std::uint8_t>> {
    return std::vector<std::uint8_t>(b.begin(), b.end());
  };
  auto failing = [](std::span<const std::uint8_t>) -> core::Result<std::vector<std::uint8_t>> {
    return core::err("Decryption failed (wrong key or corrupted data)");
  };
  auto file = home.data_dir() / agent::kBackgroundPolicyFile;
  struct Case {
    const char* content;  // nullptr: no file
    bool use_failing_decrypt;
    bool want;
    // A missing file is the normal first start and stays silent, as does a record that says off.
    // The other ways to end up off must each leave a warning that names the cause.
    const char* warning_has;  // nullptr: nothing logged
  } cases[] = {
      {nullptr, false, false, nullptr},
      {R"({"version":1,"backgroundEnabled":true})", false, true, nullptr},
      {R"({"version":1,"backgroundEnabled":false})", false, false, nullptr},
      {R"({"version":2,"backgroundEnabled":true})", false, false, "Unsupported background RDP preference version"},
      {R"({"version":1,"backgroundEnabled":"true"})", false, false, "expected a boolean"},
      {R"({"version":1,"backgroundEnabled":true})", true, false, "Decryption failed"},
  };
  for (const auto& c : cases) {
    // Each row gets an empty log and a sink of its own; without that, the count of one line would
    // include warnings from earlier rows.
    log::reset_for_tests();
    auto sink = std::make_shared<Captured>();
    log::install_sink(sink);
    // Removing a file that isn't there is no error, so the first row can run this too.
    std::filesystem::remove(file);
    if (c.content) halvane::testing::write_file(file, c.content);
    agent::DecryptFn decrypt = c.use_failing_decrypt ? agent::DecryptFn(failing) : agent::DecryptFn(identity);
    EXPECT_EQ(agent::read_background_enabled(decrypt), c.want) << (c.content ? c.content : "(none)");
    if (!c.warning_has) {
      EXPECT_TRUE(sink->lines.empty());
    } else {
      // Must be an ASSERT, because the checks below index the first line.
      ASSERT_EQ(sink->lines.size(), 1u);
      EXPECT_NE(sink->lines[0].find(" WARN tidewell_lib::rdp::background_policy] [rdp] Background mode preference "
                                    "unavailable; defaulting off: "),
                std::string::npos);
      EXPECT_NE(sink->lines[0].find(c.warning_has), std::string::npos) << sink->lines[0];
    }
  }
  // Detaches the last sink so that later tests don't log into it.
  log::reset_for_tests();
}
