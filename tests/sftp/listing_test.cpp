// The rows of a remote directory listing: what each entry becomes, their order and the
// JSON the file browser receives.

#include "sftp/listing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvane::sftp {
namespace {

// Leaving out size or mtime means a present value of 0, not a missing one; a test passes
// std::nullopt for an attribute the server did not send. The longname starts with '-' for
// directories too, so a test that expects a folder also shows that the answer comes from the
// permission word and not from that text.
NameEntry entry(std::string name, std::optional<std::uint32_t> permissions, std::optional<std::uint64_t> size = 0,
                std::optional<std::uint32_t> mtime = 0) {
  NameEntry e;
  e.filename = std::move(name);
  e.longname = "-rw-r--r--    1 u g 0 Jan  1 00:00 " + e.filename;
  e.attrs.permissions = permissions;
  e.attrs.size = size;
  e.attrs.mtime = mtime;
  // Both times are present or absent together, as in SFTP version 3, where one flag covers the
  // pair.
  e.attrs.atime = mtime;
  return e;
}

// Keeps the row order, so one comparison checks which entries survived and how they were sorted.
std::vector<std::string> names_of(const std::vector<SftpEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

// The type is a field to compare whole, not a bit to test. A socket is 0140000 and a block device
// 0060000, and both contain the directory value 0040000, so a plain AND with it would call them
// folders. The text covers the low nine bits: 04755 still gives "rwxr-xr-x", with no 's', and
// 043777 shows no 't'.
TEST(SftpListing, OnlyTheDirectoryFileTypeIsAFolder) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> mode;
    bool is_dir;
    const char* permissions;
  } cases[] = {
      {"directory", 040755, true, "rwxr-xr-x"},
      {"directory without any access", 040000, true, "---------"},
      {"regular file", 0100644, false, "rw-r--r--"},
      {"set-user-id file", 0104755, false, "rwxr-xr-x"},
      {"set-group-id and sticky directory", 043777, true, "rwxrwxrwx"},
      {"symbolic link", 0120777, false, "rwxrwxrwx"},
      {"socket, which shares the directory bit", 0140755, false, "rwxr-xr-x"},
      {"block device, which shares the directory bit", 0060660, false, "rw-rw----"},
      {"character device", 0020620, false, "rw--w----"},
      {"fifo", 0010600, false, "rw-------"},
      {"server that sends no type bits", 0755, false, "rwxr-xr-x"},
      {"no permission word", std::nullopt, false, "---------"},
  };
  for (const auto& c : cases) {
    const SftpEntry row = sftp_entry_from(entry("x", c.mode));
    EXPECT_EQ(row.is_dir, c.is_dir) << c.what;
    EXPECT_EQ(row.permissions, c.permissions) << c.what;
  }
}

// Seconds are cut off, not rounded, so 59 stays in minute 00:00. The last row is the largest
// 32-bit value: read as signed it would be -1 and land in 1969. The row for 2000 checks the leap
// day of a century year that divides by 400.
TEST(SftpListing, TimesAreUtcToTheMinute) {
  struct Case {
    std::uint32_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00"},
      {59, "1970-01-01 00:00"},
      {60, "1970-01-01 00:01"},
      {86399, "1970-01-01 23:59"},
      {951782400, "2000-02-29 00:00"},
      {1700000000, "2023-11-14 22:13"},
      {4294967295u, "2106-02-07 06:28"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_sftp_time(c.seconds), c.text) << c.seconds;
}

// A missing size becomes 0, but a missing time becomes an empty string, so it can be told from a
// real time of 0, which prints as 1970-01-01 00:00.
TEST(SftpListing, MissingAttributesGiveEmptyValues) {
  const SftpEntry bare = sftp_entry_from(entry("bare", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(bare.name, "bare");
  EXPECT_FALSE(bare.is_dir);
  EXPECT_EQ(bare.size, 0u);
  EXPECT_EQ(bare.modified, "");
  EXPECT_EQ(bare.permissions, "---------");

  // 5'000'000'000 is above 4294967295, so a size squeezed through 32 bits would fail here. The
  // time is 59 seconds after 22:13:20, that is 22:14:19, and shows as 22:14.
  const SftpEntry full = sftp_entry_from(entry("big", 0100600, 5'000'000'000ull, 1700000059));
  EXPECT_EQ(full.size, 5'000'000'000ull);
  EXPECT_EQ(full.modified, "2023-11-14 22:14");
}

// "Zeta" comes before "alpha" because 'Z' is 0x5A and 'a' is 0x61; case is not folded. The
// accented name starts with 0xC3 and must follow '~' (0x7E); compared as signed chars it would be
// negative and come first. "." and ".." are in the input and give no rows.
TEST(SftpListing, DirectoriesFirstThenNamesByUnsignedBytes) {
  const std::vector<NameEntry> read = {
      entry("a.txt.bak", 0100644), entry("..", 040755),       entry("alpha", 040755),
      entry("a.txt", 0100644),     entry("\xC3\xA9t\xC3\xA9", 0100644), entry(".", 040755),
      entry("B.txt", 0100644),     entry("Zeta", 040755),     entry("~tilde", 0100644),
  };
  EXPECT_EQ(names_of(sftp_entries_from(read)),
            (std::vector<std::string>{"Zeta", "alpha", "B.txt", "a.txt", "a.txt.bak", "~tilde", "\xC3\xA9t\xC3\xA9"}));
}

// The sort must be stable. The sizes 1, 2 and 3 act as tags that show whether rows with equal
// names changed places.
TEST(SftpListing, RowsOfOneNameKeepTheServersOrder) {
  std::vector<SftpEntry> rows = {
      sftp_entry_from(entry("same", 0100644, 1)),
      sftp_entry_from(entry("other", 0100644, 9)),
      sftp_entry_from(entry("same", 0100644, 2)),
      sftp_entry_from(entry("same", 0100644, 3)),
  };
  sort_sftp_entries(rows);
  // Must be fatal on a mismatch, since the checks below index rows up to 3.
  ASSERT_EQ(names_of(rows), (std::vector<std::string>{"other", "same", "same", "same"}));
  EXPECT_EQ(rows[1].size, 1u);
  EXPECT_EQ(rows[2].size, 2u);
  EXPECT_EQ(rows[3].size, 3u);
}

// A listing without rows is still a JSON array, so the receiver can loop over it without a special
// case.
TEST(SftpListing, OnlyDotEntriesGiveAnEmptyArray) {
  const auto rows = sftp_entries_from({entry(".", 040755), entry("..", 040755)});
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(sftp_entries_json(rows), "[]");
  // Names that merely start with dots are ordinary entries.
  EXPECT_EQ(names_of(sftp_entries_from({entry("...", 0100644), entry(".hidden", 0100644)})),
            (std::vector<std::string>{"...", ".hidden"}));
}

// The comparison is on exact text, so it fixes the key order, the lack of spaces and the escaped
// quotes as well as the values. "src" was read second but is written first because it is a
// directory.
TEST(SftpListing, JsonKeysInFieldOrder) {
  const auto rows = sftp_entries_from({entry("notes \"v2\".txt", 0100640, 12, 0), entry("src", 040750, 4096, 60)});
  EXPECT_EQ(sftp_entries_json(rows),
            R"([{"name":"src","is_dir":true,"size":4096,"modified":"1970-01-01 00:01","permissions":"rwxr-x---"},)"
            R"({"name":"notes \"v2\".txt","is_dir":false,"size":12,"modified":"1970-01-01 00:00","permissions":"rw-r-----"}])");
}

TEST(SftpListing, NamesThatAreNotUtf8AreWrittenWithReplacements) {
  // 0xE9 opens a three-byte UTF-8 sequence and 0x9F can continue it, but the '.' cuts it short.
  // The two bytes therefore count as one broken sequence and give a single U+FFFD, not two.
  const auto rows = sftp_entries_from({entry("caf\xE9\x9F.txt", 0100644, std::nullopt, std::nullopt)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "caf\xE9\x9F.txt");  // the row keeps the server's bytes
  EXPECT_EQ(sftp_entries_json(rows),
            "[{\"name\":\"caf\xEF\xBF\xBD.txt\",\"is_dir\":false,\"size\":0,\"modified\":\"\","
            "\"permissions\":\"rw-r--r--\"}]");
}

// A hostile server's names: whatever could climb out of the folder a download lands in,
// or show as something it is not, never becomes a row.
TEST(SftpListing, NamesThatAreNotPlainFileNamesAreDropped) {
  struct Case {
    // A std::string and not a const char*, because one name holds a NUL byte and needs its length
    // of 8 given; a C string would end at "nul".
    std::string name;
    bool kept;
  };
  // The U+009B literal is split in two because a hex escape takes in the hex digits that follow,
  // so "31" would join \x9B. Backslash names stay, since '/' is the separator on the remote side.
  const Case cases[] = {
      {"../.bashrc", false},
      {"..", false},
      {".", false},
      {"", false},
      {"a/b", false},
      {"/etc/passwd", false},
      {"dir/", false},
      {std::string("nul\0byte", 8), false},
      {"x\ny", false},
      {"tab\there", false},
      {"cr\r", false},
      {"esc\x1B[31m", false},
      {"del\x7F", false},
      {"c1\xC2\x9B" "31m", false},  // U+009B, the one-character CSI
      // Ordinary names, however odd.
      {"a\\b", true},
      {"..\\..\\evil", true},
      {"...", true},
      {"..x", true},
      {" spaced name ", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {"latin1 \x9B", true},  // not UTF-8: a lone byte, shown replaced
  };
  for (const auto& c : cases) {
    // PrintToString escapes control bytes, so a failing name can be read in the test output.
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(is_safe_entry_name(c.name), c.kept);
    // The ordinary neighbour shows that a refused name costs its own row and not the whole
    // listing.
    const auto rows = sftp_entries_from({entry(c.name, 0100644), entry("neighbour", 0100644)});
    std::vector<std::string> expected{"neighbour"};
    // std::string compares chars as unsigned bytes, the same order the listing uses. So " spaced
    // name " goes before "neighbour" and the name starting with 0xC3 goes after it.
    if (c.kept) expected.insert(c.name < expected[0] ? expected.begin() : expected.end(), c.name);
    EXPECT_EQ(names_of(rows), expected);
  }
}

}  // namespace
}  // namespace halvane::sftp
