#include "ai/sse_text.h"

#include "core/text.h"

#include <algorithm>

namespace halvane::ai {

namespace {

// The length of the well-formed sequence that `lead` begins; 0 when no sequence of more
// than one byte can begin with it.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `b` may stand as byte `k` (from 1) of a sequence led by `lead`: the second
// byte's range is narrower after some leads (no overlong forms, surrogates or values
// above U+10FFFF).
bool continues(unsigned char lead, std::size_t k, unsigned char b) {
  unsigned lo = 0x80, hi = 0xBF;
  if (k == 1) {
    if (lead == 0xE0) lo = 0xA0;
    else if (lead == 0xED) hi = 0x9F;
    else if (lead == 0xF0) lo = 0x90;
    else if (lead == 0xF4) hi = 0x8F;
  }
  return b >= lo && b <= hi;
}

}  // namespace

// Everything before the tail decodes the same whatever follows, because an invalid
// sequence never runs on into a lead byte.
std::size_t utf8_cut_short_tail(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const auto c = static_cast<unsigned char>(s[n - k]);
    if (c < 0x80) return 0;
    if (c < 0xC0) continue;  // a continuation byte: its lead stands further back
    if (sequence_length(c) <= k) return 0;
    for (std::size_t j = 1; j < k; ++j)
      if (!continues(c, j, static_cast<unsigned char>(s[n - k + j]))) return 0;
    return k;
  }
  return 0;
}

void SseTextReader::compact() {
  if (consumed_ == 0) return;
  // What follows the last block taken came with the latest chunk, so over a whole
  // stream this moves each byte at most once.
  text_.erase(0, consumed_);
  scan_from_ -= std::min(scan_from_, consumed_);
  consumed_ = 0;
}

void SseTextReader::append_text(std::string_view t) {
  if (t.empty()) return;
  if (carry_cr_) {
    carry_cr_ = false;
    if (t.front() != '\n') text_.push_back('\r');
  }
  for (;;) {
    const std::size_t cr = t.find('\r');
    if (cr == std::string_view::npos) {
      text_.append(t);
      return;
    }
    text_.append(t.substr(0, cr));
    if (cr + 1 == t.size()) {
      carry_cr_ = true;
      return;
    }
    if (t[cr + 1] != '\n') text_.push_back('\r');
    t.remove_prefix(cr + 1);
  }
}

std::string_view SseTextReader::append(std::string_view bytes) {
  compact();
  const std::size_t start = text_.size();
  if (!carry_.empty()) {
    const auto lead = static_cast<unsigned char>(carry_.front());
    const std::size_t need = sequence_length(lead);
    while (carry_.size() < need && !bytes.empty() &&
           continues(lead, carry_.size(), static_cast<unsigned char>(bytes.front()))) {
      carry_.push_back(bytes.front());
      bytes.remove_prefix(1);
    }
    if (carry_.size() < need && bytes.empty()) return std::string_view(text_).substr(start);
    // Whole now, or cut short by a byte that cannot continue it (then one U+FFFD, and
    // that byte is read afresh below).
    const std::string decoded = core::lossy_utf8(carry_);
    carry_.clear();
    append_text(decoded);
  }
  const std::size_t hold = utf8_cut_short_tail(bytes);
  const std::string_view now = bytes.substr(0, bytes.size() - hold);
  if (core::is_valid_utf8(now)) {
    append_text(now);
  } else {
    append_text(core::lossy_utf8(now));
  }
  carry_.assign(bytes.substr(bytes.size() - hold));
  return std::string_view(text_).substr(start);
}

std::optional<std::string_view> SseTextReader::next_block() {
  const std::size_t from = std::max(scan_from_, consumed_);
  const std::size_t end = text_.find("\n\n", from);
  if (end == std::string::npos) {
    // A final LF may pair with the first one of the next chunk.
    scan_from_ = text_.size() > consumed_ ? text_.size() - 1 : consumed_;
    return std::nullopt;
  }
  std::string_view block(text_.data() + consumed_, end - consumed_);
  consumed_ = end + 2;
  scan_from_ = consumed_;
  return block;
}

std::string_view SseTextReader::finish() {
  compact();
  if (!carry_.empty()) {
    const std::string decoded = core::lossy_utf8(carry_);
    carry_.clear();
    append_text(decoded);
  }
  if (carry_cr_) {
    carry_cr_ = false;
    text_.push_back('\r');
  }
  return pending();
}

}  // namespace halvane::ai
