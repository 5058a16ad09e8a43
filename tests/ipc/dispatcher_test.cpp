#include "ipc/dispatcher.h"

#include "core/async_sync.h"
#include "core/log.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

using namespace halvane;
using namespace halvane::ipc;
namespace asio = boost::asio;

namespace {

struct Answered {
  bool ok;
  std::string text;
};

// A call whose answer can be awaited from the test thread.
struct Probe {
  std::promise<Answered> promise;
  std::future<Answered> future = promise.get_future();
  Call call(std::string name, Payload payload = Payload::object(nlohmann::json::object())) {
    Call c;
    c.name = std::move(name);
    c.payload = std::move(payload);
    c.reply = Reply([this](bool ok, std::string text) { promise.set_value({ok, std::move(text)}); });
    return c;
  }
  bool ready() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  Answered get() {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }
};

struct Counter {
  int value = 0;
};

class DispatcherTest : public ::testing::Test {
 protected:
  core::Runtime rt{2, 1};
  StateRegistry states;
  core::EventHub events;
  std::unique_ptr<Dispatcher> d;

  void make(CommandTable t) { d = std::make_unique<Dispatcher>(std::move(t), Services{&rt, &states, &events}); }
};

}  // namespace

TEST_F(DispatcherTest, UnknownNamesAreNotHandled) {
  make({});
  for (std::string name : {"SSH_SEND", "ssh_sen", "nope", ""}) {
    Probe p;
    EXPECT_FALSE(d->dispatch_command(p.call(name))) << name;
    EXPECT_FALSE(p.ready());
  }
  Probe p;
  d->handle(p.call("ssh_sendx"));
  auto a = p.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "\"Command ssh_sendx not found\"");
}

TEST_F(DispatcherTest, CommandsOfUnbuiltAreasSayNotBuilt) {
  make({});
  Probe p;
  EXPECT_TRUE(d->dispatch_command(p.call("ssh_send")));
  auto a = p.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "\"NOT_BUILT: command ssh_send is not built yet\"");
}

TEST_F(DispatcherTest, InlineAnswersBeforeReturnTaskAfter) {
  std::promise<void> release;
  auto released = release.get_future().share();
  CommandTable t;
  t.add_inline("get_log_path", [](CommandContext&) { return Answer::string("/x/app.log"); });
  t.add_task("ui_connector_token_save", [released](CommandContext& c) -> asio::awaitable<Answer> {
    auto token = c.args().get<std::string>("token");
    released.wait();  // hold the task until the test has seen dispatch return
    co_return Answer::string(token);
  });
  make(std::move(t));

  Probe in;
  EXPECT_TRUE(d->dispatch_command(in.call("get_log_path", Payload::bytes("raw"))));
  ASSERT_TRUE(in.ready());  // no keyed arguments: a bytes payload is never looked at
  EXPECT_EQ(in.get().text, "\"/x/app.log\"");

  Probe task;
  EXPECT_TRUE(d->dispatch_command(task.call("ui_connector_token_save", Payload::object({{"token", "t1"}, {"state", 1}}))));
  EXPECT_FALSE(task.ready());
  release.set_value();
  auto a = task.get();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "\"t1\"");
}

TEST_F(DispatcherTest, UnreadableArgumentsStopTheCommand) {
  bool ran = false;
  CommandTable t;
  t.add_task("ui_connector_token_save", [&ran](CommandContext& c) -> asio::awaitable<Answer> {
    auto token = c.args().get<std::string>("token");
    ran = true;
    co_return Answer::null();
  });
  make(std::move(t));
  Probe p;
  EXPECT_TRUE(d->dispatch_command(p.call("ui_connector_token_save")));
  auto a = p.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(nlohmann::json::parse(a.text).get<std::string>(),
            "invalid args `token` for command `ui_connector_token_save`: command ui_connector_token_save missing "
            "required key token");
  EXPECT_FALSE(ran);
}

TEST_F(DispatcherTest, FailuresAndFaultsAlwaysSettleTheCall) {
  log::reset_for_tests();
  CommandTable t;
  t.add_task("update_check", [](CommandContext&) -> asio::awaitable<Answer> {
    throw CommandError("HOST_KEY_CHANGED: 10.0.0.1");
    co_return Answer::null();
  });
  t.add_task("update_install", [](CommandContext&) -> asio::awaitable<Answer> {
    std::vector<int> v;
    (void)v.at(3);  // a fault in the command
    co_return Answer::null();
  });
  t.add_inline("frontend_log", [](CommandContext&) -> Answer { throw 7; });
  make(std::move(t));

  Probe fail, fault, inline_fault;
  d->dispatch_command(fail.call("update_check"));
  d->dispatch_command(fault.call("update_install"));
  d->dispatch_command(inline_fault.call("frontend_log"));
  auto a = fail.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "\"HOST_KEY_CHANGED: 10.0.0.1\"");
  auto b = fault.get();
  EXPECT_FALSE(b.ok);
  EXPECT_NE(b.text.find("vector"), std::string::npos);
  auto c = inline_fault.get();
  EXPECT_EQ(c.text, "\"unknown panic\"");
}

// An error text may quote bytes that are not UTF-8 (a Latin-1 file name, a cut-off
// multi-byte sequence); the failure answer still goes out, with U+FFFD in their place.
TEST_F(DispatcherTest, FailureTextsThatAreNotUtf8StillAnswer) {
  const std::string raw = "cannot open caf\xE9 menu \xE2\x82";
  const std::string shown = "cannot open caf\xEF\xBF\xBD menu \xEF\xBF\xBD";
  CommandTable t;
  t.add_task("update_check", [raw](CommandContext&) -> asio::awaitable<Answer> {
    throw CommandError(raw);
    co_return Answer::null();
  });
  t.add_task("update_install", [raw](CommandContext&) -> asio::awaitable<Answer> {
    throw std::runtime_error(raw);
    co_return Answer::null();
  });
  t.add_inline("get_log_path", [raw](CommandContext&) -> Answer { throw CommandError(raw); });
  t.add_inline("get_hostname", [raw](CommandContext&) -> Answer { throw std::runtime_error(raw); });
  make(std::move(t));

  struct Case {
    const char* name;
    bool inline_kind;  // answered before dispatch returns
  } cases[] = {{"update_check", false}, {"update_install", false}, {"get_log_path", true}, {"get_hostname", true}};
  for (const auto& [name, inline_kind] : cases) {
    Probe p;
    EXPECT_NO_THROW(d->dispatch_command(p.call(name))) << name;
    if (inline_kind ? !p.ready() : p.future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << ": the failure was never answered";
      continue;
    }
    auto a = p.future.get();
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(nlohmann::json::parse(a.text).get<std::string>(), shown) << name;
  }
}

TEST_F(DispatcherTest, TasksRunConcurrently) {
  CommandTable t;
  auto gate = std::make_shared<core::AsyncSemaphore>(0);
  // The first call waits for the second: only concurrent tasks can finish both.
  t.add_task("ssh_exec", [gate](CommandContext& c) -> asio::awaitable<Answer> {
    auto cmd = c.args().get<std::string>("command");
    if (cmd == "first") {
      auto p = co_await gate->acquire();
      p.release();
    } else {
      gate->release();
    }
    co_return Answer::string(cmd);
  });
  make(std::move(t));
  Probe a, b;
  d->dispatch_command(a.call("ssh_exec", Payload::object({{"sessionId", "s"}, {"command", "first"}})));
  d->dispatch_command(b.call("ssh_exec", Payload::object({{"sessionId", "s"}, {"command", "second"}})));
  EXPECT_EQ(a.get().text, "\"first\"");
  EXPECT_EQ(b.get().text, "\"second\"");
}

TEST(CommandTable, RejectsRegistrationMistakes) {
  CommandTable t;
  EXPECT_THROW(t.add_task("not_a_command", {}), std::logic_error);
  EXPECT_THROW(t.add_task("get_log_path", {}), std::logic_error);  // inline in the catalogue
  t.add_inline("get_log_path", [](CommandContext&) { return Answer::null(); });
  EXPECT_THROW(t.add_inline("get_log_path", {}), std::logic_error);
}

TEST(StateRegistry, SecondRegistrationOfATypeIsRefused) {
  StateRegistry r;
  r.add(std::make_shared<Counter>(), "Counter");
  EXPECT_THROW(r.add(std::make_shared<Counter>(), "Counter"), std::logic_error);
  EXPECT_EQ(r.order(), std::vector<std::string>{"Counter"});
  r.get<Counter>().value = 3;
  EXPECT_EQ(r.shared<Counter>()->value, 3);
  EXPECT_THROW(r.get<int>(), std::logic_error);
}
