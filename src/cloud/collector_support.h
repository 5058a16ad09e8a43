#pragma once
// The list pattern shared by the collectors: GET the session's network endpoint
// followed directly by the path, fail with the request's message, else map every
// element of the list key's array in order (anything else: an empty list).

#include "cloud/api_request.h"
#include "cloud/json_fields.h"
#include "cloud/request_context.h"
#include "core/result.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace halvane::cloud {

template <class T, class Map>
std::vector<T> read_list(const nlohmann::json& doc, std::string_view key, Map map) {
  std::vector<T> out;
  if (const nlohmann::json* arr = fields::list_of(doc, key)) {
    out.reserve(arr->size());
    for (const auto& e : *arr) out.push_back(map(e));
  }
  return out;
}

template <class T, class Map>
boost::asio::awaitable<core::Result<std::vector<T>>> collect_list(const RequestContext& ctx, std::string_view path,
                                                                  std::string_view key, Map map) {
  auto doc = co_await api_get_json(ctx, ctx.session.network_endpoint + std::string(path));
  if (!doc) co_return core::err(doc.error());
  co_return read_list<T>(*doc, key, map);
}

// The document of a request whose failure only empties its own share: JSON null then.
inline nlohmann::json or_null(core::Result<nlohmann::json> r) {
  return r ? std::move(r).value() : nlohmann::json();
}

}  // namespace halvane::cloud
