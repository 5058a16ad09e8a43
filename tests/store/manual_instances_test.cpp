/*
 * Drives the save and load commands for a list of manually entered instances through the same
 * command interface a caller would use, and compares the exact JSON or error text that comes back.
 * Every test gets its own temporary home, so the data folder starts out absent and its later
 * presence shows what a command wrote. Saves go through the command and are then checked by
 * loading again or by opening the sealed file directly. Damaged files are planted behind the
 * command's back, because a save would refuse to produce them.
 */
#include "store/manual_instances.h"

#include "records_support.h"

#include <gtest/gtest.h>

namespace halvane::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ManualInstances : public ::testing::Test {
 protected:
  testing::TempHome home;
  testing::StoreCommands commands;
  // Computing the paths on demand creates nothing, which lets tests assert that the folder itself
  // is still absent.
  fs::path dir() const { return home.data_dir(); }
  fs::path file() const { return dir() / "manual_instances_v1.enc"; }
};

// Loading must stay free of side effects: a missing file yields an empty list, and not even the
// data folder is created. The `initialized` flag is what separates this answer from a list that
// was saved empty.
TEST_F(ManualInstances, WithoutAFileTheListIsEmptyAndNotInitialised) {
  auto a = commands.call("load_manual_instances");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, R"({"instances":[],"initialized":false})");
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(ManualInstances, SavedListsComeBackWithEverySixMembers) {
  struct Case {
    // `loaded` is compared as text, so it also fixes member order and explicit nulls: an entry
    // sent with project_id first comes back with id first.
    std::string name;
    json sent;
    std::string loaded;
  } cases[] = {
      {"empty", json::array(), R"({"instances":[],"initialized":true})"},
      {"no optional members", json::parse(R"([{"id":"m1","name":"web","ip":"10.0.0.5"}])"),
       R"({"instances":[{"id":"m1","name":"web","ip":"10.0.0.5","vpc_id":null,"subnet_id":null,"project_id":null}],)"
       R"("initialized":true})"},
      {"all members, an unknown one dropped",
       json::parse(R"([{"project_id":"p","ip":"not an ip","name":"db","id":"m2","vpc_id":"v","subnet_id":null,"x":1},)"
                   R"({"id":"m3","name":"n","ip":"::1"}])"),
       R"({"instances":[{"id":"m2","name":"db","ip":"not an ip","vpc_id":"v","subnet_id":null,"project_id":"p"},)"
       R"({"id":"m3","name":"n","ip":"::1","vpc_id":null,"subnet_id":null,"project_id":null}],"initialized":true})"},
  };
  // The cases share one home, so each save also has to replace the longer or shorter list left by
  // the case before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = commands.call("save_manual_instances", {{"instances", c.sent}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.text, "null");
    auto loaded = commands.call("load_manual_instances");
    ASSERT_TRUE(loaded.ok) << loaded.text;
    EXPECT_EQ(loaded.text, c.loaded);
  }
  // Checked after three saves, so replacing an existing file must keep the owner-only mode and
  // leave no temporary file behind.
  EXPECT_EQ(testing::mode_of(file()), 0600u);
  EXPECT_TRUE(testing::temp_files_below(dir()).empty());
}

TEST_F(ManualInstances, MalformedEntriesAreRefusedBeforeAnyFileIsTouched) {
  struct Case {
    json instances;
    std::string message;
  } cases[] = {
      {json::parse(R"([{"id":"m1","name":"web"}])"),
       "invalid args `instances` for command `save_manual_instances`: missing field `ip`"},
      {json::parse(R"([{"id":"m1","name":"web","ip":5}])"),
       "invalid args `instances` for command `save_manual_instances`: invalid type: integer `5`, expected a string"},
      {json::parse(R"({"id":"m1"})"),
       "invalid args `instances` for command `save_manual_instances`: invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto a = commands.call("save_manual_instances", {{"instances", c.instances}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.message(), c.message);
  }
  // Omitting the argument takes a different path from sending a bad value, hence the message that
  // names the missing key rather than a type or field.
  auto missing = commands.call("save_manual_instances");
  EXPECT_EQ(missing.message(), "invalid args `instances` for command `save_manual_instances`: command "
                               "save_manual_instances missing required key instances");
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(ManualInstances, EachSaveKeepsThePreviousFileAsBackup) {
  ASSERT_TRUE(commands.call("save_manual_instances", {{"instances", json::parse(R"([{"id":"a","name":"a","ip":"1"}])")}}).ok);
  // A first save has nothing to preserve, so no backup may appear yet.
  EXPECT_FALSE(fs::exists(dir() / "manual_instances_v1.enc.bak"));
  // The raw sealed bytes are kept, not the list, so the later comparison shows that the backup is
  // the old file itself and not the same list sealed again.
  const auto first = testing::read_raw(file());
  ASSERT_TRUE(commands.call("save_manual_instances", {{"instances", json::array()}}).ok);
  EXPECT_EQ(testing::read_raw(dir() / "manual_instances_v1.enc.bak"), first);
  EXPECT_EQ(testing::open_sealed(dir(), "manual_instances_v1.enc"), "[]");
}

TEST_F(ManualInstances, UnreadableStoreFilesFailEveryLoad) {
  struct Case {
    std::string name;
    std::function<void()> plant;
    // Positions in the messages refer to the decrypted JSON. In `[{"id":"x","ip":"1"}]` the
    // object's closing brace is character 20, the point where the absent `name` becomes certain.
    std::string message;
  } cases[] = {
      {"does not decrypt", [&] { testing::write_raw(file(), testing::Bytes(60, 7)); },
       "Decryption failed (wrong key or corrupted data)"},
      {"an object, not an array", [&] { testing::plant_sealed(dir(), "manual_instances_v1.enc", R"({"id":"x"})"); },
       "invalid type: map, expected a sequence at line 1 column 1"},
      {"an element without name",
       [&] { testing::plant_sealed(dir(), "manual_instances_v1.enc", R"([{"id":"x","ip":"1"}])"); },
       "missing field `name` at line 1 column 20"},
  };
  // A sound backup is never consulted.
  testing::plant_sealed(dir(), "manual_instances_v1.enc.bak", "[]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each plant overwrites the store file, so the cases do not depend on one another, but the
    // last one stays in place for the save that follows the loop.
    c.plant();
    auto a = commands.call("load_manual_instances");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.message(), c.message);
  }
  // The next save replaces the file; the unreadable one survives as the backup.
  const auto unreadable = testing::read_raw(file());
  // Saving must work without being able to read what is there; otherwise one damaged file would
  // block the list for good.
  ASSERT_TRUE(commands.call("save_manual_instances", {{"instances", json::array()}}).ok);
  EXPECT_EQ(testing::read_raw(dir() / "manual_instances_v1.enc.bak"), unreadable);
  EXPECT_TRUE(commands.call("load_manual_instances").ok);
}

}  // namespace
}  // namespace halvane::store
