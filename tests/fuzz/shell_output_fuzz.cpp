// What a server's terminal sends back, as the shell runs read it: line-end
// normalisation, the marker parse and the echo clean-up. The parse must answer valid
// UTF-8 that stands in the text, an exit status only where the end tag stands, and a
// clean-up that never grows the text beyond its normalised form.

#include "core/text.h"
#include "ssh/shell_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace halvane;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A fixed id, so inputs can hold the markers.
  static const ssh::ShellMarkers m = ssh::make_shell_markers("0123456789abcdef");
  const std::string text = ssh::normalise_terminal_text(bytes);
  if (!core::is_valid_utf8(text)) fail("normalised text is not UTF-8");
  if (text.find('\r') != std::string::npos) fail("normalised text keeps a CR");
  const auto parsed = ssh::parse_marked_output(text, m);
  if (!core::is_valid_utf8(parsed.stdout_text)) fail("parsed output is not UTF-8");
  if (parsed.stdout_text.size() > text.size()) fail("parsed output is longer than the text");
  if (parsed.exit_status && text.find(m.end_tag) == std::string::npos) fail("an exit status without the end tag");
  if (parsed.end_found && !parsed.last_begin) fail("an end found without a begin marker");
  if (parsed.last_begin && text.compare(*parsed.last_begin, m.begin.size(), m.begin) != 0)
    fail("the begin marker is not where the parse says");
  // The echoed text is the first line of the input, as a typed command would be.
  const auto lf = text.find('\n');
  const std::string echoed = text.substr(0, lf == std::string::npos ? text.size() : lf);
  const std::string cleaned = ssh::strip_shell_echo(core::lossy_utf8(bytes), echoed);
  if (!core::is_valid_utf8(cleaned)) fail("cleaned text is not UTF-8");
  if (cleaned.size() > text.size()) fail("cleaned text is longer than the text");
  return 0;
}
