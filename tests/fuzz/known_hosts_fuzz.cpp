// known_hosts text as a server list may hold it: the removal of a host's lines, the
// host-pattern match and the key reader on every field. A removal must keep every
// other non-blank line in order, and removing again must find nothing more.

#include "ssh/known_hosts.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace halvane;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view line = text.substr(start, lf - start);
    // CR LF is read as LF (and a removal writes LF), so trailing CRs carry nothing.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines carry nothing (a removal may leave one more or fewer at the end).
    if (!line.empty()) lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> targets = {"127.0.0.1", "[127.0.0.1]:2222", "example.org"};
  const auto removal = ssh::remove_host_lines(text, targets);
  const auto before = split_lines(text);
  const auto after = split_lines(removal.text);
  if (after.size() + removal.removed != before.size()) fail("a removal lost or invented lines");
  // What stayed is the original in order, less the removed lines.
  std::size_t j = 0;
  for (auto line : before) {
    if (j < after.size() && after[j] == line) ++j;
  }
  if (j != after.size()) fail("a removal changed or reordered a kept line");
  if (ssh::remove_host_lines(removal.text, targets).removed != 0) fail("a second removal found more lines");
  // Every field goes through the pattern match and the key reader without harm.
  for (auto line : before) {
    std::size_t start = 0;
    while (start < line.size()) {
      auto sp = line.find_first_of(" \t", start);
      if (sp == std::string_view::npos) sp = line.size();
      const auto field = line.substr(start, sp - start);
      (void)ssh::host_pattern_matches(field, "127.0.0.1");
      (void)ssh::parse_public_key_base64(field);
      start = sp + 1;
    }
  }
  return 0;
}
