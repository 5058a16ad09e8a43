#pragma once
// Depth-bounded parsing for JSON that comes from outside the process (peers, agents,
// model endpoints, files another machine wrote).
//
// nlohmann's parser does not recurse, but copying, comparing and dumping a value do: one
// text nested a hundred thousand deep, a couple of hundred kilobytes, is enough to
// overflow the stack the moment anyone copies or prints what was parsed. These helpers
// measure the nesting first, with a scan that respects strings and escapes, and refuse a
// text that nests deeper than the limit before any value is built. Below the limit they
// parse exactly as nlohmann::json::parse does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/reader.h"

namespace halvane::core::json {

// The same bound the record reader keeps; far beyond any document this system exchanges.
inline constexpr int kMaxNesting = Reader::kMaxDepth;

struct TooDeep {
  std::size_t offset;  // of the bracket that opens the first level past the limit
  std::size_t line;    // 0-based, as nlohmann's positions count them
  std::size_t column;  // bytes since the line's start, the bracket included
};

// Where `text` first nests deeper than `max_depth`, or nothing. Brackets inside strings
// (escaped quotes included) do not count; the text need not be valid JSON.
std::optional<TooDeep> find_too_deep(std::string_view text, int max_depth = kMaxNesting);

// The parse_error a too-deep text gets, positioned like nlohmann's own syntax errors.
nlohmann::json::parse_error too_deep_error(const TooDeep& at, int max_depth);

// Like Json::parse(text): throws nlohmann::json::parse_error (also for a text that nests
// too deep) or out_of_range.
template <class Json = nlohmann::json>
Json parse_bounded(std::string_view text, int max_depth = kMaxNesting) {
  if (auto deep = find_too_deep(text, max_depth)) throw too_deep_error(*deep, max_depth);
  return Json::parse(text);
}

inline nlohmann::json parse_bounded(std::span<const std::uint8_t> bytes, int max_depth = kMaxNesting) {
  return parse_bounded(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), max_depth);
}

// Like Json::parse(text, nullptr, false): a discarded value for any failure, too deep included.
template <class Json = nlohmann::json>
Json parse_bounded_or_discarded(std::string_view text, int max_depth = kMaxNesting) {
  if (find_too_deep(text, max_depth)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

}  // namespace halvane::core::json
