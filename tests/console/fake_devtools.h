#pragma once
// FakeDevTools: a small stand-in for a browser's DevTools endpoint on 127.0.0.1
// (ephemeral port), for the answers a real browser will not give on demand: an empty
// target list, an HTML 404 page, a connection closed before the reply, replies that
// never come. HTTP GET "/json" answers the configured status and body ("{ws}" in the
// body becomes this endpoint's page address); "/json/version" answers 200. Any other
// request upgrades to a WebSocket on which every received text message goes to the
// script, whose actions are carried out in order. Thread-safe; runs on its own thread.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halvane::console::testing {

struct WsAction {
  enum Kind { Send, SendBinary, Close, Wait } kind = Send;
  std::string text;
  std::chrono::milliseconds wait{0};
  static WsAction send(std::string t) { return {Send, std::move(t), {}}; }
  static WsAction send(const char* t) { return {Send, t, {}}; }
  static WsAction send(const nlohmann::json& j) { return {Send, j.dump(), {}}; }
  static WsAction binary() { return {SendBinary, "\x01\x02", {}}; }
  static WsAction close() { return {Close, {}, {}}; }
  static WsAction pause(std::chrono::milliseconds d) { return {Wait, {}, d}; }
};

using WsScript = std::function<std::vector<WsAction>(const nlohmann::json& message)>;

class FakeDevTools {
 public:
  FakeDevTools();
  ~FakeDevTools();

  std::uint16_t port() const;
  std::string page_ws_url() const;  // ws://127.0.0.1:<port>/devtools/page/FAKE

  void set_list(int status, std::string body, std::string content_type = "application/json");
  void set_script(WsScript script);

  int list_requests() const;
  int ws_connections() const;
  std::vector<nlohmann::json> received() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvane::console::testing
