/*
 * Runs a scripted HTTP/1.1 server on a loopback port for tests. The constructor binds, starts an
 * accept loop and two threads; each accepted socket becomes a session coroutine, which reads a
 * request, logs it, picks its answer and plays that answer back, looping while the connection is
 * kept alive. The test thread and the io threads meet in the script (queue, handler, key) and the
 * log, guarded by one mutex, and in a semaphore that holds answers back. The static builders at
 * the end only make answers and JSON; they touch no server state.
 */
#include "peers/model_server/model_server.h"

#include "core/async_sync.h"
#include "peers/cloud_provider/test_pki.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <thread>

namespace halvane::peers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through unchanged.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// `code` is a json value rather than a string so that callers can pass nullptr and get a JSON
// null.
json openai_error(const std::string& message, const std::string& type, const json& code) {
  return {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}}}};
}

}  // namespace

// A connection's requests are handled strictly one after another, since its coroutine awaits each
// step, but two connections can run at the same time on the two threads.
struct ModelServer::Impl {
  explicit Impl(Transport t) : transport(t) {
    if (transport == Transport::tls) {
      pki = std::make_unique<TestPki>(std::vector<std::string>{"localhost"});
      tls.use_certificate_chain(asio::buffer(pki->server_cert_pem()));
      tls.use_private_key(asio::buffer(pki->server_key_pem()), ssl::context::pem);
    }
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    // Binding to port 0 lets the system choose, so the real number is known only after bind. It is
    // stored before the threads start and not changed afterwards, which is why port() reads it
    // without the lock.
    port = acceptor.local_endpoint().port();
    // Spawned before the threads start: run() returns at once on an io_context without work, and
    // the pending accept is what keeps both threads in it.
    asio::co_spawn(io, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  ~Impl() {
    while (gate.waiting() > 0) gate.release();
    // Without the stop, run() would not return while an accept, an idle connection or a stalled
    // answer is pending. The joins then wait for a handler that is still running, so a handler
    // must return for the destructor to finish.
    io.stop();
    for (auto& t : threads) t.join();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    boost::system::error_code ec;
    if (transport == Transport::tls) {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
      co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const bool graceful = co_await serve(stream);
      // TLS close_notify goes out only after an orderly end; after a reset or an error the client
      // sees the stream cut short.
      if (graceful) co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    } else {
      beast::tcp_stream stream(std::move(socket));
      const bool graceful = co_await serve(stream);
      // Sends FIN after the bytes already written; the socket itself closes when `stream` goes out
      // of scope.
      if (graceful) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  ModelRequest record(const http::request<http::string_body>& req) {
    ModelRequest seen;
    seen.method = std::string(req.method_string());
    seen.target = std::string(req.target());
    // A header sent twice keeps only its last value, as the map holds one entry per lower-case
    // name.
    for (const auto& field : req) seen.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    seen.body = req.body();
    std::lock_guard g(m);
    // Numbered and appended under the same lock, so the request with seq n is at index n - 1 of
    // the log even when two connections deliver at once.
    seen.seq = log.size() + 1;
    log.push_back(seen);
    return seen;
  }

  ModelAnswer answer_for(const ModelRequest& r) {
    std::function<ModelAnswer(const ModelRequest&)> h;
    {
      std::lock_guard g(m);
      // The whole target is compared, so a query string also leads to 404. This check and the key
      // check come before the queue is touched: a rejected request uses up no scripted answer.
      if (r.method != "POST" || r.target != "/v1/chat/completions") {
        return json_answer(
            openai_error("Invalid URL (" + r.method + " " + r.target + ")", "invalid_request_error", nullptr), 404);
      }
      if (key) {
        const std::string* auth = r.header("authorization");
        if (!auth || *auth != "Bearer " + *key)
          return json_answer(openai_error("Incorrect API key provided.", "invalid_request_error", "invalid_api_key"),
                             401);
      }
      if (handler) {
        h = handler;
      } else if (!queue.empty()) {
        ModelAnswer a = std::move(queue.front());
        queue.pop_front();
        return a;
      } else {
        return json_answer(openai_error("no answer scripted", "server_error", nullptr), 500);
      }
    }
    // Called on a copy after the lock is released, so a handler may itself call enqueue() or
    // requests(), which take the same non-recursive mutex. Handlers can run on both threads at
    // once and must guard their own state.
    return h(r);
  }

  template <class Stream>
  static void abort_connection(Stream& stream) {
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(stream).socket();
    // Linger with a zero timeout makes close() drop unsent data and send RST instead of FIN.
    // Working on the lowest layer skips the TLS shutdown as well.
    sock.set_option(asio::socket_base::linger(true, 0), ec);
    sock.close(ec);
  }

  template <class Stream>
  static asio::awaitable<void> write_raw(Stream& stream, const std::string& bytes, boost::system::error_code& ec) {
    co_await asio::async_write(stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  }

  // Serves requests on one connection; true when it ended in an orderly way.
  template <class Stream>
  asio::awaitable<bool> serve(Stream& stream) {
    // Lives outside the loop because a read may take in bytes of the next request, which the next
    // round must find here.
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      // A parser handles a single message, so each request needs a fresh one; `req` below refers
      // into it.
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      const http::request<http::string_body>& req = parser.get();
      const bool keep_alive = req.keep_alive();
      const ModelRequest seen = record(req);
      ModelAnswer a = answer_for(seen);

      // The request is already logged and its answer chosen by now, so request_count() includes a
      // held request, and a later enqueue() does not alter what it gets.
      if (a.hold) co_await gate.async_acquire(asio::redirect_error(asio::use_awaitable, ec));
      if (a.reset_before_head) {
        abort_connection(stream);
        co_return false;
      }
      if (a.steps.empty()) {
        http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
        res.set(http::field::server, "halvane-model-server");
        res.set(http::field::content_type, a.content_type);
        res.keep_alive(keep_alive);
        res.body() = std::move(a.body);
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        if (!keep_alive) co_return true;
        continue;
      }

      // The head is written by hand, with the steps framed below, so that a script decides where
      // each chunk begins and whether the body is ever finished.
      std::string head = fmt::format(
          "HTTP/1.1 {} {}\r\nServer: halvane-model-server\r\nContent-Type: {}\r\nCache-Control: no-cache\r\n"
          "Transfer-Encoding: chunked\r\n{}\r\n",
          a.status, std::string(http::obsolete_reason(static_cast<http::status>(a.status))), a.content_type,
          keep_alive ? "" : "Connection: close\r\n");
      co_await write_raw(stream, head, ec);
      if (ec) co_return false;
      for (const auto& step : a.steps) {
        switch (step.kind) {
          case StreamStep::Kind::chunk: {
            // A zero size line would mark the end of the body, so an empty step is skipped.
            if (step.bytes.empty()) break;
            // The size is in hex: "hello" becomes "5\r\nhello\r\n", and a 1 MiB piece starts with
            // "100000\r\n".
            const std::string framed = fmt::format("{:x}\r\n", step.bytes.size()) + step.bytes + "\r\n";
            for (std::size_t i = 0; i < step.repeat; ++i) {
              co_await write_raw(stream, framed, ec);
              if (ec) co_return false;
            }
            break;
          }
          case StreamStep::Kind::stall: {
            // Nothing more is sent; the connection stays until the client goes away.
            char sink[256];
            // Reading and discarding is how the client's departure is noticed: the read then fails
            // and ends the loop.
            while (!ec)
              co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
            co_return false;
          }
          case StreamStep::Kind::reset:
            abort_connection(stream);
            co_return false;
          case StreamStep::Kind::close:
            // Returns true without the last chunk, so the client gets a clean connection end on an
            // incomplete body.
            co_return true;
        }
      }
      co_await write_raw(stream, std::string("0\r\n\r\n"), ec);
      if (ec) co_return false;
      if (!keep_alive) co_return true;
    }
  }

  Transport transport;
  std::unique_ptr<TestPki> pki;
  ssl::context tls{ssl::context::tls_server};
  std::uint16_t port = 0;
  mutable std::mutex m;
  std::deque<ModelAnswer> queue;
  std::function<ModelAnswer(const ModelRequest&)> handler;
  std::optional<std::string> key;
  std::vector<ModelRequest> log;
  // Starts with no permits, so an answer with `hold` waits until a release.
  core::AsyncSemaphore gate{0};
  std::vector<std::thread> threads;
  // Last, so it is destroyed first: coroutine frames still parked in it refer to the
  // members above.
  asio::io_context io;
  // Built from `io`, so it has to be declared after it.
  tcp::acceptor acceptor{io};
};

ModelServer::ModelServer(Transport transport) : impl_(std::make_unique<Impl>(transport)) {}
ModelServer::~ModelServer() = default;

std::uint16_t ModelServer::port() const { return impl_->port; }

std::string ModelServer::base_url() const {
  return std::string(impl_->transport == Transport::tls ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(impl_->port);
}

std::string ModelServer::ws_url() const {
  return std::string(impl_->transport == Transport::tls ? "wss" : "ws") + "://127.0.0.1:" +
         std::to_string(impl_->port);
}

void ModelServer::enqueue(ModelAnswer answer) {
  std::lock_guard g(impl_->m);
  impl_->queue.push_back(std::move(answer));
}

// An empty function removes the handler and brings the queue back into use; answers queued
// meanwhile are still there.
void ModelServer::set_handler(std::function<ModelAnswer(const ModelRequest&)> handler) {
  std::lock_guard g(impl_->m);
  impl_->handler = std::move(handler);
}

void ModelServer::require_key(std::string key) {
  std::lock_guard g(impl_->m);
  impl_->key = std::move(key);
}

std::vector<ModelRequest> ModelServer::requests() const {
  std::lock_guard g(impl_->m);
  return impl_->log;
}

std::size_t ModelServer::request_count() const {
  std::lock_guard g(impl_->m);
  return impl_->log.size();
}

std::size_t ModelServer::held() const { return impl_->gate.waiting(); }
// Does nothing when no answer is held, so permits do not pile up and let a later held answer
// through. Wait for held() to be above zero before calling it.
void ModelServer::release() {
  if (impl_->gate.waiting() > 0) impl_->gate.release();
}

// dump() without an indent yields a single line, with line breaks inside strings escaped, so one
// data line is enough; the blank line ends the event.
std::string ModelServer::sse(const json& event) { return "data: " + event.dump() + "\n\n"; }

// The id and creation time are fixed, so equal arguments give equal events.
json ModelServer::chunk_event(const json& delta, const json& finish_reason) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"created", 1767225600},
          {"model", "fake-model"},
          {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
}

json ModelServer::completion(const json& message, const json& finish_reason) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion"},
          {"created", 1767225600},
          {"model", "fake-model"},
          {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish_reason}}})},
          {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
}

// Leaves `steps` empty, which makes serve() send the body whole with a Content-Length.
ModelAnswer ModelServer::json_answer(const json& body, int status) {
  ModelAnswer a;
  a.status = status;
  a.body = body.dump();
  return a;
}

ModelAnswer ModelServer::text_answer(int status, std::string body, std::string content_type) {
  ModelAnswer a;
  a.status = status;
  a.content_type = std::move(content_type);
  a.body = std::move(body);
  return a;
}

// Each string becomes its own HTTP chunk and nothing is added to the event text, so a closing
// "[DONE]" event has to be among the chunks. An empty vector leaves no steps and goes out as an
// empty body with Content-Length 0.
ModelAnswer ModelServer::stream(std::vector<std::string> chunks) {
  ModelAnswer a;
  a.content_type = "text/event-stream";
  for (auto& c : chunks) a.steps.push_back(StreamStep::chunk(std::move(c)));
  return a;
}

ModelAnswer ModelServer::huge_completion(std::size_t mib) {
  ModelAnswer a;
  // The three steps join into one JSON document: the first ends inside the opened content string
  // and the last closes it. With mib = 3 the middle piece is sent three times, giving 3,145,728
  // letters; with 0 the content is empty.
  a.steps = {StreamStep::chunk(R"({"choices":[{"message":{"role":"assistant","content":")"),
             StreamStep::chunk(std::string(std::size_t{1} << 20, 'a'), mib),
             StreamStep::chunk(R"("},"finish_reason":"stop"}],"model":"fake-model"})")};
  return a;
}

}  // namespace halvane::peers
