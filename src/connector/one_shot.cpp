/*
 * Runs single exchanges with the gateway, each on a WebSocket of its own. They share one path:
 * open the socket, wait for the challenge, sign its nonce into a connect request, send it and read
 * frames until the answer with the same id arrives. The reachability test stops after the
 * challenge, the handshake after the connect answer, and the RPC goes on to send one more request
 * on the same socket. Each waiting phase has one timer for all the frames it reads, so unrelated
 * traffic cannot stretch a limit.
 */
#include "connector/one_shot.h"

#include "connector/device_identity.h"
#include "connector/frames.h"
#include "connector/session.h"
#include "connector/ws_client.h"
#include "core/json/bounded.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "core/white_space.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvane::connector {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

using Connection = std::shared_ptr<WsConnection>;

asio::awaitable<core::Result<Connection>> open_limited(const std::string& url, std::chrono::milliseconds limit) {
  auto opened = co_await WsConnection::open(url, limit);
  // A timeout is told apart first, because it too may leave no connection and would otherwise be
  // reported as a connect failure.
  if (opened.timed_out) co_return core::err("Connection timeout (5s)");
  if (!opened.connection) co_return core::err("WebSocket connect failed: " + opened.error);
  co_return opened.connection;
}

// The next message before the timer strikes; none when it struck.
asio::awaitable<std::optional<WsMessage>> next_before(WsConnection& ws, asio::steady_timer& timer) {
  // A message already queued wins over an expired timer. The caller passes the same timer again
  // for each message, and a wait cancelled by an arriving message leaves the timer's expiry as it
  // was, so the deadline stays fixed over the whole phase.
  for (;;) {
    WsMessage m;
    if (ws.try_next(m)) co_return m;
    if (timer.expiry() <= asio::steady_timer::clock_type::now()) co_return std::nullopt;
    auto waited = co_await (ws.readable() || timer.async_wait(asio::use_awaitable));
    // Index 1 means the timer finished first. The last look at the queue picks up a message that
    // came in at the same moment.
    if (waited.index() == 1) {
      if (ws.try_next(m)) co_return m;
      co_return std::nullopt;
    }
  }
}

// The failure texts that differ between callers. These are views, so the text behind them must
// outlive the waiting coroutine; the callers here pass string literals.
struct ChallengeTexts {
  std::string_view ended;
  std::string_view timeout;
};

asio::awaitable<core::Result<ChallengeNonce>> await_challenge(WsConnection& ws, std::chrono::milliseconds limit,
                                                              ChallengeTexts texts) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  for (;;) {
    auto m = co_await next_before(ws, timer);
    if (!m) co_return core::err(std::string(texts.timeout));
    switch (m->kind) {
      case WsMessage::Kind::Text:
        // Text frames other than the challenge are skipped, and the wait goes on under the same
        // timer.
        if (auto c = extract_challenge_nonce(m->data)) co_return std::move(*c);
        break;
      case WsMessage::Kind::Close: co_return core::err("Gateway closed: " + m->data);
      case WsMessage::Kind::Error: co_return core::err("WebSocket error: " + m->data);
      case WsMessage::Kind::End: co_return core::err(std::string(texts.ended));
      default: break;
    }
  }
}

constexpr ChallengeTexts kConnectChallenge{"Stream ended before challenge", "Timeout waiting for challenge"};

bool blank(const std::optional<std::string>& v) { return !v || core::trim_white_space(*v).empty(); }

// Can throw while the frame is written out, so the callers wrap it in a try block and turn the
// exception into a "serialize error" result.
std::string connect_frame(const std::string& id, const std::string& display_name, const json& auth,
                          const json& device) {
  WsFrame f;
  f.type = "req";
  f.id = id;
  f.method = "connect";
  f.params = node_connect_params(display_name, auth, device);
  return write_ws_frame(f);
}

// Sends the connect request of this identity; failure texts with `prefix` ("" or
// "request ").
asio::awaitable<core::Result<void>> send_frame_text(WsConnection& ws, const std::string& text,
                                                    std::string_view send_prefix) {
  auto sent = co_await ws.send_text(text);
  if (!sent) co_return core::err(std::string(send_prefix) + sent.error());
  co_return core::Result<void>{};
}

// Looks at error.message alone, unlike gateway_error_text, which tries further members. Each
// contains check has to come before its lookup: operator[] on a const json object with a missing
// key is undefined behaviour.
std::string error_message_or(const json& frame, std::string_view fallback) {
  if (frame.contains("error") && frame["error"].is_object() && frame["error"].contains("message") &&
      frame["error"]["message"].is_string())
    return frame["error"]["message"].get<std::string>();
  return std::string(fallback);
}

}  // namespace

asio::awaitable<core::Result<StoredConnector>> load_stored_connector(const ConnectorAppState& state,
                                                                     asio::thread_pool& blocking) {
  StoredConnector out;
  out.config = co_await copy_config(state);
  // Checked before the identity is touched, so a call made without a configuration does not create
  // the identity file.
  if (!out.config) co_return core::err("Connector config is not loaded");
  out.status = co_await copy_status(*state.status);
  auto path = device_identity_path();
  // File work goes to the blocking pool to keep the coroutine's executor free. The lambda may
  // refer to path because this coroutine stays suspended, with path alive in its frame, until the
  // work is done.
  auto identity = co_await core::run_blocking(blocking, [&path] { return load_or_create_device_identity(path); });
  if (!identity) co_return core::err(identity.error());
  out.identity = std::move(identity.value());
  co_return out;
}

// Tries the most specific text first: error as a string, error.message, error.code, then the
// top-level message. For example {"error":{"code":"X"},"message":"m"} gives "X", while
// {"error":{},"message":"busy"} gives "busy". Members of the wrong type are passed over rather
// than raising an exception.
std::string gateway_error_text(const json& frame) {
  if (!frame.is_object()) return "unknown error";
  if (auto it = frame.find("error"); it != frame.end()) {
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object() && !it->empty()) {
      if (it->contains("message") && (*it)["message"].is_string()) return (*it)["message"].get<std::string>();
      if (it->contains("code") && (*it)["code"].is_string()) return (*it)["code"].get<std::string>();
    }
  }
  if (auto it = frame.find("message"); it != frame.end() && it->is_string()) return it->get<std::string>();
  return "unknown error";
}

// A substring test on an ASCII-lowered copy, so "NOT_PAIRED" counts through "pair" and "Awaiting
// Approval" through "approval". gateway_handshake relies on it to tell a waiting pairing request
// from a refusal.
bool is_pairing_pending(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("pending") != std::string::npos || lower.find("approval") != std::string::npos ||
         lower.find("pair") != std::string::npos;
}

// Works from the configuration passed in, not the stored one, so settings can be tried before a
// start has saved them. With pairing set, an answer that says approval is still awaited counts as
// success.
asio::awaitable<core::Result<std::string>> gateway_handshake(ConnectorConfig config, std::string success_text,
                                                             bool pairing, bool prefer_device_token,
                                                             asio::thread_pool& blocking, OneShotLimits limits) {
  auto path = device_identity_path();
  auto loaded = co_await core::run_blocking(blocking, [&path] { return load_or_create_device_identity(path); });
  if (!loaded) co_return core::err(loaded.error());
  const DeviceIdentity& identity = loaded.value();
  auto opened = co_await open_limited(config.gateway_url, limits.connect);
  if (!opened) co_return core::err(opened.error());
  WsConnection& ws = *opened.value();
  auto challenge = co_await await_challenge(ws, limits.challenge, kConnectChallenge);
  if (!challenge) co_return core::err(challenge.error());

  // A blank device token falls back to the gateway token even when the device token is preferred.
  bool use_device = prefer_device_token && !blank(config.device_token);
  SignParams sign;
  sign.token = use_device ? *config.device_token : config.auth_token;
  sign.nonce = challenge->nonce;
  sign.signed_at = challenge->ts;
  json device = sign_connect_payload(identity, sign);
  // The member name follows the kind of token, and the value is taken from sign, so the token sent
  // is the same one that was signed.
  json auth = use_device ? json{{"deviceToken", sign.token}} : json{{"token", sign.token}};
  const std::string id = core::uuid_v4();
  std::string text;
  try {
    text = connect_frame(id, node_display_name(config.display_name), auth, device);
  } catch (const std::exception& e) {
    co_return core::err(std::string("serialize error: ") + e.what());
  }
  auto sent = co_await send_frame_text(ws, text, "send error: ");
  if (!sent) co_return core::err(sent.error());

  auto ex = co_await asio::this_coro::executor;
  // Starts only after the request is sent, so time spent on connecting and on the challenge does
  // not shorten the wait for the answer.
  asio::steady_timer timer(ex, limits.answer);
  for (;;) {
    auto m = co_await next_before(ws, timer);
    if (!m) co_return core::err("Timeout waiting for gateway connect response");
    if (m->kind == WsMessage::Kind::Close) co_return core::err("Gateway closed: " + m->data);
    if (m->kind == WsMessage::Kind::Error) co_return core::err("WebSocket error: " + m->data);
    if (m->kind == WsMessage::Kind::End) co_return core::err("Stream ended without response");
    if (m->kind != WsMessage::Kind::Text) continue;
    // A frame that does not parse into an object with a string type is skipped, not treated as a
    // failure.
    json frame = core::json::parse_bounded_or_discarded(m->data);
    if (!frame.is_object() || !frame.contains("type") || !frame["type"].is_string()) continue;
    std::string type = frame["type"].get<std::string>();
    if (type == "res") {
      // Answers to other ids are ignored. An "err" frame, by contrast, ends the handshake whatever
      // id it carries.
      if (!frame.contains("id") || !frame["id"].is_string() || frame["id"].get<std::string>() != id) continue;
      if (frame.contains("ok") && frame["ok"].is_boolean() && frame["ok"].get<bool>()) {
        // The answer is already known, so the outcome of the close is ignored; the limit keeps a
        // silent peer from holding up the result.
        auto closed = co_await ws.send_close(std::chrono::milliseconds(2'000));
        (void)closed;
        co_return success_text;
      }
    } else if (type != "err") {
      continue;
    }
    // Reached by our own "res" without a true ok, or by an "err" frame. With the message "approval
    // required", a pairing call returns "Pairing request sent: approval required" as a success,
    // and a probe fails with "Gateway rejected: approval required".
    std::string reason = gateway_error_text(frame);
    if (pairing && is_pairing_pending(reason)) {
      auto closed = co_await ws.send_close(std::chrono::milliseconds(2'000));
      (void)closed;
      co_return "Pairing request sent: " + reason;
    }
    co_return core::err("Gateway rejected: " + reason);
  }
}

// Connects as a node with the stored settings, then sends one request and returns its payload.
// With the default limits the waits add up to at most 5 + 5 + 10 + 10 = 30 s, besides the sends
// and the closing handshake.
asio::awaitable<core::Result<json>> gateway_rpc(const ConnectorAppState& state, std::string method, json params,
                                                asio::thread_pool& blocking, OneShotLimits limits) {
  auto stored = co_await load_stored_connector(state, blocking);
  if (!stored) co_return core::err(stored.error());
  const auto& config = stored->config;
  const ConnectorStatus& status = stored->status;
  const DeviceIdentity& identity = stored->identity;
  auto opened = co_await open_limited(config->gateway_url, limits.connect);
  if (!opened) co_return core::err(opened.error());
  WsConnection& ws = *opened.value();
  auto challenge = co_await await_challenge(ws, limits.challenge, kConnectChallenge);
  if (!challenge) co_return core::err(challenge.error());

  // The token held in the live status goes before the configured one. A blank choice is passed to
  // the signing step as no token at all.
  std::optional<std::string> device_token = status.device_token ? status.device_token : config->device_token;
  SignParams sign;
  sign.nonce = challenge->nonce;
  sign.signed_at = challenge->ts;
  std::string display = std::string(core::trim_white_space(config->display_name));
  auto prepared = sign_connect_payload_with_scopes(identity, config->auth_token, sign,
                                                   blank(device_token) ? std::nullopt : device_token,
                                                   display.empty() ? "Halvane" : display);
  const std::string connect_id = core::uuid_v4();
  std::string text;
  try {
    text = connect_frame(connect_id, prepared.display_name, prepared.auth, prepared.device);
  } catch (const std::exception& e) {
    co_return core::err(std::string("serialize error: ") + e.what());
  }
  auto sent = co_await send_frame_text(ws, text, "send error: ");
  if (!sent) co_return core::err(sent.error());

  auto ex = co_await asio::this_coro::executor;
  // Gives the parsed frame when it is a "res" carrying the wanted id, otherwise nothing, and the
  // loops below read on. The object check must come first, since value() throws on a json that is
  // not an object. Frames of other types, "err" included, do not match.
  auto matching = [](const WsMessage& m, const std::string& want) -> std::optional<json> {
    json frame = core::json::parse_bounded_or_discarded(m.data);
    if (!frame.is_object() || frame.value("type", json()) != "res") return std::nullopt;
    if (!frame.contains("id") || !frame["id"].is_string() || frame["id"].get<std::string>() != want)
      return std::nullopt;
    return frame;
  };
  {
    asio::steady_timer timer(ex, limits.answer);
    for (;;) {
      auto m = co_await next_before(ws, timer);
      if (!m) co_return core::err("Timeout waiting for connect response");
      if (m->kind == WsMessage::Kind::Close) co_return core::err("Gateway closed during connect: " + m->data);
      if (m->kind == WsMessage::Kind::Error) co_return core::err("WebSocket error: " + m->data);
      if (m->kind == WsMessage::Kind::End) co_return core::err("Stream ended before connect response");
      if (m->kind != WsMessage::Kind::Text) continue;
      auto frame = matching(*m, connect_id);
      if (!frame) continue;
      // Only a boolean true lets the request go out; a missing ok, the string "true" or the number
      // 1 ends in the failure below.
      if (frame->value("ok", json()) == json(true)) break;
      co_return core::err(error_message_or(*frame, "gateway connect failed"));
    }
  }
  // A fresh id, so that a repeated answer to the connect request cannot be taken for the answer to
  // this one.
  const std::string request_id = core::uuid_v4();
  WsFrame request;
  request.type = "req";
  request.id = request_id;
  // Copied rather than moved, because the timeout text below still needs the name.
  request.method = method;
  request.params = std::move(params);
  std::string request_text;
  try {
    request_text = write_ws_frame(request);
  } catch (const std::exception& e) {
    co_return core::err(std::string("serialize request error: ") + e.what());
  }
  auto request_sent = co_await send_frame_text(ws, request_text, "request send error: ");
  if (!request_sent) co_return core::err(request_sent.error());
  // The request gets a full answer limit of its own, whatever the connect answer used up.
  asio::steady_timer timer(ex, limits.answer);
  for (;;) {
    auto m = co_await next_before(ws, timer);
    if (!m) co_return core::err("Timeout waiting for " + method + " response");
    if (m->kind == WsMessage::Kind::Close) co_return core::err("Gateway closed during request: " + m->data);
    if (m->kind == WsMessage::Kind::Error) co_return core::err("WebSocket error: " + m->data);
    if (m->kind == WsMessage::Kind::End) co_return core::err("Stream ended before request response");
    if (m->kind != WsMessage::Kind::Text) continue;
    auto frame = matching(*m, request_id);
    if (!frame) continue;
    if (frame->value("ok", json()) == json(true)) {
      // An answer without a payload yields {}, but an explicit null payload is returned as null.
      json result = frame->contains("payload") ? (*frame)["payload"] : json::object();
      auto closed = co_await ws.send_close(std::chrono::milliseconds(2'000));
      (void)closed;
      co_return result;
    }
    co_return core::err(error_message_or(*frame, "gateway request failed"));
  }
}

// Needs neither a configuration nor an identity and sends no request: receiving a challenge is
// proof enough that a gateway is listening at the URL.
asio::awaitable<core::Result<std::string>> test_gateway_ws(std::string url, OneShotLimits limits) {
  auto opened = co_await open_limited(url, limits.connect);
  if (!opened) co_return core::err(opened.error());
  auto challenge = co_await await_challenge(*opened.value(), limits.challenge,
                                            {"WebSocket stream ended unexpectedly", "Timeout waiting for gateway response"});
  if (!challenge) co_return core::err(challenge.error());
  co_return std::string(kReachableText);
}

}  // namespace halvane::connector
