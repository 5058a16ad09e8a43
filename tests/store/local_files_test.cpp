// Reading and writing files the operator chose, through the commands, on real files.

#include "records_support.h"

#include "core/network_path.h"
#include "fixtures/migration_support.h"
#include "store/local_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <vector>

namespace halvane::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class LocalFiles : public ::testing::Test {
 protected:
  halvane::testing::TempHome home;
  halvane::testing::StoreCommands commands;
  fs::path root = home.data_dir().parent_path() / "chosen";
  void SetUp() override { fs::create_directories(root); }
  std::string at(const std::string& name) const { return (root / name).string(); }
};

TEST_F(LocalFiles, ReadsWholeUtf8TextAndRefusesNetworkPathsFirst) {
  const std::string text = "\xEF\xBB\xBFline one\r\n한글\n";
  halvane::testing::write_file(root / "a.txt", text);
  halvane::testing::write_file(root / "latin1.txt", "caf\xe9");
  auto read = commands.call("read_text_from_path", {{"path", at("a.txt")}});
  ASSERT_TRUE(read.ok) << read.text;
  EXPECT_EQ(read.value, text);  // BOM and CR LF kept

  const std::string refused(core::kNetworkPathRefusedText);
  struct Case {
    std::string path, expected;
  } cases[] = {
      {"\\\\server\\share\\a.txt", refused},
      {"  //server/share/a.txt", refused},
      {"\t\\?" "?\\C:\\a.txt", refused},
      {"/?" "?/C:/a.txt", refused},
      {at("latin1.txt"), "Failed to read file: stream did not contain valid UTF-8"},
      {at("missing.txt"), "Failed to read file: No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(commands.call("read_text_from_path", {{"path", c.path}}).message(), c.expected) << c.path;
}

TEST_F(LocalFiles, WritesReplaceTheFileInPlaceAndCreateNoFolder) {
  ASSERT_TRUE(commands.call("write_text_to_path", {{"path", at("empty.txt")}, {"content", ""}}).ok);
  EXPECT_EQ(halvane::testing::read_file(root / "empty.txt"), "");

  // An existing file keeps its mode, and a link stays a link to the file it names.
  halvane::testing::write_file(root / "target.txt", "old content that is longer");
  ::chmod((root / "target.txt").c_str(), 0640);
  fs::create_symlink(root / "target.txt", root / "link.txt");
  ASSERT_TRUE(commands.call("write_text_to_path", {{"path", at("link.txt")}, {"content", "new"}}).ok);
  EXPECT_TRUE(fs::is_symlink(root / "link.txt"));
  EXPECT_EQ(halvane::testing::read_file(root / "target.txt"), "new");
  EXPECT_EQ(halvane::testing::mode_of(root / "target.txt"), 0640u);

  EXPECT_EQ(commands.call("write_text_to_path", {{"path", at("no/such/dir/x.txt")}, {"content", "x"}}).message(),
            "Failed to write file: No such file or directory");
  EXPECT_FALSE(fs::exists(root / "no"));
}

TEST_F(LocalFiles, BinaryDataMustBeStrictBase64) {
  ASSERT_TRUE(commands.call("write_binary_to_path", {{"path", at("b.bin")}, {"base64Data", "AP8Q"}}).ok);
  EXPECT_EQ(halvane::testing::read_file(root / "b.bin"), std::string("\x00\xff\x10", 3));
  ASSERT_TRUE(commands.call("write_binary_to_path", {{"path", at("e.bin")}, {"base64Data", ""}}).ok);
  EXPECT_EQ(halvane::testing::read_file(root / "e.bin"), "");

  for (std::string bad : {"AP8", "AP8Q\nAAAA", "AP8Q AAAA", "AP9=", "A===", "AP8*", "AP8Q===="}) {
    auto r = commands.call("write_binary_to_path", {{"path", at("b.bin")}, {"base64Data", bad}});
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_TRUE(r.message().starts_with("Failed to decode base64 data: ")) << bad << ": " << r.message();
  }
  EXPECT_EQ(halvane::testing::read_file(root / "b.bin"), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(commands.call("write_binary_to_path", {{"path", at("none/b.bin")}, {"base64Data", "AA=="}}).message(),
            "Failed to write binary file: No such file or directory");
}

// Paths reach these commands from pages and outside agents: what is not a regular file
// must be refused at once, neither blocking a thread (a FIFO without a writer) nor
// reading for ever (/dev/zero), and a file too large to hold is refused by its size.
TEST_F(LocalFiles, OnlyRegularFilesOfBoundedSizeAreReadOrWritten) {
  halvane::testing::make_fifo(root / "fifo");
  halvane::testing::make_socket(root / "socket");
  {
    std::ofstream big(root / "big.txt");
    big << "start";
  }
  fs::resize_file(root / "big.txt", kReadTextLimit + 1);  // sparse: no disk used
  halvane::testing::write_file(root / "small.txt", "small");

  const std::string over = "Failed to read file: the file is larger than 64 MiB (67108864 bytes), the most that is read";
  EXPECT_EQ(read_limit_text(), over.substr(std::string("Failed to read file: ").size()));
  struct Case {
    std::string command, path, expected;
  } cases[] = {
      {"read_text_from_path", at("fifo"), "Failed to read file: a FIFO is not a regular file"},
      {"read_text_from_path", at("socket"), "Failed to read file: a socket is not a regular file"},
      {"read_text_from_path", "/dev/zero", "Failed to read file: a character device is not a regular file"},
      {"read_text_from_path", at("big.txt"), over},
      {"read_text_from_path", root.string(), "Failed to read file: Is a directory"},
      {"write_text_to_path", at("fifo"), "Failed to write file: a FIFO is not a regular file"},
      {"write_text_to_path", at("socket"), "Failed to write file: a socket is not a regular file"},
      {"write_text_to_path", "/dev/zero", "Failed to write file: a character device is not a regular file"},
      {"write_binary_to_path", at("fifo"), "Failed to write binary file: a FIFO is not a regular file"},
      {"write_binary_to_path", "/dev/null", "Failed to write binary file: a character device is not a regular file"},
  };
  // All at once: a call that blocked its thread would hold the others up as well.
  std::vector<std::future<halvane::testing::Answered>> calls;
  for (const auto& c : cases)
    calls.push_back(commands.start(c.command, {{"path", c.path}, {"content", "x"}, {"base64Data", "AA=="}}));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = cases[i];
    auto answered = halvane::testing::StoreCommands::wait(calls[i]);
    EXPECT_FALSE(answered.ok) << c.command << " " << c.path;
    EXPECT_EQ(answered.message(), c.expected) << c.command << " " << c.path;
  }
  EXPECT_EQ(fs::file_size(root / "big.txt"), kReadTextLimit + 1);
  EXPECT_TRUE(fs::is_fifo(root / "fifo"));

  // A link to a regular file is still followed, for reading too.
  fs::create_symlink(root / "small.txt", root / "link.txt");
  EXPECT_EQ(commands.call("read_text_from_path", {{"path", at("link.txt")}}).value, "small");
}

TEST_F(LocalFiles, TheHostNameIsTheShortName) {
  auto r = commands.call("get_hostname");
  ASSERT_TRUE(r.ok);
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  std::string expected = buf;
  expected = expected.substr(0, expected.find('.'));
  EXPECT_EQ(r.value, expected.empty() ? "unknown" : expected);
}

}  // namespace
}  // namespace halvane::store
