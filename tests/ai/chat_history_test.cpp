/*
 * Checks the chat store on real files in a temporary home folder. A chat arrives as JSON, is
 * decoded into `ChatData` and saved as compact JSON in a gzip file named after its id, and its
 * metadata then goes into `_index.json`. Listing trusts that index while it has entries and
 * rebuilds it from the chat files when it is empty or unreadable. Loading prefers the gzip file
 * and takes the plain `.json` one when there is no gzip file. Some tests call the store directly,
 * often over files they planted themselves, and others go through the command table to pin the
 * exact answer text.
 */
#include "ai/chat_history.h"

#include "ai/history_commands.h"
#include "app/command_call.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace halvane::ai {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// `created_at` is fixed at 1 and the title follows from the id, so two chats built here differ
// just by id, `updated_at` and messages.
json chat_arg(const std::string& id, std::uint64_t updated, json messages = json::array({{{"role", "user"}}})) {
  return {{"id", id}, {"title", "title " + id}, {"host", "10.0.0.1"}, {"created_at", 1}, {"updated_at", updated},
          {"messages", std::move(messages)}};
}

// Built through the real decoder, so tests start from a value the store could have received. The
// check is an EXPECT because ASSERT needs a function that returns void.
ChatData chat(const std::string& id, std::uint64_t updated) {
  auto decoded = decode_chat_data(chat_arg(id, updated).dump());
  EXPECT_TRUE(decoded.ok());
  return std::move(*decoded);
}

// The stored text of a chat, used to compare whole chats as strings and to plant files.
std::string compact(const ChatData& c) { return chat_data_json(c).value(); }

std::vector<std::string> ids_of(const std::vector<ChatMeta>& list) {
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m.id);
  return ids;
}

// The mask keeps the permission bits along with setuid, setgid and sticky, and drops the file
// type, so a result can be compared with a plain 0600 or 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

ipc::CommandTable history_table() {
  ipc::CommandTable t;
  add_history_commands(t);
  return t;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own empty home.
// `dir()` just computes the path; the folder does not exist until a save or a planted file creates
// it.
class ChatStore : public ::testing::Test {
 protected:
  testing::TempHome home;
  fs::path dir() const { return home.data_dir() / "ai-chats"; }
  fs::path index_path() const { return dir() / "_index.json"; }

  // A chat file as an earlier run left it.
  void put_gz(const std::string& file, const std::string& json_text) {
    testing::write_file(dir() / file, gzip_compress(json_text).value());
  }
  // Neither helper touches the index, so a planted chat stays unlisted until a rebuild finds it.
  void put_plain(const std::string& file, const std::string& json_text) { testing::write_file(dir() / file, json_text); }
  // Parses the file itself instead of calling `load_chat_index`, so the check does not rest on the
  // code under test. Malformed text or a record without an id throws and fails the test.
  std::vector<std::string> index_ids() {
    auto parsed = json::parse(testing::read_file(index_path()));
    std::vector<std::string> ids;
    for (const auto& m : parsed) ids.push_back(m.at("id").get<std::string>());
    return ids;
  }
};

// ---- ids ----

TEST_F(ChatStore, IdRuleDecidesWhatEveryCommandAccepts) {
  struct Case {
    std::string id;
    bool valid;
  };
  // ASCII letters, digits, hyphen and underscore pass, up to 128 bytes. Dots, slashes, spaces,
  // line feeds and non-ASCII bytes are refused, which keeps an id from naming a path outside the
  // folder.
  const Case cases[] = {
      {std::string(128, 'a'), true},
      {"Ab-_09", true},
      {std::string(129, 'a'), false},
      {"", false},
      {"a.b", false},
      {"a/b", false},
      {"..", false},
      {"../escape", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"a\nb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_valid_chat_id(c.id), c.valid);
    // The chat is built with a good id that is overwritten afterwards, so the id under test
    // reaches `save_chat` directly.
    ChatData data = chat("placeholder", 1);
    data.meta.id = c.id;
    auto saved = save_chat(data);
    auto loaded = load_chat(c.id);
    if (c.valid) {
      ASSERT_TRUE(saved.ok()) << saved.error();
      EXPECT_TRUE(fs::exists(dir() / (c.id + ".json.gz")));
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      EXPECT_EQ(loaded->meta.id, c.id);
      EXPECT_TRUE(delete_chat(c.id).ok());
    } else {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error(), "Invalid chat id");
      // Load gives a refused id the same answer as an absent chat, while save and delete name the
      // id as the problem.
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error(), "Chat not found");
      auto deleted = delete_chat(c.id);
      ASSERT_FALSE(deleted.ok());
      EXPECT_EQ(deleted.error(), "Invalid chat id");
    }
  }
  // Nothing a refused id named was written anywhere under the home folder.
  for (const auto& e : fs::recursive_directory_iterator(home.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find("escape"), std::string::npos) << e.path();
  }
  // This is where `../escape` would land if it were joined to the chat folder unchecked.
  EXPECT_FALSE(fs::exists(home.data_dir() / "escape.json.gz"));
}

// ---- chat file format ----

// The stored bytes are zlib's level-1 raw deflate behind the fixed gzip header, as an
// independent zlib binding produces them.
TEST_F(ChatStore, GzipFileIsZlibLevelOneBehindTheFixedHeader) {
  json messages = json::array();
  // The numbers vary from line to line, and the text mixes Korean, a tab and quotes, so the data
  // has both escapes and multi-byte characters and does not shrink to a trivial stream.
  for (int i = 0; i < 3000; ++i) {
    messages.push_back({{"role", i % 2 ? "assistant" : "user"},
                        {"content", "line " + std::to_string(i) + " load " + std::to_string(i * i % 9973) +
                                        " 서버 상태를 확인합니다 \t\"quoted\""}});
  }
  auto decoded = decode_chat_data(chat_arg("big", 5, messages).dump());
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_TRUE(save_chat(*decoded).ok());
  const std::string plain = compact(*decoded);
  ASSERT_GT(plain.size(), 200'000u);  // several deflate blocks

  // The window value -15 makes zlib emit raw deflate with no header of its own, so the script can
  // add the gzip header and the trailer of CRC and length, both little-endian. The time field in
  // the header is zero, so equal content gives equal bytes.
  const std::string script =
      "import sys, zlib, struct\n"
      "data = sys.stdin.buffer.read()\n"
      "c = zlib.compressobj(1, zlib.DEFLATED, -15)\n"
      "body = c.compress(data) + c.flush()\n"
      "head = bytes([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 4, 0xff])\n"
      "tail = struct.pack('<II', zlib.crc32(data) & 0xffffffff, len(data) & 0xffffffff)\n"
      "sys.stdout.write((head + body + tail).hex())\n";
  // A missing interpreter fails the test instead of skipping it, so the format check cannot drop
  // out unnoticed.
  ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "python3 is the oracle of this test";
  const auto oracle = testing::run_process({"/usr/bin/python3", "-c", script}, plain);
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;

  const std::string stored = testing::read_file(dir() / "big.json.gz");
  std::string stored_hex;
  // The loop variable is unsigned so that bytes from 0x80 up print as two hex digits and not as
  // negative numbers where `char` is signed.
  for (unsigned char b : stored) stored_hex += fmt::format("{:02x}", b);
  EXPECT_EQ(stored_hex, oracle.out);
  EXPECT_EQ(gzip_decompress(stored).value(), plain);
}

// What the page sends comes back with the same content, members in the stored order,
// "logs" only when it holds something, and nothing else at the top level.
TEST_F(ChatStore, SavedChatLoadsBackInStoredOrder) {
  struct Case {
    const char* name;
    json chat;
    std::string answer;
  };
  // The expected order starts with `id`, while `nlohmann::json` keeps object keys sorted and so
  // holds `created_at` first. The answers can match only if the store writes its own member order.
  const std::string head = R"({"id":"c1","title":"T","host":"","created_at":3,"updated_at":4,)";
  const Case cases[] = {
      {"without logs",
       {{"updated_at", 4}, {"messages", json::array({1, "two"})}, {"host", ""}, {"id", "c1"}, {"created_at", 3},
        {"title", "T"}},
       head + R"("messages":[1,"two"]})"},
      {"logs null", json::parse(R"({"id":"c1","title":"T","host":"","created_at":3,"updated_at":4,
                                     "messages":[],"logs":null})"),
       head + R"("messages":[]})"},
      {"logs kept, nested keys in byte order",
       json::parse(R"({"id":"c1","title":"T","host":"","created_at":3,"updated_at":4,
                       "messages":{"z":1,"a":{"y":null,"b":[true,1.5]}},"logs":[{"k":"v","e":-2}]})"),
       head + R"("messages":{"a":{"b":[true,1.5],"y":null},"z":1},"logs":[{"e":-2,"k":"v"}]})"},
      {"other members dropped",
       json::parse(R"({"id":"c1","title":"T","host":"","created_at":3,"updated_at":4,"messages":"x",
                       "pinned":true,"extra":{"a":1}})"),
       head + R"("messages":"x"})"},
  };
  testing::CommandHarness h(history_table());
  // The cases share the id `c1`, so each save replaces the one before. The last case has no logs
  // and would show it if those of the third had survived.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved = h.call("save_ai_chat", {{"chat", c.chat}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.text, "null");
    const auto loaded = h.call("load_ai_chat", {{"id", "c1"}});
    ASSERT_TRUE(loaded.ok) << loaded.text;
    // Compared as text, since parsing would hide a wrong member order. The check after it shows
    // that the file holds the very same text.
    EXPECT_EQ(loaded.text, c.answer);
    EXPECT_EQ(gzip_decompress(testing::read_file(dir() / "c1.json.gz")).value(), c.answer);
  }
}

TEST_F(ChatStore, DecodingNamesWhatIsWrongWithAChat) {
  struct Case {
    const char* text;
    std::string error;
  };
  // Timestamps must be unsigned integers, so -1 and 2.5 fail with different messages. A repeated
  // member is an error even for the optional `logs`. `messages` may hold any JSON value, but 1e999
  // does not fit a double and fails the whole chat.
  const Case cases[] = {
      {R"({"id":"a","title":"t","host":"h","created_at":1,"updated_at":2})", "missing field `messages`"},
      {R"({"title":"t","host":"h","created_at":1,"updated_at":2,"messages":[]})", "missing field `id`"},
      {R"({"id":"a","title":"t","host":"h","created_at":-1,"updated_at":2,"messages":[]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"a","title":"t","host":"h","created_at":1,"updated_at":2.5,"messages":[]})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"id":"a","title":7,"host":"h","created_at":1,"updated_at":2,"messages":[]})",
       "invalid type: integer `7`, expected a string"},
      {R"({"id":"a","id":"b","title":"t","host":"h","created_at":1,"updated_at":2,"messages":[]})",
       "duplicate field `id`"},
      {R"({"id":"a","title":"t","host":"h","created_at":1,"updated_at":2,"messages":[],"logs":1,"logs":2})",
       "duplicate field `logs`"},
      {R"(["a","t","h",1,2,[]])", "invalid type: sequence, expected struct ChatData"},
      {R"({"id":"a","title":"t","host":"h","created_at":1,"updated_at":2,"messages":[1e999]})",
       "number out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_chat_data(c.text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), c.error);
  }

  // The command answers with the argument reader's frame around the same message.
  testing::CommandHarness h(history_table());
  json missing = chat_arg("a", 1);
  missing.erase("messages");
  const auto a = h.call("save_ai_chat", {{"chat", missing}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.message(), "invalid args `chat` for command `save_ai_chat`: missing field `messages`");
  // The arguments are refused before the store is touched, so not even the folder was created.
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(ChatStore, UnreadableChatFileLoadsAsNotFoundWithoutFallingBackToThePlainFile) {
  const std::string good = compact(chat("c", 1));
  std::string cut = gzip_compress(good).value();
  // Drops the last four bytes, which are the length field of the gzip trailer. The compressed data
  // is still whole, yet the file counts as unreadable.
  cut.resize(cut.size() - 4);
  std::string bad_crc = gzip_compress(good).value();
  // The trailer is four bytes of CRC followed by four of length, so `size() - 8` is the first CRC
  // byte. Flipping one bit there leaves the data intact and the checksum wrong.
  bad_crc[bad_crc.size() - 8] ^= 0x01;
  struct Case {
    const char* name;
    std::string gz;  // the gz file's bytes
  };
  const Case cases[] = {
      {"cut short", cut},
      {"wrong checksum", bad_crc},
      {"not gzip", good},
      {"empty", ""},
      {"not json inside", gzip_compress("{\"id\":").value()},
      {"not a chat inside", gzip_compress(R"({"id":"c"})").value()},
      {"not UTF-8 inside", gzip_compress(R"({"id":"c)" "\xff" R"(","title":"","host":"","created_at":1,)"
                                         R"("updated_at":1,"messages":[]})")
                               .value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir() / "c.json.gz", c.gz);
    // A good plain file lies beside each bad gzip file. If load fell back to it, the call would
    // succeed and the test would fail.
    put_plain("c.json", good);
    EXPECT_FALSE(read_chat_file(dir() / "c.json.gz").has_value());
    auto loaded = load_chat("c");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), "Chat not found");
  }
  // Without the gz file the plain one is read.
  fs::remove(dir() / "c.json.gz");
  auto loaded = load_chat("c");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(compact(*loaded), good);
}

TEST_F(ChatStore, ReadsGzipWithHeaderFieldsAndTrailingBytes) {
  const std::string good = compact(chat("c", 1));
  const std::string ours = gzip_compress(good).value();
  // FNAME set, a modification time and another operating system; then a byte after
  // the member.
  std::string other("\x1f\x8b\x08\x08\x11\x22\x33\x44\x00\x03", 10);
  other += std::string("c.json") + '\0';
  // Skips the ten header bytes of our own output and keeps the deflate data and trailer, which now
  // follow the foreign header and its zero-terminated file name.
  other += ours.substr(10);
  other += "\n";
  testing::write_file(dir() / "c.json.gz", other);
  auto read = read_chat_file(dir() / "c.json.gz");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(compact(*read), good);
  // Only the extension "gz" means gzip: the same bytes under another name are text.
  testing::write_file(dir() / "c.json.GZ", ours);
  // Read as text, the gzip bytes are not a chat, so nothing comes back.
  EXPECT_FALSE(read_chat_file(dir() / "c.json.GZ").has_value());
}

TEST_F(ChatStore, SaveReplacesThePlainFile) {
  put_plain("c.json", compact(chat("c", 1)));
  ASSERT_EQ(load_chat("c")->meta.updated_at, 1u);
  ASSERT_TRUE(save_chat(chat("c", 2)).ok());
  // A plain file left beside the new one would be listed as a second copy of the chat at the next
  // index rebuild.
  EXPECT_FALSE(fs::exists(dir() / "c.json"));
  EXPECT_TRUE(fs::exists(dir() / "c.json.gz"));
  EXPECT_EQ(load_chat("c")->meta.updated_at, 2u);
}

TEST_F(ChatStore, FilesArePrivateAndNoTemporaryStays) {
  ASSERT_TRUE(save_chat(chat("a", 1)).ok());
  // The second save replaces existing files, so the modes below are checked after a replacement
  // and not just after a first write.
  ASSERT_TRUE(save_chat(chat("a", 2)).ok());
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(dir() / "a.json.gz"), 0600u);
  EXPECT_EQ(mode_of(index_path()), 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The full folder listing is compared, so a leftover temporary file under any name would show up
  // here.
  EXPECT_EQ(names, (std::vector<std::string>{"_index.json", "a.json.gz"}));
}

// ---- index and list ----

TEST_F(ChatStore, IndexIsWrittenIndentedInFieldOrder) {
  ASSERT_TRUE(save_chat(chat("a", 9)).ok());
  // The index holds the five metadata fields without the messages, and the file ends right after
  // the bracket with no line feed.
  EXPECT_EQ(testing::read_file(index_path()),
            "[\n"
            "  {\n"
            "    \"id\": \"a\",\n"
            "    \"title\": \"title a\",\n"
            "    \"host\": \"10.0.0.1\",\n"
            "    \"created_at\": 1,\n"
            "    \"updated_at\": 9\n"
            "  }\n"
            "]");
  ASSERT_TRUE(delete_chat("a").ok());
  EXPECT_EQ(testing::read_file(index_path()), "[]");
}

TEST_F(ChatStore, OneBadIndexRecordEmptiesTheIndex) {
  const std::string rec = R"({"id":"a","title":"t","host":"h","created_at":1,"updated_at":2})";
  struct Case {
    std::string text;
    std::size_t entries;
  };
  // Repeated records and unknown members are accepted. A missing field, a repeated key, a negative
  // number or 2.0 in place of an integer discards the good record `a` along with the bad one. The
  // listing then sees an empty index and rebuilds it from the files.
  const Case cases[] = {
      {"[" + rec + "," + rec + "]", 2},
      {R"([{"id":"a","title":"t","host":"h","created_at":1,"updated_at":2,"starred":true}])", 1},
      {"[" + rec + R"(,{"id":"b","title":"t","host":"h","created_at":1}])", 0},
      {"[" + rec + R"(,{"id":"b","id":"c","title":"t","host":"h","created_at":1,"updated_at":2}])", 0},
      {"[" + rec + R"(,{"id":"b","title":"t","host":"h","created_at":-1,"updated_at":2}])", 0},
      {"[" + rec + R"(,{"id":"b","title":"t","host":"h","created_at":1,"updated_at":2.0}])", 0},
      {"[" + rec + ",", 0},
      {rec, 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::write_file(index_path(), c.text);
    EXPECT_EQ(load_chat_index().size(), c.entries);
  }
  fs::remove(index_path());
  EXPECT_TRUE(load_chat_index().empty());
}

TEST_F(ChatStore, ListSortsTheIndexNewestFirstKeepingTiesAndLeavesItAlone) {
  const std::string index =
      R"([{"id":"a","title":"","host":"","created_at":0,"updated_at":5},)"
      R"({"id":"b","title":"","host":"","created_at":0,"updated_at":9},)"
      R"({"id":"c","title":"","host":"","created_at":0,"updated_at":5},)"
      R"({"id":"d","title":"","host":"","created_at":0,"updated_at":1}])";
  testing::write_file(index_path(), index);
  put_gz("unindexed.json.gz", compact(chat("unindexed", 100)));
  // `a` and `c` both have 5 and keep their index order behind `b` with 9. The unindexed chat has
  // 100 and would come first, but a non-empty index is taken as the full list.
  EXPECT_EQ(ids_of(list_chats()), (std::vector<std::string>{"b", "a", "c", "d"}));
  // The order is made for the answer alone; the file keeps its own.
  EXPECT_EQ(testing::read_file(index_path()), index);
}

TEST_F(ChatStore, EmptyIndexIsRebuiltFromTheChatFiles) {
  put_gz("a.json.gz", compact(chat("a", 10)));
  put_gz("b.json.gz", compact(chat("b", 30)));
  put_plain("c.json", compact(chat("c", 20)));
  // Listed by the id inside, not by the file name.
  put_gz("file-name.json.gz", compact(chat("inner", 25)));
  // A chat with both files is listed twice.
  put_gz("d.json.gz", compact(chat("d", 5)));
  put_plain("d.json", compact(chat("d", 4)));
  // Skipped: unreadable chats, other extensions, and what a crashed save left behind.
  put_gz("broken.json.gz", "{");
  testing::write_file(dir() / "broken2.json.gz", "not gzip");
  put_plain("notes.txt", compact(chat("txt", 99)));
  const std::string leftover = ".e.json.gz.0b7e2d4c-3f1a-4c5e-9d2b-7a6f8e9c1d2e.tmp";
  // Asks the atomic writer itself whether it would use such a name, so a change in its naming
  // scheme fails here rather than leaving the skip untested.
  ASSERT_TRUE(core::is_atomic_temporary_name(leftover));
  put_gz(leftover, compact(chat("e", 98)));
  const std::string leftover_index = "._index.json.0b7e2d4c-3f1a-4c5e-9d2b-7a6f8e9c1d2f.tmp";
  ASSERT_TRUE(core::is_atomic_temporary_name(leftover_index));
  put_plain(leftover_index, compact(chat("f", 97)));

  // Newest first by `updated_at`: 30, 25, 20, 10, 5, 4. The last two are the gzip and the plain
  // file of `d`.
  const std::vector<std::string> expected = {"b", "inner", "c", "a", "d", "d"};
  for (const char* index : {"", "[]"}) {
    SCOPED_TRACE(index);
    // The empty string stands for no index file at all. Both starting points have to trigger the
    // rebuild, and the second round overwrites the index that the first one wrote.
    if (*index) {
      testing::write_file(index_path(), index);
    } else {
      fs::remove(index_path());
    }
    EXPECT_EQ(ids_of(list_chats()), expected);
    // The rebuilt list is also written back, in the same sorted order.
    EXPECT_EQ(index_ids(), expected);
  }
}

// A rebuild needs an empty index, so chat files from before stay hidden as long as one newer entry
// exists.
TEST_F(ChatStore, IndexStaysTheListUntilItIsEmptyAgain) {
  put_gz("old1.json.gz", compact(chat("old1", 1)));
  put_gz("old2.json.gz", compact(chat("old2", 2)));
  // A save with no index writes an index of that chat alone.
  ASSERT_TRUE(save_chat(chat("new", 3)).ok());
  EXPECT_EQ(index_ids(), (std::vector<std::string>{"new"}));
  EXPECT_EQ(ids_of(list_chats()), (std::vector<std::string>{"new"}));
  // Its deletion empties the index, and the next listing finds the files again.
  ASSERT_TRUE(delete_chat("new").ok());
  EXPECT_EQ(ids_of(list_chats()), (std::vector<std::string>{"old2", "old1"}));
}

TEST_F(ChatStore, SaveReplacesTheFirstEntryWithItsIdOrAppends) {
  testing::write_file(index_path(),
                      R"([{"id":"x","title":"old","host":"","created_at":0,"updated_at":1},)"
                      R"({"id":"y","title":"","host":"","created_at":0,"updated_at":2},)"
                      R"({"id":"x","title":"dup","host":"","created_at":0,"updated_at":3}])");
  ASSERT_TRUE(save_chat(chat("x", 7)).ok());
  ASSERT_TRUE(save_chat(chat("z", 8)).ok());
  const auto index = load_chat_index();
  // Three entries plus one: `x` is replaced in place at position 0 and `z` is appended. The second
  // `x` entry stays, because a save stops at the first match.
  ASSERT_EQ(index.size(), 4u);
  EXPECT_EQ(index[0], chat("x", 7).meta);
  EXPECT_EQ(index[1].id, "y");
  EXPECT_EQ(index[2].title, "dup");
  EXPECT_EQ(index[3], chat("z", 8).meta);
}

TEST_F(ChatStore, DeleteRemovesBothFilesAndEveryEntryWithTheId) {
  put_gz("x.json.gz", compact(chat("x", 1)));
  put_plain("x.json", compact(chat("x", 1)));
  testing::write_file(index_path(),
                      R"([{"id":"x","title":"","host":"","created_at":0,"updated_at":1},)"
                      R"({"id":"y","title":"","host":"","created_at":0,"updated_at":2},)"
                      R"({"id":"x","title":"","host":"","created_at":0,"updated_at":3}])");
  // Unlike a save, a delete takes out the duplicates too: both entries for `x` go and `y` remains.
  ASSERT_TRUE(delete_chat("x").ok());
  EXPECT_FALSE(fs::exists(dir() / "x.json.gz"));
  EXPECT_FALSE(fs::exists(dir() / "x.json"));
  EXPECT_EQ(index_ids(), (std::vector<std::string>{"y"}));

  // An id with no file and no entry still writes the index.
  fs::remove(index_path());
  ASSERT_TRUE(delete_chat("never").ok());
  EXPECT_EQ(testing::read_file(index_path()), "[]");
}

TEST_F(ChatStore, WithoutTheFolderListIsEmptyDeleteFailsAndNothingIsCreated) {
  EXPECT_TRUE(list_chats().empty());
  auto deleted = delete_chat("x");
  ASSERT_FALSE(deleted.ok());
  // Saving a chat creates the folder, but deleting one or writing the index alone does not, so
  // both fail here with the missing-folder error.
  EXPECT_EQ(deleted.error(), std::strerror(ENOENT));
  EXPECT_FALSE(save_chat_index({chat("x", 1).meta}).ok());
  EXPECT_FALSE(fs::exists(home.data_dir()));
  auto loaded = load_chat("x");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "Chat not found");
}

TEST_F(ChatStore, IndexWriteFailureFailsSaveAndDeleteButNotList) {
  // A folder standing at the index's name: it reads as no index and cannot be replaced.
  fs::create_directories(index_path());
  auto saved = save_chat(chat("a", 1));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), std::strerror(EISDIR));
  // The chat file was written all the same.
  ASSERT_TRUE(load_chat("a").ok());
  // The directory reads as an empty index, so the list is built from the files. The failure to
  // write it back is not reported to the caller.
  EXPECT_EQ(ids_of(list_chats()), (std::vector<std::string>{"a"}));
  auto deleted = delete_chat("a");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), std::strerror(EISDIR));
  // Delete also handles the chat file before the index, so the file is gone although the call
  // failed.
  EXPECT_FALSE(fs::exists(dir() / "a.json.gz"));
}

TEST_F(ChatStore, FileRemovalFailureFailsDeleteAtOnce) {
  // A folder at the gzip name cannot be unlinked as a file, which makes the first removal fail.
  fs::create_directories(dir() / "x.json.gz" / "inside");
  put_plain("x.json", compact(chat("x", 1)));
  auto deleted = delete_chat("x");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), std::strerror(EISDIR));
  // The gzip file is removed first, and its failure ends the call: the plain file survives and no
  // index is written.
  EXPECT_TRUE(fs::exists(dir() / "x.json"));
  EXPECT_FALSE(fs::exists(index_path()));
}

// Saves and deletes from many threads at once: each read-change-write of the index
// holds the store's lock, so no thread's entry is lost to another's.
TEST_F(ChatStore, ConcurrentChangesLoseNoIndexEntry) {
  constexpr int kThreads = 6;
  constexpr int kEach = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(save_chat(chat(id, static_cast<std::uint64_t>(t * kEach + i))).ok());
        // The short-lived chats mix removals with the other threads' additions, so a stale index
        // written back could drop a kept entry or revive a deleted one.
        EXPECT_TRUE(save_chat(chat("gone" + id, 0)).ok());
        EXPECT_TRUE(delete_chat("gone" + id).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto ids = index_ids();
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) expected.push_back("t" + std::to_string(t) + "-" + std::to_string(i));
  }
  std::sort(expected.begin(), expected.end());
  // Both lists are sorted because the order of the entries depends on how the threads interleave.
  // The 6 threads keep 4 chats each, so 24 ids must remain.
  EXPECT_EQ(ids, expected);
}

TEST_F(ChatStore, CommandsAnswerListLoadAndDelete) {
  testing::CommandHarness h(history_table());
  // Listing works before the chat folder exists and answers an empty array, not an error.
  EXPECT_EQ(h.call("list_ai_chats").text, "[]");
  ASSERT_TRUE(h.call("save_ai_chat", {{"chat", chat_arg("a", 1)}}).ok);
  ASSERT_TRUE(h.call("save_ai_chat", {{"chat", chat_arg("b", 2)}}).ok);
  const auto list = h.call("list_ai_chats");
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.text,
            R"([{"id":"b","title":"title b","host":"10.0.0.1","created_at":1,"updated_at":2},)"
            R"({"id":"a","title":"title a","host":"10.0.0.1","created_at":1,"updated_at":1}])");
  EXPECT_EQ(h.call("delete_ai_chat", {{"id", "a"}}).text, "null");
  const auto gone = h.call("load_ai_chat", {{"id", "a"}});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.message(), "Chat not found");
  // Chat `b` does exist, so the refusal comes from the form of the id and not from a missing file.
  const auto refused = h.call("delete_ai_chat", {{"id", "../b"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message(), "Invalid chat id");
}

// The id and title are logged before they are checked: a line feed in them stays
// inside the one line.
TEST_F(ChatStore, LoggedIdsAndTitlesCannotStartLinesOfTheirOwn) {
  auto lines = std::make_shared<testing::LogLines>();
  // The logger is shared by the whole process, so a sink left by earlier code is cleared before
  // this one goes in.
  log::reset_for_tests();
  ASSERT_TRUE(log::install_sink(lines));
  ChatData forged = chat("x", 1);
  forged.meta.id = "x\n[2020-01-01 00:00:00.000 INFO tidewell_lib] forged";
  forged.meta.title = "t\r\nline";
  EXPECT_FALSE(save_chat(forged).ok());
  EXPECT_FALSE(load_chat(forged.meta.id).ok());
  const auto all = lines->all();
  // Reset ahead of the assertions, since a failing ASSERT leaves the function and would keep the
  // test's sink installed.
  log::reset_for_tests();
  // One line from the save and one from the load, though both calls were refused.
  ASSERT_EQ(all.size(), 2u);
  for (const auto& line : all) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_NE(line.find("[ai:chats]"), std::string::npos) << line;
  }
  // In the raw string, `\n` is a backslash and a letter, so this looks for the escaped form in the
  // log and not for a real line feed.
  EXPECT_NE(all[0].find(R"(save_ai_chat: id=x\n[2020)"), std::string::npos) << all[0];
  EXPECT_NE(all[0].find(R"(title=t\r\nline msgs_count=1)"), std::string::npos) << all[0];
}

}  // namespace
}  // namespace halvane::ai
