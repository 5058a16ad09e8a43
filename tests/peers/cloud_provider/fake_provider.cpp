/*
 * Runs an in-process HTTPS server on loopback that tests can script to answer, delay, hold, stall
 * or reset requests. Each accepted connection gets its own coroutine, which logs a request, takes
 * the next scripted fault for its host and target, and otherwise looks up a registered handler.
 * Four threads drive the coroutines, so routes, scripts and the log share one mutex, while the
 * counters and latency are atomics. The public methods change or read that same state while the
 * server runs; routes and scripts have to be in place before the request they should affect
 * arrives.
 */
#include "peers/cloud_provider/fake_provider.h"

#include "core/async_sync.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace halvane::peers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Turns a Host header into the form used in lookup keys: "API.test:8443" becomes "api.test".
std::string strip_port(std::string host) {
  auto colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']') == std::string::npos) host.resize(colon);
  return lower(host);
}

std::string key_of(const std::string& host, const std::string& target) { return host + " " + target; }

}  // namespace

struct FakeProvider::Impl {
  explicit Impl(const std::vector<std::string>& names) : pki(names), tls(ssl::context::tls_server) {
    tls.use_certificate_chain(asio::buffer(pki.server_cert_pem()));
    tls.use_private_key(asio::buffer(pki.server_key_pem()), ssl::context::pem);
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system pick a free port, so servers in parallel tests don't collide. The
    // real number can be read back only after the bind.
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // Queued before the threads start: the pending accept gives io.run() work, without which it
    // would return at once.
    asio::co_spawn(io, accept_loop(), asio::detached);
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }

  // Held coroutines are let go first, then the loop is stopped, then the threads are joined. The
  // join must finish before any member is destroyed, since running sessions use them all.
  ~Impl() {
    while (gate.waiting() > 0) gate.release();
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

  // Counts a request in and raises the peak if needed. A failed exchange reloads peak_seen, so
  // with now at 3 and another thread storing 4 first, the loop ends and 4 stays. Each call needs
  // exactly one later decrement of flight on whichever path the session leaves by.
  void enter() {
    std::size_t now = ++flight;
    std::size_t peak_seen = peak.load();
    while (now > peak_seen && !peak.compare_exchange_weak(peak_seen, now)) {
    }
  }

  // Returns a position, not a reference, because later appends may move the vector's elements. The
  // log only grows, so the position stays valid. The first request gets seq 1 and index 0.
  std::size_t record(SeenRequest r) {
    std::lock_guard g(m);
    r.seq = log.size() + 1;
    log.push_back(std::move(r));
    return log.size() - 1;
  }
  void mark_answered(std::size_t index) {
    std::lock_guard g(m);
    log[index].answered = std::chrono::steady_clock::now();
  }

  // Consumes one step per request, in order and whatever the method. Once the queue is empty, a
  // default Fault comes back.
  Fault next_fault(const std::string& host, const std::string& target) {
    std::lock_guard g(m);
    auto it = scripts.find(key_of(host, target));
    if (it == scripts.end() || it->second.empty()) return {};
    Fault f = std::move(it->second.front());
    it->second.pop_front();
    return f;
  }

  Reply answer(const SeenRequest& r) {
    Handler h;
    {
      // The handler is copied under the lock but called after it is released, so it may call back
      // into route() or requests() without deadlocking. Handlers can therefore run on several
      // threads at once.
      std::lock_guard g(m);
      auto it = routes.find(r.method + " " + key_of(r.host, r.target));
      if (it != routes.end()) h = it->second;
    }
    if (!h) {
      Reply nf;
      nf.status = 404;
      nf.body = R"({"itemNotFound":{"code":404,"message":"The resource could not be found."}})";
      return nf;
    }
    return h(r);
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Kept across requests, since a read may pull in bytes of the next one on the same connection.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      SeenRequest seen;
      seen.method = std::string(req.method_string());
      seen.host = strip_port(std::string(req[http::field::host]));
      seen.target = std::string(req.target());
      for (const auto& field : req) seen.headers[lower(std::string(field.name_string()))] = std::string(field.value());
      seen.body = req.body();
      seen.arrived = std::chrono::steady_clock::now();
      enter();
      std::size_t index = record(seen);

      Fault f = next_fault(seen.host, seen.target);
      // The two waits add up: a latency of 50 ms and a delay of 200 ms give 250 ms. Delay and hold
      // come before the outcome, so they combine with a reset, a stall or a status.
      auto wait = latency.load() + f.delay;
      if (wait.count() > 0) {
        asio::steady_timer t(stream.get_executor(), wait);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (f.hold) co_await gate.async_acquire(asio::redirect_error(asio::use_awaitable, ec));

      if (f.reset) {
        auto& sock = beast::get_lowest_layer(stream).socket();
        // Zero linger makes close drop the connection with a TCP reset instead of an orderly
        // finish.
        sock.set_option(asio::socket_base::linger(true, 0), ec);
        sock.close(ec);
        --flight;
        co_return;
      }
      if (f.stall) {
        // Promises 4096 body bytes but sends 11, leaving the client waiting for the rest.
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n{\"partial\":";
        co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        char sink[256];
        // Nothing more is sent; the client gives up (time-out) and closes.
        while (!ec) co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        --flight;
        co_return;
      }

      Reply r;
      if (f.status) {
        r.status = f.status;
        r.body = f.body;
        if (f.retry_after) r.headers.emplace_back("Retry-After", *f.retry_after);
      } else {
        r = answer(seen);
      }
      http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
      res.set(http::field::server, "vyr-fake");
      if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
      // set() replaces a field of the same name, so a reply's own headers override the server and
      // content type above.
      for (const auto& [k, v] : r.headers) res.set(k, v);
      res.keep_alive(req.keep_alive());
      res.body() = std::move(r.body);
      // Derives Content-Length from the body, so it must follow the body assignment.
      res.prepare_payload();
      // Out of flight once its answer starts to go out: the client may read it and send
      // its next request before this coroutine is resumed after the write.
      mark_answered(index);
      --flight;
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) break;
    }
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }

  TestPki pki;
  ssl::context tls;
  std::uint16_t port = 0;
  mutable std::mutex m;
  std::map<std::string, Handler> routes;
  std::map<std::string, std::deque<Fault>> scripts;
  std::vector<SeenRequest> log;
  std::atomic<std::size_t> flight{0};
  std::atomic<std::size_t> peak{0};
  std::atomic<std::chrono::milliseconds> latency{std::chrono::milliseconds(0)};
  core::AsyncSemaphore gate{0};
  std::vector<std::thread> threads;
  // Last, so it is destroyed first: coroutine frames still parked in it refer to the
  // members above.
  asio::io_context io;
  // Constructed from io, so it has to be declared after it.
  tcp::acceptor acceptor{io};
};

FakeProvider::FakeProvider(const std::vector<std::string>& server_names)
    : impl_(std::make_unique<Impl>(server_names)) {}
FakeProvider::~FakeProvider() = default;

std::uint16_t FakeProvider::port() const { return impl_->port; }
const TestPki& FakeProvider::pki() const { return impl_->pki; }

std::vector<std::string> FakeProvider::resolve_entries(const std::vector<std::string>& hosts) const {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(h + ":" + std::to_string(impl_->port) + ":127.0.0.1");
  return out;
}

void FakeProvider::route(const std::string& method, const std::string& host, const std::string& target, Handler h) {
  std::lock_guard g(impl_->m);
  impl_->routes[method + " " + key_of(lower(host), target)] = std::move(h);
}

// Appends to steps still queued for that host and target; it doesn't replace them.
void FakeProvider::script(const std::string& host, const std::string& target, std::vector<Fault> steps) {
  std::lock_guard g(impl_->m);
  auto& q = impl_->scripts[key_of(lower(host), target)];
  for (auto& s : steps) q.push_back(std::move(s));
}

void FakeProvider::set_latency(std::chrono::milliseconds d) { impl_->latency = d; }

// Stops when nobody is waiting, so no spare permits build up that would let a later held request
// straight through.
void FakeProvider::release_held(std::size_t n) {
  for (std::size_t i = 0; i < n && impl_->gate.waiting() > 0; ++i) impl_->gate.release();
}
std::size_t FakeProvider::held() const { return impl_->gate.waiting(); }

std::size_t FakeProvider::in_flight() const { return impl_->flight.load(); }
std::size_t FakeProvider::peak_in_flight() const { return impl_->peak.load(); }
// Restarts from the current load, not zero, so requests still open count towards the new peak.
void FakeProvider::reset_peak() { impl_->peak = impl_->flight.load(); }

std::vector<SeenRequest> FakeProvider::requests() const {
  std::lock_guard g(impl_->m);
  return impl_->log;
}

// Counts logged requests of any method, including those reset or stalled. The target must match
// exactly, query string included.
std::size_t FakeProvider::count(const std::string& host, const std::string& target) const {
  std::lock_guard g(impl_->m);
  return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const SeenRequest& r) {
    return r.host == lower(host) && r.target == target;
  }));
}

}  // namespace halvane::peers
