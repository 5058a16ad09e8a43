/*
 * Masks secrets in bridge text and keeps the numbered, bounded history of commands.
 * redact_bridge_secrets is the core: the log helpers fold text to one line before calling it, and
 * append_bridge_history calls it on the command, output and error of an entry before storing them.
 * Readers get copies selected by sequence number, so a client can poll with the last number it
 * saw.
 */
#include "bridge/history.h"

#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"

#include <stdexcept>

namespace halvane::bridge {

namespace {

constexpr char kMask[] = "[REDACTED]";

// A pattern that fails to compile throws on its first use, so text is not passed on with a mask
// missing. Matching ignores case: "PASSWORD=" counts like "password=".
core::Pattern compile_or_throw(std::string_view source) {
  auto p = core::Pattern::compile(source, {.caseless = true});
  if (!p) throw std::logic_error("bridge redaction pattern: " + p.error());
  return std::move(*p);
}

const core::Pattern& assignment_pattern() {
  // The quoted forms stand before the bare one so that a value with blanks is taken whole: TOKEN =
  // "a b" becomes TOKEN='[REDACTED]'. That result matches again as a quoted value and yields
  // itself, which keeps repeated masking stable.
  static const core::Pattern p =
      compile_or_throw(R"(\b(__sp|password|passwd|pwd|token|api[_-]?key)\s*=\s*('[^']*'|"[^"]*"|[^\s]+))");
  return p;
}
const core::Pattern& sshpass_pattern() {
  static const core::Pattern p = compile_or_throw(R"(\bsshpass\s+-p\s+('[^']*'|"[^"]*"|[^\s]+))");
  return p;
}
const core::Pattern& bearer_pattern() {
  static const core::Pattern p = compile_or_throw(R"(\bBearer\s+[A-Za-z0-9._~+/=-]+)");
  return p;
}
const core::Pattern& white_space_pattern() {
  static const core::Pattern p = compile_or_throw(R"(\s+)");
  return p;
}

// Every match replaced by what `with` makes of it; from a point where the matcher gave
// up, the rest is masked.
template <class With>
std::string replace_each(const core::Pattern& pattern, std::string_view text, With with) {
  std::string out;
  // End of the last match handled; the text from here on has not been written yet.
  std::size_t copied = 0;
  auto status = pattern.each(text, [&](const core::Match& m) {
    out.append(text.substr(copied, m.begin() - copied));
    out += with(m);
    copied = m.end();
    return true;
  });
  // Everything after the last handled match is dropped for a single mask, since a secret could
  // stand anywhere in it.
  if (status == core::MatchStatus::LimitHit) {
    out += kMask;
    return out;
  }
  out.append(text.substr(copied));
  return out;
}

std::string replace_literal(std::string_view text, std::string_view needle, std::string_view with) {
  // An empty needle would be found at `at` without moving it on, and the loop below would never
  // end.
  if (needle.empty()) return std::string(text);
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(needle, at)) != std::string_view::npos; at = hit + needle.size()) {
    out.append(text.substr(at, hit - at));
    out += with;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::string redact_bridge_secrets(std::string_view raw) {
  std::string text = core::is_valid_utf8(raw) ? std::string(raw) : core::lossy_utf8(raw);
  text = replace_literal(text, bridge_token(), kMask);
  // The lambda reads the key out of `text` while matching; that works because `text` is assigned
  // only after replace_each has returned.
  text = replace_each(assignment_pattern(), text, [&](const core::Match& m) {
    return std::string(m.group(text, 1)) + "='" + kMask + "'";
  });
  text = replace_each(sshpass_pattern(), text, [](const core::Match&) { return std::string("sshpass -p '") + kMask + "'"; });
  text = replace_each(bearer_pattern(), text, [](const core::Match&) { return std::string("Bearer ") + kMask; });
  return text;
}

std::string one_line_log_text(std::string_view raw) {
  std::string text = core::is_valid_utf8(raw) ? std::string(raw) : core::lossy_utf8(raw);
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  text = replace_each(white_space_pattern(), text, [](const core::Match&) { return std::string(" "); });
  return redact_bridge_secrets(text);
}

std::string log_command_preview(std::string_view text, std::size_t n) {
  // Cut last, after masking. Cutting password='abc def' to password='abc de first would end the
  // quoted form, and the bare form would mask only up to the blank, leaving "de" readable.
  return std::string(core::first_chars(one_line_log_text(text), n));
}

asio::awaitable<std::string> log_command_preview(ssh::SudoBroker& broker, std::string_view text, std::size_t n) {
  core::WipedText masked(co_await ssh::mask_known_sudo_passwords(broker, text));
  co_return log_command_preview(masked.get(), n);
}

std::string cap_history_output(std::string text) {
  if (text.size() <= kHistoryMaxOutputBytes) return text;
  std::size_t keep = core::cut_at_char_boundary(text, kHistoryMaxOutputBytes).size();
  // Counts from the boundary actually used: a character straddling the limit is dropped whole and
  // all its bytes are counted. The note is added on top, so the result can exceed the limit by its
  // length.
  std::size_t dropped = text.size() - keep;
  text.resize(keep);
  text += "\n[history truncated " + std::to_string(dropped) + " bytes]";
  return text;
}

asio::awaitable<void> append_bridge_history(core::AsyncRwLocked<std::deque<BridgeHistoryEntry>>& history,
                                            std::atomic<std::uint64_t>& seq_counter, BridgeHistoryEntry& entry) {
  // fetch_add returns the old value, so a counter at 0 numbers its first entry 1 and a reader
  // passing 0 gets every entry still held.
  entry.seq = seq_counter.fetch_add(1) + 1;
  entry.command = redact_bridge_secrets(entry.command);
  // Masked before capping, so a secret cut in half at the boundary is still masked.
  entry.stdout_text = cap_history_output(redact_bridge_secrets(entry.stdout_text));
  if (entry.error) entry.error = cap_history_output(redact_bridge_secrets(*entry.error));
  auto held = co_await history.lock.write();
  history.value.push_back(std::move(entry));
  while (history.value.size() > kHistoryMaxEntries) history.value.pop_front();
}

asio::awaitable<std::string> bridge_history_json(OpenClawBridgeState& state, std::uint64_t since_seq) {
  std::vector<BridgeHistoryEntry> out;
  {
    // The lock covers only the copying; the JSON is written after its release, so a long history
    // does not hold up appends.
    auto held = co_await state.history->lock.read();
    for (const auto& e : state.history->value)
      if (e.seq > since_seq) out.push_back(e);
  }
  co_return core::json::to_compact(out);
}

}  // namespace halvane::bridge
