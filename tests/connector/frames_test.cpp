// Reading and writing gateway frames.

#include "connector/frames.h"

#include <gtest/gtest.h>

namespace halvane::connector {
namespace {

// Holds parse_ws_frame and write_ws_frame to literal JSON, covering what is read, what is refused
// and the exact text written.
TEST(WsFrame, ReadsWhatTheGatewaySends) {
  auto event = parse_ws_frame(R"({"type":"event","event":"node.invoke.request"})");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "event");
  EXPECT_EQ(event->event, "node.invoke.request");
  EXPECT_FALSE(event->id || event->method || event->ok || event->payload || event->error || event->params);

  // A null ok and an unknown member such as extra do not spoil the frame.
  auto res = parse_ws_frame(R"({"type":"res","id":"a","ok":null,"extra":[1]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->id, "a");
  EXPECT_FALSE(res->ok);

  // A missing or non-string type refuses the frame, and so does an ok that is a string.
  for (const char* bad : {R"({"id":"a"})", "[1,2]", "not json", R"({"type":1})", R"({"type":"res","ok":"true"})"})
    EXPECT_FALSE(parse_ws_frame(bad)) << bad;
}

TEST(WsFrame, WritesMembersInOrderLeavingAbsentOnesOut) {
  WsFrame f;
  f.type = "req";
  f.id = "1";
  f.method = "connect";
  f.params = nlohmann::json{{"a", 1}};
  EXPECT_EQ(write_ws_frame(f), R"({"type":"req","id":"1","method":"connect","params":{"a":1}})");
}

}  // namespace
}  // namespace halvane::connector
