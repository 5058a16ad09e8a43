/*
 * Fetches the SHA-256 fingerprint of the certificate an RDP server presents, without logging in.
 * probe connects over TCP, negotiates in plain bytes, starts TLS on the same socket once the
 * server has agreed to it, and hashes the certificate from the handshake. probe_rdp_certificate
 * runs that sequence against a timer, so one limit covers all the steps from name lookup to
 * handshake.
 */
#include "agent/certificate_probe.h"

#include "rdp/known_certs.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace halvane::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// TPKT, X.224 connection request, RDP negotiation request for TLS | CredSSP.
constexpr std::array<std::uint8_t, 19> kConnectionRequest = {0x03, 0x00, 0x00, 0x13, 0x0E, 0xE0, 0x00,
                                                             0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x08,
                                                             0x00, 0x03, 0x00, 0x00, 0x00};

asio::awaitable<core::Result<std::string>> probe(std::string host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  error_code ec;
  tcp::resolver resolver(executor);
  auto found = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return core::err("TCP connection failed: " + ec.message());
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // Verification is off so that the handshake also completes with a self-signed certificate. The
  // result tells what the server presented, not that it is genuine.
  tls.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> stream(executor, tls);
  co_await asio::async_connect(stream.next_layer(), found, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return core::err("TCP connection failed: " + ec.message());

  // Written to the socket below the TLS stream, because encryption starts only after the server's
  // answer.
  co_await asio::async_write(stream.next_layer(), asio::buffer(kConnectionRequest),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return core::err("RDP negotiation failed: " + ec.message());
  std::array<std::uint8_t, 4> tpkt{};
  co_await asio::async_read(stream.next_layer(), asio::buffer(tpkt), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return core::err("RDP negotiation failed: " + ec.message());
  // Big-endian and counting these 4 header bytes: 0x00 0x13 is 19, leaving 15 to read. The minimum
  // of 11 leaves at least 7, which keeps rest[1] in range, and 512 bounds the buffer.
  const std::size_t length = (std::size_t{tpkt[2]} << 8) | tpkt[3];
  if (tpkt[0] != 0x03 || length < 11 || length > 512) co_return core::err("RDP negotiation failed: not an RDP server");
  std::vector<std::uint8_t> rest(length - 4);
  co_await asio::async_read(stream.next_layer(), asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return core::err("RDP negotiation failed: " + ec.message());
  // X.224 connection confirm (0xD0) carrying the negotiation answer.
  if ((rest[1] & 0xF0) != 0xD0) co_return core::err("RDP negotiation failed: not an RDP server");
  // 7 bytes of X.224 header plus 8 of negotiation answer make 15. A confirm without the answer has
  // only the 7 and ends here, before neg is read.
  if (rest.size() < 15) co_return core::err("RDP negotiation failed: the server offers no TLS");
  const std::uint8_t* neg = rest.data() + 7;
  // Little-endian, unlike the length above: 02 00 00 00 gives 2. It is the error code in a refusal
  // and the chosen protocol otherwise.
  const std::uint32_t value = neg[4] | (neg[5] << 8) | (neg[6] << 16) | (std::uint32_t{neg[7]} << 24);
  if (neg[0] == 0x03) co_return core::err("RDP negotiation failed: the server refused (code " + std::to_string(value) + ")");
  // A chosen protocol of 0 is standard RDP security, which has no TLS handshake to take a
  // certificate from.
  if (neg[0] != 0x02 || value == 0) co_return core::err("RDP negotiation failed: the server offers no TLS");

  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return core::err("TLS upgrade failed: " + ec.message());
  // This call returns a reference of its own, so it is freed here, after the hash has been taken.
  X509* cert = SSL_get1_peer_certificate(stream.native_handle());
  auto fingerprint = rdp::certificate_sha256_hex(cert);
  X509_free(cert);
  stream.next_layer().close(ec);
  co_return fingerprint;
}

}  // namespace

asio::awaitable<core::Result<std::string>> probe_rdp_certificate(std::string host, std::uint16_t port,
                                                                 std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  // The first side to finish cancels the other. probe returns network failures as results instead
  // of throwing, so a refused connection ends the wait at once; index 1 means that the timer won.
  auto outcome = co_await (probe(std::move(host), port) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return core::err(kProbeTimedOutText);
  co_return std::move(std::get<0>(outcome));
}

}  // namespace halvane::agent
