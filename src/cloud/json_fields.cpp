/*
 * Reads typed fields out of parsed JSON, giving a default where a value is missing or has the
 * wrong type. The readers that take a key go through at(), which answers a shared null for an
 * absent key, so one type test covers both cases. What at() and list_of() hand out refers into the
 * caller's document, which must outlive it.
 */
#include "cloud/json_fields.h"

#include <limits>

namespace halvane::cloud::fields {

const json& at(const json& obj, std::string_view key) {
  // Static, so the returned reference stays valid after the call.
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

std::string text(const json& obj, std::string_view key) {
  const json& v = at(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<std::string> opt_text(const json& obj, std::string_view key) {
  const json& v = at(obj, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::int32_t> low32(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    // Keeps the bit pattern of the low half: 4294967297 gives 1 and 4294967295 gives -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(i)));
  }
  return std::nullopt;
}

std::vector<std::string> text_list(const json& obj, std::string_view key) {
  std::vector<std::string> out;
  const json& v = at(obj, key);
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::vector<std::string> id_list(const json& obj, std::string_view key) {
  std::vector<std::string> out;
  const json& v = at(obj, key);
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    // An element without a string id is skipped, so the result can be shorter than the array.
    const json& id = at(e, "id");
    if (id.is_string()) out.push_back(id.get<std::string>());
  }
  return out;
}

std::string first_id(const json& obj, std::string_view key) {
  const json& v = at(obj, key);
  // front() on an empty array is undefined, hence the empty test first.
  if (!v.is_array() || v.empty()) return {};
  return text(v.front(), "id");
}

const json* list_of(const json& doc, std::string_view key) {
  const json& v = at(doc, key);
  return v.is_array() ? &v : nullptr;
}

}  // namespace halvane::cloud::fields
