#pragma once
// Calls one command through a real dispatcher and waits for its answer, as the shell
// would deliver it: ok with the result's JSON text, or failed with the message.

#include "core/events.h"
#include "core/runtime.h"
#include "ipc/dispatcher.h"
#include "ipc/state_registry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace halvane::testing {

struct CallAnswer {
  bool ok = false;
  std::string text;  // JSON text: the result, or a JSON string holding the message
  nlohmann::json json() const { return nlohmann::json::parse(text); }
  // The failure message (empty for a success).
  std::string message() const { return ok ? std::string() : json().get<std::string>(); }
};

// A pending answer: wait() blocks until the command has answered (or fails the test
// after `limit`).
class PendingCall {
 public:
  explicit PendingCall(std::future<CallAnswer> f) : f_(std::move(f)) {}
  bool answered() { return f_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  CallAnswer wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
    if (f_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the command did not answer in time";
      return {};
    }
    return f_.get();
  }

 private:
  std::future<CallAnswer> f_;
};

struct CommandHarness {
  core::Runtime runtime{2, 4};
  ipc::StateRegistry states;
  core::EventHub events;
  std::unique_ptr<ipc::Dispatcher> dispatcher;
  // The calling window's native handle in every call (null: head-less).
  void* native_window = nullptr;

  explicit CommandHarness(ipc::CommandTable table) {
    dispatcher = std::make_unique<ipc::Dispatcher>(std::move(table), ipc::Services{&runtime, &states, &events});
  }
  // The runtime ends first, as the application's does: work still running (a
  // terminal's pump sending its last output) must not find the event hub or the states
  // gone.
  ~CommandHarness() { runtime.shutdown(std::chrono::seconds(10)); }

  PendingCall start(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<CallAnswer>>();
    ipc::Call c;
    c.name = name;
    c.payload = ipc::Payload::object(std::move(args));
    c.window.label = "main";
    c.window.native_handle = native_window;
    c.reply = ipc::Reply([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
    PendingCall pending(promise->get_future());
    EXPECT_TRUE(dispatcher->dispatch_command(std::move(c))) << name;
    return pending;
  }

  CallAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return start(name, std::move(args)).wait();
  }
};

// Polls `done` until it holds or `limit` passes; true when it held. The limit only
// bounds a failing run: a loaded machine under the sanitizers may take many seconds.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(60'000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace halvane::testing
