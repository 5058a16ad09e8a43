#pragma once
// FakeGateway: the agent gateway as the connector meets it, on 127.0.0.1 (ephemeral
// port), over plain WebSocket or TLS with a certificate of a throwaway CA.
//
// WebSocket: every connection gets a challenge ({"type":"event","event":
// "connect.challenge","payload":{"nonce","ts"}}), unless the script says otherwise.
// A connect request is checked as the real gateway does: the nonce is the one issued,
// the device id is the SHA-256 of the public key, and the v3 signature over the
// payload rebuilt from the request verifies — with Python's `cryptography`, a second
// Ed25519 implementation. The gateway token or a device token it issued must
// authenticate. With pairing required, an unknown device is kept as a pending pairing
// request and rejected with "pairing required: approval pending" until approve()
// is called. An accepted node gets a device token at payload.auth.deviceToken (and,
// when set, an operator entry at payload.auth.deviceTokens). The methods chat.history
// and chat.inject are served from the chat rooms; "node.invoke.result" requests are
// acknowledged. Everything received is recorded, with the handshake's headers.
//
// HTTP on the same port: POST /vyr-ssh-bridge/pull (long poll over the job queue),
// /vyr-ssh-bridge/complete, /vyr-ssh-bridge/collab/chat/send and .../history, each
// with the gateway token as bearer (401 otherwise); per-route answers can be scripted.
//
// Thread-safe: the server runs on its own threads; every method may be called from
// the test thread.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvane::peers {

struct GatewayHandshake {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  const std::string* header(const std::string& name) const;   // case-insensitive
};

struct GatewayConnect {
  nlohmann::json params;
  bool signature_ok = false;
  bool nonce_ok = false;
  bool device_id_ok = false;
  std::string signed_token;  // the token the gateway rebuilt the payload with
  bool accepted = false;
};

struct GatewayHttpRequest {
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  nlohmann::json body;
};

struct GatewayHttpAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class FakeGateway {
 public:
  enum class Transport { plain, tls };
  struct Options {
    Transport transport = Transport::plain;
    // Names on the TLS certificate (DNS names).
    std::vector<std::string> tls_names{"localhost"};
    // A certificate of a CA nobody trusts (ca_pem() is still the trusted one).
    bool untrusted_certificate = false;
    std::string token = "gw-secret-0042";
    bool require_pairing = false;
    bool issue_device_tokens = true;
    std::optional<nlohmann::json> operator_entry;  // added to payload.auth.deviceTokens
    bool send_challenge = true;
    std::optional<std::uint64_t> challenge_ts;     // none: no ts member
    std::vector<std::string> before_challenge;     // texts sent ahead of the challenge
    // Connect answers: "accept" (checks as above), "silent", "err", or a JSON error
    // object sent in a rejecting res frame.
    std::string connect_mode = "accept";
    nlohmann::json reject_error;
    bool pull_route = true;
    std::chrono::milliseconds pull_hold{300};
  };

  explicit FakeGateway(Options options);
  FakeGateway() : FakeGateway(Options{}) {}
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>" or "wss://localhost:<port>".
  std::string ws_url() const;
  const std::string& ca_pem() const;

  // Every open node connection gets `frame` (written compactly).
  void send_to_nodes(const nlohmann::json& frame);
  void send_text_to_nodes(const std::string& text);
  void ping_nodes(const std::string& payload);
  void close_nodes(const std::string& reason);  // a Close frame with code 1000
  void drop_nodes();                            // the TCP connection cut
  std::size_t open_connections() const;

  void approve(const std::string& device_id);
  std::vector<std::string> pending_pairings() const;
  void revoke_device_tokens();

  void queue_job(const nlohmann::json& job);
  void set_http_answer(const std::string& route, GatewayHttpAnswer answer);
  void add_room_message(const std::string& room, const nlohmann::json& message);

  std::vector<GatewayHandshake> handshakes() const;
  std::vector<GatewayConnect> connects() const;
  std::vector<nlohmann::json> received() const;  // every JSON text from nodes, in order
  std::vector<std::string> received_texts() const;
  std::vector<std::string> pongs() const;
  std::vector<GatewayHttpRequest> http_requests(const std::string& route) const;
  std::size_t connection_count() const;  // WebSocket connections accepted so far

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Verifies an Ed25519 signature with Python's `cryptography` (public key and signature
// in base64url without padding).
bool python_ed25519_verify(const std::string& message, const std::string& public_key_b64url,
                           const std::string& signature_b64url);

}  // namespace halvane::peers
