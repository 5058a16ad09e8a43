#pragma once
// Time and duration texts in the forms the application writes. Pure and thread-safe.

#include <chrono>
#include <cstdint>
#include <string>

namespace halvane::core {

enum class SecondsFraction {
  Auto,    // shortest of 0, 3, 6 or 9 digits that is exact
  Secs,    // no fraction
  Millis,  // 3 digits
  Micros,  // 6 digits
  Nanos,   // 9 digits
};

// RFC 3339 in UTC with a "+00:00" offset, e.g. "2026-12-15T19:16:21.042+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t,
                        SecondsFraction fraction = SecondsFraction::Auto);

// Local time as "%Y-%m-%d %H:%M:%S%.3f" (the computer's time zone).
std::string local_time_millis(std::chrono::system_clock::time_point t);
// Local time as "%Y-%m-%d %H:%M:%S".
std::string local_time_secs(std::chrono::system_clock::time_point t);

// A duration in the largest of s, ms, µs and ns in which it is at least 1 (ns below a
// microsecond): the whole number, then a point and the fraction without trailing
// zeros when there is one, then the unit ("1.5s", "2.345ms", "800ns", "0ns").
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace halvane::core
