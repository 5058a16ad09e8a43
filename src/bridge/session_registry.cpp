/*
 * Keeps the table of sessions that agents can address and answers lookups against it. A sync
 * replaces the table wholesale and then tears down what belonged to ids that dropped out; pinning
 * copies entries aside so that later syncs put them back. Lookups and the JSON listing take a read
 * lock, so they see the table before or after a sync's rebuild, never half filled. Both derive
 * aliases through the same function, so what the listing shows is what a target can match.
 */
#include "bridge/session_registry.h"

#include "core/json/record.h"
#include "core/log.h"
#include "core/text.h"
#include "core/white_space.h"
#include "ipc/args.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace halvane::bridge {

asio::awaitable<void> sync_bridge_sessions(OpenClawBridgeState& state, sftp::SftpState& sftp,
                                           std::vector<OpenClawBridgeSessionMeta>& incoming) {
  std::set<std::string> old_ids;
  std::set<std::string> new_ids;
  {
    auto sessions = co_await state.sessions->lock.write();
    for (const auto& [id, _] : state.sessions->value) old_ids.insert(id);
    state.sessions->value.clear();
    for (auto& s : incoming) {
      // Trimming serves only the blank test: "  " is dropped, while " s1 " is kept and stored with
      // its blanks.
      if (!core::ascii_iequals(s.protocol, "ssh") || core::trim_white_space(s.session_id).empty()) continue;
      new_ids.insert(s.session_id);
      // The key is copied first because moving `s` takes its session_id along; `incoming` is left
      // with moved-from entries.
      std::string id = s.session_id;
      state.sessions->value.insert_or_assign(std::move(id), std::move(s));
    }
    auto pinned = co_await state.pinned_sessions->lock.read();
    for (const auto& [id, meta] : state.pinned_sessions->value) {
      // The insert succeeds only for an id the front end did not send, so fresh data wins over the
      // pinned copy. It also puts the pinned id into new_ids, which spares its connections below.
      if (new_ids.insert(id).second) state.sessions->value.insert_or_assign(id, meta);
    }
  }
  {
    auto targets = co_await sftp.targets.lock.lock();
    auto mirror = co_await state.connect_targets->lock.lock();
    state.connect_targets->value.clear();
    for (const auto& [id, t] : sftp.targets.value) state.connect_targets->value.insert_or_assign(id, t);
  }
  std::set<std::string> pinned_ids;
  {
    // Read again because the pin may have changed once the first block released its locks.
    auto pinned = co_await state.pinned_sessions->lock.read();
    for (const auto& [id, _] : state.pinned_sessions->value) pinned_ids.insert(id);
  }
  std::vector<std::string> removed;
  for (const auto& id : old_ids)
    if (!new_ids.count(id) && !pinned_ids.count(id)) removed.push_back(id);
  if (removed.empty()) co_return;
  // Held across the shell removals too, in the documented order of fallback connections before
  // shells.
  auto connections = co_await state.fallback_connections->lock.write();
  for (const auto& id : removed) {
    state.fallback_connections->value.erase(id);
    const std::string shell_key = id + "|audit-safe";
    co_await state.persistent_shells->remove(shell_key);
  }
}

asio::awaitable<void> pin_bridge_sessions(OpenClawBridgeState& state) {
  std::size_t count = 0;
  {
    // Both locks are held together so that no sync can change the table midway through the copy.
    // Entries pinned earlier stay, and those with the same id are refreshed.
    auto sessions = co_await state.sessions->lock.read();
    auto pinned = co_await state.pinned_sessions->lock.write();
    for (const auto& [id, meta] : state.sessions->value) state.pinned_sessions->value.insert_or_assign(id, meta);
    count = state.pinned_sessions->value.size();
  }
  log::info(kBridgeLogTarget, "[openclaw-bridge] pinned {} sessions for running AI flow", count);
}

asio::awaitable<void> unpin_bridge_sessions(OpenClawBridgeState& state) {
  std::size_t count = 0;
  {
    auto pinned = co_await state.pinned_sessions->lock.write();
    count = state.pinned_sessions->value.size();
    // `sessions` is not touched: a closed tab that only the pin kept remains addressable until the
    // next sync drops it.
    state.pinned_sessions->value.clear();
  }
  log::info(kBridgeLogTarget, "[openclaw-bridge] unpinned {} sessions (AI flow ended)", count);
}

namespace {

std::string_view first_label(std::string_view host) {
  auto dot = host.find('.');
  return dot == std::string_view::npos ? host : host.substr(0, dot);
}

}  // namespace

std::set<std::string> session_aliases(const OpenClawBridgeSessionMeta& s) {
  std::set<std::string> out;
  auto add = [&](std::string_view v) {
    auto t = core::trim_white_space(v);
    // Lower-cased the same way as the wanted text in resolve_bridge_target; the two must stay
    // alike or aliases stop matching.
    if (!t.empty()) out.insert(core::unicode_lower(t));
  };
  add(s.session_id);
  add(s.tab_id);
  if (s.instance_id) add(*s.instance_id);
  add(s.instance_name);
  add(s.host);
  add(s.connected_host);
  for (const std::string* h : {&s.host, &s.connected_host}) {
    auto t = core::trim_white_space(*h);
    if (!t.empty()) add(first_label(t));
  }
  return out;
}

asio::awaitable<std::variant<OpenClawBridgeSessionMeta, TargetFailure>> resolve_bridge_target(
    OpenClawBridgeState& state, const std::string& target) {
  std::string_view trimmed = core::trim_white_space(target);
  std::string wanted = core::unicode_lower(trimmed);
  if (wanted.empty()) co_return TargetFailure{400, "Target is required"};
  auto sessions = co_await state.sessions->lock.read();
  const auto& map = state.sessions->value;
  if (map.empty()) co_return TargetFailure{404, "Unknown SSH target: " + target};
  // The id match is case-sensitive and wins over aliases, so a session whose id equals another's
  // host name is still reachable.
  if (auto it = map.find(std::string(trimmed)); it != map.end()) co_return it->second;
  std::vector<const OpenClawBridgeSessionMeta*> found;
  // Each session counts once however many of its aliases match. Two tabs on host "db1" make "db1"
  // ambiguous (409), while either tab's sessionId still resolves.
  for (const auto& [_, meta] : map)
    if (session_aliases(meta).count(wanted)) found.push_back(&meta);
  if (found.size() == 1) co_return *found.front();
  if (found.size() > 1) co_return TargetFailure{409, "Ambiguous SSH target: " + target};
  co_return TargetFailure{404, "Unknown SSH target: " + target};
}

asio::awaitable<std::string> bridge_sessions_json(OpenClawBridgeState& state) {
  // These pointers lead into the map and are valid only under the read lock below; only `out`,
  // which owns its strings, is used after it.
  std::vector<const OpenClawBridgeSessionMeta*> entries;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  {
    auto sessions = co_await state.sessions->lock.read();
    for (const auto& [_, meta] : state.sessions->value) entries.push_back(&meta);
    // Names compare by bytes, so "Web" sorts before "api"; full ties keep the map's sessionId
    // order.
    std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
      if (a->instance_name != b->instance_name) return a->instance_name < b->instance_name;
      return a->connected_host < b->connected_host;
    });
    for (const auto* s : entries) {
      nlohmann::ordered_json e;
      e["sessionId"] = s->session_id;
      e["tabId"] = s->tab_id;
      e["instanceId"] = s->instance_id ? nlohmann::ordered_json(*s->instance_id) : nlohmann::ordered_json(nullptr);
      e["instanceName"] = s->instance_name;
      e["connectedHost"] = s->connected_host;
      e["connectedPort"] = s->connected_port;
      auto aliases = session_aliases(*s);
      e["aliases"] = std::vector<std::string>(aliases.begin(), aliases.end());
      out.push_back(std::move(e));
    }
  }
  // Invalid UTF-8 in a name becomes the replacement character; the default handler would throw and
  // lose the whole answer.
  co_return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<OpenClawBridgeSessionMeta> read_session_list(const nlohmann::json& value) {
  // The value goes back to text because the record reader parses text.
  auto list = core::json::read_text<std::vector<OpenClawBridgeSessionMeta>>(value.dump());
  if (!list) throw ipc::ValueError(list.error());
  return std::move(*list);
}

}  // namespace halvane::bridge
