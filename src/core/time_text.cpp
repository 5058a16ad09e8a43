/*
 * Turns time points and durations into text. Calendar dates in UTC come from integer arithmetic on
 * the day number, without the C library, while local times go through localtime_r and so follow
 * the process's time zone. Integer division rounds toward zero, so times before 1970 are corrected
 * to a non-negative remainder before they are formatted.
 */
#include "core/time_text.h"

#include <fmt/format.h>

#include <ctime>

namespace halvane::core {

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. An era is 400 years, or 146097 days.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days so that dividing by 365 gives the year of the era. For
  // 1970-01-01, doe is 135080, yoe 369 and doy 306, which makes mp 10, day 1, month 1.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so 1969 becomes 1970 in that
  // example.
  if (m <= 2) ++y;
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t, SecondsFraction fraction) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t nanos = ns_total % 1'000'000'000;
  // One nanosecond before the epoch gives secs 0 and nanos -1, corrected to -1 and 999999999. The
  // day split below does the same, ending at 1969-12-31T23:59:59.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned mo, d;
  civil_from_days(days, y, mo, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, mo, d, rem / 3600,
                                (rem / 60) % 60, rem % 60);
  switch (fraction) {
    case SecondsFraction::Secs: break;
    case SecondsFraction::Millis: out += fmt::format(".{:03}", nanos / 1'000'000); break;
    case SecondsFraction::Micros: out += fmt::format(".{:06}", nanos / 1'000); break;
    case SecondsFraction::Nanos: out += fmt::format(".{:09}", nanos); break;
    case SecondsFraction::Auto:
      if (nanos == 0) {
      } else if (nanos % 1'000'000 == 0) {
        out += fmt::format(".{:03}", nanos / 1'000'000);
      } else if (nanos % 1'000 == 0) {
        out += fmt::format(".{:06}", nanos / 1'000);
      } else {
        out += fmt::format(".{:09}", nanos);
      }
      break;
  }
  out += "+00:00";
  return out;
}

std::string local_time_millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  // Fills the local `tm`; plain localtime would share one static buffer between threads.
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

std::string local_time_secs(std::chrono::system_clock::time_point t) {
  std::string text = local_time_millis(t);
  // Drops the point and three millisecond digits, so it depends on local_time_millis ending in
  // exactly those four characters.
  text.resize(text.size() - 4);
  return text;
}

// Negative durations are shown as "0ns".
std::string duration_text(std::chrono::nanoseconds d) {
  std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  std::uint64_t unit;
  const char* name;
  int digits;
  if (ns >= 1'000'000'000) {
    unit = 1'000'000'000, name = "s", digits = 9;
  } else if (ns >= 1'000'000) {
    unit = 1'000'000, name = "ms", digits = 6;
  } else if (ns >= 1'000) {
    unit = 1'000, name = "\xC2\xB5s", digits = 3;
  } else {
    return fmt::format("{}ns", ns);
  }
  std::uint64_t whole = ns / unit, frac = ns % unit;
  std::string out = fmt::format("{}", whole);
  if (frac) {
    // Zero-padding to the unit's width keeps the value right: 2045000 ns has frac 45000, padded to
    // "045000" and trimmed to "045", giving "2.045ms".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += name;
  return out;
}

}  // namespace halvane::core
