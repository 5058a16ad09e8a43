#pragma once
// A front-end call as the shell delivers it, and the answer that goes back.

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace halvane::ipc {

// The call's arguments: a JSON value (normally an object keyed by camelCase argument
// names) or a raw byte payload, from which no keyed argument can be read.
struct Payload {
  struct Bytes {
    std::string data;
  };
  std::variant<nlohmann::json, Bytes> value = nlohmann::json::object();

  static Payload object(nlohmann::json j) { return Payload{std::move(j)}; }
  static Payload bytes(std::string b) { return Payload{Bytes{std::move(b)}}; }
  bool is_bytes() const { return std::holds_alternative<Bytes>(value); }
  const nlohmann::json* json() const { return std::get_if<nlohmann::json>(&value); }
};

// The calling window, as far as commands may see it.
struct CallingWindow {
  std::string label;          // "main", "monitor-<id>", "session-<id>"
  void* native_handle = nullptr;  // the toolkit's window; null in head-less use
};

// Answers a call exactly once. `ok` true carries the result's JSON text (`null` for
// none); false carries a JSON string holding the error message, with any byte
// sequence that is not UTF-8 replaced by U+FFFD. Later answers and
// answers on a moved-from handle are ignored. Thread-safe.
class Reply {
 public:
  using Fn = std::function<void(bool ok, std::string json_text)>;
  Reply() = default;
  explicit Reply(Fn fn) : state_(std::make_shared<State>(std::move(fn))) {}

  void success(std::string json_text) const { answer(true, std::move(json_text)); }
  // Never throws on the message's bytes: it is called from the dispatcher's catch
  // blocks, and an error text may quote input that is not UTF-8 (a file name, a peer's
  // answer). Invalid bytes become U+FFFD, as in every other answer the page gets.
  void failure(std::string_view message) const {
    answer(false, nlohmann::json(std::string(message)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  bool answered() const { return state_ && state_->done.load(); }

 private:
  struct State {
    explicit State(Fn f) : fn(std::move(f)) {}
    Fn fn;
    std::atomic<bool> done{false};
  };
  void answer(bool ok, std::string text) const {
    if (!state_ || state_->done.exchange(true)) return;
    if (state_->fn) state_->fn(ok, std::move(text));
  }
  std::shared_ptr<State> state_;
};

struct Call {
  std::string name;
  Payload payload;
  CallingWindow window;
  Reply reply;
};

}  // namespace halvane::ipc
