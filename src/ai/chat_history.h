#pragma once
// The assistant's chat history: one gzip-compressed JSON file per chat in the folder
// "ai-chats" of the data folder, and the index "_index.json" beside them that the list
// view reads. The back end never looks inside a chat's "messages" or "logs": it keeps
// whatever JSON the front end sends under those names and gives it back with the same
// content (members of nested objects come back in byte order of their keys).
//
// Files:
// - "<id>.json.gz": a gzip stream (no file name, modification time 0, extra flags 4,
//   operating system 255) around raw deflate at level 1 (15-bit window, memory level
//   8, default strategy) of the chat's compact JSON, members in the order "id",
//   "title", "host", "created_at", "updated_at", "messages", "logs" ("logs" left out
//   when absent).
// - "<id>.json": the older uncompressed form of the same JSON; still read, and removed
//   when the chat is saved again.
// - "_index.json": a JSON array of ChatMeta, indented with two spaces, "[]" when empty.
//   It is a cache of the chat files' summaries, rebuilt from them whenever it reads as
//   empty.
// Every file is written whole beside its target under core::write_file_atomic's
// temporary name ("." + name + "." + UUID + ".tmp", which ends neither in ".gz" nor in
// ".json", so a file left by a crash is never taken for a chat by a rebuild), mode
// 0600, flushed and renamed over it; the folder is created 0700.
//
// Threads and locks: everything here blocks on file I/O and may run on any thread.
// list_chats, save_chat and delete_chat hold one process-wide mutex for their whole
// read-change-write of the chat files and the index, so two of them never lose each
// other's index change; load_chat and the helpers take no lock (the helpers are the
// pieces those operations use under it; the mutex is not reentrant).
//
// Failure texts: "Invalid chat id" (save, delete), "Chat not found" (load), otherwise
// the operating system's error text (strerror) or the JSON reader's message, unprefixed.

#include "core/json/record.h"
#include "core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::ai {

inline constexpr std::string_view kChatsFolderName = "ai-chats";
inline constexpr std::string_view kChatIndexFileName = "_index.json";
inline constexpr std::string_view kChatNotFoundText = "Chat not found";
inline constexpr std::string_view kInvalidChatIdText = "Invalid chat id";
inline constexpr std::size_t kMaxChatIdBytes = 128;

// The summary of one chat, as the index and the list hold it. Read strictly: all five
// fields required, none twice, the times unsigned 64-bit integers (no negative or
// fractional value); other members are ignored.
struct ChatMeta {
  std::string id;
  std::string title;
  std::string host;  // may be empty
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;  // the list is sorted on it, newest first

  bool operator==(const ChatMeta&) const = default;
};

// One stored chat: the ChatMeta fields at the top level of the object, then
// "messages" (any JSON value, required) and "logs" (any JSON value, optional; null
// counts as absent). Other top-level members are dropped.
struct ChatData {
  ChatMeta meta;
  nlohmann::json messages;
  std::optional<nlohmann::json> logs;
};

// 1 to 128 bytes, each an ASCII letter, an ASCII digit, "-" or "_". The id is the chat
// file's name stem, so this is also what keeps a chat inside its folder.
bool is_valid_chat_id(std::string_view id);

// The chats folder: "ai-chats" in store::app_data_dir(). Touches no disk.
std::filesystem::path ai_chats_dir();

// ChatData from a JSON text (the whole text one object). Fails with the reader's
// message, without a position ("missing field `messages`", "duplicate field `id`",
// "invalid type: string \"1\", expected u64", ...).
core::Result<ChatData> decode_chat_data(std::string_view text);

// The compact JSON of `chat` in its stored member order. Fails only when a string in
// "messages" or "logs" is not UTF-8 (the JSON library's message).
core::Result<std::string> chat_data_json(const ChatData& chat);

// A gzip stream of `data` in the chat files' form (header above, deflate level 1,
// CRC-32 and length trailer). Fails with zlib's message (out of memory).
core::Result<std::string> gzip_compress(std::string_view data);
// The data of the first gzip member of `stream`; bytes after it are ignored. Fails on
// a stream that is not gzip, is cut short, or whose CRC-32 or length does not match.
core::Result<std::string> gzip_decompress(std::string_view stream);

// The index's records. Empty when "_index.json" is missing, unreadable or not a JSON
// array of complete ChatMeta records (one bad record empties the whole list). Never
// fails, logs nothing.
std::vector<ChatMeta> load_chat_index();
// Writes the index whole. Never creates the chats folder: a missing folder fails with
// its error text (as does any other file-system error).
core::Result<void> save_chat_index(const std::vector<ChatMeta>& index);

// A chat file: a path whose extension is exactly "gz" is decompressed as gzip, any
// other is read as text; then decoded as ChatData. Nothing on any failure.
std::optional<ChatData> read_chat_file(const std::filesystem::path& path);

// The four operations behind the front end's commands.
//
// The index sorted by "updated_at", newest first (stable: equal times keep the index
// order). An empty index is rebuilt from the chat files in the folder (the ".gz" and
// ".json" files other than the index, by the summaries inside them; unreadable ones
// skipped) and written back; a failure of that write is ignored. Never fails.
std::vector<ChatMeta> list_chats();
// The chat with this id: its gz file when one exists, else its plain file (a damaged
// gz file does not fall back to the plain one). "Chat not found" for a refused id or
// a missing or unreadable file.
core::Result<ChatData> load_chat(std::string_view id);
// Writes the chat's gz file (creating the folder), removes its plain file, and puts
// its summary into the index (in place of the first entry with its id, else at the
// end). A failure to write the index fails the call; the chat file stays written.
core::Result<void> save_chat(const ChatData& chat);
// Removes the chat's gz and plain files (the first failed removal fails at once) and
// every index entry with its id, then rewrites the index, also when nothing was there.
core::Result<void> delete_chat(std::string_view id);

}  // namespace halvane::ai

namespace halvane::core::json {

template <>
struct Record<ai::ChatMeta> {
  static constexpr std::string_view name = "ChatMeta";
  static constexpr auto fields = std::tuple{
      required("id", &ai::ChatMeta::id), required("title", &ai::ChatMeta::title),
      required("host", &ai::ChatMeta::host), required("created_at", &ai::ChatMeta::created_at),
      required("updated_at", &ai::ChatMeta::updated_at)};
};

}  // namespace halvane::core::json
