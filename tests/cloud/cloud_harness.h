/*
 * Joins a local fake provider to the client code so that tests can use realistic host names
 * without leaving the machine. The constructor takes the fake's port, derives the host names from
 * it and stores them in access together with the certificate authority and the name entries.
 * context() then combines a fresh session with the shared app and access, and run() drives a
 * coroutine on the runtime while events, log lines and pauses are recorded for later checks.
 */
#pragma once
// The cloud tests' fixture: a fake provider on loopback under test domains (the
// public one carries no "gov"), provider settings and client options that reach it
// under its production-shaped host names, a runtime, a log recorder and helpers to
// run coroutines to completion.

#include "cloud/api_request.h"
#include "support/log_capture.h"
#include "cloud/app_state.h"
#include "cloud/auth_session.h"
#include "cloud/request_context.h"
#include "core/events.h"
#include "core/log.h"
#include "core/runtime.h"
#include "peers/cloud_provider/fake_provider.h"
#include "peers/cloud_provider/project_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvane::cloud::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr const char* kPublicDomain = "pub.vyr.test";
inline constexpr const char* kGovDomain = "gov.vyr.test";

using LogRecorder = halvane::testing::LogLines;

// Events may arrive on runtime threads while a test reads them, so both sides take m.
struct EventRecorder {
  std::mutex m;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  // Keeps payloads that are plain strings; events of the same name with an object or a number are
  // skipped without notice.
  std::vector<std::string> texts(const std::string& name) {
    std::lock_guard g(m);
    std::vector<std::string> out;
    for (const auto& [n, p] : events)
      if (n == name && p.is_string()) out.push_back(p.get<std::string>());
    return out;
  }
};

// co_spawn hands over a result value even when the coroutine ended with an exception. An empty
// optional can fill that place for a T that has no default constructor.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

class CloudHarness {
 public:
  CloudHarness()
      : fake({std::string("*.") + kPublicDomain, std::string("*.") + kGovDomain, "*.internal.test"}) {
    log::reset_for_tests();
    logs = std::make_shared<LogRecorder>();
    log::install_sink(logs);
    // The port is known only once the fake is up, so the host names are built here and not as
    // constants.
    hosts = peers::hosts_for(fake.port(), kPublicDomain);
    gov_hosts = peers::hosts_for(fake.port(), kGovDomain);
    const std::string port = ":" + std::to_string(fake.port());
    auto& cfg = access.provider;
    // With port 40123 this becomes "pub.vyr.test:40123"; the port has to travel with the domain
    // wherever a URL is formed from it.
    cfg.public_domain = kPublicDomain + port;
    cfg.gov_domain = kGovDomain + port;
    cfg.oauth_public = hosts.base(hosts.oauth);
    cfg.oauth_gov = gov_hosts.base(gov_hosts.oauth);
    cfg.organization_public = hosts.base(hosts.organization);
    cfg.organization_gov = gov_hosts.base(gov_hosts.organization);
    // The fake's certificates come from its own authority, which no system store knows, so the
    // client has to be told to accept it.
    access.http.trust_anchors_pem = fake.pki().ca_pem();
    access.http.no_proxy = true;
    std::vector<std::string> names;
    for (const char* domain : {kPublicDomain, kGovDomain}) {
      // Two domains times six regions give twelve sets of names. "KR1" stands beside "kr1" for
      // requests that use the region in upper case. A test with a further region has to add it
      // here to have its names resolved.
      for (const char* region : {"kr1", "kr2", "kr3", "jp1", "us1", "KR1"}) {
        for (const auto& h : peers::hosts_for(fake.port(), domain, region).all()) names.push_back(h);
      }
    }
    names.push_back("kms.internal.test");
    access.http.resolve = fake.resolve_entries(names);
    // Records the wished-for delay and returns at once, so retries and polling cost no time and a
    // test can still check the lengths asked for.
    access.timings.pause = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      std::lock_guard g(pause_m);
      pauses.push_back(d);
      co_return;
    };
    events.add_listener([this](const std::string& name, const nlohmann::json& payload) {
      std::lock_guard g(recorded.m);
      recorded.events.emplace_back(name, payload);
    });
  }
  ~CloudHarness() { log::reset_for_tests(); }

  // A session on the fixture's hosts as a sign-in would build it.
  AuthSession session() const {
    AuthSession s;
    s.tenant_id = peers::fixture::kTenant;
    s.project_name = peers::fixture::kProjectName;
    s.username = peers::fixture::kUser;
    s.region = "kr1";
    s.cloud_type = "public";
    s.token = peers::fixture::kToken;
    s.network_endpoint = hosts.base(hosts.network);
    // The compute address carries a version and the tenant in its path, while the other endpoints
    // are bare base addresses.
    s.compute_endpoint = hosts.base(hosts.compute) + "/v2/" + peers::fixture::kTenant;
    s.image_endpoint = hosts.base(hosts.image);
    s.block_storage_endpoint = hosts.base(hosts.block_storage);
    s.key_manager_endpoint = hosts.base(hosts.key_manager);
    return s;
  }

  RequestContext context() { return make_request_context(session(), app, access); }

  template <class T>
  T run(asio::awaitable<T> a, std::chrono::seconds limit = 60s) {
    auto fut = asio::co_spawn(rt.executor(), optional_of(std::move(a)), asio::use_future);
    // A coroutine that hangs still holds references into the test, so returning would destroy
    // objects in use. Aborting is the way out that leaves nothing running.
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    // get() rethrows what the coroutine threw, so a test can expect exceptions from run()
    // directly.
    return std::move(*fut.get());
  }

  std::vector<std::chrono::milliseconds> recorded_pauses() {
    std::lock_guard g(pause_m);
    return pauses;
  }

  peers::FakeProvider fake;
  peers::ProviderHosts hosts;
  peers::ProviderHosts gov_hosts;
  ProviderAccess access;
  AppState app;
  // Declared after fake, access and app and so destroyed before them, while the things its
  // coroutines use still exist.
  core::Runtime rt{4, 2};
  core::EventHub events;
  EventRecorder recorded;
  std::shared_ptr<LogRecorder> logs;
  std::mutex pause_m;
  std::vector<std::chrono::milliseconds> pauses;
};

// Polls `cond` until it holds or `limit` passes. The limit only bounds a failing run: a
// loaded machine under the sanitizers may take many seconds.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::yield();
    std::this_thread::sleep_for(1ms);
  }
  // One more look after the deadline, for a condition that came true during the last sleep.
  return cond();
}

}  // namespace halvane::cloud::testing
