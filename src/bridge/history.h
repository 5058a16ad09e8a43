#pragma once
// The bridge's command history and the masking every bridge log line and history
// entry goes through. Masking is pure and thread-safe (its patterns are compiled once);
// the history functions are coroutines that take the history's write lock only to push
// and trim, and its read lock only to copy.

#include "bridge/state.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace halvane::bridge {

// Masks, in this order: the live bridge token wherever it stands ("[REDACTED]");
// assignments to __sp, password, passwd, pwd, token, api_key/api-key/apikey
// ("key='[REDACTED]'", the key as written); the password of "sshpass -p"; the
// credential after "Bearer". Idempotent. Text that is not UTF-8 is read lossily, and
// where the matcher gives up the rest of the text is masked whole (fail closed).
std::string redact_bridge_secrets(std::string_view text);

// CR and LF become blanks, every run of white space one blank, then masked.
std::string one_line_log_text(std::string_view text);

// The first `n` characters of one_line_log_text.
std::string log_command_preview(std::string_view text, std::size_t n);
// The same after every sudo password the broker holds is masked by value: a command
// can carry one where no keyword shows it ("echo pw | sudo -S ...").
asio::awaitable<std::string> log_command_preview(ssh::SudoBroker& broker, std::string_view text, std::size_t n);

// Keeps the first kHistoryMaxOutputBytes bytes (at a character boundary) and notes the
// rest as "[history truncated N bytes]".
std::string cap_history_output(std::string text);

// Takes the entry (moved from). Draws the next number from `seq_counter` for the entry, masks its texts, caps its
// outputs and appends it; the oldest entries go beyond 500.
asio::awaitable<void> append_bridge_history(core::AsyncRwLocked<std::deque<BridgeHistoryEntry>>& history,
                                            std::atomic<std::uint64_t>& seq_counter, BridgeHistoryEntry& entry);

// The entries whose seq is above `since_seq`, oldest first, as a JSON array.
asio::awaitable<std::string> bridge_history_json(OpenClawBridgeState& state, std::uint64_t since_seq);

}  // namespace halvane::bridge
