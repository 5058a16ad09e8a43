#pragma once
// Key-manager requests. Every resource is tried at up to three candidate URLs (the
// reference as given, the same path on the session's key-manager endpoint, the same
// path on the region's key-manager host), each once, with `timings.key_manager` as
// the time-out and no retry. Each request takes a limiter permit and returns it as
// soon as the response head has arrived (or the send failed), before its body is read.
//
// The identity token goes only to https URLs on the two trusted key-manager hosts: a
// candidate on any other host is not requested, and its entry says so. Failures name
// every candidate: "Key Manager JSON request failed: {}" and "Key Manager payload
// request failed: {}", the entries "{} -> {}" joined with " | ".
//
// Runs on the caller's executor; holds no lock. URLs are taken by value, so a call
// may outlive the caller's temporaries.

#include "cloud/request_context.h"
#include "core/result.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace halvane::cloud {

inline constexpr std::string_view kUntrustedKeyManagerHost = "not a key-manager host; token withheld";

boost::asio::awaitable<core::Result<nlohmann::json>> key_manager_get_json(const RequestContext& ctx,
                                                                          std::string url);

boost::asio::awaitable<core::Result<std::string>> fetch_key_manager_payload(const RequestContext& ctx,
                                                                            std::string url,
                                                                            std::string accept);

// "https://<region>-<key-manager label>.<domain>", the government domain when the
// cloud type is "gov" in any ASCII case.
std::string regional_key_manager_host(const AuthSession& session, const ProviderConfig& cfg);

// Zero to three candidates, de-duplicated, in trial order.
std::vector<std::string> key_manager_url_candidates(const AuthSession& session, const ProviderConfig& cfg,
                                                    std::string_view url);

// True for an https URL whose host and port are those of the session's key-manager
// endpoint or the regional key-manager host.
bool is_trusted_key_manager_url(const AuthSession& session, const ProviderConfig& cfg, std::string_view url);

// `url` with its scheme, host and port replaced by those of `base`; empty when either
// does not parse as an absolute URL.
std::string rebase_url(std::string_view url, std::string_view base);

}  // namespace halvane::cloud
