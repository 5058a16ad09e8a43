#pragma once
// Reading the gateway's answer to one chat turn and handing it to the front end as the
// events "ai-chunk-" + chat id (a JSON string: a piece of answer text), "ai-done-" +
// chat id (null: the answer is complete) and "ai-error-" + chat id (a JSON string: the
// error message), and the abort registry behind `ai_chat_abort`.
//
// A turn's answer is read while it arrives: ChatReplyReader takes the response head
// and every body piece on the HTTP client's thread, and emits each event block's chunk
// before the next piece is read, so the pending text holds only the unfinished tail.
// Non-streamed agent answers are read up to kMaxAgentReplyBytes; error bodies up to
// kErrorBodyLimit.
//
// Logs under legacy::kAiChatLog with the tag "[ai_stream]". Answer text and payloads in
// log lines pass through safety::redact_secret_assignments before they are cut to
// their preview length.

#include "ai/sse_text.h"
#include "core/events.h"
#include "core/http/http_client.h"
#include "core/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace halvane::ai {

inline constexpr std::string_view kChunkEventPrefix = "ai-chunk-";
inline constexpr std::string_view kDoneEventPrefix = "ai-done-";
inline constexpr std::string_view kErrorEventPrefix = "ai-error-";

inline constexpr std::string_view kQuotaExceededText =
    "API error [429 Too Many Requests]: OpenAI project quota or billing limit exceeded. Check Billing/Usage and "
    "project spend limit.";
inline constexpr std::string_view kNoAgentContentText = "OpenClaw did not return any assistant content.";
// The read failure of a stream whose unfinished event outgrew SseTextReader::kMaxPendingText.
inline constexpr std::string_view kEventTooLargeText =
    "server-sent event stream broken off: an unfinished event passed 16 MiB";

// A non-streamed agent answer is read up to this many bytes; a longer one ends the
// transfer and the turn fails with kAgentReplyTooLargeText.
inline constexpr std::size_t kMaxAgentReplyBytes = std::size_t{16} * 1024 * 1024;
inline constexpr std::string_view kAgentReplyTooLargeText = "OpenClaw response refused: its body passed 16 MiB";

// An error status's body is read up to this many bytes; the rest is not read.
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;

// The text of an error body: `bytes` cut back to a character boundary when the read
// stopped at kErrorBodyLimit (`capped`), then decoded with U+FFFD for invalid bytes.
std::string error_body_text(std::string_view bytes, bool capped);

// The chat ids the operator asked to stop, and the turns running now. Process-wide,
// created on first use; one mutex held only for a single insertion, lookup or removal.
//
// An abort marks the chat and stops its running turns at once (their transfers end,
// also while no data arrives); a turn that notices the mark removes it, and a turn
// that starts clears a mark left from an earlier turn of its chat.
class ChatAbortRegistry {
 public:
  static ChatAbortRegistry& instance();

  // A running turn, registered from begin_turn until it is destroyed.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn();
    std::stop_token stop_token() const { return stop_.get_token(); }

   private:
    friend class ChatAbortRegistry;
    Turn(ChatAbortRegistry* registry, std::string chat_id, std::uint64_t id, std::stop_source stop);
    ChatAbortRegistry* registry_;
    std::string chat_id_;
    std::uint64_t id_;
    std::stop_source stop_;
  };

  // Clears the chat's mark and registers a new turn of it, in one step, so an abort
  // that comes while the turn starts is never lost between the two.
  Turn begin_turn(const std::string& chat_id);
  // Marks the chat and stops each of its running turns.
  void abort(const std::string& chat_id);
  void clear(const std::string& chat_id);
  bool contains(const std::string& chat_id);

 private:
  struct Running {
    std::uint64_t id;
    std::stop_source stop;
  };
  void end_turn(const std::string& chat_id, std::uint64_t id);

  std::mutex m_;
  std::unordered_set<std::string> aborted_;
  std::unordered_multimap<std::string, Running> running_;
  std::uint64_t next_id_ = 1;
};

// Removes the chat's abort mark.
void clear_chat_abort(const std::string& chat_id);

// The answer text of a message content value: a string as it is; an array gives its
// string elements and the string "text" members of its object elements, joined in
// order without separator; anything else the empty text.
std::string extract_text_parts(const nlohmann::json& content);

// The visible part of `text`: what lies outside "<think>" ... "</think>", with the
// inside flag carried from one piece of a stream to the next. A tag counts only when
// it lies whole in `text`.
std::string split_think_tags(std::string_view text, bool& inside_think);

// One streamed turn.
struct ChatStreamState {
  bool inside_think = false;
  SseTextReader pending;
  std::uint32_t chunk_count = 0;  // network chunks received
  std::uint64_t byte_count = 0;   // bytes received
};

// One event block: emits its answer text as "ai-chunk-" + chat id, or "ai-done-" +
// chat id for the "[DONE]" payload; returns true for "[DONE]". A payload that is not
// JSON is logged at warning and skipped.
bool handle_sse_data_line(core::EventSink& app, std::string_view chat_id, std::string_view block,
                          ChatStreamState& state);

// Reads one turn's response. attach() wires the request's on_head and on_body to it;
// finish() takes the outcome of the send and gives the turn's result, having emitted
// the events. The reader must outlive the transfer. `abort` is the turn's stop token:
// once raised, the next piece is refused and the turn ends as aborted (the same token
// ends the transfer itself when it stands still).
//
// Results: success after [DONE], the end of the body, an abort, or a broken stream
// that had delivered a chunk; otherwise the failure message, which was also emitted
// as "ai-error-" except for a stream broken before its first chunk.
class ChatReplyReader {
 public:
  ChatReplyReader(core::EventSink& app, std::string chat_id, std::optional<std::string> agent_id,
                  std::stop_token abort);
  ChatReplyReader(const ChatReplyReader&) = delete;
  ChatReplyReader& operator=(const ChatReplyReader&) = delete;

  void attach(core::http::Request& request);
  // What attach() wires; the client's thread calls them.
  void head(int status);
  std::optional<std::string> body(std::string_view piece);

  core::Result<void> finish(core::Result<core::http::Response> outcome);

 private:
  enum class Mode { stream, whole, error };
  Mode mode_for(int status) const;
  std::optional<std::string> stream_piece(std::string_view piece);
  core::Result<void> aborted();
  core::Result<void> fail_with_event(std::string message);
  core::Result<void> finish_error(const core::http::Response& r);
  core::Result<void> finish_agent(const core::http::Response& r);
  core::Result<void> finish_stream(const core::http::Response& r);
  void emit_done();

  core::EventSink& app_;
  std::string chat_id_;
  std::optional<std::string> agent_id_;
  std::stop_token abort_;
  std::optional<Mode> mode_;
  bool status_logged_ = false;
  ChatStreamState state_;
  std::string body_;            // an agent answer or an error body
  bool error_capped_ = false;   // the error body reached kErrorBodyLimit
  bool whole_capped_ = false;   // the agent answer passed kMaxAgentReplyBytes
  bool done_seen_ = false;      // the stream's "[DONE]"
  bool abort_noticed_ = false;  // a piece was refused for the abort
};

}  // namespace halvane::ai
