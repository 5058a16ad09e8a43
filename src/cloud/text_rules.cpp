#include "cloud/text_rules.h"

#include "core/text.h"
#include "core/white_space.h"

namespace halvane::cloud {

std::string join_words(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t c = core::next_code_point(s, i);
    if (core::is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

}  // namespace halvane::cloud
