/*
 * Runs a gateway on a loopback port that serves HTTP routes and WebSocket node sessions, plain or
 * over TLS, for tests to script and inspect. accept_loop gives each connection to serve_stream,
 * which answers requests through http_route or, on an upgrade, moves the stream into ws_session,
 * where on_connect judges the signed connect request and on_rpc serves chat rooms. Calls from the
 * test either change the state in Impl under its mutex or post frames to each connection's strand,
 * where a writer sends them in order. Options and certificates are settled before the two worker
 * threads start.
 */
#include "peers/gateway_fake/fake_gateway.h"

#include "peers/cloud_provider/test_pki.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>

#include <deque>
#include <mutex>
#include <random>
#include <thread>

extern char** environ;

namespace halvane::peers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

// Names compare without regard to case and the first match wins. The pointer refers into this
// handshake's own list, so it lasts only as long as that list is unchanged.
const std::string* GatewayHandshake::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) return &v;
  return nullptr;
}

// Verifies in a python3 child process with the cryptography package. The script restores the
// stripped base64 padding: a 43-character key gets one "=", an 86-character signature two. A
// missing interpreter or package, undecodable text and a wrong signature all come back as false.
bool python_ed25519_verify(const std::string& message, const std::string& pub, const std::string& sig) {
  static const char* script =
      "import sys,base64\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
      "d=lambda s: base64.urlsafe_b64decode(s+'='*(-len(s)%4))\n"
      "try:\n"
      "  Ed25519PublicKey.from_public_bytes(d(sys.argv[2])).verify(d(sys.argv[3]), sys.argv[1].encode())\n"
      "except Exception:\n"
      "  sys.exit(1)\n";
  std::vector<std::string> args{"python3", "-c", script, message, pub, sig};
  std::vector<char*> argv;
  // The pointers refer into the strings of args, which must stay unchanged until the child is
  // spawned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // A signal can interrupt the wait; retrying reaps the child and gets its real status.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// Decodes unpadded URL-safe base64 by mapping it to the standard alphabet and padding it to a
// multiple of four. Invalid text gives an empty vector.
std::vector<std::uint8_t> b64url_decode(const std::string& s) {
  std::string t = s;
  for (char& c : t) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (t.size() % 4) t += '=';
  std::vector<std::uint8_t> out(t.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here. A 32-byte key arrives
  // as 43 characters, is padded to 44 and decodes to 33 bytes; one "=" brings that back to 32.
  std::size_t pad = 0;
  while (pad < 2 && !t.empty() && t[t.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string sha256_hex(const std::vector<std::uint8_t>& b) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < 32; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Gives 32 hex digits. The generator is shared by sessions on both worker threads, hence the lock.
std::string random_text() {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard g(m);
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

// One queued action for the writer. The data is the message text, the ping payload or the close
// reason; Drop ignores it.
struct Outgoing {
  enum class Kind { Text, Ping, Close, Drop } kind;
  std::string data;
};

// One node connection; everything in it is touched only on its session's strand.
struct Conn {
  explicit Conn(asio::any_io_executor ex) : strand(std::move(ex)) {}
  asio::any_io_executor strand;
  std::deque<Outgoing> outbox;  // strand only
  // True from the launch of a writer until it returns, so that at most one write is in progress on
  // the stream, as Beast requires.
  bool writing = false;
  // Starts a writer if none is running. It is empty until the upgrade is accepted and again once
  // the session ends.
  std::function<void()> kick;
  // Sent in the challenge; the node's connect request has to repeat it.
  std::string nonce;
};

}  // namespace

struct FakeGateway::Impl {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<TestPki> pki;
  // A second CA used only for serving; ca_pem() keeps returning the root of the first.
  std::unique_ptr<TestPki> untrusted;
  std::unique_ptr<ssl::context> tls;
  std::vector<std::thread> threads;

  // Guards the containers and the counter below. The members above it are set up by the
  // constructor before the threads start.
  mutable std::mutex m;
  // Each session owns its Conn and this list only observes it; entries of finished sessions stay
  // and fail to lock.
  std::vector<std::weak_ptr<Conn>> conns;
  std::vector<GatewayHandshake> handshakes;
  std::vector<GatewayConnect> connects;
  std::vector<json> received;
  std::vector<std::string> received_texts;
  std::vector<std::string> pongs;
  std::map<std::string, std::vector<GatewayHttpRequest>> http;
  std::map<std::string, GatewayHttpAnswer> answers;
  std::deque<json> jobs;
  // Shared by the WebSocket chat methods, keyed by sessionKey, and the HTTP chat routes, keyed by
  // roomId, so a message stored through one shows up in the other under the same key.
  std::map<std::string, std::vector<json>> rooms;
  std::vector<std::string> pending;
  std::vector<std::string> paired;
  std::map<std::string, std::string> device_tokens;  // token -> device id
  std::size_t connection_count = 0;

  // Collects the live connections under the lock, then posts to each one's strand, because the
  // outbox may only be touched there. It returns before anything is sent.
  void post_all(Outgoing o) {
    std::vector<std::shared_ptr<Conn>> live;
    {
      std::lock_guard g(m);
      for (auto& w : conns)
        if (auto c = w.lock()) live.push_back(c);
    }
    for (auto& c : live)
      asio::post(c->strand, [c, o] {
        c->outbox.push_back(o);
        // Before the upgrade completes there is no kick, so the frame waits in the outbox and goes
        // out with the first later one, ahead of the challenge.
        if (c->kick) c->kick();
      });
  }

  // The connect checks and answer; the reply frame, or none for a silent gateway.
  std::optional<json> on_connect(const json& frame, const std::string& nonce) {
    const json& p = frame.value("params", json::object());
    GatewayConnect rec;
    rec.params = p;
    json device = p.value("device", json::object());
    json auth = p.value("auth", json::object());
    json client = p.value("client", json::object());
    std::string device_id = device.value("id", "");
    std::string pub = device.value("publicKey", "");
    rec.nonce_ok = device.value("nonce", "") == nonce;
    // The device id must be the lower-case hex SHA-256 of the decoded public key, which ties the
    // id to the key that signs.
    rec.device_id_ok = sha256_hex(b64url_decode(pub)) == device_id && !device_id.empty();
    // A device token takes precedence over the shared token, and whichever is presented is also
    // the one in the signed text.
    std::string token = auth.contains("deviceToken") ? auth.value("deviceToken", "") : auth.value("token", "");
    rec.signed_token = token;
    std::string scopes;
    for (const auto& s : p.value("scopes", json::array())) {
      if (!scopes.empty()) scopes += ',';
      scopes += s.get<std::string>();
    }
    // Dumped as JSON, so a number appears as plain digits, while a string would keep its quotes.
    std::string signed_at = device.contains("signedAt") ? device["signedAt"].dump() : "";
    // Rebuilds the signed text, which must match the node's byte for byte. Scopes ["a","b"] become
    // "a,b", absent fields become empty ones, and the text ends with a "|".
    std::string payload = "v3|" + device_id + "|" + client.value("id", "") + "|" + client.value("mode", "") + "|" +
                          p.value("role", "") + "|" + scopes + "|" + signed_at + "|" + token + "|" +
                          device.value("nonce", "") + "|" + client.value("platform", "") + "|";
    // Done before the lock is taken, since it waits for a child process and would otherwise stall
    // the other sessions and the test.
    rec.signature_ok = python_ed25519_verify(payload, pub, device.value("signature", ""));
    std::string id = frame.value("id", "");
    auto reject = [&](json error) {
      json res = {{"type", "res"}, {"id", id}, {"ok", false}, {"error", std::move(error)}};
      return res;
    };
    std::optional<json> reply;
    std::lock_guard g(m);
    // The first failing check decides the answer: a bad signature with a wrong token reports
    // INVALID_SIGNATURE, not UNAUTHORIZED. An empty reply after this chain means either silence or
    // success, which is why the later steps test the mode again.
    if (options.connect_mode == "silent") {
      reply = std::nullopt;
    } else if (options.connect_mode == "err") {
      reply = json{{"type", "err"}, {"error", {{"message", "connect refused"}}}};
    } else if (options.connect_mode != "accept") {
      reply = reject(options.reject_error);
    } else if (!rec.nonce_ok || !rec.device_id_ok || !rec.signature_ok) {
      reply = reject({{"code", "INVALID_SIGNATURE"}, {"message", "device signature invalid"}});
    } else if (auth.contains("deviceToken")) {
      // A device token is valid only for the device it was issued to; an unknown, revoked or
      // foreign one gets the same refusal.
      auto it = device_tokens.find(token);
      if (it == device_tokens.end() || it->second != device_id)
        reply = reject({{"code", "UNAUTHORIZED"}, {"message", "device token_mismatch"}});
    } else if (token != options.token) {
      reply = reject({{"code", "UNAUTHORIZED"}, {"message", "unauthorized: gateway token mismatch"}});
    }
    // Reached only with valid credentials. A device that keeps retrying is listed as pending once,
    // and it gets in on a new connect after approve().
    if (!reply && options.connect_mode == "accept" && options.require_pairing &&
        std::find(paired.begin(), paired.end(), device_id) == paired.end()) {
      if (std::find(pending.begin(), pending.end(), device_id) == pending.end()) pending.push_back(device_id);
      reply = reject({{"code", "NOT_PAIRED"}, {"message", "pairing required: approval pending"}});
    }
    if (!reply && options.connect_mode == "accept") {
      rec.accepted = true;
      json payload_out = json::object();
      if (options.issue_device_tokens) {
        // Each accepted connect issues another token; earlier ones stay valid until
        // revoke_device_tokens().
        std::string issued = "dt-" + random_text();
        device_tokens[issued] = device_id;
        payload_out["auth"]["deviceToken"] = issued;
      }
      if (options.operator_entry) payload_out["auth"]["deviceTokens"] = json::array({*options.operator_entry});
      reply = json{{"type", "res"}, {"id", id}, {"ok", true}, {"payload", payload_out}};
    }
    // Refused and unanswered attempts are recorded as well, in order of arrival.
    connects.push_back(std::move(rec));
    return reply;
  }

  json on_rpc(const json& frame) {
    std::string method = frame.value("method", "");
    json params = frame.value("params", json::object());
    std::string id = frame.value("id", "");
    std::lock_guard g(m);
    if (method == "chat.history") {
      // Indexing creates a missing room, so an unknown key gives an empty message list rather than
      // an error.
      auto& msgs = rooms[params.value("sessionKey", "")];
      return {{"type", "res"}, {"id", id}, {"ok", true}, {"payload", {{"messages", msgs}, {"params", params}}}};
    }
    if (method == "chat.inject") {
      rooms[params.value("sessionKey", "")].push_back(params);
      return {{"type", "res"}, {"id", id}, {"ok", true}, {"payload", {{"injected", true}}}};
    }
    return {{"type", "res"}, {"id", id}, {"ok", false}, {"error", {{"message", "unknown method " + method}}}};
  }

  template <class Ws>
  asio::awaitable<void> writer(Conn* c, Ws& ws) {
    while (!c->outbox.empty()) {
      // Moved into this coroutine so that the bytes outlive the asynchronous write while new
      // frames join the queue.
      Outgoing o = std::move(c->outbox.front());
      c->outbox.pop_front();
      beast::error_code ec;
      if (o.kind == Outgoing::Kind::Text) {
        ws.text(true);
        std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(o.data), asio::as_tuple(asio::use_awaitable));
      } else if (o.kind == Outgoing::Kind::Ping) {
        std::tie(ec) = co_await ws.async_ping(websocket::ping_data(o.data), asio::as_tuple(asio::use_awaitable));
      } else if (o.kind == Outgoing::Kind::Close) {
        std::tie(ec) = co_await ws.async_close(websocket::close_reason(websocket::close_code::normal, o.data),
                                               asio::as_tuple(asio::use_awaitable));
      } else {
        // Closes the TCP socket underneath, with no close frame or TLS shutdown, so the node sees
        // an abrupt loss of connection.
        beast::get_lowest_layer(ws).socket().close(ec);
      }
      // After a failed write the remaining frames stay unsent.
      if (ec) break;
    }
    // Lets a later kick start a new writer, and lets a finished session leave its wait loop.
    c->writing = false;
  }

  template <class S>
  asio::awaitable<void> ws_session(websocket::stream<S> ws, http::request<http::string_body> req) {
    GatewayHandshake hs;
    hs.target = std::string(req.target());
    for (const auto& f : req) hs.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_shared<Conn>(ex);
    {
      std::lock_guard g(m);
      // Recorded before the upgrade is answered, so a failed upgrade still leaves its handshake
      // and is counted.
      handshakes.push_back(hs);
      conns.push_back(c);
      ++connection_count;
    }
    // Beast calls this while a read is in progress. It answers pings by itself, so only pongs are
    // kept, as proof that a ping came back.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) {
        std::lock_guard g(m);
        pongs.emplace_back(payload);
      }
    });
    // The HTTP loop has already read the upgrade request, so it is passed in rather than read from
    // the stream.
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    Conn* raw = c.get();
    // Holds a raw pointer because a shared one stored inside the Conn would keep it alive forever.
    // The stream reference is good only while this coroutine lives, so the session must outlast
    // its writer.
    c->kick = [this, raw, &ws] {
      if (raw->writing || raw->outbox.empty()) return;
      // Set before the spawn, not inside the writer, so a second kick in between cannot start
      // another. Of two sends in a row, the first starts the writer and the second only queues;
      // the same writer picks it up.
      raw->writing = true;
      asio::co_spawn(raw->strand, writer(raw, ws), asio::detached);
    };
    c->nonce = random_text();
    auto send = [&](const json& j) {
      c->outbox.push_back({Outgoing::Kind::Text, j.dump()});
      c->kick();
    };
    // Sent exactly as given, so a test can put other frames, or text that is not JSON, ahead of
    // the challenge.
    for (const auto& t : options.before_challenge) {
      c->outbox.push_back({Outgoing::Kind::Text, t});
      c->kick();
    }
    if (options.send_challenge) {
      json payload = {{"nonce", c->nonce}};
      if (options.challenge_ts) payload["ts"] = *options.challenge_ts;
      send({{"type", "event"}, {"event", "connect.challenge"}, {"payload", payload}});
    }
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      // A close frame from the node ends the loop here too, as a read error.
      if (ec) break;
      std::string text = beast::buffers_to_string(buffer.data());
      json j = json::parse(text, nullptr, false);
      {
        std::lock_guard g(m);
        // The raw text is kept even when it does not parse; only valid JSON also goes into
        // received.
        received_texts.push_back(text);
        if (!j.is_discarded()) received.push_back(j);
      }
      // Valid JSON that is not an object is recorded but gets no answer.
      if (!j.is_object()) continue;
      std::string type = j.value("type", "");
      std::string method = j.value("method", "");
      if (type == "req" && method == "connect") {
        auto reply = on_connect(j, c->nonce);
        // In silent mode there is no reply, and the connection stays open.
        if (reply) send(*reply);
      } else if (type == "req" && (method == "chat.history" || method == "chat.inject")) {
        send(on_rpc(j));
      } else if (type == "req" && method == "node.invoke.result") {
        // Acknowledges a job result. Requests with methods not matched here are recorded above and
        // left unanswered.
        send({{"type", "res"}, {"id", j.value("id", "")}, {"ok", true}, {"payload", {{"ok", true}}}});
      }
    }
    // Let a writer still running finish with the stream before it goes.
    while (c->writing) {
      // Awaiting the timer gives up the strand, which the writer needs in order to finish.
      asio::steady_timer t(c->strand, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    // The function refers to the stream, which is about to be destroyed. A frame posted after this
    // is queued and goes nowhere.
    c->kick = nullptr;
  }

  // Records the request and picks the answer without waiting. A value in hold_ms asks serve_stream
  // to delay the reply. Routes compare against the whole request target, query string included.
  GatewayHttpAnswer http_route(const std::string& route, const http::request<http::string_body>& req,
                               std::optional<std::uint64_t>& hold_ms) {
    GatewayHttpRequest rec;
    rec.target = route;
    for (const auto& f : req) {
      std::string name(f.name_string());
      // Lower-case names make lookups independent of the client's spelling; of repeated headers
      // the last one is kept.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rec.headers[name] = std::string(f.value());
    }
    rec.body = json::parse(req.body(), nullptr, false);
    std::lock_guard g(m);
    // Happens before the token check, so refused requests can be inspected too.
    http[route].push_back(rec);
    auto auth = req[http::field::authorization];
    if (auth != "Bearer " + options.token) return {401, R"({"error":"unauthorized"})"};
    // A scripted answer overrides the built-in route and stays until it is replaced, but still
    // requires the token.
    if (auto it = answers.find(route); it != answers.end()) return it->second;
    if (route == "/vyr-ssh-bridge/pull") {
      if (!options.pull_route) return {404, "Not Found", "text/plain"};
      if (!jobs.empty()) {
        json job = jobs.front();
        jobs.pop_front();
        return {200, json{{"job", job}}.dump()};
      }
      // The wait is left to the caller because this function holds the mutex. The null job is the
      // answer if nothing arrives in time.
      hold_ms = static_cast<std::uint64_t>(options.pull_hold.count());
      return {200, R"({"job":null})"};
    }
    if (route == "/vyr-ssh-bridge/complete") return {200, R"({"ok":true})"};
    if (route == "/vyr-ssh-bridge/collab/chat/send") {
      rooms[rec.body.value("roomId", "")].push_back(rec.body);
      return {200, json{{"ok", true}, {"stored", rec.body}}.dump()};
    }
    // As with chat.history, an unknown room is created and answered with an empty list.
    if (route == "/vyr-ssh-bridge/collab/chat/history")
      return {200, json{{"messages", rooms[rec.body.value("roomId", "")]}}.dump()};
    return {404, R"({"error":"no such route"})"};
  }

  template <class S>
  asio::awaitable<void> serve_stream(S stream) {
    // Lives across requests, because a read may already have taken in bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // The WebSocket session takes over the stream, so this loop cannot continue after it.
      if (websocket::is_upgrade(req)) {
        websocket::stream<S> ws(std::move(stream));
        co_await ws_session(std::move(ws), std::move(req));
        co_return;
      }
      std::optional<std::uint64_t> hold;
      GatewayHttpAnswer a = http_route(std::string(req.target()), req, hold);
      if (hold) {
        // A long poll: a job queued meanwhile is handed out at once.
        auto ex = co_await asio::this_coro::executor;
        // Looks for a job every 20 ms: a hold of 100 checks at 0, 20, 40, 60 and 80 and answers at
        // about 100. A hold of 0 answers at once.
        for (std::uint64_t waited = 0; waited < *hold; waited += 20) {
          {
            // The scope ends before the await: the coroutine may resume on the other thread, and a
            // mutex must be unlocked by the thread that locked it.
            std::lock_guard g(m);
            if (!jobs.empty()) {
              a.body = json{{"job", jobs.front()}}.dump();
              jobs.pop_front();
              break;
            }
          }
          asio::steady_timer t(ex, std::chrono::milliseconds(20));
          co_await t.async_wait(asio::use_awaitable);
        }
      }
      http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
      res.set(http::field::content_type, a.content_type);
      res.body() = a.body;
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it has to come after the body is assigned.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Each connection gets its own strand, so its handlers never overlap although two threads
      // run the io_context.
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // A raw pointer, since an owning one in a queued coroutine would keep the Impl alive from
      // inside its own io_context.
      Impl* self = this;
      if (options.transport == Transport::plain) {
        asio::co_spawn(socket.get_executor(), serve_stream(beast::tcp_stream(std::move(socket))), asio::detached);
      } else {
        // The TLS handshake runs in the connection's own coroutine, so a slow client does not hold
        // up further accepts.
        asio::co_spawn(
            socket.get_executor(),
            [self, s = std::move(socket)]() mutable -> asio::awaitable<void> {
              beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(s)), *self->tls);
              auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
              // A client that rejects the certificate ends here, before any request or handshake
              // is recorded.
              if (hec) co_return;
              co_await self->serve_stream(std::move(stream));
            },
            asio::detached);
      }
    }
  }
};

FakeGateway::FakeGateway(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  // Port 0 lets the system choose a free port, which port() reads back, so several gateways can
  // run side by side.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Made for plain transport as well, so ca_pem() has a value in either case.
  impl_->pki = std::make_unique<TestPki>(std::vector<std::string>{"localhost"});
  if (impl_->options.transport == Transport::tls) {
    const TestPki* serving = impl_->pki.get();
    std::unique_ptr<TestPki> named;
    // An untrusted certificate comes from a separate CA while ca_pem() still returns the first, so
    // a client trusting that root fails verification. With other names the first CA itself is
    // replaced, so ca_pem() matches what is served.
    if (impl_->options.untrusted_certificate) {
      impl_->untrusted = std::make_unique<TestPki>(impl_->options.tls_names);
      serving = impl_->untrusted.get();
    } else if (impl_->options.tls_names != std::vector<std::string>{"localhost"}) {
      impl_->pki = std::make_unique<TestPki>(impl_->options.tls_names);
      serving = impl_->pki.get();
    }
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(serving->server_cert_pem()));
    impl_->tls->use_private_key(asio::buffer(serving->server_key_pem()), ssl::context::pem);
  }
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // With two threads, one can wait for a signature check while the other keeps serving.
  for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([impl = impl_] { impl->io.run(); });
}

FakeGateway::~FakeGateway() {
  // Stop the threads first; then nothing runs while the sockets close. Nothing queued on
  // the io_context may own the Impl, or it would never be freed.
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

std::uint16_t FakeGateway::port() const { return impl_->acceptor.local_endpoint().port(); }

// TLS uses the name localhost because the default certificate carries that DNS name and no IP
// address.
std::string FakeGateway::ws_url() const {
  return impl_->options.transport == Transport::plain ? fmt::format("ws://127.0.0.1:{}", port())
                                                      : fmt::format("wss://localhost:{}", port());
}

const std::string& FakeGateway::ca_pem() const { return impl_->pki->ca_pem(); }

// Reaches the connections that exist at the time of the call; nodes that connect later do not get
// the frame.
void FakeGateway::send_to_nodes(const json& frame) { impl_->post_all({Outgoing::Kind::Text, frame.dump()}); }
// Sends the text unchecked, so malformed JSON can be delivered.
void FakeGateway::send_text_to_nodes(const std::string& text) { impl_->post_all({Outgoing::Kind::Text, text}); }
void FakeGateway::ping_nodes(const std::string& payload) { impl_->post_all({Outgoing::Kind::Ping, payload}); }
void FakeGateway::close_nodes(const std::string& reason) { impl_->post_all({Outgoing::Kind::Close, reason}); }
void FakeGateway::drop_nodes() { impl_->post_all({Outgoing::Kind::Drop, {}}); }

std::size_t FakeGateway::open_connections() const {
  std::lock_guard g(impl_->m);
  std::size_t n = 0;
  for (auto& w : impl_->conns)
    if (auto c = w.lock(); c && c->kick) ++n;
  return n;
}

// Also works before the device has ever connected; the id is then simply not in the pending list.
void FakeGateway::approve(const std::string& device_id) {
  std::lock_guard g(impl_->m);
  impl_->paired.push_back(device_id);
  std::erase(impl_->pending, device_id);
}

std::vector<std::string> FakeGateway::pending_pairings() const {
  std::lock_guard g(impl_->m);
  return impl_->pending;
}

// Affects later connects only; sessions already open stay up.
void FakeGateway::revoke_device_tokens() {
  std::lock_guard g(impl_->m);
  impl_->device_tokens.clear();
}

// A pull request already on hold picks the job up at its next check, within about 20 ms. Each job
// is handed out once.
void FakeGateway::queue_job(const json& job) {
  std::lock_guard g(impl_->m);
  impl_->jobs.push_back(job);
}

void FakeGateway::set_http_answer(const std::string& route, GatewayHttpAnswer answer) {
  std::lock_guard g(impl_->m);
  impl_->answers[route] = std::move(answer);
}

void FakeGateway::add_room_message(const std::string& room, const json& message) {
  std::lock_guard g(impl_->m);
  impl_->rooms[room].push_back(message);
}

// This and the getters below return copies taken under the lock, so a test can examine them while
// sessions keep recording.
std::vector<GatewayHandshake> FakeGateway::handshakes() const {
  std::lock_guard g(impl_->m);
  return impl_->handshakes;
}
std::vector<GatewayConnect> FakeGateway::connects() const {
  std::lock_guard g(impl_->m);
  return impl_->connects;
}
std::vector<json> FakeGateway::received() const {
  std::lock_guard g(impl_->m);
  return impl_->received;
}
std::vector<std::string> FakeGateway::received_texts() const {
  std::lock_guard g(impl_->m);
  return impl_->received_texts;
}
std::vector<std::string> FakeGateway::pongs() const {
  std::lock_guard g(impl_->m);
  return impl_->pongs;
}
std::vector<GatewayHttpRequest> FakeGateway::http_requests(const std::string& route) const {
  std::lock_guard g(impl_->m);
  // Searches instead of indexing, so asking about a route that was never called adds no entry and
  // gives an empty list.
  auto it = impl_->http.find(route);
  return it == impl_->http.end() ? std::vector<GatewayHttpRequest>{} : it->second;
}
// Counts upgrade requests since the start, including failed and finished ones; it never goes down.
std::size_t FakeGateway::connection_count() const {
  std::lock_guard g(impl_->m);
  return impl_->connection_count;
}

}  // namespace halvane::peers
