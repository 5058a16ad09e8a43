#pragma once
// FakeProvider: a TLS HTTP/1.1 server on 127.0.0.1 (ephemeral port) that stands in for
// the cloud provider. It routes by Host header (port ignored), method and request
// target (path and query, exactly), keeps a log of every request, meters requests in
// flight, and runs a fault script per target:
//
//   status   answer this status (with `body` and an optional Retry-After) instead
//   delay    wait before answering
//   stall    send the head and part of the body, then nothing more
//   reset    close the connection without an answer
//   hold     wait until the test releases it (release_held)
//
// Scripted steps are consumed one per request, in order; after the last one the route
// answers normally. Unknown targets answer 404 with a JSON error. Thread-safe: the
// server runs on its own threads; every method may be called from the test thread.

#include "peers/cloud_provider/test_pki.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvane::peers {

struct SeenRequest {
  std::size_t seq = 0;  // arrival order, from 1
  std::string method;
  std::string host;    // without port
  std::string target;  // path and query
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::chrono::steady_clock::time_point arrived;
  // When its answer began to go out: no client can have read the answer before this
  // moment, whatever the scheduling of the server's threads.
  std::optional<std::chrono::steady_clock::time_point> answered;

  const std::string* header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<Reply(const SeenRequest&)>;

struct Fault {
  int status = 0;  // 0: the route's own answer
  std::string body;
  std::optional<std::string> retry_after;
  std::chrono::milliseconds delay{0};
  bool stall = false;
  bool reset = false;
  bool hold = false;
};

class FakeProvider {
 public:
  // `server_names`: the names the server certificate covers (wildcards allowed).
  explicit FakeProvider(const std::vector<std::string>& server_names);
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  std::uint16_t port() const;
  const TestPki& pki() const;
  // "host:port:127.0.0.1" for each name, for libcurl's resolve list.
  std::vector<std::string> resolve_entries(const std::vector<std::string>& hosts) const;

  void route(const std::string& method, const std::string& host, const std::string& target, Handler h);
  void script(const std::string& host, const std::string& target, std::vector<Fault> steps);
  // Every request waits this long before its answer (latency of a remote API).
  void set_latency(std::chrono::milliseconds d);

  // Releases up to `n` held requests, oldest first.
  void release_held(std::size_t n = 1);
  std::size_t held() const;

  // Requests received and not yet answered (a stalled answer stays in flight).
  std::size_t in_flight() const;
  std::size_t peak_in_flight() const;
  void reset_peak();
  std::vector<SeenRequest> requests() const;
  std::size_t count(const std::string& host, const std::string& target) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane::peers
