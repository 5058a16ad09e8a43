#include "console/fake_devtools.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <mutex>
#include <thread>

namespace halvane::console::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct FakeDevTools::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::vector<std::thread> sessions;
  std::vector<int> session_fds;
  mutable std::mutex m;
  int list_status = 200;
  std::string list_body = "[]";
  std::string list_type = "application/json";
  WsScript script;
  int list_count = 0;
  int ws_count = 0;
  std::vector<nlohmann::json> messages;
  bool stopping = false;

  std::string ws_url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/devtools/page/FAKE";
  }

  void serve(tcp::socket sock) {
    struct Forget {
      Impl* self;
      int fd;
      ~Forget() {
        std::lock_guard g(self->m);
        std::erase(self->session_fds, fd);
      }
    } forget{this, sock.native_handle()};
    beast::error_code ec;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(sock, buf, req, ec);
    if (ec) return;
    if (websocket::is_upgrade(req)) {
      websocket::stream<tcp::socket> ws(std::move(sock));
      ws.accept(req, ec);
      if (ec) return;
      {
        std::lock_guard g(m);
        ++ws_count;
      }
      for (;;) {
        beast::flat_buffer in;
        ws.read(in, ec);
        if (ec) return;
        auto msg = nlohmann::json::parse(beast::buffers_to_string(in.data()), nullptr, false);
        WsScript s;
        {
          std::lock_guard g(m);
          messages.push_back(msg);
          s = script;
        }
        if (!s) continue;
        for (const auto& a : s(msg)) {
          if (a.kind == WsAction::Wait) {
            std::this_thread::sleep_for(a.wait);
          } else if (a.kind == WsAction::Close) {
            beast::get_lowest_layer(ws).close(ec);  // no closing handshake: the peer just goes away
            return;
          } else {
            ws.text(a.kind == WsAction::Send);
            ws.write(asio::buffer(a.text), ec);
            if (ec) return;
          }
        }
      }
    }
    http::response<http::string_body> res;
    res.version(11);
    res.keep_alive(false);
    if (req.target() == "/json" || req.target() == "/json/list") {
      std::lock_guard g(m);
      ++list_count;
      res.result(list_status);
      std::string body = list_body;
      for (std::size_t p; (p = body.find("{ws}")) != std::string::npos;) body.replace(p, 4, ws_url());
      res.body() = body;
      res.set(http::field::content_type, list_type);
    } else if (req.target() == "/json/version") {
      res.result(200);
      res.body() = R"({"Browser":"Fake/1.0"})";
    } else {
      res.result(404);
      res.body() = "not found";
    }
    res.prepare_payload();
    http::write(sock, res, ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket s(io);
      acceptor.accept(s, ec);
      if (ec) return;
      std::lock_guard g(m);
      if (stopping) return;
      session_fds.push_back(s.native_handle());
      sessions.emplace_back([this, sock = std::move(s)]() mutable { serve(std::move(sock)); });
    }
  }
};

FakeDevTools::FakeDevTools() : impl_(std::make_shared<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeDevTools::~FakeDevTools() {
  {
    std::lock_guard g(impl_->m);
    impl_->stopping = true;
  }
  // A blocked accept() wakes for shutdown(), not for close() from another thread.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->thread.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  {
    // Wakes sessions blocked on a read; each then ends and closes its own socket.
    std::lock_guard g(impl_->m);
    for (int fd : impl_->session_fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : impl_->sessions) t.join();
}

std::uint16_t FakeDevTools::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakeDevTools::page_ws_url() const { return impl_->ws_url(); }

void FakeDevTools::set_list(int status, std::string body, std::string content_type) {
  std::lock_guard g(impl_->m);
  impl_->list_status = status;
  impl_->list_body = std::move(body);
  impl_->list_type = std::move(content_type);
}

void FakeDevTools::set_script(WsScript script) {
  std::lock_guard g(impl_->m);
  impl_->script = std::move(script);
}

int FakeDevTools::list_requests() const {
  std::lock_guard g(impl_->m);
  return impl_->list_count;
}
int FakeDevTools::ws_connections() const {
  std::lock_guard g(impl_->m);
  return impl_->ws_count;
}
std::vector<nlohmann::json> FakeDevTools::received() const {
  std::lock_guard g(impl_->m);
  return impl_->messages;
}

}  // namespace halvane::console::testing
