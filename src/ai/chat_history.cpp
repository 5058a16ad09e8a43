#include "ai/chat_history.h"

#include "core/atomic_file.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/posix_file.h"
#include "core/text.h"
#include "store/store_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

namespace halvane::ai {

namespace {

namespace fs = std::filesystem;
namespace json = core::json;

constexpr std::string_view kLog = legacy::kAiCommandsLog;

// Chat files are read through a buffer of this size, so a large history is never held
// compressed and decompressed at once.
constexpr std::size_t kReadBuffer = 32 * 1024;

// No file name, modification time 0, extra flags 4 (fastest compression), operating
// system 255 (unknown): the header the chat files have always had.
constexpr std::array<unsigned char, 10> kGzipHeader = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xff};

// zlib counts in unsigned int: larger buffers go through in pieces of this size.
constexpr std::size_t kZlibPiece = std::size_t{1} << 30;

// The stored members of a chat, in their written order. The first six are required.
constexpr std::array<std::string_view, 7> kChatKeys = {"id",         "title",    "host", "created_at",
                                                       "updated_at", "messages", "logs"};
constexpr std::size_t kRequiredChatKeys = 6;

// Serialises every change of the chat files and the index in this process.
std::mutex& chats_mutex() {
  static std::mutex m;
  return m;
}

std::string os_text(int code) { return std::strerror(code); }

// Ids and titles come from the page and are logged before they are checked: control
// characters in them must not start lines of their own in the log.
std::string loggable(std::string_view text) { return core::escape_control_chars(text); }

// What follows the last "." of a file name; none for a name without a dot or whose
// only dot leads it (".gz" is a hidden file's whole name, not an extension).
std::optional<std::string_view> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

fs::path gz_file(const fs::path& dir, std::string_view id) { return dir / (std::string(id) + ".json.gz"); }
fs::path plain_file(const fs::path& dir, std::string_view id) { return dir / (std::string(id) + ".json"); }

// Reads from `fd` into `buffer`, retrying interrupted calls. The count, 0 at the end,
// or -1 with errno set.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Decompresses one gzip member fed in pieces.
class Inflater {
 public:
  Inflater() { ready_ = ::inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ready_) ::inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  enum class Step { NeedMore, Done, Failed };

  // Appends what `in` decompresses to; Done once the member's trailer has been checked
  // (the rest of `in` is not looked at).
  Step feed(std::string_view in, std::string& out) {
    if (!ready_) return fail("out of memory");
    while (!in.empty()) {
      const std::size_t piece = std::min(in.size(), kZlibPiece);
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      zs_.avail_in = static_cast<uInt>(piece);
      in.remove_prefix(piece);
      for (;;) {
        const std::size_t used = out.size();
        const std::size_t room = std::clamp<std::size_t>(used, 64 * 1024, kZlibPiece);
        out.resize(used + room);
        zs_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        zs_.avail_out = static_cast<uInt>(room);
        const int rc = ::inflate(&zs_, Z_NO_FLUSH);
        out.resize(used + (room - zs_.avail_out));
        if (rc == Z_STREAM_END) return Step::Done;
        if (rc == Z_BUF_ERROR && zs_.avail_in == 0) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(zs_.msg ? zs_.msg : "invalid gzip data");
        if (zs_.avail_in == 0 && zs_.avail_out != 0) break;
      }
    }
    return Step::NeedMore;
  }

  const std::string& error() const { return error_; }

 private:
  Step fail(std::string text) {
    error_ = std::move(text);
    return Step::Failed;
  }

  z_stream zs_{};
  bool ready_ = false;
  std::string error_;
};

constexpr std::string_view kTruncatedGzipText = "unexpected end of gzip stream";

// A whole file's bytes, or the errno of the failed step.
int read_whole_file(const fs::path& path, std::string& out) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  std::string buffer(kReadBuffer, '\0');
  for (;;) {
    const ssize_t n = read_some(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// A gzip file's decompressed bytes; false on any failure.
bool read_gzip_file(const fs::path& path, std::string& out) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  Inflater inflater;
  std::string buffer(kReadBuffer, '\0');
  for (;;) {
    const ssize_t n = read_some(fd.get(), buffer.data(), buffer.size());
    if (n <= 0) return false;  // a read error, or the stream cut short
    switch (inflater.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), out)) {
      case Inflater::Step::Done: return true;
      case Inflater::Step::Failed: return false;
      case Inflater::Step::NeedMore: break;
    }
  }
}

// Any JSON value at the reader's cursor, checked by the strict reader and then kept as
// a value. `text` is the reader's whole text.
nlohmann::json read_any_value(json::Reader& r, std::string_view text) {
  (void)r.peek();
  const std::size_t start = r.offset();
  r.skip_value();
  const std::size_t end = r.offset();
  try {
    return nlohmann::json::parse(text.substr(start, end - start));
  } catch (const nlohmann::json::out_of_range&) {
    // "1e999": valid syntax, but no double holds it.
    r.fail_at(start, std::string(store::kJsonNumberOutOfRangeText));
  } catch (const nlohmann::json::exception& e) {
    r.fail_at(start, e.what());
  }
}

void sort_newest_first(std::vector<ChatMeta>& index) {
  std::stable_sort(index.begin(), index.end(),
                   [](const ChatMeta& a, const ChatMeta& b) { return a.updated_at > b.updated_at; });
}

// The summaries inside the chat files of `dir`, in the folder listing's order.
std::vector<ChatMeta> summaries_from_files(const fs::path& dir) {
  std::vector<ChatMeta> found;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) {
    const int e = errno;
    log::info(kLog, "[ai:chats] dir not found {}: {}", dir.string(), os_text(e));
    return found;
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    const auto ext = extension_of(name);
    if (!ext) continue;
    const bool chat_file = *ext == "gz" || (*ext == "json" && name != kChatIndexFileName);
    if (!chat_file) continue;
    if (auto chat = read_chat_file(dir / fs::path(std::string(name)))) found.push_back(std::move(chat->meta));
  }
  return found;
}

}  // namespace

bool is_valid_chat_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxChatIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

fs::path ai_chats_dir() { return store::app_data_dir() / kChatsFolderName; }

core::Result<ChatData> decode_chat_data(std::string_view text) {
  json::Reader r(text);
  try {
    ChatData chat;
    if (r.peek() != '{') r.fail_invalid_type("struct ChatData");
    r.enter_object();
    unsigned seen = 0;
    std::string_view key;
    for (bool first = true; r.next_key(first, key); first = false) {
      const auto i = static_cast<std::size_t>(std::find(kChatKeys.begin(), kChatKeys.end(), key) - kChatKeys.begin());
      if (i == kChatKeys.size()) {
        r.colon();
        r.skip_value();
        continue;
      }
      const unsigned bit = 1u << i;
      if (seen & bit) r.fail_at_token(json::duplicate_field(kChatKeys[i]));
      seen |= bit;
      r.colon();
      switch (i) {
        case 0: json::Codec<std::string>::read(r, chat.meta.id); break;
        case 1: json::Codec<std::string>::read(r, chat.meta.title); break;
        case 2: json::Codec<std::string>::read(r, chat.meta.host); break;
        case 3: chat.meta.created_at = r.read_integer<std::uint64_t>(); break;
        case 4: chat.meta.updated_at = r.read_integer<std::uint64_t>(); break;
        case 5: chat.messages = read_any_value(r, text); break;
        default:
          if (!r.read_null()) chat.logs = read_any_value(r, text);
          break;
      }
    }
    for (std::size_t i = 0; i < kRequiredChatKeys; ++i) {
      if (!(seen & (1u << i))) r.fail_at_token(json::missing_field(kChatKeys[i]));
    }
    r.finish();
    return chat;
  } catch (const json::ReadError& e) {
    return core::err(e.message());
  }
}

core::Result<std::string> chat_data_json(const ChatData& chat) {
  std::string out;
  json::CompactWriter w(out);
  w.begin_object(0);
  w.plain_key(kChatKeys[0], true);
  w.string(chat.meta.id);
  w.plain_key(kChatKeys[1], false);
  w.string(chat.meta.title);
  w.plain_key(kChatKeys[2], false);
  w.string(chat.meta.host);
  w.plain_key(kChatKeys[3], false);
  w.integer(chat.meta.created_at);
  w.plain_key(kChatKeys[4], false);
  w.integer(chat.meta.updated_at);
  try {
    w.plain_key(kChatKeys[5], false);
    out += chat.messages.dump();
    if (chat.logs && !chat.logs->is_null()) {
      w.plain_key(kChatKeys[6], false);
      out += chat.logs->dump();
    }
  } catch (const nlohmann::json::exception& e) {
    return core::err(e.what());
  }
  w.end_object(0);
  return out;
}

core::Result<std::string> gzip_compress(std::string_view data) {
  z_stream zs{};
  if (::deflateInit2(&zs, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return core::err(zs.msg ? zs.msg : "out of memory");
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&zs, ::deflateEnd);

  std::string out(kGzipHeader.begin(), kGzipHeader.end());
  out.reserve(out.size() + ::deflateBound(&zs, static_cast<uLong>(data.size())) + 8);
  std::string_view left = data;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0 && !left.empty()) {
      const std::size_t piece = std::min(left.size(), kZlibPiece);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(left.data()));
      zs.avail_in = static_cast<uInt>(piece);
      left.remove_prefix(piece);
    }
    const std::size_t used = out.size();
    const std::size_t room = std::clamp<std::size_t>(out.capacity() - used, 64 * 1024, kZlibPiece);
    out.resize(used + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(room);
    rc = ::deflate(&zs, left.empty() ? Z_FINISH : Z_NO_FLUSH);
    out.resize(used + (room - zs.avail_out));
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return core::err(zs.msg ? zs.msg : "deflate failed");
  }

  uLong crc = ::crc32_z(0, nullptr, 0);
  crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  const auto size = static_cast<std::uint32_t>(data.size());  // ISIZE is the length modulo 2^32
  for (std::uint32_t word : {static_cast<std::uint32_t>(crc), size}) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((word >> shift) & 0xff));
  }
  return out;
}

core::Result<std::string> gzip_decompress(std::string_view stream) {
  Inflater inflater;
  std::string out;
  switch (inflater.feed(stream, out)) {
    case Inflater::Step::Done: return out;
    case Inflater::Step::Failed: return core::err(inflater.error());
    case Inflater::Step::NeedMore: break;
  }
  return core::err(std::string(kTruncatedGzipText));
}

std::vector<ChatMeta> load_chat_index() {
  std::string text;
  if (read_whole_file(ai_chats_dir() / kChatIndexFileName, text) != 0) return {};
  auto index = json::read_text<std::vector<ChatMeta>>(text);
  if (!index) return {};
  return std::move(*index);
}

core::Result<void> save_chat_index(const std::vector<ChatMeta>& index) {
  const fs::path dir = ai_chats_dir();
  // write_file_atomic would create a missing folder; the index is only ever written
  // into a folder that a saved chat made.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return core::err(os_text(errno));
  if (!S_ISDIR(st.st_mode)) return core::err(os_text(ENOTDIR));
  return core::write_file_atomic(dir / kChatIndexFileName, json::to_pretty(index));
}

std::optional<ChatData> read_chat_file(const fs::path& path) {
  std::string text;
  const std::string name = path.filename().native();
  const auto ext = extension_of(name);
  if (ext && *ext == "gz") {
    if (!read_gzip_file(path, text)) return std::nullopt;
  } else if (read_whole_file(path, text) != 0) {
    return std::nullopt;
  }
  auto chat = decode_chat_data(text);
  if (!chat) return std::nullopt;
  return std::move(*chat);
}

std::vector<ChatMeta> list_chats() {
  std::lock_guard lock(chats_mutex());
  const fs::path dir = ai_chats_dir();
  log::info(kLog, "[ai:chats] listing from {}", dir.string());
  std::vector<ChatMeta> index = load_chat_index();
  if (!index.empty()) {
    sort_newest_first(index);
    return index;
  }
  index = summaries_from_files(dir);
  sort_newest_first(index);
  // The list stands without the cache; the next listing rebuilds it again.
  (void)save_chat_index(index);
  log::info(kLog, "[ai:chats] list_ai_chats: {} chats found", index.size());
  return index;
}

core::Result<ChatData> load_chat(std::string_view id) {
  log::info(kLog, "[ai:chats] load_ai_chat: id={}", loggable(id));
  if (!is_valid_chat_id(id)) return core::err(std::string(kChatNotFoundText));
  const fs::path dir = ai_chats_dir();
  const fs::path gz = gz_file(dir, id);
  auto chat = store::has_metadata(gz) ? read_chat_file(gz) : read_chat_file(plain_file(dir, id));
  if (!chat) return core::err(std::string(kChatNotFoundText));
  return std::move(*chat);
}

core::Result<void> save_chat(const ChatData& chat) {
  const std::string& id = chat.meta.id;
  const std::size_t count = chat.messages.is_array() ? chat.messages.size() : 0;
  log::info(kLog, "[ai:chats] save_ai_chat: id={} title={} msgs_count={}", loggable(id), loggable(chat.meta.title),
            count);
  if (!is_valid_chat_id(id)) return core::err(std::string(kInvalidChatIdText));

  // Compressed before the lock is taken: it is the slow part and touches no file.
  auto text = chat_data_json(chat);
  if (!text) return core::err(text.error());
  auto compressed = gzip_compress(*text);
  if (!compressed) return core::err(compressed.error());

  std::lock_guard lock(chats_mutex());
  const fs::path data_dir = store::app_data_dir();
  const fs::path dir = data_dir / kChatsFolderName;
  if (auto made = store::ensure_data_dir(data_dir); !made) return made;
  if (auto made = core::create_private_directories(dir); !made) return made;
  if (auto written = core::write_file_atomic(gz_file(dir, id), *compressed); !written) return written;
  // The gz file now holds the chat and loads read it first: a plain file that cannot
  // be removed only lingers.
  (void)::unlink(plain_file(dir, id).c_str());

  std::vector<ChatMeta> index = load_chat_index();
  auto same = std::find_if(index.begin(), index.end(), [&](const ChatMeta& m) { return m.id == id; });
  if (same != index.end()) {
    *same = chat.meta;
  } else {
    index.push_back(chat.meta);
  }
  return save_chat_index(index);
}

core::Result<void> delete_chat(std::string_view id) {
  log::info(kLog, "[ai:chats] delete_ai_chat: id={}", loggable(id));
  if (!is_valid_chat_id(id)) return core::err(std::string(kInvalidChatIdText));

  std::lock_guard lock(chats_mutex());
  const fs::path dir = ai_chats_dir();
  for (const fs::path& file : {gz_file(dir, id), plain_file(dir, id)}) {
    if (store::has_metadata(file) && ::unlink(file.c_str()) != 0) return core::err(os_text(errno));
  }
  std::vector<ChatMeta> index = load_chat_index();
  std::erase_if(index, [&](const ChatMeta& m) { return m.id == id; });
  return save_chat_index(index);
}

}  // namespace halvane::ai
