#pragma once
// What the console commands are configured with: the provider's hosts (the console
// host among them), how the browser is found and where its profiles live, and the
// time limits of every wait. Pure values; copied into each command run.
//
// The console domain is the console host without its first label ("vyrcloud.com" for
// "https://console.vyrcloud.com"); a page belongs to the console when its address
// contains it. Cookies are passed on only from hosts under a console domain, and the
// console collector talks only to https hosts under the provider's or the console's
// domains: the page and its frames are web content, and what they name must not pull
// the operator's console session to another host.

#include "cloud/request_context.h"
#include "console/devtools_connection.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::console {

// The fixed debugging port of the peering sync and its collector.
inline constexpr std::uint16_t kCdpPort = 9333;

struct ConsoleTimings {
  std::chrono::milliseconds login_poll{1000};        // cdp_wait_for_login, 300 polls
  int login_polls = 300;
  std::chrono::milliseconds console_request{15000};  // cdp_fetch_peerings, each request
  // The console peering collector.
  std::chrono::milliseconds collector_page_list{5000};
  std::chrono::seconds sign_in_deadline{180};
  std::chrono::milliseconds sign_in_poll{2000};
  std::chrono::milliseconds console_api{10000};
  std::chrono::milliseconds peering_api{15000};
  std::chrono::milliseconds frame_pause{1000};
  // The peering sync's wait for the browser's endpoint: 30 attempts of 2 s.
  std::chrono::milliseconds endpoint_attempt{2000};
  std::chrono::milliseconds endpoint_pause{1000};
  int endpoint_attempts = 30;
};

struct ConsoleSettings {
  cloud::ProviderAccess access;
  std::vector<std::string> browser_candidates;
  // The data folder, resolved before each use.
  std::function<std::filesystem::path()> data_folder;
  DevToolsTimings devtools;
  ConsoleTimings timings;
  std::uint16_t sync_port = kCdpPort;
};

// Settings with the production defaults: the built-in provider hosts, the default
// browser names and the store's data folder.
ConsoleSettings default_console_settings();

// "host[:port]" of an http(s) URL, lower-cased; empty when there is none.
std::string url_authority(std::string_view url);
// The scheme of the URL in lower case ("https"), empty when there is none.
std::string url_scheme(std::string_view url);

// The console host of `url` ("https://console.vyrcloud.com") without its first label.
std::string console_domain_of(std::string_view console_url);
// Both console domains (public, government) of the settings.
std::vector<std::string> console_domains(const cloud::ProviderConfig& cfg);

// True when `host` (an authority, "host" or "host:port") is `domain` or lies under it.
// A domain given with a port matches only that port; one without matches any.
bool host_under(std::string_view host, std::string_view domain);

// A cookie's "domain" (a leading "." allowed) under one of the console domains.
bool cookie_domain_allowed(std::string_view cookie_domain, const cloud::ProviderConfig& cfg);

// An https URL whose host lies under the provider's public or government domain or a
// console domain.
bool provider_https_host_allowed(std::string_view url, const cloud::ProviderConfig& cfg);

}  // namespace halvane::console
