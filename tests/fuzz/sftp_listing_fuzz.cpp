// A server's NAME reply as the folder listing the front end reads: the JSON built from
// the rows must read back through the bounded reader whatever the names hold, brackets
// and quotes and backslashes included (they sit in strings and nest nothing), with one
// row per entry and each name as sent (bad UTF-8 replaced).

#include "core/json/bounded.h"
#include "core/text.h"
#include "sftp/listing.h"
#include "sftp/wire.h"

#include <nlohmann/json.hpp>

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
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto names = sftp::parse_name(body);
  if (!names) return 0;
  const auto rows = sftp::sftp_entries_from(*names);
  const std::string text = sftp::sftp_entries_json(rows);
  nlohmann::json doc;
  try {
    doc = core::json::parse_bounded(text);
  } catch (const nlohmann::json::exception&) {
    fail("the listing JSON does not read through the bounded reader");
  }
  if (!doc.is_array() || doc.size() != rows.size()) fail("the listing JSON is not one object per row");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& name = doc[i]["name"];
    if (!name.is_string() || name.get_ref<const std::string&>() != core::lossy_utf8(rows[i].name))
      fail("a listing name did not come back as sent");
  }
  return 0;
}
