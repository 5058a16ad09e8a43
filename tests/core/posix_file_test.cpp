/*
 * Checks descriptor ownership, complete writes, private files and file copies against the real
 * file system, pipes and devices. `write_all` and `write_private_file` answer 0 or an errno value,
 * while `copy_regular_file` gives a result whose error is the `strerror` text. The tests that need
 * files work in a temporary folder of their own and look at content, mode and links afterwards,
 * since a refused call must also leave things as they were.
 */
#include "core/posix_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace halvane::core;
namespace fs = std::filesystem;

namespace {

class PosixFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "posix-file-XXXXXX").string();
    // `mkdtemp` replaces the X's in place, so the buffer must be writable and the path is known
    // only after the call. A failure here keeps the test body from running.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream is closed at the end of the statement, so the content is in the file when
  // this returns. Existing content is replaced.
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // `lstat` does not follow a link, and the mask drops the file type but keeps the permission and
  // special bits.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Only a view: the string has to live until the call that uses the span is over.
  static std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  fs::path dir;
};

// Asks about a number, not about a particular file. A later `open` may be given the same number,
// so ask before opening anything else.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(UniqueFd, ClosesExactlyTheDescriptorItOwns) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  { UniqueFd fd(raw); }
  EXPECT_FALSE(is_open(raw));

  UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC)), b(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int first = a.get(), second = b.get();
  a = std::move(b);  // closes what `a` held, takes over `b`'s
  EXPECT_FALSE(is_open(first));
  EXPECT_TRUE(is_open(second));
  EXPECT_EQ(a.get(), second);
  // The moved-from object must hold nothing, or both would close the same descriptor.
  EXPECT_FALSE(b.valid());

  const int kept = a.release();
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(a.close(), 0);  // nothing left to close
  EXPECT_TRUE(is_open(kept));
  UniqueFd again(kept);
  EXPECT_EQ(again.close(), 0);
  EXPECT_FALSE(is_open(kept));
  // A second close must not reach the system, where the number might by then belong to another
  // file.
  EXPECT_EQ(again.close(), 0);
}

// A pipe holds one page here, so a large buffer goes out in many short writes.
TEST(WriteAll, FinishesShortWritesIntoASmallPipe) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd reader(p[0]), writer(p[1]);
  // Answers the size actually set, so success is a positive number and not 0.
  ASSERT_GT(::fcntl(writer.get(), F_SETPIPE_SZ, 4096), 0);
  std::string sent(1 << 20, '\0');
  // The second term shifts the pattern by one for each 4096 bytes: byte 0 is 0 and byte 4096 is 1.
  // A lost or swapped page therefore shows.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);

  std::string got;
  // Must run beside the writer, which blocks as soon as the pipe is full.
  std::thread drain([&] {
    char buf[1000];  // smaller than the pipe, so the writer is woken for partial room
    ssize_t n;
    while ((n = ::read(reader.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(write_all(writer.get(), sent), 0);
  // The reader sees the end only when the write side is closed; joining first would wait for ever.
  EXPECT_EQ(writer.close(), 0);
  drain.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST(WriteAll, AnswersTheErrnoOfTheFailingWrite) {
  // By default the signal would end the whole test program; ignored, the write fails with EPIPE
  // instead.
  std::signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd reader(p[0]), writer(p[1]);
  reader.close();
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  struct Case {
    const char* what;
    int fd;
    int expected;
  } cases[] = {
      {"reader gone", writer.get(), EPIPE},
      {"device full", full.get(), ENOSPC},
      {"opened for reading", read_only.get(), EBADF},
      {"no descriptor", -1, EBADF},
  };
  for (const auto& c : cases) EXPECT_EQ(write_all(c.fd, std::string_view("payload")), c.expected) << c.what;
  EXPECT_EQ(write_all(-1, std::string_view()), 0);  // nothing to write touches nothing
}

TEST_F(PosixFiles, PrivateFileIsWholeAndOwnerOnlyWhateverTheUmask) {
  // With no mask in the way, the 0600 below can come only from the function itself.
  const mode_t old_mask = ::umask(0);
  const fs::path file = dir / "key";
  EXPECT_EQ(write_private_file(file, bytes_of("first"), PrivateFileCreation::Exclusive), 0);
  ::umask(old_mask);
  EXPECT_EQ(read(file), "first");
  EXPECT_EQ(mode_of(file), 0600u);

  // Exclusive never touches what stands there; Truncate replaces all of it.
  EXPECT_EQ(write_private_file(file, bytes_of("second"), PrivateFileCreation::Exclusive), EEXIST);
  EXPECT_EQ(read(file), "first");
  put(file, "a much longer earlier content");
  // The mode given to `open` counts only for a file it creates, so an existing one readable by
  // others must be tightened separately.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(write_private_file(file, bytes_of("short"), PrivateFileCreation::Truncate), 0);
  EXPECT_EQ(read(file), "short");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(write_private_file(file, {}, PrivateFileCreation::Truncate), 0);
  EXPECT_EQ(read(file), "");
}

TEST_F(PosixFiles, PrivateFileRefusesALinkAtItsName) {
  const fs::path target = dir / "elsewhere";
  put(target, "keep");
  fs::create_symlink(target, dir / "planted");
  for (auto creation : {PrivateFileCreation::Exclusive, PrivateFileCreation::Truncate}) {
    // Only a failure is asked for, not a particular errno, as the two ways of creating are tried
    // alike.
    EXPECT_NE(write_private_file(dir / "planted", bytes_of("secret"), creation), 0);
    EXPECT_EQ(read(target), "keep");
    EXPECT_TRUE(fs::is_symlink(dir / "planted"));
  }
  // A missing parent folder is reported, not created.
  EXPECT_EQ(write_private_file(dir / "missing" / "file", bytes_of("x"), PrivateFileCreation::Exclusive), ENOENT);
}

TEST_F(PosixFiles, CopyOfARegularFile) {
  std::string big(200000, 'x');  // more than one read's buffer
  // 251 shares no factor with a power of two, so blocks repeated or swapped by the copy do not
  // look alike: byte 0 is 0, byte 4096 is 80.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  put(dir / "from", big);
  // 100000 bytes longer than the source, which would remain as a tail if the old content were not
  // dropped.
  put(dir / "longer", std::string(300000, 'y'));
  ASSERT_TRUE(copy_regular_file(dir / "from", dir / "to").ok());
  EXPECT_TRUE(read(dir / "to") == big);
  EXPECT_EQ(mode_of(dir / "to"), 0600u);
  // An earlier copy readable by others is replaced by a private one, with no old tail.
  fs::permissions(dir / "longer", fs::perms(0644));
  ASSERT_TRUE(copy_regular_file(dir / "from", dir / "longer").ok());
  EXPECT_TRUE(read(dir / "longer") == big);
  EXPECT_EQ(mode_of(dir / "longer"), 0600u);

  put(dir / "empty", "");
  ASSERT_TRUE(copy_regular_file(dir / "empty", dir / "to").ok());
  EXPECT_EQ(read(dir / "to"), "");

  fs::create_symlink(dir / "from", dir / "link");
  struct Case {
    const char* what;
    fs::path from, to;
    // The link case copies the empty file towards a link to `from`; writing through the link would
    // empty `from`, which is checked after the loop.
    int expected;
  } failures[] = {
      {"source missing", dir / "absent", dir / "to", ENOENT},
      {"source is a folder", dir, dir / "to", EINVAL},
      {"link at the destination", dir / "empty", dir / "link", ELOOP},
  };
  for (const auto& c : failures) {
    auto copied = copy_regular_file(c.from, c.to);
    ASSERT_FALSE(copied.ok()) << c.what;
    EXPECT_EQ(copied.error(), std::strerror(c.expected)) << c.what;
  }
  EXPECT_TRUE(read(dir / "from") == big);  // the link's target was not written through
  // A failed copy leaves the destination as it was and no temporary file beside it.
  put(dir / "kept", "earlier backup");
  ASSERT_FALSE(copy_regular_file(dir, dir / "kept").ok());
  EXPECT_EQ(read(dir / "kept"), "earlier backup");
  std::size_t entries = 0;
  // `kept` itself has no dot after its name and is not counted.
  for (const auto& e : fs::directory_iterator(dir)) entries += e.path().filename().string().starts_with("kept.") ? 1 : 0;
  EXPECT_EQ(entries, 0u);
}
