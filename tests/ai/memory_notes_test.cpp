/*
 * Checks the per-host notes kept as text files, first through the functions that name, save and
 * load them and then through the two commands. A host becomes a file name by replacing characters,
 * so several hosts can end at one file. A save writes the last 4096 bytes at most and replaces
 * what was there; a load returns the text, or "" when there is none to give. The file tests run in
 * a temporary home of their own, so no note carries over from one to the next.
 */
#include "ai/memory_notes.h"

#include "ai/history_commands.h"
#include "app/command_call.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace halvane::ai {
namespace {

namespace fs = std::filesystem;

// The framework builds a new fixture for each test, and with it a new home. dir() just computes
// the path: the folder is not there until a save or the test itself makes it, which some tests
// rely on.
class MemoryNotes : public ::testing::Test {
 protected:
  testing::TempHome home;
  fs::path dir() const { return home.data_dir() / "ai-memory"; }
};

TEST(MemoryFileName, KeepsLettersDigitsDotsAndHyphensAndMapsEveryOtherCharacter) {
  struct Case {
    std::string host;
    std::string name;
  };
  // One underscore replaces one character, not one byte: the three Hangul syllables take nine
  // bytes and give three. In the "caf" row the accented letter becomes an underscore and the real
  // underscore stays, hence two. Dots survive, but without slashes "../.." is an ordinary file
  // name.
  const Case cases[] = {
      {"192.168.0.10", "192.168.0.10"},
      {"web-01.Example.com", "web-01.Example.com"},
      {"host:22", "host_22"},
      {"a/b", "a_b"},
      {"user@host", "user_host"},
      {"a b", "a_b"},
      {"서버명", "___"},
      {"caf\xc3\xa9_x", "caf__x"},
      {"../..", ".._.."},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(memory_file_name(c.host), c.name);
  }
}

// The mapping cannot be undone. "db:1", "db/1" and "db 1" all become "db_1" and share one note,
// while the hyphen in "db-1" is kept and names another file.
TEST_F(MemoryNotes, NoteLivesInItsFileAndHostsDifferingInMappedCharactersShareIt) {
  ASSERT_TRUE(save_memory_note("10.0.0.5", "disk is small").ok());
  EXPECT_EQ(testing::read_file(dir() / "10.0.0.5.txt"), "disk is small");
  ASSERT_TRUE(save_memory_note("db:1", "colon").ok());
  EXPECT_EQ(load_memory_note("db/1"), "colon");
  EXPECT_EQ(load_memory_note("db 1"), "colon");
  EXPECT_EQ(load_memory_note("db-1"), "");
  // A host cannot name a file outside the folder.
  ASSERT_TRUE(save_memory_note("../../outside", "x").ok());
  EXPECT_TRUE(fs::exists(dir() / ".._.._outside.txt"));
  EXPECT_FALSE(fs::exists(home.path() / "outside.txt"));
}

// The start of a long text is dropped. For 5000 bytes the cut is at 5000 - 4096 = 904; inside a
// character it moves forward to 906, so 4094 bytes are stored and never more than the limit.
TEST_F(MemoryNotes, KeepsOnlyTheTailThatFitsStartingOnACharacter) {
  const std::string three = "\xea\xb0\x80";  // one three-byte character
  // Offset 904 of 5000 bytes falls on the second byte of a character at 903.
  const std::string split = std::string(903, 'a') + three + std::string(5000 - 906, 'b');
  struct Case {
    const char* name;
    std::string content;
    std::string stored;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"exactly the limit", std::string(4096, 'x'), std::string(4096, 'x')},
      {"one byte over", "F" + std::string(4096, 'x'), std::string(4096, 'x')},
      {"cut inside a character", split, std::string(5000 - 906, 'b')},
      {"cut on a character", std::string(904, 'a') + three + std::string(5000 - 907, 'b'),
       three + std::string(5000 - 907, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the table itself: a row must expect a shorter text exactly when its content is over
    // the limit.
    ASSERT_EQ(c.content.size() > 4096, c.content.size() != c.stored.size());
    ASSERT_TRUE(save_memory_note("h", c.content).ok());
    EXPECT_EQ(testing::read_file(dir() / "h.txt"), c.stored);
    EXPECT_EQ(load_memory_note("h"), c.stored);
  }
}

TEST_F(MemoryNotes, LoadAnswersEmptyWhenThereIsNoUsableNote) {
  EXPECT_EQ(load_memory_note("never-saved"), "");
  EXPECT_EQ(load_memory_note(""), "");
  // Loading must not create the data folder as a side effect.
  EXPECT_FALSE(fs::exists(home.data_dir()));

  // The single byte 0xE9 at the end is not valid UTF-8, and the whole note then reads as empty,
  // not just the bad part.
  testing::write_file(dir() / "latin1.txt", "caf\xe9");
  EXPECT_EQ(load_memory_note("latin1"), "");
  fs::create_directories(dir() / "folder.txt");
  EXPECT_EQ(load_memory_note("folder"), "");
}

TEST_F(MemoryNotes, SaveRefusesAnEmptyHostAndReportsFileErrors) {
  auto empty = save_memory_note("", "x");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Empty host");
  // The empty host is refused before the folder is made.
  EXPECT_FALSE(fs::exists(home.data_dir()));

  // A file standing where the folder should be.
  testing::write_file(dir(), "");
  auto blocked = save_memory_note("h", "x");
  ASSERT_FALSE(blocked.ok());
  EXPECT_FALSE(blocked.error().empty());
  // Clears the path so that the next step can create a real folder there.
  fs::remove(dir());

  // A folder at the note's name: the write fails and reports it.
  fs::create_directories(dir() / "h.txt");
  EXPECT_FALSE(save_memory_note("h", "x").ok());
}

// The second note is shorter than the first, so a write that did not truncate would leave old
// bytes behind it.
TEST_F(MemoryNotes, SaveReplacesTheWholeNotePrivately) {
  ASSERT_TRUE(save_memory_note("h", std::string(3000, 'x')).ok());
  ASSERT_TRUE(save_memory_note("h", "short").ok());
  EXPECT_EQ(testing::read_file(dir() / "h.txt"), "short");
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  // The mask covers the special bits as well as the permissions, so the mode must match exactly.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir() / "h.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The listing shows that a save leaves no helper file next to the note.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"h.txt"});
}

TEST_F(MemoryNotes, CommandsSaveAndLoad) {
  ipc::CommandTable table;
  add_history_commands(table);
  testing::CommandHarness h(std::move(table));
  const auto saved = h.call("save_ai_memory", {{"host", "web:8080"}, {"content", "nginx 1.24"}});
  ASSERT_TRUE(saved.ok) << saved.text;
  // A successful save has no value to return, which the command answers as JSON null.
  EXPECT_EQ(saved.text, "null");
  EXPECT_EQ(h.call("load_ai_memory", {{"host", "web/8080"}}).text, "\"nginx 1.24\"");
  // An empty host is an ordinary empty answer when loading but an error when saving.
  EXPECT_EQ(h.call("load_ai_memory", {{"host", ""}}).text, "\"\"");
  const auto empty = h.call("save_ai_memory", {{"host", ""}, {"content", "x"}});
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.message(), "Empty host");
  const auto missing = h.call("save_ai_memory", {{"host", "h"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.message(),
            "invalid args `content` for command `save_ai_memory`: command save_ai_memory missing required key content");
}

}  // namespace
}  // namespace halvane::ai
