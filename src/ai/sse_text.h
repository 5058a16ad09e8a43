#pragma once
// SseTextReader: the text of a server-sent-event body, decoded as its network chunks
// arrive, and cut into event blocks at blank lines.
//
// The bytes are decoded as UTF-8 across chunk boundaries: a character split between two
// chunks is joined, and every invalid sequence becomes U+FFFD exactly as in the whole
// body decoded at once (the WHATWG rule, core::lossy_utf8). Every CR LF pair counts as
// one LF, also when the CR ends one chunk and the LF starts the next; a CR alone stays.
// So any split of a body into chunks yields the same text and the same blocks.
//
// Each byte is decoded once and each part of the text is searched for a block end
// once: feeding a body in 1-byte chunks costs the same per byte as feeding it whole.
// The caller bounds the unfinished tail (pending()); kMaxPendingText is the bound the
// chat stream applies.
//
// Not thread-safe: one reader belongs to one stream.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::ai {

// How many bytes at the end of `bytes` begin a well-formed UTF-8 sequence that the end
// cuts short (0 to 3): what a reader holds back for the next chunk, and what a cut at a
// byte bound drops so the text does not end inside a character.
std::size_t utf8_cut_short_tail(std::string_view bytes);

class SseTextReader {
 public:
  // The most text an unfinished event may hold before the stream is given up.
  static constexpr std::size_t kMaxPendingText = std::size_t{16} * 1024 * 1024;

  // Decodes one chunk into the pending text. Returns the text this chunk added (valid
  // until the next call of append or finish); a character or a CR still waiting for
  // its next bytes is not in it yet.
  std::string_view append(std::string_view bytes);

  // The next complete event block (the text before the next "\n\n", which is consumed
  // with it), or nothing. The view is valid until the next append or finish.
  std::optional<std::string_view> next_block();

  // The end of the body: decodes what was held back (an unfinished character becomes
  // U+FFFD, a last CR stays) and returns the whole pending text.
  std::string_view finish();

  // The text received and not yet taken as a block: the unfinished tail of the stream.
  std::string_view pending() const { return std::string_view(text_).substr(consumed_); }

 private:
  void append_text(std::string_view text);
  void compact();

  std::string text_;           // [consumed_, size) is the pending text
  std::size_t consumed_ = 0;
  std::size_t scan_from_ = 0;  // no "\n\n" starts in [consumed_, scan_from_)
  std::string carry_;          // the first bytes of a character cut by the chunk's end
  bool carry_cr_ = false;      // the last text ended with a CR whose LF may follow
};

}  // namespace halvane::ai
