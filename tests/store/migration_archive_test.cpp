// The migration archive format: key derivation, the three filters, the Windows path
// rules, the manifest, the sealed header and the zip body as outside tools read it.

#include "store/migration_archive.h"
#include "store/migration_zip.h"

#include "fixtures/migration_support.h"
#include "platform/system_info.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <sstream>

using namespace halvane;
using namespace halvane::store;
using namespace halvane::testing;

namespace {

std::span<const std::uint8_t, 16> salt16() {
  // Static storage keeps the bytes alive after the return, since the span merely points at them.
  // The fixed extent of 16 makes a salt of another length a compile error.
  static const std::array<std::uint8_t, 16> s = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  return s;
}

// Folds success and failure into one string so that a table row can expect either. The key or body
// itself is left out of the failure output.
std::string error_of(const core::Result<core::WipedBytes>& r) { return r.ok() ? std::string("<ok>") : r.error(); }

}  // namespace

// The limit lies between nine and ten characters. Nine Hangul syllables take 27 bytes, so a check
// on the byte length would wrongly let them through; that row is what tells the two ways of
// counting apart.
TEST(MigrationKey, PasswordsAreCountedInCharactersAndRefusedFirst) {
  struct Case {
    std::string password;
    std::uint32_t iterations;
    std::string expected;  // "<ok>" or the message
  } cases[] = {
      {"123456789", 1000, std::string(kShortPasswordText)},
      {"가나다라마바사아자", 1000, std::string(kShortPasswordText)},  // 27 bytes, 9 characters
      {"가나다라마바사아자차", 1000, "<ok>"},                          // 30 bytes, 10 characters
      {"          ", 1000, "<ok>"},                                  // ten spaces, not trimmed
      {"1234567890", 1000, "<ok>"},
      {"123456789", 0, std::string(kShortPasswordText)},  // the length rule comes first
      {"1234567890", 0, std::string(kZeroIterationsText)},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(derive_migration_key(c.password, salt16(), c.iterations)), c.expected)
      << c.password << " / " << c.iterations;
}

TEST(MigrationKey, IsPbkdf2HmacSha256OfTheUtf8Bytes) {
  // Twelve syllables, 36 bytes in UTF-8. A non-ASCII password makes the test fail if the text is
  // re-encoded or its character count is passed on as the length.
  const std::string password = "비밀번호는열자이상입니다";
  auto key = derive_migration_key(password, salt16(), 1234);
  ASSERT_TRUE(key.ok());
  std::array<std::uint8_t, 32> expected{};
  // The expected key comes straight from OpenSSL with the byte length, the same salt and the same
  // round count, so it is independent of the function under test. OpenSSL returns 1 on success.
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt16().data(), 16, 1234,
                              EVP_sha256(), 32, expected.data()),
            1);
  EXPECT_EQ(key->get(), Bytes(expected.begin(), expected.end()));
}

// A match is the full name, in any letter case, followed by nothing or by a dot. That takes in
// temporary siblings such as `storage-key.dpapi.3f2a.tmp`, while `storage-key.dpapi2` stays an
// ordinary file.
TEST(MigrationFilters, StorageKeyFiles) {
  struct Case {
    std::string name;
    bool expected;
  } cases[] = {
      {"storage-key.dpapi", true},         {"Storage-Key.DPAPI", true},  {"storage-key.dpapi.3f2a.tmp", true},
      {"storage-key.dpapi.", true},        {"storage-key.dpapi2", false}, {"old-storage-key.dpapi", false},
      {"storage-key", false},              {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_storage_key_file(c.name), c.expected) << c.name;
}

// Either slash ends the first component, and the path is not normalised beforehand: in
// `./bridge-auth` the first component is the dot, and in `/bridge-auth` it is empty, so neither
// matches.
TEST(MigrationFilters, BridgeAuthPathsLookAtTheFirstComponentOnly) {
  struct Case {
    std::string path;
    bool expected;
  } cases[] = {
      {"bridge-auth", true},        {"Bridge-Auth/token", true}, {"BRIDGE-AUTH\\x\\y", true},
      {"data/bridge-auth", false},  {"./bridge-auth", false},    {"bridge-auth2", false},
      {"/bridge-auth", false},      {"C:bridge-auth", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_bridge_auth_path(c.path), c.expected) << c.path;
}

// The last component decides, compared without regard to case, and the listed endings are bare
// `.enc`, `.enc.bak` and `.enc.tmp`. With `rdp_background_policy.enc/x` the name is a folder and
// the last component is `x`, so it does not match. The row with byte 0xff shows that a name which
// is not valid UTF-8 gets a plain false.
TEST(MigrationFilters, RdpPolicyFilesAtAnyDepth) {
  struct Case {
    std::string path;
    bool expected;
  } cases[] = {
      {"rdp_background_policy.enc", true},
      {"sub/RDP_Background_Policy.ENC.bak", true},
      {"a\\b\\rdp_background_policy.enc.tmp", true},
      {"rdp_background_policy.enc.old", false},
      {"rdp_background_policy.enc/x", false},
      {"", false},
      {"sub/rdp_background_policy.\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rdp_policy_file(c.path), c.expected) << c.path;
}

// There are two refusals. Empty paths, drives with a root and complete UNC or device prefixes get
// a fixed message; parent steps, rooted paths, bare drives and a leading dot get one that repeats
// the path. The border is narrow: `C:/x` belongs to the first group and `C:x` to the second, and
// `\\server` without a share also falls in the second.
TEST(MigrationPath, WindowsRulesWhateverTheHost) {
  const std::string invalid(kInvalidPathText);
  const auto unsafe = [](std::string p) { return std::string(kUnsafePathPrefix) + p; };
  struct Case {
    std::string path;
    std::string expected;  // the components joined with "|", or the message
  } cases[] = {
      {"x", "x"},
      {"a//b", "a|b"},
      {"a/./b", "a|b"},
      {"a\\b", "a|b"},  // a backslash separates, as on Windows
      {"results/x.json", "results|x.json"},
      {"a/", "a"},
      {"한글/파일.json", "한글|파일.json"},
      {"", invalid},
      {"C:/x", invalid},
      {"c:\\x", invalid},
      {"\\\\server\\share\\x", invalid},
      {"//server/share", invalid},
      {"\\\\?\\C:\\x", invalid},
      {"\\\\.\\COM1", invalid},
      {"../x", unsafe("../x")},
      {"a/../../x", unsafe("a/../../x")},
      {"a\\..\\x", unsafe("a\\..\\x")},
      {"..", unsafe("..")},
      {"/x", unsafe("/x")},
      {"\\x", unsafe("\\x")},
      {"\\\\server", unsafe("\\\\server")},
      {"C:x", unsafe("C:x")},
      {"C:", unsafe("C:")},
      {"./x", unsafe("./x")},
      {".", unsafe(".")},
      {".\\x", unsafe(".\\x")},
  };
  for (const auto& c : cases) {
    auto r = check_migration_path(c.path);
    std::string got;
    if (r.ok()) {
      // Joining with a character absent from the inputs makes the split visible: `a\b` must give
      // `a|b`, whereas an unsplit component would print as `a\b`.
      for (std::size_t i = 0; i < r->size(); ++i) got += (i ? "|" : "") + (*r)[i];
    } else {
      got = r.error();
    }
    EXPECT_EQ(got, c.expected) << c.path;
  }
}

// The text is pinned as well as the round trip, because a writer and reader that changed together
// would still agree with each other.
TEST(MigrationManifest, WritesTheIndentedFormAndReadsItBack) {
  MigrationManifest m;
  m.app_version = "2.5.11";
  m.exported_at = "2025-01-02T03:04:05.5+00:00";
  m.source_hostname = "pc";
  m.source_username = "사용자";
  // Given out of order and with characters that need escaping: the output must list `quote"d`
  // before `theme`, and the line break must be written as a backslash and an n.
  m.local_storage = {{"theme", "dark"}, {"quote\"d", "line\nbreak"}};
  m.excluded_runtime_state.assign(kExcludedRuntimeState.begin(), kExcludedRuntimeState.end());
  const std::string text = manifest_to_json(m);
  // The test sets no format version, so the 1 expected here is the default of the struct.
  EXPECT_TRUE(text.starts_with("{\n  \"formatVersion\": 1,\n  \"appVersion\": \"2.5.11\",\n")) << text;
  EXPECT_NE(text.find("  \"localStorage\": {\n    \"quote\\\"d\": \"line\\nbreak\",\n    \"theme\": \"dark\"\n  },"),
            std::string::npos)
      << text;
  // The text ends at the closing brace, with no final newline.
  EXPECT_NE(text.back(), '\n');
  auto back = parse_manifest(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->local_storage, m.local_storage);
  EXPECT_EQ(back->source_username, "사용자");
  EXPECT_EQ(back->excluded_runtime_state, m.excluded_runtime_state);
}

TEST(MigrationManifest, ReadingIsStrict) {
  // Holds every required field except `formatVersion` and `localStorage`, which each row supplies,
  // repeats or omits. A row therefore fails for the one thing it changes.
  const std::string base =
      R"("appVersion":"x","exportedAt":"t","sourceHostname":"h","sourceUsername":"u","excludedRuntimeState":[])";
  struct Case {
    std::string text;
    std::string expected_prefix;  // "" for success
  } cases[] = {
      {"{\"formatVersion\":1," + base + ",\"localStorage\":{\"a\":\"1\",\"a\":\"2\"},\"extra\":[1]}", ""},
      {"{\"formatVersion\":1," + base + "}", "missing field `localStorage`"},
      {"{\"formatVersion\":1,\"formatVersion\":1," + base + ",\"localStorage\":{}}", "duplicate field `formatVersion`"},
      {"{\"formatVersion\":-1," + base + ",\"localStorage\":{}}", "invalid value: integer `-1`, expected u32"},
      {"{\"formatVersion\":1," + base + ",\"localStorage\":{\"a\":1}}", "invalid type: integer `1`, expected a string"},
      {"{\"formatVersion\":1," + base + ",\"localStorage\":[]}", "invalid type: sequence, expected a map"},
      {"{\"formatVersion\":1," + base + ",\"localStorage\":{}} x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c.text);
    if (c.expected_prefix.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->local_storage.at("a"), "2");  // a later duplicate key wins
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_TRUE(r.error().starts_with(c.expected_prefix)) << r.error();
      // Only the presence of a position is checked, since line and column shift with the length of
      // `base`.
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
  }
}

// The 56 bytes around the body are 8 of magic, 4 of round count, 16 of salt and 12 of nonce in
// front, and a 16-byte tag behind. The ciphertext therefore starts at offset 40 and is as long as
// the body.
TEST(MigrationSeal, HeaderLayoutAndOpeningChecksInOrder) {
  const std::string password = "correct horse battery";
  const Bytes body = bytes_of("zip body bytes");
  auto sealed = seal_migration_archive(password, body, 100'000);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  const Bytes& file = *sealed;
  ASSERT_EQ(file.size(), body.size() + 56);
  // The explicit length of 8 is needed because the magic ends in a NUL, which would otherwise cut
  // the expected string to seven characters.
  EXPECT_EQ(text_of(Bytes(file.begin(), file.begin() + 8)), std::string("HVMIGR1\0", 8));
  // The round count is stored high byte first: 100,000 is 0x186a0. Reading it in the host's order
  // would give another number on little-endian machines.
  EXPECT_EQ(hex(Bytes(file.begin() + 8, file.begin() + 12)), "000186a0");
  auto opened = open_migration_archive(file, password);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->get(), body);

  // Two seals of the same body differ (fresh salt and nonce).
  auto again = seal_migration_archive(password, body, 100'000);
  ASSERT_TRUE(again.ok());
  // Offsets 12 to 39 cover salt and nonce together. Reusing a nonce under the same key would break
  // the encryption, so both must change between seals.
  EXPECT_NE(Bytes(file.begin() + 12, file.begin() + 40), Bytes(again->begin() + 12, again->begin() + 40));

  // Rewrites just the round count, high byte first, and leaves the salt, nonce, ciphertext and tag
  // of the good archive as they were.
  const auto with_count = [&](std::uint32_t n) {
    Bytes f = file;
    f[8] = static_cast<std::uint8_t>(n >> 24);
    f[9] = static_cast<std::uint8_t>(n >> 16);
    f[10] = static_cast<std::uint8_t>(n >> 8);
    f[11] = static_cast<std::uint8_t>(n);
    return f;
  };
  // Changing a single bit is enough, because the tag has to catch the smallest possible damage.
  const auto flipped = [&](std::size_t at) {
    Bytes f = file;
    f[at] ^= 1;
    return f;
  };
  Bytes wrong_magic = file;
  // Replaces the closing NUL, so a comparison that stopped after the seven visible characters
  // would accept this file.
  wrong_magic[7] = '1';
  const std::string not_archive = "유효한 Halvane 이관 파일이 아닙니다.";
  const std::string bad_password = "비밀번호가 틀렸거나 이관 파일이 손상되었습니다.";
  const std::string key_format = "지원하지 않는 이관 파일 키 형식입니다.";
  // The short password works as a probe for the order of checks. If a row answers with a format
  // message, the file was refused before the password was looked at; if it answers with the
  // password message, the earlier checks passed. It also lets the 2,000,000-round row finish
  // without deriving a key.
  struct Case {
    std::string what;
    Bytes file;
    std::string password;
    std::string expected;
  } cases[] = {
      {"55 bytes", Bytes(file.begin(), file.begin() + 55), "short", not_archive},
      {"56 bytes go on to the key", Bytes(file.begin(), file.begin() + 56), "short", std::string(kShortPasswordText)},
      {"56 bytes, right password length", Bytes(file.begin(), file.begin() + 56), password, bad_password},
      {"magic", wrong_magic, "short", "지원하지 않는 Halvane 이관 파일입니다."},
      {"99,999 rounds", with_count(99'999), "short", key_format},
      {"2,000,001 rounds", with_count(2'000'001), "short", key_format},
      {"100,000 rounds pass the range", with_count(100'000), "short", std::string(kShortPasswordText)},
      {"2,000,000 rounds pass the range", with_count(2'000'000), "short", std::string(kShortPasswordText)},
      {"700,000 rounds", with_count(700'000), password, bad_password},
      {"wrong password", file, "wrong horse battery", bad_password},
      {"salt byte", flipped(12), password, bad_password},
      {"nonce byte", flipped(30), password, bad_password},
      {"ciphertext byte", flipped(41), password, bad_password},
      {"tag byte", flipped(file.size() - 1), password, bad_password},
  };
  // A wrong password and a damaged byte share one message, since a failed tag cannot tell them
  // apart.
  for (const auto& c : cases) EXPECT_EQ(error_of(open_migration_archive(c.file, c.password)), c.expected) << c.what;
}

TEST(MigrationZip, OutsideToolsReadTheExactAttributes) {
  ScopedHome home;
  const std::string big(300'000, 'a');
  Bytes binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<std::uint8_t>(i));
  const std::string manifest = "{\n  \"formatVersion\": 1\n}";
  // The four inputs cover different risks: plain text, an empty entry, a non-ASCII name with large
  // repetitive data, and all 256 byte values. Later checks rely on this order, and index 2 is the
  // Hangul name.
  std::vector<detail::ZipInput> inputs = {
      {"manifest.json", as_bytes(manifest)},
      {"portable/empty", {}},
      {"portable/results/한글.json", as_bytes(big)},
      {"protected/ssh_keys.enc", binary},
  };
  auto zip = detail::write_zip(inputs, 1 << 30);
  ASSERT_TRUE(zip.ok()) << zip.error();
  const auto zip_path = home.root / "body.zip";
  write_raw(zip_path, zip->get());

  // Error output is merged in so that a failing tool explains itself in the test message.
  auto [tested, test_status] = run_capture("unzip -t " + shell_quote(zip_path.string()) + " 2>&1");
  EXPECT_EQ(test_status, 0) << tested;
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;

  auto [info, info_status] = run_capture("zipinfo " + shell_quote(zip_path.string()) + " 2>&1");
  ASSERT_EQ(info_status, 0) << info;
  int lines = 0;
  std::istringstream in(info);
  for (std::string line; std::getline(in, line);) {
    // zipinfo also prints header and total lines. Entry lines for regular files begin with the
    // dash of the permission string, so this keeps just those.
    if (!line.starts_with("-")) continue;
    ++lines;
    EXPECT_TRUE(line.starts_with("-rw-------")) << line;
    EXPECT_NE(line.find(" unx "), std::string::npos) << line;
    EXPECT_NE(line.find(" defN "), std::string::npos) << line;
    // The start of 1980 is the earliest time the zip format can store, so a fixed value keeps the
    // time of export out of the entries.
    EXPECT_NE(line.find("80-Jan-01 00:00"), std::string::npos) << line;
  }
  // Without this count the loop would pass on output that has no entry lines at all.
  EXPECT_EQ(lines, 4) << info;

  // Python's zipfile, and libzip reading it back from memory.
  auto [py, py_status] = run_capture(
      std::string(PYTHON3) + " -c " +
      shell_quote("import zipfile,sys,json\n"
                  "z=zipfile.ZipFile(sys.argv[1])\n"
                  "assert z.testzip() is None\n"
                  "print(json.dumps([[i.filename,i.create_system,i.external_attr>>16,list(i.date_time),"
                  "i.compress_type,i.flag_bits,i.file_size] for i in z.infolist()],ensure_ascii=False))") +
      " " + shell_quote(zip_path.string()) + " 2>&1");
  ASSERT_EQ(py_status, 0) << py;
  auto listed = nlohmann::json::parse(py);
  ASSERT_EQ(listed.size(), 4u);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i][0], std::string(inputs[i].name));
    // 3 is the zip code for Unix, which tells readers to take the upper half of the external
    // attributes as a file mode.
    EXPECT_EQ(listed[i][1], 3);
    // Octal 0100600 is the regular-file type bit, 0100000, together with owner read and write.
    EXPECT_EQ(listed[i][2], 0100600);
    EXPECT_EQ(listed[i][3], nlohmann::json::array({1980, 1, 1, 0, 0, 0}));
    // 8 is deflate. It is expected for the empty entry too, so the writer does not switch to
    // storing small data.
    EXPECT_EQ(listed[i][4], 8);
    EXPECT_EQ(listed[i][6], inputs[i].data.size());
    // Bits 1-2 clear: deflate's normal level; bit 11 only for the non-ASCII name.
    EXPECT_EQ(listed[i][5].get<int>(), i == 2 ? 0x800 : 0) << listed[i];
  }

  auto reader = detail::ZipReader::open(zip->get());
  ASSERT_TRUE(reader.ok()) << reader.error();
  ASSERT_EQ(reader->entry_count(), 4u);
  // Entries are addressed by position in writing order, so index 2 must be the third input.
  auto entry = reader->info(2);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->name, "portable/results/한글.json");
  auto data = reader->read(2, entry->declared, 1 << 30);
  ASSERT_TRUE(data.ok()) << data.error();
  EXPECT_EQ(text_of(data->data.get()), big);
  // Exceeding the cap is reported as a flag on a successful read, not as an error. With a cap of
  // 1000, reading stops at 1001 bytes: the extra byte proves there is more without unpacking all
  // 300,000.
  auto capped = reader->read(2, entry->declared, 1000);
  ASSERT_TRUE(capped.ok());
  EXPECT_TRUE(capped->over_cap);
  EXPECT_EQ(capped->data.get().size(), 1001u);
}

TEST(MigrationZip, ManyEntriesGetTheZip64EndRecords) {
  ScopedHome home;
  std::vector<std::string> names;
  // The classic end record counts entries in 16 bits, up to 65,535. 70,000 would wrap to 4,464
  // there, so both readers must find the larger count in the zip64 record.
  for (int i = 0; i < 70'000; ++i) names.push_back("portable/f" + std::to_string(i));
  std::vector<detail::ZipInput> inputs;
  // Filled after `names` is complete, so no later growth of that vector can move a string that an
  // input may refer to.
  for (const auto& n : names) inputs.push_back({n, as_bytes(n)});
  auto zip = detail::write_zip(inputs, 1 << 30);
  ASSERT_TRUE(zip.ok()) << zip.error();
  auto reader = detail::ZipReader::open(zip->get());
  ASSERT_TRUE(reader.ok()) << reader.error();
  ASSERT_EQ(reader->entry_count(), 70'000u);
  // The last index is far above 4,464, so it can be reached only if the count was not wrapped.
  auto last = reader->info(69'999);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->name, "portable/f69999");
  const auto zip_path = home.root / "many.zip";
  write_raw(zip_path, zip->get());
  auto [py, status] = run_capture(std::string(PYTHON3) + " -c " +
                                  shell_quote("import zipfile,sys\nprint(len(zipfile.ZipFile(sys.argv[1]).infolist()))") +
                                  " " + shell_quote(zip_path.string()) + " 2>&1");
  EXPECT_EQ(status, 0) << py;
  EXPECT_EQ(py, "70000\n");
}

TEST(MigrationZip, OutputPastTheLimitIsRefusedWhileWriting) {
  // Random bytes do not compress. One block of 65,536 bytes fits under the limit of 100,000, but
  // two come to 131,072, so the limit is crossed during the second entry.
  Bytes noise(64 * 1024);
  ASSERT_TRUE(platform::secure_random(noise.data(), noise.size()));
  std::vector<detail::ZipInput> inputs = {{"a", noise}, {"b", noise}};
  bool too_large = false;
  auto zip = detail::write_zip(inputs, 100'000, &too_large);
  ASSERT_FALSE(zip.ok());
  // The flag lets a caller tell an oversized result from other write failures without parsing the
  // message.
  EXPECT_TRUE(too_large);
  EXPECT_EQ(zip.error(), "the zip body would exceed 100000 bytes");
}
