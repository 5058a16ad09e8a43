#pragma once
// Starts and drives tests/peers/rdp_test_server (our own RDP server on
// libfreerdp-server2) on 127.0.0.1 with a fresh self-signed certificate.
//
// The server speaks TLS without NLA, so any account logs on. Everything it sees is a
// line (see server_main.cpp): input events as they arrive, clipboard traffic, Display
// Control layouts, activations. The constructor returns once the server listens and
// throws when it does not; the destructor stops it. Thread-safe.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvane::testing {

struct RdpTestServerOptions {
  // Shrinks the receive buffer of every accepted connection (the stalled-peer tests).
  bool small_receive_buffer = false;
  // Standard RDP security only: a client offering TLS and CredSSP gets a negotiation
  // failure (SSL_NOT_ALLOWED_BY_SERVER).
  bool standard_security_only = false;
};

class RdpTestServer {
 public:
  explicit RdpTestServer(RdpTestServerOptions options = {});
  ~RdpTestServer();
  RdpTestServer(const RdpTestServer&) = delete;
  RdpTestServer& operator=(const RdpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The PEM text of the certificate the server presents.
  std::string certificate_pem() const;

  // One command line to the server ("fill 336699", "reactivate 800 600", "terminate",
  // "stall", "clip TEXT", "pointer 10 20", "animate 600").
  void send(const std::string& command);
  // The texts that the server escapes on its lines ("\n" for a line break).
  static std::string escape(const std::string& text);
  static std::string unescape(const std::string& text);

  std::vector<std::string> lines() const;
  // Waits until a line starting with `prefix` has come, counting from line `from`;
  // answers the first such line.
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(60),
                                       std::size_t from = 0) const;
  std::size_t line_count() const;

 private:
  void read_lines(int fd);

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::thread reader_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace halvane::testing
