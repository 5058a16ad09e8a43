#pragma once
// Reading rules for provider answers: a field takes its JSON value only when it has
// the expected JSON type, else its default. Keys match exactly; a lookup in a value
// that is not an object, or of an absent key, sees JSON null. Pure functions.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::cloud::fields {

using nlohmann::json;

// The member, or a null value.
const json& at(const json& obj, std::string_view key);

// The JSON string, else "".
std::string text(const json& obj, std::string_view key);
// The JSON string, else nothing (an empty string stays an empty string).
std::optional<std::string> opt_text(const json& obj, std::string_view key);

// A JSON number without fraction or exponent within the signed 64-bit range (the
// parser keeps non-negative values as unsigned, so those above INT64_MAX are checked
// apart), kept as its low 32 bits; otherwise nothing.
std::optional<std::int32_t> low32(const json& v);
inline std::optional<std::int32_t> opt_number(const json& obj, std::string_view key) { return low32(at(obj, key)); }
inline std::int32_t number_or(const json& obj, std::string_view key, std::int32_t fallback) {
  return low32(at(obj, key)).value_or(fallback);
}

// The string elements of an array, in order.
std::vector<std::string> text_list(const json& obj, std::string_view key);
// The string "id" of each object element of an array, in order.
std::vector<std::string> id_list(const json& obj, std::string_view key);
// The string "id" of the first element of a non-empty array, else "".
std::string first_id(const json& obj, std::string_view key);

// The array under `key` of an object document, or null when there is none.
const json* list_of(const json& doc, std::string_view key);

}  // namespace halvane::cloud::fields
