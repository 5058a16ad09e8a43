/*
 * Tests the screensaver password from its stored text up to the three commands that report, set
 * and check it. The commands share one sealed file in a temporary home: setting a password writes
 * a salted PBKDF2 record there, setting an empty one removes the file, and checking derives the
 * hash again from the values in the record. The fixture can also seal a record text of its own or
 * open the one a command wrote, so tests can look at both sides of the file. No lock answers
 * false, while a file that cannot be read is an error.
 */
#include "app/command_call.h"
#include "app/commands.h"
#include "app/screensaver_lock.h"
#include "core/crypto.h"
#include "store/envelope.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

using namespace halvane;
using halvane::testing::read_file;
using halvane::testing::write_file;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Recomputes a hash apart from the commands, so the expected values don't come from the code under
// test. The size of the output buffer tells the derivation how many bytes to make.
std::vector<std::uint8_t> derive(std::string_view pw, const std::vector<std::uint8_t>& salt, std::uint64_t n,
                                 std::size_t len) {
  std::vector<std::uint8_t> out(len);
  EXPECT_TRUE(core::pbkdf2_hmac_sha256(pw, salt, n, out));
  return out;
}

class ScreensaverLock : public ::testing::Test {
 protected:
  // Declared first because the path below is built from it, and members are initialised in the
  // order of their declaration.
  halvane::testing::TempHome home;
  fs::path file = home.data_dir() / "screensaver_lock.enc";
  halvane::testing::CommandHarness h{app::build_command_table()};

  halvane::testing::CallAnswer status() { return h.call("ui_screensaver_lock_status"); }
  halvane::testing::CallAnswer set(const std::string& pw) { return h.call("ui_screensaver_lock_set", {{"password", pw}}); }
  halvane::testing::CallAnswer verify(const std::string& pw) {
    return h.call("ui_screensaver_lock_verify", {{"password", pw}});
  }

  // Seals a record text the way the lock file holds it.
  void write_record(const std::string& plaintext) {
    // A failed ASSERT leaves this helper only; the calling test runs on with whatever file was
    // there before.
    auto sealed = store::encrypt_store_data(store::as_bytes(plaintext));
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    write_file(file, std::string(sealed->begin(), sealed->end()));
  }
  // Gives an empty text when the file does not open, which the record parser then refuses, so a
  // failure here also shows in the caller.
  std::string opened_record() {
    std::string raw = read_file(file);
    auto plain = store::decrypt_store_data(store::as_bytes(raw));
    EXPECT_TRUE(plain.ok()) << plain.error();
    return plain.ok() ? std::string(plain->begin(), plain->end()) : std::string();
  }
};

}  // namespace

// Accepted forms may order the members freely, carry unknown ones, be an array in field order or
// have white space around them. A missing or repeated member, a number outside its type and text
// after the end are refused. The expected errors stop at the word "column" where the exact column
// does not matter.
TEST(LockRecordText, ReadStrictlyWrittenCompactly) {
  // Sixteen entries, shared by the accepted rows, so that one set of checks on iterations, salt
  // size and hash fits them all.
  const std::string s16 = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";
  struct Case {
    std::string text;
    std::string error_has;  // empty: accepted
  } cases[] = {
      {R"({"version":1,"iterations":600000,"salt":)" + s16 + R"(,"hash":[255,0]})", ""},
      {R"({"hash":[255,0],"salt":)" + s16 + R"(,"iterations":600000,"version":1})", ""},
      {R"({"version":1,"iterations":600000,"salt":)" + s16 + R"(,"hash":[255,0],"note":{"a":[1]}})", ""},
      {R"([1,600000,)" + s16 + R"(,[255,0]])", ""},
      {" \n{\"version\":1,\"iterations\":600000,\"salt\":" + s16 + ",\"hash\":[255,0]}\n\t ", ""},
      {R"({"version":1,"iterations":600000,"hash":[255,0]})", "missing field `salt` at line 1 column"},
      {R"({"version":1,"iterations":600000,"salt":[1],"salt":[2],"hash":[255,0]})",
       "duplicate field `salt` at line 1 column"},
      {R"({"version":1,"iterations":600000,"salt":[256],"hash":[]})", "expected u8 at line 1 column"},
      {R"({"version":1,"iterations":600000,"salt":[-1],"hash":[]})", "expected u8"},
      {R"({"version":1,"iterations":600000,"salt":[1.5],"hash":[]})", "expected u8"},
      {R"({"version":1,"iterations":-1,"salt":[],"hash":[]})", "expected u32"},
      {R"({"version":1,"iterations":600000,"salt":"AQI=","hash":[]})", "expected a sequence"},
      {R"({"version":1,"iterations":600000,"salt":[],"hash":[]} x)", "trailing characters at line 1 column"},
      {R"([1,600000,[]])", "invalid length 3, expected struct LockRecord with 4 elements"},
      {"\n\n{\"version\":1}", "missing field `iterations` at line 3 column"},
      {"", "EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = app::parse_lock_record(c.text);
    if (c.error_has.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(r->iterations, 600000u);
      EXPECT_EQ(r->salt.size(), 16u);
      EXPECT_EQ(r->hash, (std::vector<std::uint8_t>{255, 0}));
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().find(c.error_has), std::string::npos) << c.text << ": " << r.error();
    }
  }
  // Version and iterations are left at their defaults, so the text below also fixes those at 1 and
  // 600000.
  app::LockRecord rec;
  rec.salt = {0, 255};
  rec.hash = {7};
  EXPECT_EQ(app::lock_record_json(rec), R"({"version":1,"iterations":600000,"salt":[0,255],"hash":[7]})");
}

TEST_F(ScreensaverLock, SetVerifyClear) {
  EXPECT_EQ(status().text, "false");
  EXPECT_EQ(verify("pw").text, "false");  // no lock is no error

  EXPECT_EQ(set("pw").text, "true");
  EXPECT_EQ(status().text, "true");
  // Checking a password of 1025 bytes is a plain false, although setting one of that length is
  // refused with an error.
  struct Case {
    std::string password, answer;
  } cases[] = {{"pw", "true"}, {"PW", "false"}, {"pw ", "false"}, {"", "false"}, {std::string(1025, 'p'), "false"}};
  for (const auto& c : cases) EXPECT_EQ(verify(c.password).text, c.answer) << c.password.size();

  // The record as written: compact, its members in order, a 16-byte salt and a 32-byte hash.
  auto rec = app::parse_lock_record(opened_record());
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->salt.size(), 16u);
  // Deriving with the salt from the record must give the stored hash, which ties the iteration
  // count in the file to the work really done.
  EXPECT_EQ(rec->hash, derive("pw", rec->salt, 600000, 32));
  // Writing the parsed record again must give the same text, so spaces, another member order or
  // extra members would show up here.
  EXPECT_EQ(opened_record(), app::lock_record_json(*rec));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(set("").text, "false");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(status().text, "false");
  EXPECT_EQ(verify("pw").text, "false");
}

// Clearing with no lock must not even make the data folder as a side effect. A call without the
// password key is an argument error and does not count as the empty password that clears.
TEST_F(ScreensaverLock, ClearingWithoutALockCreatesNothing) {
  EXPECT_EQ(set("").text, "false");
  EXPECT_FALSE(fs::exists(home.data_dir()));
  auto missing = h.call("ui_screensaver_lock_set", json::object());
  EXPECT_EQ(missing.message(),
            "invalid args `password` for command `ui_screensaver_lock_set`: command ui_screensaver_lock_set missing "
            "required key password");
}

TEST_F(ScreensaverLock, LengthLimitsCountUtf8Bytes) {
  const std::string at_limit(1024, 'k');
  EXPECT_EQ(set(at_limit).text, "true");
  // Counted in characters, 342 would pass the limit of 1024; counted in bytes, 342 * 3 = 1026 is
  // over it. The refusal therefore shows that bytes are counted.
  std::string three_byte_chars;
  for (int i = 0; i < 342; ++i) three_byte_chars += "가";  // 1026 bytes, 342 characters
  for (const std::string& too_long : {std::string(1025, 'k'), three_byte_chars}) {
    auto a = set(too_long);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.message(), "The password is too long");
  }
  EXPECT_EQ(verify(at_limit).text, "true");  // the earlier lock stays in force
}

// Checking must go by the iterations, salt and hash length found in the record, not by the values
// that setting uses today. Otherwise records holding other values would stop opening.
TEST_F(ScreensaverLock, RecordsWrittenWithOtherValues) {
  const std::vector<std::uint8_t> salt = bytes("0123456789abcdef");
  auto record = [&](std::uint32_t version, std::uint32_t iterations, const std::vector<std::uint8_t>& s,
                    const std::vector<std::uint8_t>& hash) {
    app::LockRecord r{version, iterations, s, hash};
    return app::lock_record_json(r);
  };
  // SHA-256 gives PBKDF2 blocks of 32 bytes, so byte 40 lies in the second block and byte 0 in the
  // first. Changing one bit in either shows that the whole stored hash is compared, not just one
  // block.
  auto h64 = derive("pw", salt, 1000, 64);
  auto h64_second_block_wrong = h64;
  h64_second_block_wrong[40] ^= 1;
  auto h64_first_block_wrong = h64;
  h64_first_block_wrong[0] ^= 1;
  // The empty hash needs its own answer: comparing zero bytes would succeed for any password, so
  // it must be refused. The row with 0 iterations carries a hash made with 1, which is how the
  // check has to read that count.
  struct Case {
    std::string name, text, answer;
  } cases[] = {
      {"100,000 iterations", record(1, 100000, salt, derive("pw", salt, 100000, 32)), "true"},
      {"0 iterations taken as 1", record(1, 0, salt, derive("pw", salt, 1, 32)), "true"},
      {"version 2", record(2, 1000, salt, derive("pw", salt, 1000, 32)), "true"},
      {"short salt", record(1, 1000, bytes("abc"), derive("pw", bytes("abc"), 1000, 32)), "true"},
      {"no salt", record(1, 1000, {}, derive("pw", {}, 1000, 32)), "true"},
      {"empty hash", record(1, 1000, salt, {}), "false"},
      {"64-byte hash", record(1, 1000, salt, h64), "true"},
      {"64-byte hash, second block wrong", record(1, 1000, salt, h64_second_block_wrong), "false"},
      {"64-byte hash, first block wrong", record(1, 1000, salt, h64_first_block_wrong), "false"},
      {"20-byte hash", record(1, 1000, salt, derive("pw", salt, 1000, 20)), "true"},
      {"another password's hash", record(1, 1000, salt, derive("pv", salt, 1000, 32)), "false"},
      {"array form", "[1,1000," + json(salt).dump() + "," + json(derive("pw", salt, 1000, 32)).dump() + "]", "true"},
      {"extra member", R"({"future":true,"version":1,"iterations":1000,"salt":)" + json(salt).dump() +
                           R"(,"hash":)" + json(derive("pw", salt, 1000, 32)).dump() + "}",
       "true"},
  };
  for (const auto& c : cases) {
    write_record(c.text);
    // Status depends only on a readable record being there, so it is true even for the rows whose
    // hash no password can match.
    EXPECT_EQ(status().text, "true") << c.name;
    EXPECT_EQ(verify("pw").text, c.answer) << c.name;
  }
}

// These texts are sealed properly, so decryption succeeds and the error comes from the record
// parser. An answer of false would look like a wrong password, or in status like no lock at all.
TEST_F(ScreensaverLock, UnreadableRecordsAreErrorsNotFalse) {
  struct Case {
    std::string name, text, error_has;
  } cases[] = {
      {"no salt", R"({"version":1,"iterations":1,"hash":[1]})", "missing field `salt` at line 1 column"},
      {"salt twice", R"({"version":1,"iterations":1,"salt":[1],"salt":[1],"hash":[1]})",
       "duplicate field `salt` at line 1 column"},
      {"byte out of range", R"({"version":1,"iterations":1,"salt":[1000],"hash":[1]})", "expected u8"},
      {"trailing text", R"({"version":1,"iterations":1,"salt":[],"hash":[1]}])", "trailing characters"},
  };
  for (const auto& c : cases) {
    write_record(c.text);
    // The empty password is tried as well: the record is read before the password is judged, so it
    // gets the same error and not a quick false.
    for (const auto& a : {status(), verify("pw"), verify("")}) {
      EXPECT_FALSE(a.ok) << c.name;
      EXPECT_NE(a.message().find(c.error_has), std::string::npos) << c.name << ": " << a.message();
    }
  }
}

TEST_F(ScreensaverLock, DamagedFileFailsUntilReplacedOrCleared) {
  ASSERT_EQ(set("pw").text, "true");
  std::string sealed = read_file(file);
  write_file(file, sealed.substr(0, sealed.size() - 5));  // cut short
  // The commands must pass on the decryption error word for word. Should the shortened file open
  // after all, the odd text returned here matches no message and the test fails.
  std::string expected = [&] {
    std::string cut = read_file(file);
    auto r = store::decrypt_store_data(store::as_bytes(cut));
    return r.ok() ? std::string("opened?") : r.error();
  }();
  for (const auto& a : {status(), verify("pw"), verify("")}) {
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.message(), expected);
  }
  EXPECT_EQ(set("new").text, "true");  // setting never reads the old file
  EXPECT_EQ(status().text, "true");
  EXPECT_EQ(verify("new").text, "true");

  // Clearing has to work on a file that cannot be opened, or a damaged lock could not be removed.
  write_file(file, "garbage");
  EXPECT_FALSE(status().ok);
  EXPECT_EQ(set("").text, "false");
  EXPECT_EQ(status().text, "false");
}

// A fresh salt for each set makes both the hash and the file differ for equal passwords. Putting
// the first file back shows that a record carries all that checking needs, with nothing kept from
// the later set.
TEST_F(ScreensaverLock, TheSamePasswordTwiceMakesTwoFilesThatBothVerify) {
  ASSERT_EQ(set("same").text, "true");
  std::string first = read_file(file);
  auto first_record = app::parse_lock_record(opened_record());
  ASSERT_EQ(set("same").text, "true");
  std::string second = read_file(file);
  auto second_record = app::parse_lock_record(opened_record());
  EXPECT_NE(first, second);
  EXPECT_NE(first_record->salt, second_record->salt);
  EXPECT_EQ(verify("same").text, "true");
  write_file(file, first);
  EXPECT_EQ(verify("same").text, "true");
}

TEST_F(ScreensaverLock, ConcurrentSetsLeaveOneCompleteRecord) {
  // A lock must exist before the sets start, or an early status read could rightly answer false.
  ASSERT_EQ(set("old").text, "true");
  std::vector<std::string> passwords = {"one", "two", "three", "four", "five", "six"};
  std::vector<halvane::testing::PendingCall> calls;
  // start does not wait for the answer, so the six sets can overlap with each other and with the
  // status reads.
  for (const auto& p : passwords) calls.push_back(h.start("ui_screensaver_lock_set", {{"password", p}}));
  // Status reads while the sets run must always see a whole record.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(status().text, "true");
  for (auto& c : calls) EXPECT_EQ(c.wait().text, "true");
  // Any of the six may come last, so the test asks for one match without naming it. Zero would
  // mean a mixed record or that the old password stayed.
  int matching = 0;
  for (const auto& p : passwords) matching += verify(p).text == "true";
  EXPECT_EQ(matching, 1);
  // A set that loses the race must not leave its temporary file behind either.
  for (const auto& e : fs::directory_iterator(home.data_dir())) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
}
