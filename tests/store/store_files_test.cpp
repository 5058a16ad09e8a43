/*
 * Checks how JSON values are saved as encrypted envelope files in the data folder and loaded
 * again. Most tests pass a folder and a key source, with a fixed key from the fixture, so they can
 * seal or open a file themselves and look at one half of the round trip. The overloads that take
 * just a name work in the profile's own folder with the process-wide key. Error texts are compared
 * whole, since users see them. The last test covers the mutex kept for each file name and touches
 * no file.
 */
#include "store/store_files.h"

#include "store/envelope.h"
#include "store_test_support.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>

namespace halvane::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Bytes;
using testing::text_of;

class StoreFiles : public ::testing::Test {
 protected:
  testing::ScopedHome home;
  fs::path data_dir() const { return home.home / ".tidewell"; }

  // The bytes after 1, 2, 3 are zero. The key sits in an outcome because a key source may also
  // answer an error, as the failed-save test does.
  StorageKeyOutcome key_{StorageKey(std::array<std::uint8_t, 32>{1, 2, 3})};
  // The return type is spelled out so that the lambda answers a reference to key_ and not a copy.
  // The source points into the fixture and must not outlive it.
  StorageKeySource key() {
    return [this]() -> const StorageKeyOutcome& { return key_; };
  }
  // Opens the file without load_store_json, so the stored text can be compared byte for byte. A
  // file that does not open is recorded as a failure and gives an empty string.
  std::string plaintext_of(const std::string& name) {
    auto opened = decrypt_envelope(*key_, testing::read_raw(data_dir() / name));
    EXPECT_TRUE(opened) << opened.error();
    return opened ? text_of(*opened) : "";
  }
};

TEST_F(StoreFiles, DataFolderIsTidewellInTheProfile) { EXPECT_EQ(app_data_dir(), home.home / ".tidewell"); }

TEST_F(StoreFiles, AMissingFileIsAnEmptyObjectAndCreatesNothing) {
  auto r = load_store_json("ssh_keys.enc");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::object());
  EXPECT_TRUE(fs::is_empty(home.home));
  EXPECT_FALSE(fs::exists(home.data_home)) << "no storage or data-protection key was made";
}

TEST_F(StoreFiles, ReadFailuresAnswerTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string text;
  };
  // The planter keeps a view, not a copy, of the text. That works for the string literals below; a
  // temporary std::string would be gone when the planter runs.
  auto sealed_text = [this](std::string_view text) {
    return [this, text](const fs::path& p) { testing::write_raw(p, *seal_envelope(*key_, as_bytes(text))); };
  };
  // Columns count up to the offending byte. In "not json" the n could begin null, so the o in
  // column 2 is the error. The secret cut short has 42 characters, so its end is reported as
  // column 43; it also ends in words that look like a position, which must not be mistaken for the
  // parser's own. The tab follows [, a quote and 12 characters, hence column 15.
  const Case cases[] = {
      {"0 bytes", [](const fs::path& p) { testing::write_raw(p, {}); }, "Data too short"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "Is a directory"},
      {"noise", [](const fs::path& p) { testing::write_raw(p, Bytes(60, 7)); },
       "Decryption failed (wrong key or corrupted data)"},
      // Decrypted text is never quoted: these messages are logged and shown.
      {"not JSON", sealed_text("not json"), "syntax error while parsing value - invalid literal at line 1 column 2"},
      {"a secret cut short", sealed_text("{\"OpenAI\":\"sk-live-0123 at line 9 column 9"),
       "syntax error while parsing value - invalid string: missing closing quote at line 1 column 43"},
      {"a secret with a control character", sealed_text("[\"sk-live-0123\t\"]"),
       "syntax error while parsing value - invalid string: control character U+0009 (HT) must be escaped to \\u0009 "
       "or \\t at line 1 column 15"},
      {"not JSON from the first byte", sealed_text("]"),
       "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at line 1 column 1"},
      {"trailing text", sealed_text("{}\n x"),
       "syntax error while parsing value - invalid literal; expected end of input at line 2 column 2"},
      {"a number too large for a double", sealed_text("{\"n\":1e999}"), "number out of range"},
      {"empty plaintext", sealed_text(""),
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // The index comes from the element's address, so the loop has to bind by reference. The first
    // case becomes case0.enc, which the check after the loop reads again, so it must stay first.
    const std::string name = "case" + std::to_string(&c - cases) + ".enc";
    c.plant(data_dir() / name);
    auto r = load_store_json(data_dir(), key(), name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
  }
  // The process-wide helper reads a 0-byte file without a storage key.
  auto empty = load_store_json("case0.enc");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Data too short");
}

TEST_F(StoreFiles, SavesAnyJsonValueCompactWithKeysInByteOrder) {
  struct Case {
    std::string name;
    json value;
    std::string stored;
  };
  // Keys are added out of order to show that the order in the file comes from sorting: Z is 0x5A,
  // a is 0x61, b is 0x62 and é starts with 0xC3. The nested object is sorted too, and é is stored
  // as UTF-8 and not as an escape.
  json object;
  object["b"] = 2;
  object["a"] = 1;
  object["\xc3\xa9"] = 3;
  object["Z"] = json::array({json::object({{"y", nullptr}, {"x", true}})});
  const Case cases[] = {
      {"object", object, R"({"Z":[{"x":true,"y":null}],"a":1,"b":2,"é":3})"},
      {"array", json::array({3, "two", 1.5}), R"([3,"two",1.5])"},
      {"string", "plain \"text\"", R"("plain \"text\"")"},
      {"empty object", json::object(), "{}"},
  };
  for (const auto& c : cases) {
    const std::string name = c.name + ".enc";
    auto saved = save_store_json(data_dir(), key(), name, c.value);
    ASSERT_TRUE(saved) << c.name << ": " << saved.error();
    EXPECT_EQ(plaintext_of(name), c.stored) << c.name;
    auto loaded = load_store_json(data_dir(), key(), name);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, c.value) << c.name;
    EXPECT_EQ(testing::mode_of(data_dir() / name), 0600u);
  }
  EXPECT_EQ(testing::mode_of(data_dir()), 0700u);
  EXPECT_TRUE(testing::temp_files_below(data_dir()).empty());
}

TEST_F(StoreFiles, SaveCreatesMissingParentsAndReplacesWholeFiles) {
  const fs::path deep = home.home / "a" / "b" / ".tidewell";
  ASSERT_TRUE(save_store_json(deep, key(), "x.enc", json{{"v", 1}}));
  ::chmod((deep / "x.enc").c_str(), 0644);
  // The mode was loosened to 0644 just before, so 0600 afterwards shows that a save does not carry
  // over the old file's mode.
  ASSERT_TRUE(save_store_json(deep, key(), "x.enc", json{{"v", 2}}));
  // The extra parentheses are needed because the preprocessor would split the macro argument at
  // the comma inside the braces.
  EXPECT_EQ(*load_store_json(deep, key(), "x.enc"), (json{{"v", 2}}));
  EXPECT_EQ(testing::mode_of(deep / "x.enc"), 0600u) << "a replaced file is private again";
  EXPECT_EQ(testing::names_in(deep), std::vector<std::string>{"x.enc"});
}

TEST_F(StoreFiles, FailedSavesLeaveTheOldFileAlone) {
  ASSERT_TRUE(save_store_json(data_dir(), key(), "keep.enc", json{{"old", true}}));
  const Bytes before = testing::read_raw(data_dir() / "keep.enc");

  // Fails while the value is turned into text. Index 0 counts within the string value itself; in
  // the whole text the byte would be at index 8.
  auto not_utf8 = save_store_json(data_dir(), key(), "keep.enc", json{{"bad", "\xff"}});
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), "invalid UTF-8 byte at index 0: 0xFF");

  StorageKeyOutcome broken = core::err("The storage key file is damaged.");
  auto no_key = save_store_json(data_dir(), [&]() -> const StorageKeyOutcome& { return broken; }, "keep.enc",
                                json{{"new", true}});
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "The storage key file is damaged.");

  // The first three names would mean the folder itself or its parent, the other two contain a
  // separator.
  for (std::string name : {"", ".", "..", "../escape.enc", "sub/x.enc"}) {
    auto r = save_store_json(data_dir(), key(), name, json::object());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Invalid store file name: " + name);
  }
  // One comparison after all the failures: bad text, no key and bad names must each have left
  // these bytes as they were.
  EXPECT_EQ(testing::read_raw(data_dir() / "keep.enc"), before);
  EXPECT_EQ(testing::names_in(data_dir()), std::vector<std::string>{"keep.enc"});
  EXPECT_FALSE(fs::exists(home.home / "escape.enc"));
}

TEST_F(StoreFiles, TheProcessKeyRoundTrips) {
  ASSERT_TRUE(save_store_json("connector_token.enc", json{{"token", "t"}}));
  auto r = load_store_json("connector_token.enc");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"token", "t"}}));
  // The temporary from read_raw lives until the comparison is done, so the view into it stays
  // valid. Four bytes can be read because the file has just been loaded successfully.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(testing::read_raw(data_dir() / "connector_token.enc").data()), 4),
            "HVN2");
}

TEST(StoreFileLock, OneMutexPerFileName) {
  core::AsyncMutex& a = file_lock("ssh_keys.enc");
  EXPECT_EQ(&a, &file_lock("ssh_keys.enc"));
  EXPECT_NE(&a, &file_lock("ai_keys.enc"));
  // Stays held to the end of the test, so the same name must refuse a second lock while another
  // name still grants one.
  auto held = a.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(file_lock("ssh_keys.enc").try_lock());
  EXPECT_TRUE(file_lock("ai_keys.enc").try_lock());
}

}  // namespace
}  // namespace halvane::store
