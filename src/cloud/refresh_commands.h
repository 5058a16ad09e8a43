#pragma once
// The refresh commands: `refresh_orphans`, `refresh_external`, `refresh_check`,
// `refresh_topology` and `refresh_lb`. Each brings one area of the current analysis up
// to date with the session AppState holds (no sign-in, no full scan): it re-collects a
// fixed set of resource types side by side on one strand, recomputes the one analysis
// that depends on exactly those types (pairs, external access, orphans; none for
// topology and load balancing), replaces just those lists in AppState's current
// analysis (an all-empty one is made when there is none) and answers them as one
// object, in the command's fixed member order, each list written as in a scan reply.
//
// Required collectors (checked in start order) fail the command with their own
// message, unchanged; nothing is stored then and no completion text is sent. An
// optional collector that failed leaves its list empty everywhere, silently.
// Progress goes to "scan-progress:" + the session's tenant id as JSON strings: the
// start text after the session check, the completion text after the store.
//
// Failures: kSessionMissing (no event, no request), a required collector's message,
// kAnalysisNotBuilt when a recomputing refresh has no analysis. AppState's session lock
// is taken only to copy the session and its analysis lock only to swap the result in;
// the analysis runs on the blocking pool.

#include "cloud/app_state.h"
#include "cloud/scan_commands.h"
#include "core/events.h"
#include "core/result.h"
#include "ipc/dispatcher.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>

namespace halvane::cloud {

enum class RefreshKind { Orphans, External, Check, Topology, LoadBalancing };

// The whole refresh; the reply's JSON text or the failure message.
boost::asio::awaitable<core::Result<std::string>> run_refresh(RefreshKind kind, AppState& state,
                                                              core::EventSink& events,
                                                              const CloudServices& services,
                                                              boost::asio::thread_pool& blocking);

}  // namespace halvane::cloud
