/*
 * Runs the project commands through a real dispatcher and compares their answers with the sealed
 * project file they leave behind. The fixture gives each of its tests a new home, so saves, the
 * list read back through cmd_load_projects and raw reads of the file concern one data folder.
 * Tests compare raw bytes where a command must not write, and ids where order matters.
 * reordered_projects is also called directly, with no file involved.
 */
#include "store/project_commands.h"

#include "records_support.h"
#include "store/projects.h"

#include <gtest/gtest.h>

#include <future>

namespace halvane::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json project(const std::string& id, json extra = json::object()) {
  // Leaves out project_type and the four optional keys, so a test that does not name them sees
  // what the store fills in.
  json p = {{"id", id},          {"cloud_type", "public"}, {"tenant_id", "t-" + id}, {"username", "u"},
            {"password", "pw"}, {"region", "kr1"}};
  // An extra replaces a base key of the same name, and a null extra stays as an explicit null. It
  // cannot remove a key, which is why the missing-region case erases it afterwards.
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.at("id").get<std::string>());
  return out;
}

class ProjectCommands : public ::testing::Test {
 protected:
  // Declared before the commands, so the home is still there while their runtime shuts down.
  halvane::testing::TempHome home;
  halvane::testing::StoreCommands commands;

  void save(const std::string& id, json extra = json::object()) {
    auto a = commands.call("save_project", {{"project", project(id, std::move(extra))}});
    // A failed ASSERT leaves this helper but not the calling test, which then runs on.
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_TRUE(a.value.is_null());
  }
  json list() {
    auto a = commands.call("cmd_load_projects");
    EXPECT_TRUE(a.ok) << a.text;
    return a.value;
  }
  fs::path file() const { return home.data_dir() / kProjectsFileName; }
};

TEST_F(ProjectCommands, SaveReplacesInPlaceOrAppendsWithAllElevenKeys) {
  save("a", {{"name", "Alpha"}, {"console_url", "https://console"}});
  save("b");
  save("a", {{"project_type", "gov"}});  // replaces whole: name and console_url become null
  auto l = list();
  EXPECT_EQ(ids_of(l), (std::vector<std::string>{"a", "b"}));
  // The answer's own text: keys in declaration order, absent optionals as null.
  auto text = commands.call("cmd_load_projects").text;
  // The first "}," closes the first project; adding 1 keeps its brace, so the text compared is the
  // opening bracket plus project a. The raw text is needed because nlohmann::json sorts keys when
  // it parses.
  EXPECT_EQ(text.substr(0, text.find("},") + 1),
            R"([{"id":"a","project_type":"gov","cloud_type":"public","tenant_id":"t-a","username":"u","password":"pw",)"
            R"("region":"kr1","name":null,"access_key_id":null,"secret_key":null,"console_url":null})");
  EXPECT_EQ(l[1]["project_type"], "cloud");
}

TEST_F(ProjectCommands, BadProjectArgumentsFailBeforeTheFileIsTouched) {
  save("a");
  auto before = halvane::testing::read_raw(file());
  struct Case {
    json project;
    std::string has;
  } cases[] = {
      {[] { auto p = project("x"); p.erase("region"); return p; }(), "missing field `region`"},
      {project("x", {{"name", 7}}), "invalid type"},
      {project("x", {{"project_type", nullptr}}), "invalid type"},
  };
  for (const auto& c : cases) {
    auto a = commands.call("save_project", {{"project", c.project}});
    EXPECT_FALSE(a.ok) << c.project.dump();
    EXPECT_NE(a.message().find("invalid args `project` for command `save_project`"), std::string::npos) << a.text;
    EXPECT_NE(a.message().find(c.has), std::string::npos) << a.text;
  }
  // Comparing sealed bytes also catches a rewrite of the same list, which comparing ids would
  // miss.
  EXPECT_EQ(halvane::testing::read_raw(file()), before);
}

TEST_F(ProjectCommands, DeleteRemovesEveryMatchAndWritesEvenWhenNoneMatched) {
  save("a");
  save("b");
  // Two stored projects with one id: both go.
  halvane::testing::plant_sealed(home.data_dir(), std::string(kProjectsFileName),
                                 json::array({project("a"), project("b"), project("a")}).dump());
  // save_project replaces a project with the same id, so the duplicate had to be planted. The
  // delete must drop positions 0 and 2 and keep b.
  auto a = commands.call("delete_project", {{"projectId", "a"}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(ids_of(list()), (std::vector<std::string>{"b"}));

  fs::remove(file());
  a = commands.call("delete_project", {{"projectId", "nobody"}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_TRUE(fs::exists(file()));  // the (empty) list was written
  EXPECT_EQ(list(), json::array());
}

TEST(ReorderedProjects, FollowsTheIdsThenKeepsTheRestInStoredOrder) {
  auto make = [](std::vector<std::string> ids) {
    std::vector<Project> out;
    for (auto& id : ids) out.push_back(Project{.id = id});
    return out;
  };
  // Each id takes the first stored project that has it, and an unknown or repeated id is passed
  // over. For ids b, a, b, x over a, b, c, the second b and x add nothing and c follows. With a
  // stored twice, ids a, a move one copy and the other keeps its place after b.
  struct Case {
    std::vector<std::string> stored, ids, want;
  } cases[] = {
      {{"a", "b", "c"}, {"b", "a", "b", "x"}, {"b", "a", "c"}},
      {{"a", "b", "c"}, {}, {"a", "b", "c"}},
      {{"a", "b", "a"}, {"a", "a"}, {"a", "b", "a"}},
      {{"a", "b", "a"}, {"b"}, {"b", "a", "a"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto& p : reordered_projects(make(c.stored), c.ids)) got.push_back(p.id);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ProjectCommands, ReorderAnswersTheNewListAndWritesNothingBelowTwoProjects) {
  save("only");
  auto before = fs::last_write_time(file());
  auto stamp = halvane::testing::read_raw(file());
  auto a = commands.call("reorder_projects", {{"projectIds", json::array({"x", "only"})}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(ids_of(a.value), (std::vector<std::string>{"only"}));
  EXPECT_EQ(halvane::testing::read_raw(file()), stamp);  // a rewrite would reseal with a new nonce
  EXPECT_EQ(fs::last_write_time(file()), before);

  save("b");
  save("c");
  a = commands.call("reorder_projects", {{"projectIds", json::array({"c", "only"})}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(ids_of(a.value), (std::vector<std::string>{"c", "only", "b"}));
  EXPECT_EQ(ids_of(list()), (std::vector<std::string>{"c", "only", "b"}));
}

TEST_F(ProjectCommands, AnUnreadableFileIsAnsweredAndNeverOverwritten) {
  // All three changing commands need the stored list first, so a file that does not open has to
  // stop them before they write.
  halvane::testing::write_raw(file(), halvane::testing::bytes_of("not a sealed file"));
  for (const char* name : {"cmd_load_projects", "save_project", "delete_project", "reorder_projects"}) {
    json args = json::object();
    if (std::string(name) == "save_project") args = {{"project", project("a")}};
    if (std::string(name) == "delete_project") args = {{"projectId", "a"}};
    if (std::string(name) == "reorder_projects") args = {{"projectIds", json::array({"a"})}};
    auto a = commands.call(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.text;
  }
  EXPECT_EQ(halvane::testing::read_raw(file()), halvane::testing::bytes_of("not a sealed file"));
}

TEST_F(ProjectCommands, ConcurrentSavesOfDifferentProjectsAllSurvive) {
  std::vector<std::future<halvane::testing::Answered>> calls;
  // The calls start without waiting for each other. Each save rewrites the whole list, so two that
  // read the same old list would lose a project and leave fewer than 16.
  for (int i = 0; i < 16; ++i)
    calls.push_back(commands.start("save_project", {{"project", project("p" + std::to_string(i))}}));
  for (auto& f : calls) {
    auto a = halvane::testing::StoreCommands::wait(f);
    EXPECT_TRUE(a.ok) << a.text;
  }
  EXPECT_EQ(list().size(), 16u);
}

}  // namespace
}  // namespace halvane::store
