// The input commands' argument rules and the registry's answers without a server.

#include "rdp_fixture.h"

namespace halvane::testing {
namespace {

// Both sides are clamped to 200..8192, and the width is then rounded down to an even number while
// the height may stay odd. So 201 gives 200 wide but 201 high, and 1023 gives 1022 by 1023.
TEST(DesktopSizeClamp, KeepsEachSideInRangeAndTheWidthEven) {
  struct Case {
    std::uint32_t in;
    std::uint16_t width, height;
  };
  for (const auto& c : std::vector<Case>{{0, 200, 200},
                                         {199, 200, 200},
                                         {200, 200, 200},
                                         {201, 200, 201},
                                         {1023, 1022, 1023},
                                         {1025, 1024, 1025},
                                         {8192, 8192, 8192},
                                         {8193, 8192, 8192},
                                         {9000, 8192, 8192},
                                         {65535, 8192, 8192}}) {
    EXPECT_EQ(rdp::clamp_desktop_width(c.in), c.width) << c.in;
    EXPECT_EQ(rdp::clamp_desktop_height(c.in), c.height) << c.in;
  }
}

TEST(RdpConnectParams, LogLinesNeverShowThePassword) {
  rdp::RdpConnectParams p;
  p.session_id = "s";
  p.host = "srv01";
  p.port = 3390;
  p.username = "admin";
  p.domain = "CORP";
  p.password = core::Wiped<std::string>(std::string("Hunter2-secret"));
  const auto text = fmt::format("{}", p);
  // Searching for just the start of the password also catches a shortened form of it.
  EXPECT_EQ(text.find("Hunter2"), std::string::npos) << text;
  // The positive match keeps an empty text from passing the check above. The escaped pair in the
  // literal is one backslash.
  EXPECT_NE(text.find("srv01:3390 as CORP\\admin"), std::string::npos) << text;
}

// A window may still send input after its session has ended, so these calls answer null instead of
// failing. Button 7 and a 0x0 size get through as well.
TEST_F(RdpTest, InputForAnUnknownSessionIsNoError) {
  const std::vector<std::pair<std::string, nlohmann::json>> calls = {
      {"rdp_key_input", {{"sessionId", "none"}, {"scancode", 0x11D}, {"pressed", true}, {"extended", true}}},
      {"rdp_mouse_input", {{"sessionId", "none"}, {"x", 1}, {"y", 2}, {"button", 7}, {"pressed", true}}},
      {"rdp_mouse_move", {{"sessionId", "none"}, {"x", 65535}, {"y", 0}}},
      {"rdp_wheel", {{"sessionId", "none"}, {"x", 1}, {"y", 2}, {"delta", -120}}},
      {"rdp_resize", {{"sessionId", "none"}, {"width", 0}, {"height", 0}}},
      {"rdp_request_full_frame", {{"sessionId", "none"}}},
      {"rdp_disconnect", {{"sessionId", "none"}}},
  };
  for (const auto& [name, args] : calls) {
    auto answer = call(name, args);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    EXPECT_EQ(answer.text, "null") << name;
  }
  // Kept out of the table because its answer is false, not null.
  EXPECT_EQ(call("rdp_is_connected", {{"sessionId", "none"}}).json(), false);
}

// No session "s" exists here, and an unknown session is no error, so a failure has to come from
// reading the arguments. 120.0 is refused although it is whole, because JSON holds it as a float;
// 70000 is past the 65535 that a coordinate may reach.
TEST_F(RdpTest, OutOfRangeOrFractionalNumbersAreArgumentErrors) {
  const std::vector<std::pair<std::string, nlohmann::json>> calls = {
      {"rdp_wheel", {{"sessionId", "s"}, {"x", 1}, {"y", 2}, {"delta", 1.5}}},
      {"rdp_wheel", {{"sessionId", "s"}, {"x", 1}, {"y", 2}, {"delta", 40000}}},
      {"rdp_wheel", {{"sessionId", "s"}, {"x", 1}, {"y", 2}, {"delta", -40000}}},
      {"rdp_wheel", {{"sessionId", "s"}, {"x", 1}, {"y", 2}, {"delta", 120.0}}},
      {"rdp_mouse_move", {{"sessionId", "s"}, {"x", -1}, {"y", 0}}},
      {"rdp_mouse_move", {{"sessionId", "s"}, {"x", 70000}, {"y", 0}}},
      {"rdp_mouse_input", {{"sessionId", "s"}, {"x", 1}, {"y", 2}, {"button", 256}, {"pressed", true}}},
      {"rdp_key_input", {{"sessionId", "s"}, {"scancode", 30}, {"pressed", "yes"}, {"extended", false}}},
      {"rdp_resize", {{"sessionId", "s"}, {"width", 800}}},
  };
  for (const auto& [name, args] : calls) {
    auto answer = call(name, args);
    // Several rows share a command name, so the arguments are printed to tell them apart.
    EXPECT_FALSE(answer.ok) << name << " " << args.dump();
  }
}

}  // namespace
}  // namespace halvane::testing
