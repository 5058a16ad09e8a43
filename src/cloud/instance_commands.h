#pragma once
// The instance detail commands: `get_instance_detail`, `get_instance_volumes` and
// `get_instance_console_log`. They read one server of the signed-in project on demand
// with a copy of the session AppState holds, each over a request context of its own;
// they never sign in and never change AppState.
//
// `get_instance_detail`: the server, then (one request at a time) its flavor, and its
// image — or, for a server without an image id, the first bootable attached volume
// whose image metadata names an image. Only a failed server request fails it.
// `get_instance_volumes`: the attachment list, then one volume request per attachment
// with a volume id (at most 8 in flight), answered in the order they finished; a
// failed volume request drops that volume. Only a failed list request fails it.
// `get_instance_console_log`: one POST "os-getConsoleOutput" (length 100) with its own
// time-out (RequestTimings::console_output), holding an API permit until the response
// head arrives; no retry.
//
// Ids go into request paths as one percent-encoded segment each (realistic ids come
// out unchanged), so an id cannot reach another resource of the API; an instance id
// "." or ".." is refused with kInvalidInstanceId before any request.
//
// Failures: kNotSignedIn; the request policy's messages for the GETs; for the console
// request kLimiterClosed, "요청 실패: {}", "API 오류 [{}]" (status and reason phrase),
// "JSON 파싱 실패: {}". Nothing is logged. Runs on the caller's executor; the session
// lock is taken only to copy the session.

#include "cloud/app_state.h"
#include "cloud/request_context.h"
#include "cloud/scan_commands.h"
#include "core/result.h"
#include "ipc/dispatcher.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace halvane::cloud {

inline constexpr std::string_view kNotSignedIn = "인증되지 않음";
inline constexpr std::string_view kInvalidInstanceId = "Invalid instance id: {}";

// Each answers its reply's JSON text or the failure message. `instance_id` by value:
// the coroutine may outlive the caller's temporaries.
boost::asio::awaitable<core::Result<std::string>> get_instance_detail(const AppState& state,
                                                                      const ProviderAccess& access,
                                                                      std::string instance_id);
boost::asio::awaitable<core::Result<std::string>> get_instance_volumes(const AppState& state,
                                                                       const ProviderAccess& access,
                                                                       std::string instance_id);
boost::asio::awaitable<core::Result<std::string>> get_instance_console_log(const AppState& state,
                                                                           const ProviderAccess& access,
                                                                           std::string instance_id);

}  // namespace halvane::cloud
