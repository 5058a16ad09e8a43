#pragma once
// Text rules of provider answers that are the provider's own: re-joining words split at
// Unicode white space. Lower casing and trimming are core's (core/text.h,
// core/white_space.h). Pure and thread-safe.

#include <string>
#include <string_view>

namespace halvane::cloud {

// Split at runs of white space, words joined with single spaces.
std::string join_words(std::string_view s);

}  // namespace halvane::cloud
