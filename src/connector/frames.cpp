#include "connector/frames.h"
#include "core/json/bounded.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvane::connector {

namespace asio = boost::asio;

core::Result<WsFrame> parse_ws_frame(std::string_view text) {
  nlohmann::json j;
  try {
    j = core::json::parse_bounded(text);
  } catch (const std::exception& e) {
    return core::err(e.what());
  }
  if (!j.is_object()) return core::err("invalid type: expected struct WsFrame");
  WsFrame f;
  auto type = j.find("type");
  if (type == j.end()) return core::err("missing field `type`");
  if (!type->is_string()) return core::err("invalid type for `type`, expected a string");
  f.type = type->get<std::string>();
  auto text_of = [&](const char* key, std::optional<std::string>& out) -> core::Result<void> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return core::err(std::string("invalid type for `") + key + "`, expected a string");
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, out] : {std::pair<const char*, std::optional<std::string>*>{"id", &f.id},
                          {"method", &f.method},
                          {"event", &f.event}}) {
    auto r = text_of(key, *out);
    if (!r) return core::err(r.error());
  }
  if (auto it = j.find("ok"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return core::err("invalid type for `ok`, expected a boolean");
    f.ok = it->get<bool>();
  }
  for (auto [key, out] : {std::pair<const char*, std::optional<nlohmann::json>*>{"payload", &f.payload},
                          {"error", &f.error},
                          {"params", &f.params}}) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) *out = *it;
  }
  return f;
}

std::string write_ws_frame(const WsFrame& f) {
  nlohmann::ordered_json j;
  j["type"] = f.type;
  if (f.id) j["id"] = *f.id;
  if (f.method) j["method"] = *f.method;
  if (f.event) j["event"] = *f.event;
  if (f.ok) j["ok"] = *f.ok;
  if (f.payload) j["payload"] = nlohmann::ordered_json::parse(f.payload->dump());
  if (f.error) j["error"] = nlohmann::ordered_json::parse(f.error->dump());
  if (f.params) j["params"] = nlohmann::ordered_json::parse(f.params->dump());
  return j.dump();
}

void FrameQueue::push(std::string text) {
  std::lock_guard g(m_);
  if (closed_) return;
  texts_.push_back(std::move(text));
  wake_.try_send(boost::system::error_code{});
}

std::optional<std::string> FrameQueue::try_pop() {
  std::lock_guard g(m_);
  if (texts_.empty()) return std::nullopt;
  std::string t = std::move(texts_.front());
  texts_.pop_front();
  return t;
}

asio::awaitable<void> FrameQueue::ready() {
  for (;;) {
    {
      std::lock_guard g(m_);
      if (!texts_.empty()) co_return;
    }
    auto [ec] = co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
}

void FrameQueue::close() {
  std::lock_guard g(m_);
  closed_ = true;
  texts_.clear();
}

void queue_gateway_frame(const FrameSender& sender, const nlohmann::json& frame) {
  if (sender) sender->push(frame.dump());
}

}  // namespace halvane::connector
