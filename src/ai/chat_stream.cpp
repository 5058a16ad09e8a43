/*
 * Turns an HTTP response arriving in pieces into chunk, done and error events for one chat, and
 * lets another thread stop a turn by chat id. The client calls head once the status is known, then
 * body for the pieces; body either parses event blocks at once or collects bytes in body_,
 * depending on the status and on whether an agent id was given. finish must run after the
 * transfer, because it reads the flags and counters those callbacks left behind to tell a
 * deliberate stop from a failure. The registry shares one stop state between a running turn and
 * abort, so the stop reaches a turn without touching its reader.
 */
#include "ai/chat_stream.h"

#include "ai/log_preview.h"
#include "core/json/bounded.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/text.h"
#include "core/white_space.h"

#include <utility>
#include <vector>

namespace halvane::ai {

namespace {

using nlohmann::json;

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";
// The refusal that ends the transfer once "[DONE]" was read: the rest is not used.
constexpr std::string_view kDoneReadText = "stream complete";
// Returned from body to end the transfer. error_capped_ is set beside it, so finish_error still
// uses the collected text although the read ended early.
constexpr std::string_view kErrorBodyCutText = "error body read up to its limit";

// Accepts null and non-objects and answers null for both, so lookups can be nested without a check
// at each level: a missing "error" simply makes the "message" inside it missing too. The result
// points into `v` and is valid only while that JSON value lives unchanged.
const json* member(const json* v, const char* key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

// Only the first choice is used. The empty check matters because indexing a const empty array is
// undefined behaviour in the JSON library.
const json* first_choice(const json& root) {
  const json* choices = member(&root, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return nullptr;
  return &(*choices)[0];
}

std::string text_at(const json* v) { return v ? extract_text_parts(*v) : std::string(); }

// A value of another type counts as missing, so a null or numeric "message" leads to the caller's
// fallback instead of an exception.
const std::string* string_at(const json* v) { return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr; }

std::string event_name(std::string_view prefix, std::string_view chat_id) {
  std::string name(prefix);
  name += chat_id;
  return name;
}

}  // namespace

std::string error_body_text(std::string_view bytes, bool capped) {
  // Only a capped read can have split a character by itself: a stop between the two bytes C3 A9
  // leaves a lone C3, which is dropped here. In a complete body a broken tail was really sent, and
  // stays visible as U+FFFD.
  if (capped) bytes.remove_suffix(utf8_cut_short_tail(bytes));
  return core::lossy_utf8(bytes);
}

// --- abort registry -----------------------------------------------------------------

ChatAbortRegistry& ChatAbortRegistry::instance() {
  static ChatAbortRegistry registry;
  return registry;
}

ChatAbortRegistry::Turn::Turn(ChatAbortRegistry* registry, std::string chat_id, std::uint64_t id,
                              std::stop_source stop)
    : registry_(registry), chat_id_(std::move(chat_id)), id_(id), stop_(std::move(stop)) {}

// Nulling the source's registry leaves one owner of the registration; otherwise the moved-from
// object's destructor would end a turn that is still running.
ChatAbortRegistry::Turn::Turn(Turn&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      chat_id_(std::move(other.chat_id_)),
      id_(other.id_),
      stop_(std::move(other.stop_)) {}

// Takes the registry's mutex through end_turn, so a Turn must not be destroyed by code that
// already holds it.
ChatAbortRegistry::Turn::~Turn() {
  if (registry_) registry_->end_turn(chat_id_, id_);
}

ChatAbortRegistry::Turn ChatAbortRegistry::begin_turn(const std::string& chat_id) {
  // A fresh source for each turn, since a requested stop cannot be withdrawn: reusing one would
  // start the next turn already stopped.
  std::stop_source stop;
  std::uint64_t id;
  {
    std::lock_guard g(m_);
    aborted_.erase(chat_id);
    id = next_id_++;
    // The copy stored here shares its stop state with the one moved into the Turn, which is how
    // abort reaches the token the turn handed out.
    running_.emplace(chat_id, Running{id, stop});
  }
  return Turn(this, chat_id, id, std::move(stop));
}

void ChatAbortRegistry::end_turn(const std::string& chat_id, std::uint64_t id) {
  std::lock_guard g(m_);
  auto [first, last] = running_.equal_range(chat_id);
  for (auto it = first; it != last; ++it) {
    // One chat may have several turns running, so the chat id alone is not enough; the number
    // picks the turn that ended and leaves the others abortable.
    if (it->second.id == id) {
      running_.erase(it);
      return;
    }
  }
}

void ChatAbortRegistry::abort(const std::string& chat_id) {
  // Copies keep the stop states alive after the lock is released, even if a turn ends and removes
  // its entry meanwhile. A stop callback that led to end_turn would deadlock if the mutex were
  // still held.
  std::vector<std::stop_source> stops;
  {
    std::lock_guard g(m_);
    aborted_.insert(chat_id);
    auto [first, last] = running_.equal_range(chat_id);
    for (auto it = first; it != last; ++it) stops.push_back(it->second.stop);
  }
  // Outside the lock: a stop runs the transfer's callbacks.
  for (auto& s : stops) s.request_stop();
}

// Removes the mark only; a stop already requested for a running turn stays in force.
void ChatAbortRegistry::clear(const std::string& chat_id) {
  std::lock_guard g(m_);
  aborted_.erase(chat_id);
}

bool ChatAbortRegistry::contains(const std::string& chat_id) {
  std::lock_guard g(m_);
  return aborted_.count(chat_id) != 0;
}

void clear_chat_abort(const std::string& chat_id) { ChatAbortRegistry::instance().clear(chat_id); }

// --- answer text ------------------------------------------------------------------

std::string extract_text_parts(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  // Elements without usable text are passed over: ["a", {"text": "b"}, {"type": "x"}] gives "ab".
  for (const auto& part : content) {
    if (part.is_string()) {
      out += part.get_ref<const std::string&>();
    } else if (const std::string* text = string_at(member(&part, "text"))) {
      out += *text;
    }
  }
  return out;
}

// With the flag false, "a<think>b</think>c" keeps "a", drops the 8 bytes up to the end of the
// opening tag, then the 9 bytes "b</think>", and keeps "c", giving "ac".
std::string split_think_tags(std::string_view text, bool& inside_think) {
  std::string visible;
  while (!text.empty()) {
    if (!inside_think) {
      const std::size_t open = text.find(kThinkOpen);
      if (open == std::string_view::npos) {
        visible += text;
        break;
      }
      visible += text.substr(0, open);
      inside_think = true;
      text.remove_prefix(open + kThinkOpen.size());
    } else {
      const std::size_t close = text.find(kThinkClose);
      // Without a closing tag the rest is hidden and the flag stays true, so the stream's next
      // piece starts out hidden as well.
      if (close == std::string_view::npos) break;
      inside_think = false;
      text.remove_prefix(close + kThinkClose.size());
    }
  }
  return visible;
}

bool handle_sse_data_line(core::EventSink& app, std::string_view chat_id, std::string_view block,
                          ChatStreamState& state) {
  std::string payload;
  bool any = false;
  // Collects the block's "data:" lines into one payload joined by line feeds and ignores its other
  // lines. The lines `data: {"a":` and `data: 1}` become one JSON text, in which the line feed is
  // mere white space. When the block ends in a line feed, the last pass sees an empty line and the
  // loop stops.
  for (std::size_t pos = 0;;) {
    const std::size_t lf = block.find('\n', pos);
    std::string_view line = core::trim_white_space_end(block.substr(pos, lf == std::string_view::npos ? lf : lf - pos));
    if (line.starts_with("data:")) {
      if (any) payload += '\n';
      payload += core::trim_white_space_start(line.substr(5));
      any = true;
    }
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  if (!any) return false;

  if (core::trim_white_space(payload) == "[DONE]") {
    log::info(legacy::kAiChatLog, "[ai_stream] SSE [DONE] received for chat_id={}", chat_id);
    app.emit(event_name(kDoneEventPrefix, chat_id), nullptr);
    return true;
  }

  json event;
  try {
    event = core::json::parse_bounded(payload);
  } catch (const json::exception& e) {
    // The parser's message quotes the last bytes it read.
    log::warn(legacy::kAiChatLog, "[ai_stream] chat_id={} JSON parse failed: {} | raw: {}", chat_id,
              masked_for_log(e.what()), preview_bytes(payload, 200));
    // False lets the caller go on with the next block, so one malformed event does not end the
    // turn.
    return false;
  }

  const json* choice = first_choice(event);
  const json* delta = member(choice, "delta");
  const json* message = member(choice, "message");
  // The sources are tried in order until one yields text, and an empty string counts as missing.
  // "delta" is the streamed form and "message" the complete one; reasoning text is used only when
  // neither has content.
  std::string text = text_at(member(delta, "content"));
  if (text.empty()) text = text_at(member(message, "content"));
  // Reasoning models may send their text in the reasoning members only.
  if (text.empty()) text = text_at(member(delta, "reasoning_content"));
  if (text.empty()) text = text_at(member(message, "reasoning_content"));
  // A finish reason is only logged. The done event waits for "[DONE]" or the end of the body.
  if (text.empty()) {
    const std::string* finish = string_at(member(choice, "finish_reason"));
    if (finish && !finish->empty())
      log::info(legacy::kAiChatLog, "[ai_stream] chat_id={} finish_reason={}", chat_id, *finish);
    return false;
  }
  const std::string visible = split_think_tags(text, state.inside_think);
  // A piece that lies wholly inside the think tags updates the flag but sends no event.
  if (!visible.empty()) app.emit(event_name(kChunkEventPrefix, chat_id), json(visible));
  return false;
}

// --- the turn's reader --------------------------------------------------------------

ChatReplyReader::ChatReplyReader(core::EventSink& app, std::string chat_id, std::optional<std::string> agent_id,
                                 std::stop_token abort)
    : app_(app), chat_id_(std::move(chat_id)), agent_id_(std::move(agent_id)), abort_(std::move(abort)) {}

// The callbacks hold a bare pointer to this reader, one reason why it cannot be copied.
void ChatReplyReader::attach(core::http::Request& request) {
  request.on_head = [this](int status) { head(status); };
  request.on_body = [this](std::string_view piece) { return body(piece); };
}

ChatReplyReader::Mode ChatReplyReader::mode_for(int status) const {
  // The status is checked before the agent id, so a failed agent request is read and reported as
  // an error body.
  if (status < 200 || status > 299) return Mode::error;
  return agent_id_ ? Mode::whole : Mode::stream;
}

void ChatReplyReader::head(int status) {
  mode_ = mode_for(status);
  status_logged_ = true;
  log::info(legacy::kAiChatLog, "[ai_stream] chat_id={} HTTP status={}", chat_id_, core::http::status_text(status));
}

// A returned text refuses the piece and ends the transfer; nullopt asks for more. The flag set
// before each refusal tells finish why the body stopped.
std::optional<std::string> ChatReplyReader::body(std::string_view piece) {
  if (abort_.stop_requested()) {
    abort_noticed_ = true;
    return std::string(core::http::kRequestCancelledText);
  }
  switch (mode_.value_or(Mode::error)) {
    case Mode::stream:
      return stream_piece(piece);
    case Mode::whole:
      // Comparing with the room left cannot wrap, because body_ is never allowed past the limit. A
      // piece that fits exactly is accepted.
      if (piece.size() > kMaxAgentReplyBytes - body_.size()) {
        whole_capped_ = true;
        return std::string(kAgentReplyTooLargeText);
      }
      body_.append(piece);
      return std::nullopt;
    case Mode::error: {
      // With 65,000 bytes held, the room is 65,536 - 65,000 = 536: a 1,000-byte piece adds its
      // first 536 bytes and ends the read, while a 536-byte piece fits and leaves the body
      // uncapped.
      const std::size_t room = kErrorBodyLimit - body_.size();
      if (piece.size() <= room) {
        body_.append(piece);
        return std::nullopt;
      }
      body_.append(piece.substr(0, room));
      error_capped_ = true;
      return std::string(kErrorBodyCutText);
    }
  }
  return std::nullopt;
}

std::optional<std::string> ChatReplyReader::stream_piece(std::string_view piece) {
  state_.byte_count += piece.size();
  const std::string_view text = state_.pending.append(piece);
  if (state_.chunk_count == 0) {
    log::info(legacy::kAiChatLog, "[ai_stream] chat_id={} first_chunk ({} bytes): {}", chat_id_, piece.size(),
              preview_chars(text, 300));
  }
  // Counts network pieces, not chunk events, and does so before parsing, so a piece that is
  // refused further down is counted too. finish_stream relies on this to tell whether anything had
  // arrived.
  ++state_.chunk_count;
  while (auto block = state_.pending.next_block()) {
    if (handle_sse_data_line(app_, chat_id_, *block, state_)) {
      done_seen_ = true;
      return std::string(kDoneReadText);
    }
  }
  // Checked after the complete blocks are taken out, so the limit applies to the unfinished event
  // alone and not to the size of a piece.
  if (state_.pending.pending().size() > SseTextReader::kMaxPendingText) return std::string(kEventTooLargeText);
  return std::nullopt;
}

void ChatReplyReader::emit_done() { app_.emit(event_name(kDoneEventPrefix, chat_id_), nullptr); }

core::Result<void> ChatReplyReader::fail_with_event(std::string message) {
  // The event is built from a copy of the message, so it has to come before the move into the
  // result.
  app_.emit(event_name(kErrorEventPrefix, chat_id_), json(message));
  return core::err(std::move(message));
}

// An abort counts as success: the front end gets the done event and keeps the chunks it already
// received.
core::Result<void> ChatReplyReader::aborted() {
  log::info(legacy::kAiChatLog, "[ai_stream] chat_id={} aborted by user after {} chunks", chat_id_,
            state_.chunk_count);
  ChatAbortRegistry::instance().clear(chat_id_);
  emit_done();
  return {};
}

core::Result<void> ChatReplyReader::finish(core::Result<core::http::Response> outcome) {
  // Comes first because refusing the rest after "[DONE]" also cuts the transfer short, which would
  // otherwise be taken for a failure. The done event was already sent when the payload was read.
  if (done_seen_) {
    log::info(legacy::kAiChatLog, "[ai_stream] chat_id={} stream complete via [DONE], chunks={} bytes={}", chat_id_,
              state_.chunk_count, state_.byte_count);
    return {};
  }
  if (!outcome) {
    // A stopped transfer ends without a response, wherever it stood.
    if (abort_.stop_requested()) return aborted();
    log::error(legacy::kAiChatLog, "[ai_stream] chat_id={} request error: {}", chat_id_, outcome.error());
    return fail_with_event("AI request failed: " + outcome.error());
  }
  const core::http::Response& r = *outcome;
  // Logs the status here if the head callback did not run.
  if (!status_logged_) head(r.status);
  // Tests the noticed flag and not the token, so a stop raised after the last piece was accepted
  // lets a fully received answer finish normally.
  if (abort_noticed_) return aborted();
  switch (mode_for(r.status)) {
    case Mode::error:
      return finish_error(r);
    case Mode::whole:
      return finish_agent(r);
    case Mode::stream:
      return finish_stream(r);
  }
  return {};
}

core::Result<void> ChatReplyReader::finish_error(const core::http::Response& r) {
  // A body that broke off counts as unreadable; one read up to the limit is kept.
  const std::string text = r.body_error && !error_capped_ ? std::string() : error_body_text(body_, error_capped_);
  std::string provider;
  // A body that is not JSON leaves `provider` empty, and the start of the raw text is reported
  // instead. An empty body takes the same path and yields an error with no detail after the colon.
  try {
    const json j = core::json::parse_bounded(text);
    if (const std::string* m = string_at(member(member(&j, "error"), "message"))) provider = *m;
  } catch (const json::exception&) {
  }
  // Both conditions are needed, as other 429 answers keep the provider's own message. The text is
  // lowercased first, so the phrase searched for must stay in lower case.
  if (r.status == 429 && core::unicode_lower(provider).find("exceeded your current quota") != std::string::npos)
    return fail_with_event(std::string(kQuotaExceededText));
  std::string detail = provider.empty() ? std::string(core::cut_at_char_boundary(text, 200)) : provider;
  return fail_with_event("API error [" + core::http::status_text(r.status) + "]: " + detail);
}

core::Result<void> ChatReplyReader::finish_agent(const core::http::Response& r) {
  json answer;
  std::optional<std::string> decode_error = r.body_error;
  if (!decode_error) {
    try {
      answer = core::json::parse_bounded(body_);
    } catch (const json::exception& e) {
      decode_error = e.what();
    }
  }
  // Tested before the decode error, because an answer cut at the limit also fails as a broken or
  // incomplete body and would hide the real cause.
  if (whole_capped_) {
    log::error(legacy::kAiChatLog, "[ai_stream] chat_id={} {}", chat_id_, kAgentReplyTooLargeText);
    return fail_with_event(std::string(kAgentReplyTooLargeText));
  }
  if (decode_error) {
    log::error(legacy::kAiChatLog, "[ai_stream] chat_id={} openclaw decode error: {}", chat_id_, *decode_error);
    return fail_with_event("Failed to decode OpenClaw response: " + *decode_error);
  }
  const json* message = member(first_choice(answer), "message");
  const std::string text = text_at(member(message, "content"));
  // Tests the text before the think tags are removed: an answer made only of hidden text still
  // ends with a done event and success, without a chunk.
  if (!text.empty()) {
    bool inside_think = false;
    const std::string visible = split_think_tags(text, inside_think);
    if (!visible.empty()) app_.emit(event_name(kChunkEventPrefix, chat_id_), json(visible));
    emit_done();
    log::info(legacy::kAiChatLog, "[ai_stream] chat_id={} openclaw non-stream complete len={}", chat_id_,
              text.size());
    return {};
  }
  // A success status can still carry an error object or a refusal; the error message takes
  // precedence, and the fixed text is used when neither is present.
  if (const std::string* m = string_at(member(member(&answer, "error"), "message"))) return fail_with_event(*m);
  if (const std::string* refusal = string_at(member(message, "refusal"))) return fail_with_event(*refusal);
  return fail_with_event(std::string(kNoAgentContentText));
}

core::Result<void> ChatReplyReader::finish_stream(const core::http::Response& r) {
  if (r.body_error) {
    log::error(legacy::kAiChatLog, "[ai_stream] chat_id={} stream read error (chunks_so_far={}): {}", chat_id_,
               state_.chunk_count, *r.body_error);
    // With nothing received the failure goes back to the caller alone. After at least one piece
    // the turn ends as complete, and the unfinished tail is discarded.
    if (state_.chunk_count == 0) return core::err(*r.body_error);
    log::info(legacy::kAiChatLog, "[ai_stream] chat_id={} partial stream recovered, emitting done", chat_id_);
    emit_done();
    return {};
  }
  const std::string rest(state_.pending.finish());
  log::info(legacy::kAiChatLog,
            "[ai_stream] chat_id={} stream ended naturally, chunks={} bytes={} remaining_buffer_len={}", chat_id_,
            state_.chunk_count, state_.byte_count, rest.size());
  // A last event that the server did not close with a blank line is still pending when the body
  // ends; handling it here, before the done event, keeps its text in the answer.
  if (!core::trim_white_space(rest).empty()) {
    log::info(legacy::kAiChatLog, "[ai_stream] chat_id={} processing remaining buffer: {}", chat_id_,
              preview_bytes(rest, 200));
    handle_sse_data_line(app_, chat_id_, rest, state_);
  }
  emit_done();
  return {};
}

}  // namespace halvane::ai
