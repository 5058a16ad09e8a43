/*
 * Opens, lists and closes the background RDP sessions kept in a shared table. rdp_agent_connect
 * works in three stages: it reserves an entry under the table's lock, connects with the lock
 * released, then locks again and stores the outcome. rdp_agent_close may remove the entry during
 * the middle stage, so the last stage looks it up afresh. An entry's standing is not stored but
 * worked out from its error text, the session's flags and the presence of a connection.
 */
#include "agent/background_sessions.h"

#include "core/white_space.h"
#include "rdp/rdp_client.h"

#include <fmt/format.h>

#include <algorithm>

namespace halvane::agent {

namespace {

// A missing connection means the connect is still running, so the entry takes up a slot before
// connected is set. Once a connection is stored, connected must be true.
bool is_active(const AgentRdpEntry& e) {
  return !e.error && e.session && !e.session->closed.load() && (e.session->connected.load() || !e.connection);
}

// Exactly 64 hex digits, the 32 bytes of a SHA-256 hash, in either case; separators such as colons
// are refused.
bool valid_fingerprint(std::string_view fp) {
  return fp.size() == 64 && std::all_of(fp.begin(), fp.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// An entry with an error still reads as "connected" while its session's flag is set, although
// is_active no longer counts it.
std::string connection_state(const AgentRdpEntry& e) {
  const bool connected = e.session && e.session->connected.load();
  if (e.error) return connected ? "connected" : "closed";
  if (connected) return "connected";
  if (e.session && e.session->closed.load()) return "closed";
  if (!e.connection) return "connecting";
  return "closed";
}

}  // namespace

// Approval is checked first, so a request that fails it gets that error even while background mode
// is off.
core::Result<void> authorize_agent_rdp_operation(AgentControlState& control, const rdp::InputBroker& broker,
                                                 std::string_view request_id, std::string_view kind) {
  auto approved = control::check_agent_request_approval(control, request_id, kind);
  if (!approved) return approved;
  if (!broker.background_enabled.load()) return core::err(kBackgroundModeDisabledText);
  return {};
}

boost::asio::awaitable<core::Result<nlohmann::json>> rdp_agent_connect(rdp::RdpApp app, AgentRdpState& table,
                                                                      AgentConnectRequest request) {
  if (core::trim_white_space(request.username).empty() || request.password.get().empty() ||
      !valid_fingerprint(request.certificate_sha256))
    co_return core::err(kInvalidConnectArgumentsText);
  auto record = rdp::make_background_session(request.certificate_sha256);
  // The id is recorded as approved without a check here; authorize_agent_rdp_operation has to have
  // passed before this call.
  rdp::set_approved_request_id(*record, request.request_id);
  const std::string session_id = "rdp-ai-" + record->record_id;
  {
    // One hold of the lock covers the checks and the insert, so two connects at once cannot both
    // take the last slot.
    auto held = co_await table.sessions.lock.lock();
    auto& entries = table.sessions.value;
    if (entries.size() >= kJournalCapacity) co_return core::err(kJournalFullText);
    auto active = std::count_if(entries.begin(), entries.end(), [](const auto& e) { return is_active(e.second); });
    if (static_cast<std::size_t>(active) >= kActiveSessionLimit) co_return core::err(kSessionLimitText);
    // Only an active session blocks the same project and instance; one that failed leaves the pair
    // free for another attempt.
    for (const auto& [id, e] : entries)
      if (is_active(e) && e.project_id == request.project_id && e.instance_id == request.instance_id)
        co_return core::err(kSessionExistsText);
    AgentRdpEntry entry;
    entry.project_id = request.project_id;
    entry.instance_id = request.instance_id;
    entry.instance_name = request.name;
    entry.connected_host = request.host;
    entry.connected_port = request.port;
    entry.username = request.username;
    entry.session = record;
    entries.emplace(session_id, std::move(entry));
  }

  rdp::RdpConnectParams params;
  params.session_id = session_id;
  params.host = request.host;
  params.port = request.port;
  params.username = request.username;
  params.password = std::move(request.password);
  params.width = kAgentDesktopWidth;
  params.height = kAgentDesktopHeight;
  params.background = record;
  params.connect_limit = request.connect_limit;
  const auto started = std::chrono::steady_clock::now();
  auto connected = co_await rdp::connect_rdp_session(app, params);
  // A failure counts as a timeout by elapsed time alone: with a limit of 30 s, failing after 2 s
  // keeps the connector's own text, failing after 30 s does not.
  const bool out_of_time = !connected && std::chrono::steady_clock::now() - started >= request.connect_limit;

  auto held = co_await table.sessions.lock.lock();
  auto it = table.sessions.value.find(session_id);
  // The close found no connection to shut down at that time, so one that succeeded since has to be
  // ended here.
  if (it == table.sessions.value.end()) {
    if (connected) rdp::shutdown_rdp_session(*connected);
    co_return core::err(kClosedWhileConnectingText);
  }
  // The entry stays with its error, so the list shows it and it holds one of the 16 places until
  // closed.
  if (!connected) {
    rdp::mark_background_closed(*record);
    it->second.error = out_of_time ? std::string(kConnectTimedOutText) : connected.error();
    co_return core::err(fmt::format(
        "BACKGROUND_CONNECT_FAILED: {}; sessionId={}. Verify saved credentials locally before another attempt",
        *it->second.error, session_id));
  }
  it->second.connection.emplace(std::move(*connected));
  co_return nlohmann::json{{"connected", true},       {"connectionGeneration", record->record_id},
                           {"localInputUsed", false}, {"mode", "ai-background"},
                           {"operatorReady", false},  {"provider", "rdpProtocol"},
                           {"sessionId", session_id}};
}

// entry.session must not be null; rdp_agent_sessions filters for that. The entry's own error takes
// precedence over the session's end reason, and with neither the field is null.
nlohmann::json agent_rdp_session_json(const std::string& session_id, const AgentRdpEntry& entry) {
  const auto& s = *entry.session;
  const auto lease = rdp::background_lease_status(s);
  nlohmann::json error = nullptr;
  if (entry.error) {
    error = *entry.error;
  } else if (auto reason = rdp::background_end_reason(s)) {
    error = *reason;
  }
  return {{"connected", s.connected.load()},
          {"connectedHost", entry.connected_host},
          {"connectedPort", entry.connected_port},
          {"connectionGeneration", s.record_id},
          {"connectionState", connection_state(entry)},
          {"error", std::move(error)},
          {"instanceId", entry.instance_id},
          {"instanceName", entry.instance_name},
          {"leaseSecondsRemaining", lease.seconds_left},
          {"localInputUsed", false},
          {"mode", "ai-background"},
          {"operationsRemaining", lease.operations_left},
          {"operatorReady", lease.active},
          {"projectId", entry.project_id},
          {"protocol", "rdp"},
          {"rdpEngine", kRdpEngine},
          {"sessionId", session_id},
          {"username", entry.username}};
}

boost::asio::awaitable<nlohmann::json> rdp_agent_sessions(AgentRdpState& table) {
  auto held = co_await table.sessions.lock.lock();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, entry] : table.sessions.value)
    if (entry.session) list.push_back(agent_rdp_session_json(id, entry));
  co_return list;
}

boost::asio::awaitable<void> rdp_agent_close(AgentRdpState& table, std::string session_id) {
  auto held = co_await table.sessions.lock.lock();
  auto it = table.sessions.value.find(session_id);
  if (it == table.sessions.value.end()) co_return;
  // Moved out before the erase so that the session and connection outlive the table slot. The end
  // reason is then recorded ahead of the shutdown, to be in place when the connection ends.
  AgentRdpEntry entry = std::move(it->second);
  table.sessions.value.erase(it);
  if (entry.session) rdp::record_background_end(*entry.session, kClosedLocallyText);
  if (entry.connection) rdp::shutdown_rdp_session(*entry.connection);
}

}  // namespace halvane::agent
