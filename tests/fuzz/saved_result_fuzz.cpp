// The strict record reader on whole texts, in both forms: a saved scan file (indented)
// and a command's analysis argument (compact). What reads must write back to a text
// that reads to the same records and writes to the same text again, whole, in pieces
// and as the compact reply.

#include "model/record_json.h"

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
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto saved = model::parse_saved_result(text)) {
    const std::string pretty = model::saved_result_to_pretty_json(*saved);
    auto again = model::parse_saved_result(pretty);
    if (!again) fail("a saved result's own text does not read back");
    if (!(*again == *saved)) fail("a saved result reads back to other records");
    if (model::saved_result_to_pretty_json(*again) != pretty) fail("a saved result writes to another text");
    std::string pieces;
    model::write_saved_result_pieces(
        saved->metadata, saved->result,
        [&](std::string_view p) {
          pieces.append(p);
          return true;
        },
        64);
    if (pieces != pretty) fail("the text in pieces is not the whole text");
    auto from_reply = model::parse_saved_result(model::scan_reply_json(saved->metadata, saved->result));
    if (!from_reply || !(*from_reply == *saved)) fail("the compact reply does not read back to the same records");
  }

  if (auto result = model::parse_analysis_result(text)) {
    const model::CheckMetadata none;
    auto again = model::parse_saved_result(model::scan_reply_json(none, *result));
    if (!again || !(again->result == *result)) fail("an analysis does not read back from its compact text");
  }
  return 0;
}
