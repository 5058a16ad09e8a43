#pragma once
// The console tests' fixture: the fake provider on loopback under test domains, the
// console settings that reach it, a runtime and recorders for logs and events, and a
// real headless Chromium behind a wrapper that adds the flags a test machine needs
// (the commands add the rest). Browsers a test started are killed by their process
// group when the fixture ends.

#include "console/console_settings.h"
#include "support/log_capture.h"
#include "core/events.h"
#include "core/log.h"
#include "core/runtime.h"
#include "peers/cloud_provider/fake_provider.h"
#include "support/temp_home.h"

#include <boost/asio.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvane::console::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr const char* kPublicDomain = "pub.vyr.test";
inline constexpr const char* kGovDomain = "gov.vyr.test";
inline constexpr const char* kConsoleHost = "console.pub.vyr.test";

using LogRecorder = halvane::testing::LogLines;

template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// base64(SHA-256(SubjectPublicKeyInfo)) of a PEM certificate, the form Chromium's
// --ignore-certificate-errors-spki-list takes.
inline std::string spki_hash(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return {};
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  X509_free(cert);
  unsigned char out[64] = {};
  int n = EVP_EncodeBlock(out, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

inline std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

class ConsoleHarness {
 public:
  ConsoleHarness() : fake({std::string("*.") + kPublicDomain, std::string("*.") + kGovDomain}) {
    log::reset_for_tests();
    logs = std::make_shared<LogRecorder>();
    log::install_sink(logs);
    const std::string port = ":" + std::to_string(fake.port());
    auto& cfg = settings.access.provider;
    cfg.public_domain = kPublicDomain + port;
    cfg.gov_domain = kGovDomain + port;
    cfg.console_public = "https://" + std::string(kConsoleHost) + port;
    cfg.console_gov = "https://console." + std::string(kGovDomain) + port;
    settings.access.http.trust_anchors_pem = fake.pki().ca_pem();
    settings.access.http.no_proxy = true;
    std::vector<std::string> names = {kConsoleHost};
    for (const char* r : {"kr1", "kr2", "kr3", "jp1", "us1"}) names.push_back(std::string(r) + "-api-network." + kPublicDomain);
    for (const char* r : {"kr1", "kr2"}) names.push_back(std::string(r) + "-api-network." + kGovDomain);
    settings.access.http.resolve = fake.resolve_entries(names);
    settings.data_folder = [this] { return home.data_dir(); };
    settings.browser_candidates = {wrapper_path()};
    events.add_listener([this](const std::string& name, const nlohmann::json& payload) {
      std::lock_guard g(event_m);
      if (payload.is_string()) recorded.emplace_back(name, payload.get<std::string>());
    });
  }

  ~ConsoleHarness() {
    for (pid_t pid : browser_pids()) {
      ::kill(-pid, SIGKILL);
      for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    }
    log::reset_for_tests();
  }

  std::string console_base() const { return settings.access.provider.console_public; }

  // A wrapper around the real Chromium that records its process id (the browser runs
  // in a session of its own, so its id is also its process group's). The fake
  // provider's throwaway certificate is accepted by its key: with the plain
  // --ignore-certificate-errors the page counts as having a certificate error and
  // Chromium refuses the console's Secure session cookie.
  std::string wrapper_path() {
    auto path = home.path() / "browser-wrapper.sh";
    if (!std::filesystem::exists(path)) {
      halvane::testing::write_file(
          path, "#!/bin/sh\necho $$ >> '" + (home.path() / "browser-pids").string() +
                    "'\nexec /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
                    "--no-first-run --host-resolver-rules='MAP *.vyr.test 127.0.0.1' --ignore-certificate-errors-spki-list=" +
                    spki_hash(fake.pki().server_cert_pem()) + " "
                    "\"$@\"\n");
      ::chmod(path.c_str(), 0755);
    }
    return path.string();
  }

  std::vector<pid_t> browser_pids() {
    std::vector<pid_t> out;
    std::ifstream in(home.path() / "browser-pids");
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }

  std::vector<std::string> texts(const std::string& name) {
    std::lock_guard g(event_m);
    std::vector<std::string> out;
    for (const auto& [n, t] : recorded)
      if (n == name) out.push_back(t);
    return out;
  }
  std::size_t event_count() {
    std::lock_guard g(event_m);
    return recorded.size();
  }

  template <class T>
  T run(asio::awaitable<T> a, std::chrono::seconds limit = 90s) {
    auto fut = asio::co_spawn(rt.executor(), optional_of(std::move(a)), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return std::move(*fut.get());
  }

  template <class T>
  std::future<std::optional<T>> start(asio::awaitable<T> a) {
    return asio::co_spawn(rt.executor(), optional_of(std::move(a)), asio::use_future);
  }

  halvane::testing::TempHome home;
  peers::FakeProvider fake;
  ConsoleSettings settings;
  std::shared_ptr<LogRecorder> logs;
  core::EventHub events;
  std::mutex event_m;
  std::vector<std::pair<std::string, std::string>> recorded;
  core::Runtime rt{4, 2};
};

}  // namespace halvane::console::testing
