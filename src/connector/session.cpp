/*
 * Runs one gateway connection from opening the socket to shutting it down. gateway_session opens
 * the WebSocket in a separate task, collects the tokens to mask in logs and hands the connection
 * to serve. serve waits for the challenge, sends the signed connect request, then alternates
 * between sending queued texts and handling received frames. It starts the worker once the shared
 * status says "connected". When serve returns, gateway_session first waits for the worker to end
 * and then shuts the connection down.
 */
#include "connector/session.h"

#include "connector/device_identity.h"
#include "connector/redact.h"
#include "connector/ws_client.h"
#include "core/json/bounded.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "core/white_space.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <mutex>
#include <stop_token>

namespace halvane::connector {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = legacy::kConnectorSessionLog;

// Quotes and escapes the value as JSON: connect becomes Some("connect"), an absent value None.
std::string optional_debug(const std::optional<std::string>& v) {
  return v ? "Some(" + json(*v).dump() + ")" : "None";
}

// For a JSON object, logs the payload's key names but not their values:
// {"type":"res","id":"7","ok":true,"payload":{"a":1,"b":2}} gives type=res event=- method=- id=7
// ok=true payload_keys=[a,b]. A missing or non-string member shows as "-". Text that does not
// parse is logged masked and cut instead.
std::string summary_of(const std::string& text) {
  json j = core::json::parse_bounded_or_discarded(text);
  if (j.is_discarded()) return truncate_log_text(text);
  auto member = [&](const char* k) -> std::string {
    if (!j.is_object()) return "-";
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "-";
  };
  std::string ok = "-";
  std::string keys;
  if (j.is_object()) {
    if (j.contains("ok")) ok = j["ok"].dump();
    if (j.contains("payload") && j["payload"].is_object())
      for (auto it = j["payload"].begin(); it != j["payload"].end(); ++it) keys += (keys.empty() ? "" : ",") + it.key();
  }
  return fmt::format("len={} type={} event={} method={} id={} ok={} payload_keys=[{}]", text.size(), member("type"),
                     member("event"), member("method"), member("id"), ok, keys);
}

// A worker run by this session; its end closes `ended`.
asio::awaitable<void> worker_task(std::string device_id, std::string url, std::string token, FlagReceiver stop,
                                  std::stop_token cancel, WorkerTimings timings, FlagSender ended) {
  // The task is spawned detached, so an exception leaving it would go unlogged and skip the close
  // below, which stop_and_wait relies on.
  try {
    co_await connector_bridge_worker(std::move(device_id), std::move(url), std::move(token), std::move(stop), cancel,
                                     timings);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "[bridge-worker] ended by a fault: {}", e.what());
  }
  ended.close();
}

// Links a session to its worker. It lives in gateway_session, not in serve, so that the worker can
// still be awaited after serve has returned; a destructor could not do that.
struct Worker {
  FlagSender session_ended;  // the worker's stop view: changes on stop or session end
  std::stop_source cancel;
  FlagReceiver done;
  bool started = false;

  // Signals the worker both ways, by flag and by stop token, then waits until worker_task closes
  // `done`. Without a started worker there is no flag pair to use, so it returns at once.
  asio::awaitable<void> stop_and_wait() {
    if (!started) co_return;
    session_ended.send(true);
    cancel.request_stop();
    while (!done.closed()) co_await done.changed();
  }
};

// Returns success only for a stop; the other ends are error texts that run_connector logs and
// retries on. The reference parameters must outlive the coroutine, which holds because
// gateway_session awaits it.
asio::awaitable<core::Result<void>> serve(WsConnection& ws, const std::shared_ptr<const ConnectorConfig>& config,
                                          const StatusWriter& status, FlagReceiver& stop,
                                          asio::thread_pool& blocking, const SessionSettings& settings,
                                          Worker& worker, const std::vector<std::string>& secrets) {
  auto ex = co_await asio::this_coro::executor;
  // Challenge.
  asio::steady_timer deadline(ex, settings.challenge_timeout);
  std::optional<ChallengeNonce> challenge;
  // One deadline covers the whole phase: messages that are not the challenge do not restart it.
  // Messages already received are taken before waiting, and a stop is noticed at the top of the
  // loop.
  while (!challenge) {
    if (stop.value() || stop.closed()) co_return core::Result<void>{};
    WsMessage m;
    if (!ws.try_next(m)) {
      auto waited = co_await (ws.readable() || stop.changed() || deadline.async_wait(asio::use_awaitable));
      if (waited.index() == 2) co_return core::err("Timeout waiting for connect.challenge");
      continue;
    }
    switch (m.kind) {
      // Stays empty for a text that is not a challenge, and the loop goes on waiting.
      case WsMessage::Kind::Text: challenge = extract_challenge_nonce(m.data); break;
      case WsMessage::Kind::Close: co_return core::err("Gateway closed during challenge: " + m.data);
      case WsMessage::Kind::End: co_return core::err("WebSocket closed before challenge");
      default: break;  // binary frames and read errors are skipped
    }
  }
  log::info(kLogTarget, "[connector] received challenge nonce from gateway (server_ts={})",
            challenge->ts ? fmt::format("Some({})", *challenge->ts) : std::string("None"));

  const std::string request_id = core::uuid_v4();
  // The configured device token comes first, the one stored in the status second.
  std::optional<std::string> device_token = config->device_token;
  if (!device_token) {
    ConnectorStatus stored = co_await status.read();
    device_token = stored.device_token;
  }
  // A blank token counts as none, so the request falls back to auth_token.
  if (device_token && core::trim_white_space(*device_token).empty()) device_token.reset();
  auto path = device_identity_path();
  // Runs on the blocking pool so that this executor is not held up. The lambda borrows `path`,
  // which stays in this coroutine's frame while the call is awaited.
  auto loaded = co_await core::run_blocking(blocking, [&path] { return load_or_create_device_identity(path); });
  if (!loaded) co_return core::err(loaded.error());
  const DeviceIdentity& identity = loaded.value();
  SignParams sign;
  // The token signed here must be the one sent in `auth` below: the device token when there is
  // one, otherwise auth_token. The nonce and the time come from the challenge, not from the local
  // clock.
  sign.token = device_token ? *device_token : config->auth_token;
  sign.nonce = challenge->nonce;
  sign.signed_at = challenge->ts;
  json device = sign_connect_payload(identity, sign);
  json auth = device_token ? json{{"deviceToken", *device_token}} : json{{"token", config->auth_token}};
  WsFrame connect;
  connect.type = "req";
  connect.id = request_id;
  connect.method = "connect";
  connect.params = node_connect_params(config->display_name, std::move(auth), std::move(device));
  std::string text;
  // An exception here is turned into an error result, so the run loop retries; thrown on to
  // run_connector, it would end the loop.
  try {
    text = write_ws_frame(connect);
  } catch (const std::exception& e) {
    co_return core::err(std::string("serialize connect: ") + e.what());
  }
  auto sent = co_await ws.send_text(std::move(text));
  if (!sent) co_return core::err("send connect: " + sent.error());
  // Names the kind of token used, never its value.
  log::info(kLogTarget, "[connector] sent connect request to {} (auth={}, deviceToken={})", config->gateway_url,
            device_token ? "device-token" : "gateway-token", device_token ? "present" : "missing");

  // Carries outgoing texts from the frame handler to the loop below, which does the sending.
  // `closer` closes it on whichever path serve ends, as the handler's share may live longer.
  auto queue = std::make_shared<FrameQueue>(ex);
  NodeContext node{config, status, &blocking, settings.run_limits};
  struct QueueCloser {
    std::shared_ptr<FrameQueue> q;
    ~QueueCloser() { q->close(); }
  } closer{queue};

  // Each round looks at the stop signal first, then sends one queued text, and reads only when the
  // queue is empty. A stop is therefore seen between any two sends.
  for (;;) {
    if (stop.value() || stop.closed()) {
      // A polite close limited to 2 seconds; its result does not matter, since the session ends as
      // a success either way.
      auto closed = co_await ws.send_close(std::chrono::milliseconds(2'000));
      (void)closed;
      co_return core::Result<void>{};
    }
    if (auto out = queue->try_pop()) {
      auto r = co_await ws.send_text(std::move(*out));
      (void)r;  // a text that cannot be sent is lost; the session goes on
      continue;
    }
    WsMessage m;
    if (!ws.try_next(m)) {
      // Which of the three woke the loop is not needed, because the next round checks them all.
      auto waited = co_await (ws.readable() || queue->ready() || stop.changed());
      (void)waited;
      continue;
    }
    if (m.kind == WsMessage::Kind::Close) co_return core::err("Gateway closed connection");
    if (m.kind == WsMessage::Kind::Error) co_return core::err("WebSocket error: " + m.data);
    if (m.kind == WsMessage::Kind::End) co_return core::err("WebSocket stream ended");
    if (m.kind != WsMessage::Kind::Text) continue;
    {
      // Masked before anything is cut: a secret cut in two would no longer be found.
      const std::string masked = mask_known_secrets(m.data, secrets);
      // The check saves the pattern passes of truncate_log_text when debug logging is off.
      if (log::enabled(log::Level::Debug, kLogTarget))
        log::debug(kLogTarget, "[connector] recv raw: {}", truncate_log_text(masked));
      log::info(kLogTarget, "[connector] recv summary: {}", summary_of(masked));
    }
    // Parses the original text, not the masked one, since the handler needs the real values.
    auto frame = parse_ws_frame(m.data);
    // A frame that cannot be parsed is dropped and does not end the session.
    if (!frame) {
      log::warn(kLogTarget, "[connector] invalid frame: {}", frame.error());
      continue;
    }
    log::info(kLogTarget, "[connector] recv frame: type={}, method={}, id={}", frame->type,
              optional_debug(frame->method), optional_debug(frame->id));
    // Awaited to its end before the next round, so texts queued meanwhile are sent only after it
    // returns.
    FrameOutcome outcome = co_await handle_gateway_frame(std::move(frame.value()), node, queue);
    if (outcome == FrameOutcome::Rejected) co_return core::err("Connection rejected by gateway");
    // Checked after each handled frame until the worker runs. run_connector writes "connecting"
    // before a session, so while its generation owns the record, a "connected" left by the
    // previous session does not start the worker early.
    if (!worker.started) {
      ConnectorStatus now = co_await status.read();
      if (now.status == "connected") {
        // The two flags run in opposite directions: the session keeps the sender of `view` and the
        // receiver of `done`, and the worker gets the other ends.
        auto view = make_watch_flag(ex);
        auto done = make_watch_flag(ex);
        auto& receiver = view.second;
        auto& done_sender = done.first;
        worker.session_ended = std::move(view.first);
        worker.done = std::move(done.second);
        // Set along with the flag ends, as stop_and_wait uses them only when this is true.
        worker.started = true;
        auto task = worker_task(config->device_id, config->gateway_url, config->auth_token, std::move(receiver),
                                worker.cancel.get_token(), settings.worker, std::move(done_sender));
        asio::co_spawn(ex, std::move(task), asio::detached);
        log::info(kLogTarget, "[connector] bridge worker spawned");
      }
    }
  }
}

// Hands the result of the open from its background task to gateway_session. Both hold it through a
// shared_ptr, so it stays valid when a stop makes the session return first.
struct PendingOpen {
  std::mutex m;
  std::optional<WsOpenResult> result;

  // Moves the result out and empties the slot; false while the open is still running.
  bool take(WsOpenResult& out) {
    std::lock_guard g(m);
    if (!result) return false;
    out = std::move(*result);
    result.reset();
    return true;
  }
};

asio::awaitable<void> open_in_background(std::string url, std::chrono::milliseconds limit,
                                         std::shared_ptr<PendingOpen> pending, FlagSender done) {
  WsOpenResult r = co_await WsConnection::open(std::move(url), limit);
  {
    std::lock_guard g(pending->m);
    pending->result = std::move(r);
  }
  // Sent after the result is stored, so a session woken by the flag finds it there.
  done.send(true);
}

}  // namespace

std::string node_display_name(const std::string& configured) { return configured.empty() ? "Halvane" : configured; }

// Minimum and maximum protocol are equal, so no other version is offered. `commands` and
// `permissions` name the same three commands and must be changed together.
json node_connect_params(const std::string& display_name, json auth, json device) {
  return {{"minProtocol", 3},
          {"maxProtocol", 3},
          {"role", "node"},
          {"client",
           {{"id", "node-host"},
            {"displayName", display_name},
            {"version", std::string(kAppVersion)},
            {"platform", "windows"},
            {"mode", "node"}}},
          {"auth", std::move(auth)},
          {"scopes", json::array()},
          {"caps", json::array({"system"})},
          {"commands", json::array({"system.run", "system.run.prepare", "system.which"})},
          {"permissions", {{"system.run", true}, {"system.run.prepare", true}, {"system.which", true}}},
          {"device", std::move(device)}};
}

asio::awaitable<core::Result<void>> gateway_session(std::shared_ptr<const ConnectorConfig> config, StatusWriter status,
                                                    FlagReceiver& stop, asio::thread_pool& blocking,
                                                    const SessionSettings& settings) {
  // The open races the stop signal, so a stop while the gateway does not answer the
  // connection is not held up by it. The open runs as a task of its own that is never
  // cancelled (its work lives on the connection's strand) but ends at its time limit; an
  // abandoned one closes the connection it may still make.
  auto ex = co_await asio::this_coro::executor;
  auto pending = std::make_shared<PendingOpen>();
  auto opened_flag = make_watch_flag(ex);
  asio::co_spawn(ex, open_in_background(config->gateway_url, settings.open_timeout, pending, std::move(opened_flag.first)), asio::detached);
  WsOpenResult opened;
  for (;;) {
    // Looked at before the stop signal, so a finished open is not abandoned: serve then sees the
    // stop itself and the connection is still shut down below.
    if (pending->take(opened)) break;
    if (stop.value() || stop.closed()) co_return core::Result<void>{};
    auto waited = co_await (opened_flag.second.changed() || stop.changed());
    (void)waited;
  }
  if (!opened.connection) co_return core::err("WebSocket connect failed: " + opened.error);
  // Both the configured and the stored device token are listed, as serve may use either. An empty
  // entry does no harm because mask_known_secrets skips it.
  std::vector<std::string> secrets{config->auth_token};
  if (config->device_token) secrets.push_back(*config->device_token);
  ConnectorStatus stored = co_await status.read();
  if (stored.device_token) secrets.push_back(*stored.device_token);
  Worker worker;
  auto result = co_await serve(*opened.connection, config, status, stop, blocking, settings, worker, secrets);
  // Comes before the shutdown and after serve's result is kept, so the error text reaches the run
  // loop unchanged.
  co_await worker.stop_and_wait();
  opened.connection->shutdown();
  co_return result;
}

}  // namespace halvane::connector
