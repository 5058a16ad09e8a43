// Temporary files that interrupted saves left in the data folder, removed at start-up.

#include "store/stale_temporaries.h"

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/uuid.h"
#include "store_test_support.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace halvane::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets access and modification time alike, split into seconds and the rest: 1,500,000,000 ns
// become 1 s and 500,000,000 ns. The flag makes the change apply to a link itself, so a planted
// link can be old whatever its target is.
void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Every path below `root`, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StaleTemporaries, TheNamePatternIsExactlyTheAtomicWritersOwn) {
  // A fresh id from the program's own generator ties the pattern to what that generator really
  // produces. If its format changed, the accepted rows would fail.
  const std::string id = core::uuid_v4();
  struct Case {
    std::string name;
    bool ours;
  } cases[] = {
      {".aliases.json." + id + ".tmp", true},
      {".x." + id + ".tmp", true},
      {".a.b.c." + id + ".tmp", true},
      {"aliases.json." + id + ".tmp", false},  // no leading dot
      {".." + id + ".tmp", false},             // no target name
      {".aliases.json." + id + ".TMP", false},
      {".aliases.json." + id, false},
      {".aliases.json.AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA.tmp", false},  // upper case
      {".aliases.json.12345678-1234-1234-8234-123456789abc.tmp", false},  // version 1
      {".aliases.json.12345678-1234-4234-c234-123456789abc.tmp", false},  // another variant
      {".aliases.json.12345678-1234-4234-8234-123456789ab.tmp", false},   // one digit short
      {".aliases.json.12345678_1234-4234-8234-123456789abc.tmp", false},
      {".aliases.json.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(core::is_atomic_temporary_name(c.name), c.ours) << c.name;
}

TEST(StaleTemporaries, OldOnesOfOurPatternAreRemovedAtStartAndCounted) {
  halvane::testing::TempHome home;
  const fs::path data = home.data_dir();
  const auto now = std::chrono::system_clock::now();
  // Both times lie one minute from the age limit, on either side. That tests the limit closely and
  // still leaves the test a minute to run before a fresh file would count as old.
  const auto old = now - kStaleTemporaryAge - 1min;
  const auto fresh = now - kStaleTemporaryAge + 1min;
  // Makes a new id at each call, so the two entries for "ssh_keys.enc" get different names.
  const auto temp = [](const std::string& target) { return "." + target + "." + core::uuid_v4() + ".tmp"; };

  struct Plant {
    std::string path;
    std::chrono::system_clock::time_point mtime;
    bool removed;
  };
  // Three rows are marked as removed, which is the number expected in the log line below.
  // "results" is searched too, while a matching old file under "edge-profile" stays. A time in the
  // future counts as fresh.
  const Plant plants[] = {
      {temp("aliases.json"), old, true},
      {temp("ai_keys.enc"), now - 24h, true},
      {"results/" + temp("aws_us-east-1_t.json"), old, true},
      {temp("ssh_keys.enc"), fresh, false},  // another instance may be writing it
      {temp("ssh_keys.enc"), now + 1h, false},
      {"aliases.json", old, false},
      {"aliases.json.unreadable-20240101T000000000Z", old, false},
      {".aliases.json.12345678-1234-1234-8234-123456789abc.tmp", old, false},
      {"notes.tmp", old, false},
      {"edge-profile/" + temp("Preferences"), old, false},
  };
  for (const auto& p : plants) {
    halvane::testing::write_file(data / p.path, "content");
    // Has to follow the write, which would otherwise set the time to the present.
    set_mtime(data / p.path, p.mtime);
  }
  // A folder and a link of the pattern are no temporary file; the link is not followed.
  const std::string folder = temp("folder"), link = temp("link");
  fs::create_directories(data / folder);
  set_mtime(data / folder, old);
  halvane::testing::write_file(home.path() / "outside.tmp", "outside");
  fs::create_symlink(home.path() / "outside.tmp", data / link);
  set_mtime(data / link, old);

  // The listing contains folders as well, so the two parents that the plants created are expected
  // along with the folder and the link.
  std::vector<std::string> kept = {folder, link, "edge-profile", "results"};
  for (const auto& p : plants)
    if (!p.removed) kept.push_back(p.path);
  // tree() returns sorted paths, so this list has to be sorted in the same way to compare equal.
  std::sort(kept.begin(), kept.end());

  log::reset_for_tests();
  auto sink = std::make_shared<halvane::testing::LogLines>();
  log::install_sink(sink);
  // Takes no folder and its result is not used here, so the outcome is judged by the remaining
  // tree and the log.
  remove_stale_temporaries_at_start();
  EXPECT_EQ(tree(data), kept);
  // The link's target has to survive too, although its name also ends in ".tmp".
  EXPECT_TRUE(fs::exists(home.path() / "outside.tmp"));
  auto lines = sink->matching("stale temporary");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO tidewell_lib::crypto::store] [storage] removed 3 stale temporary files left by "
                          "interrupted saves"),
            std::string::npos)
      << lines[0];

  // Nothing left to take: no line at all, and a missing folder is no failure.
  remove_stale_temporaries_at_start();
  // The sink still holds the line of the first run, so a count of 1 means that the second run
  // added none.
  EXPECT_EQ(sink->matching("stale temporary").size(), 1u);
  // This form takes the folder and the present time from the caller and returns the count, so the
  // missing folder can be tried directly.
  EXPECT_EQ(remove_stale_temporaries(home.path() / "missing", now).removed, 0u);
  log::reset_for_tests();
}

}  // namespace
}  // namespace halvane::store
