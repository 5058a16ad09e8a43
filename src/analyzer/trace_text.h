#pragma once
// Building the analysis's texts: one allocation per text, sized before appending.

#include <string>
#include <string_view>

namespace halvane::analyzer {

template <class... Parts>
void append_all(std::string& out, const Parts&... parts) {
  out.reserve(out.size() + (std::string_view(parts).size() + ... + 0));
  (out.append(std::string_view(parts)), ...);
}

template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  append_all(out, parts...);
  return out;
}

}  // namespace halvane::analyzer
