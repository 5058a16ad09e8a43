// The gateway view end to end in the real halvane window under Xvfb against the fake
// agent gateway on loopback: pairing this machine, connecting once the gateway's operator
// approved it, and the collaborative chat rooms.
// Screenshots of the view go to FRONTEND_SCREENSHOT_DIR.

#include "gateway_app.h"
#include "peers/gateway_fake/fake_gateway.h"

#include <gtest/gtest.h>

using namespace halvane;
using namespace halvane::testing;
using nlohmann::json;
using peers::FakeGateway;

namespace {

const std::string kShots = FRONTEND_SCREENSHOT_DIR;

}  // namespace

// A gateway that wants pairing: the request leaves this device pending, the gateway's
// operator approves the id the view shows, and the connector then connects and is given
// a device token; a room's messages are read and a message posted as this device.
TEST(GatewayFlow, PairConnectAndChatInARoom) {
  FakeGateway::Options options;
  options.require_pairing = true;
  FakeGateway gateway(options);
  gateway.add_room_message("ops", {{"roomId", "ops"}, {"sender", "운영자"}, {"senderId", "op-1"}, {"body", "점검 시작합니다"}, {"messageId", "m-1"}, {"createdAt", 1}});

  GatewayApp a;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.fill_gateway(gateway.ws_url(), "gw-secret-0042"));
  const std::string device_xpath = kGatewayStatus + "//code";
  ASSERT_TRUE(poll_until([&] { return !a.ui->text_of(device_xpath).empty(); })) << a.diagnostics();
  const std::string device_id = a.ui->text_of(device_xpath);

  ASSERT_TRUE(a.ui->click(kGatewayForm + button("페어링 요청")));
  ASSERT_TRUE(a.ui->wait_text("pairing required: approval pending")) << a.diagnostics();
  ASSERT_TRUE(poll_until([&] { return !gateway.pending_pairings().empty(); }));
  EXPECT_EQ(gateway.pending_pairings(), std::vector<std::string>{device_id});
  a.shoot(kShots, "pairing");

  gateway.approve(device_id);
  ASSERT_TRUE(a.connect_gateway());
  EXPECT_FALSE(a.ui->wait_for(kGatewayStatus + "//span[normalize-space(.)='발급됨']").empty()) << a.diagnostics();
  EXPECT_NE(a.ui->text_of(kGatewayStatus).find("Connected to gateway"), std::string::npos);

  // The room as the gateway holds it, then a message of this device.
  const std::string room = "//form[@aria-label='대화방']";
  ASSERT_TRUE(a.ui->type(field_within(room, "대화방"), "ops"));
  ASSERT_TRUE(a.ui->click(room + button("들어가기")));
  const std::string messages = "//ol[@aria-label='대화방 메시지']";
  ASSERT_FALSE(a.ui->wait_for(messages + "/li[contains(., '점검 시작합니다')]").empty()) << a.diagnostics();
  const std::string send = "//form[@aria-label='메시지 보내기']";
  ASSERT_TRUE(a.ui->type(field_within(send, "메시지"), "백업 확인했습니다"));
  ASSERT_TRUE(a.ui->click(send + button("보내기")));
  ASSERT_FALSE(a.ui->wait_for(messages + "/li[2][contains(., '백업 확인했습니다')]").empty()) << a.diagnostics();
  auto posts = gateway.http_requests("/vyr-ssh-bridge/collab/chat/send");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body["roomId"], "ops");
  EXPECT_EQ(posts[0].body["senderId"], device_id);
  EXPECT_EQ(posts[0].body["body"], "백업 확인했습니다");
  EXPECT_EQ(posts[0].headers["authorization"], "Bearer gw-secret-0042");
  a.shoot(kShots, "gateway");

  ASSERT_TRUE(a.ui->click(kGatewayForm + button("연결 끊기")));
  EXPECT_FALSE(a.ui->wait_for(kGatewayStatus + "//span[normalize-space(.)='연결 안 됨']").empty()) << a.diagnostics();
}
