/*
 * Tests the command that accepts the path of a dragged copy, answers at once and deletes the copy
 * after a delay. The path is compared as text with the drag folder to obtain one entry name, and
 * the delayed removal is given the folder and a name. The name check is tested through a table,
 * the removal directly on a runtime, and the whole command through a dispatcher. Most command
 * tests register it with a delay of their own; one uses the application's table to show that the
 * answer does not wait.
 */
#include "app/commands.h"
#include "app/drag_release.h"
#include "app/command_call.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace halvane;
using halvane::testing::eventually;
using halvane::testing::write_file;
namespace fs = std::filesystem;

namespace {

class DragRelease : public ::testing::Test {
 protected:
  // Keep home before folder: the drag folder is resolved inside the temporary home, so that home
  // must be in place when folder is initialised.
  halvane::testing::TempHome home;
  fs::path folder = *app::drag_folder();
  std::string f = folder.string();
  std::string temp = folder.parent_path().string();

  void SetUp() override { fs::create_directories(folder); }

  // Registers just this command under its real name, with a delay the test chooses. The lambda
  // holds the delay by value because it outlives this function.
  static ipc::CommandTable table(std::chrono::milliseconds delay) {
    ipc::CommandTable t;
    t.add_task("ui_sftp_drag_release", [delay](ipc::CommandContext& c) { return app::drag_release_command(c, delay); });
    return t;
  }
};

}  // namespace

TEST_F(DragRelease, FolderIsDirectlyInsideThePrivateTemporaryFolder) {
  EXPECT_EQ(folder.filename(), "vyr-sftp-drag");
  EXPECT_EQ(folder.parent_path().parent_path(), home.path() / "run");
}

TEST_F(DragRelease, PathCheckIsLexical) {
  // Repeated slashes and "." components are dropped, but a ".." component is refused even where it
  // would lead back into the folder, as in "/sub/../copy.txt". Exactly one component must remain
  // after the folder, and the folder's spelling must match in case.
  struct Case {
    std::string path;
    std::optional<std::string> name;
  } cases[] = {
      {f + "/copy.txt", "copy.txt"},
      {f + "//copy.txt", "copy.txt"},
      {f + "/./copy.txt", "copy.txt"},
      {"/" + f + "/copy.txt", "copy.txt"},
      {f + "/copy.txt/", "copy.txt"},          // a trailing separator adds nothing
      {f + "/a\\b.txt", "a\\b.txt"},          // a backslash is part of the name
      {f + "/..\\x", "..\\x"},
      {f + "/no-such-copy", "no-such-copy"},  // nothing is stat'ed
      {f, std::nullopt},                      // the folder itself
      {f + "/", std::nullopt},
      {f + "/.", std::nullopt},
      {f + "/..", std::nullopt},
      {f + "/sub/copy.txt", std::nullopt},    // deeper
      {f + "/../vyr-sftp-drag/copy.txt", std::nullopt},
      {f + "/sub/../copy.txt", std::nullopt},
      {f + "\\copy.txt", std::nullopt},        // one component "vyr-sftp-drag\copy.txt"
      {temp + "\\vyr-sftp-drag\\copy.txt", std::nullopt},
      {temp + "/VYR-SFTP-DRAG/copy.txt", std::nullopt},
      {"copy.txt", std::nullopt},
      {"vyr-sftp-drag/copy.txt", std::nullopt},
      {"./copy.txt", std::nullopt},
      {f.substr(1) + "/copy.txt", std::nullopt},  // relative spelling of the folder
      {"", std::nullopt},
      {"/", std::nullopt},
      {"/copy.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::drag_entry_name(c.path, folder), c.name) << c.path;
  }
}

TEST_F(DragRelease, PathThroughASymlinkToTheFolderIsRefused) {
  fs::path link = home.path() / "drag-link";
  fs::create_directory_symlink(folder, link);
  write_file(folder / "copy.txt", "x");
  // The link leads to the very same file, yet its text does not begin with the folder's path, so
  // no name is returned.
  EXPECT_EQ(app::drag_entry_name((link / "copy.txt").string(), folder), std::nullopt);

  halvane::testing::CommandHarness h(table(std::chrono::milliseconds(1)));
  auto a = h.call("ui_sftp_drag_release", {{"path", (link / "copy.txt").string()}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.message(), "Not a drag file");
}

TEST_F(DragRelease, RefusalsAndArgumentErrors) {
  halvane::testing::CommandHarness h(table(std::chrono::milliseconds(1)));
  write_file(folder / "sub" / "copy.txt", "x");
  // The first three cases are well-formed arguments refused by the path check; the last two fail
  // while the argument is read and so get a different message.
  struct Case {
    nlohmann::json args;
    std::string message;
  } cases[] = {
      {{{"path", f + "/sub/copy.txt"}}, "Not a drag file"},
      {{{"path", f}}, "Not a drag file"},
      {{{"path", "copy.txt"}}, "Not a drag file"},
      {nlohmann::json::object(),
       "invalid args `path` for command `ui_sftp_drag_release`: command ui_sftp_drag_release missing required key path"},
      {{{"path", 7}},
       "invalid args `path` for command `ui_sftp_drag_release`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto a = h.call("ui_sftp_drag_release", c.args);
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(a.message(), c.message) << c.args;
  }
  // A refused release schedules nothing. The probe exists before its release: the
  // removal may run as soon as the call is accepted, even before the answer arrives.
  write_file(folder / "probe", "p");
  auto probe = h.call("ui_sftp_drag_release", {{"path", f + "/probe"}});
  EXPECT_TRUE(probe.ok);
  // The probe also serves as a clock. It was released after the refused paths with the same 1 ms
  // delay, so a removal wrongly scheduled for sub/copy.txt would have been due by then too.
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder / "probe"); }));
  EXPECT_TRUE(fs::exists(folder / "sub" / "copy.txt"));
}

TEST_F(DragRelease, AnswersAtOnceAndRemovesAfterTheDelay) {
  // The production delay: the answer must not wait for it.
  halvane::testing::CommandHarness h(app::build_command_table());
  write_file(folder / "copy.txt", "x");
  auto a = h.call("ui_sftp_drag_release", {{"path", f + "/copy.txt"}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "null");
  // The copy must still be there right after the answer, which shows that the command did not
  // delete it before replying.
  EXPECT_TRUE(fs::exists(folder / "copy.txt"));
}

TEST_F(DragRelease, TimerRemovesOnlyTheNamedFile) {
  fs::path outside = home.path() / "outside.txt";
  write_file(outside, "keep");
  write_file(folder / "copy.txt", "x");
  write_file(folder / "ro.txt", "x");
  // On POSIX systems, deleting a file needs write permission on its folder, not on the file, so a
  // read-only copy must go as well.
  fs::permissions(folder / "ro.txt", fs::perms::owner_read);
  fs::create_directories(folder / "sub");
  fs::create_symlink(outside, folder / "link.txt");
  write_file(folder / "other.txt", "stays");

  halvane::testing::CommandHarness h(table(std::chrono::milliseconds(50)));
  // The first two paths name the same file, so one of the two removals finds nothing, and the last
  // path never existed. Both still answer null, since the answer does not report the outcome of
  // the removal.
  for (std::string p : {f + "/copy.txt", f + "//./copy.txt", f + "/ro.txt", f + "/sub", f + "/link.txt",
                        f + "/nothing-here"}) {
    auto a = h.call("ui_sftp_drag_release", {{"path", p}});
    EXPECT_TRUE(a.ok) << p;
    EXPECT_EQ(a.text, "null") << p;
  }
  EXPECT_TRUE(eventually([&] {
    // The link is tested with is_symlink because exists follows links: had the target been deleted
    // instead, exists would return false with the link still in place.
    return !fs::exists(folder / "copy.txt") && !fs::exists(folder / "ro.txt") &&
           !fs::is_symlink(folder / "link.txt");
  }));
  EXPECT_TRUE(fs::is_directory(folder / "sub"));    // a folder is not removed
  EXPECT_EQ(halvane::testing::read_file(outside), "keep");  // a link goes, not its target
  EXPECT_TRUE(fs::exists(folder / "other.txt"));
}

TEST_F(DragRelease, ALinkPlantedAsTheFolderRedirectsNothing) {
  fs::path elsewhere = home.path() / "elsewhere";
  write_file(elsewhere / "copy.txt", "precious");
  fs::remove_all(folder);
  // The folder's path now leads to elsewhere, so a removal that followed it would delete the file
  // there.
  fs::create_directory_symlink(elsewhere, folder);

  // The one-hour delay keeps this command's own removal out of the test; it shows only that the
  // path is accepted. The removal is tried below with short delays.
  halvane::testing::CommandHarness h(table(std::chrono::hours(1)));
  EXPECT_TRUE(h.call("ui_sftp_drag_release", {{"path", f + "/copy.txt"}}).ok);  // the check is lexical

  // One worker runs the timers in deadline order, so once the later removal is done
  // the earlier one, through the link, has had its turn.
  fs::path real = home.path() / "real";
  // This marker lies in a genuine folder, so its removal succeeds and can signal that the earlier
  // timer has run.
  write_file(real / "marker", "m");
  core::Runtime rt(1, 1);
  app::remove_drag_file_later(rt.executor(), folder, "copy.txt", std::chrono::milliseconds(1));
  app::remove_drag_file_later(rt.executor(), real, "marker", std::chrono::milliseconds(30));
  EXPECT_TRUE(eventually([&] { return !fs::exists(real / "marker"); }));
  EXPECT_EQ(halvane::testing::read_file(elsewhere / "copy.txt"), "precious");
}

TEST_F(DragRelease, ADirectTimerRun) {
  write_file(folder / "copy.txt", "x");
  core::Runtime rt(1, 1);
  // The clock starts before the removal is scheduled, so a slow machine can only lengthen the
  // measured time. The 200 ms lower bound therefore holds under load, and no upper bound is set.
  auto start = std::chrono::steady_clock::now();
  app::remove_drag_file_later(rt.executor(), folder, "copy.txt", std::chrono::milliseconds(200));
  // If the file never goes, the elapsed time means nothing, so the test stops here.
  ASSERT_TRUE(eventually([&] { return !fs::exists(folder / "copy.txt"); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}
