/*
 * Checks the sender and receiver pairs made by make_channel: delivery in order, waker calls, the
 * optional sender behind send_session_command, closing from either end, the capacity bound and
 * concurrent senders. Every test builds its own channel and drains it with try_receive, which
 * returns empty instead of blocking. The last test joins its sending threads before it reads, so
 * reading and sending never overlap here.
 */
#include "rdp/session_messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace halvane::rdp {
namespace {

TEST(SessionCommandChannel, SendsArriveInOrderAndWakeTheReceiver) {
  auto [tx, rx] = make_channel<RdpSessionCommand>();
  std::atomic<int> wakes{0};
  rx.set_waker([&] { ++wakes; });
  std::optional<CommandSender> sender(tx);
  ASSERT_TRUE(send_session_command(sender, command::Key{0x1E, true, false}));
  ASSERT_TRUE(send_session_command(sender, command::MouseMove{3, 4}));
  // Two sends give exactly two wakes, so the waker runs per value, not just when an empty queue
  // fills.
  EXPECT_EQ(wakes.load(), 2);
  auto first = rx.try_receive();
  auto second = rx.try_receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::get<command::Key>(*first).scancode, 0x1E);
  EXPECT_EQ(std::get<command::MouseMove>(*second).y, 4);
  EXPECT_FALSE(rx.try_receive());
}

TEST(SessionCommandChannel, TakenSenderDropsTheValueAndSucceeds) {
  auto [tx, rx] = make_channel<RdpSessionCommand>();
  std::optional<CommandSender> none;
  // The channel's own tx is still alive, so success here cannot come from a closed channel.
  EXPECT_TRUE(send_session_command(none, command::RequestFullFrame{}));
  EXPECT_FALSE(rx.try_receive());
}

TEST(SessionCommandChannel, SendAfterTheReceiverEndedFails) {
  auto [tx, rx] = make_channel<RdpSessionCommand>();
  std::optional<CommandSender> sender(std::move(tx));
  rx.close();
  auto r = send_session_command(sender, command::Shutdown{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kInputChannelClosedText);
}

TEST(SessionCommandChannel, ClosesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<RdpSessionCommand>();
  std::atomic<int> wakes{0};
  rx.set_waker([&] { ++wakes; });
  {
    CommandSender copy = tx;
    tx.reset();
    EXPECT_FALSE(rx.closed());
    ASSERT_EQ(copy.send(command::RequestFullFrame{}), SendOutcome::Sent);
  }
  EXPECT_FALSE(rx.closed()) << "a queued value keeps the channel readable";
  EXPECT_TRUE(rx.try_receive());
  EXPECT_TRUE(rx.closed());
  // The send accounts for one wake and the end of the last sender for another, so a sleeping
  // receiver learns of the close.
  EXPECT_GE(wakes.load(), 2);
}

TEST(BackgroundRequestChannel, RefusesTheThirtyThirdQueuedRequest) {
  auto [tx, rx] = make_channel<BackgroundRequest>(kBackgroundRequestCapacity);
  for (std::size_t i = 0; i < kBackgroundRequestCapacity; ++i)
    ASSERT_EQ(tx.send(background_request::Capture{}), SendOutcome::Sent);
  EXPECT_EQ(tx.send(background_request::Capture{}), SendOutcome::Full);
  // Taking one value frees one slot, so the next send fits again.
  ASSERT_TRUE(rx.try_receive());
  EXPECT_EQ(tx.send(background_request::Capture{}), SendOutcome::Sent);
}

TEST(SessionCommandChannel, ManySendersFromManyThreadsLoseNothing) {
  auto [tx, rx] = make_channel<RdpSessionCommand>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([s = tx, t] {
      for (int i = 0; i < 1000; ++i) s.send(command::MouseMove{static_cast<std::uint16_t>(t), static_cast<std::uint16_t>(i)});
    });
  for (auto& th : threads) th.join();
  // Starts at -1 so that a sender's first value, 0, passes the strict comparison; x carries the
  // thread number.
  int last[4] = {-1, -1, -1, -1};
  int n = 0;
  while (auto v = rx.try_receive()) {
    auto m = std::get<command::MouseMove>(*v);
    EXPECT_GT(static_cast<int>(m.y), last[m.x]) << "one sender's values keep their order";
    last[m.x] = m.y;
    ++n;
  }
  EXPECT_EQ(n, 4000);
}

}  // namespace
}  // namespace halvane::rdp
