// The small records read back from the data folder at start-up: the screen-lock record
// (object or array form) and the background-RDP preference. A lock record that reads
// must write to a text that reads to the same record and writes the same text again;
// a preference that reads must read the same from its canonical text.

#include "agent/background_policy.h"
#include "app/screensaver_lock.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

using namespace halvane;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

bool same(const app::LockRecord& a, const app::LockRecord& b) {
  return a.version == b.version && a.iterations == b.iterations && a.salt == b.salt && a.hash == b.hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto lock = app::parse_lock_record(text)) {
    const std::string written = app::lock_record_json(*lock);
    auto again = app::parse_lock_record(written);
    if (!again) fail("a lock record's own text does not read back");
    if (!same(*again, *lock)) fail("a lock record reads back as another record");
    if (app::lock_record_json(*again) != written) fail("a lock record writes to another text");
  }

  if (auto policy = agent::parse_rdp_background_policy(text)) {
    const std::string canonical =
        fmt::format(R"({{"version":{},"backgroundEnabled":{}}})", policy->version, policy->background_enabled);
    auto again = agent::parse_rdp_background_policy(canonical);
    if (!again || again->version != policy->version || again->background_enabled != policy->background_enabled)
      fail("a background preference does not read back from its canonical text");
  }
  return 0;
}
