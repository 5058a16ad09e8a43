/*
 * Drives transfer records through their life without a server: beginning one registers its id,
 * updates and endings send events to a sink, a cancel sets a flag found by id, and release or
 * destruction frees the id. The fixture gives records a sink that stores the events and a clock
 * that reads a variable, so a test moves time first and then calls the function that should notice
 * it. The registry behind them is one object for the whole process, so tests use fresh or
 * differing ids and undo the poison they set. Sending the opening event is a separate call after
 * the beginning, which is why several tests expect an empty sink.
 */
#include "sftp/transfer_registry.h"

#include "core/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace sftp = halvane::sftp;
namespace core = halvane::core;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr char kEvent[] = "sftp-transfer-progress";
constexpr char kNotActive[] = "Transfer is not active; inspect its final state before retrying";

// Stores events in the order they were sent. Records hold a pointer to the sink, so it has to
// outlive them.
struct RecordingSink : core::EventSink {
  struct Event {
    std::string name;
    json payload;
  };
  std::vector<Event> events;
  // Copying into plain json drops the key order of the payload, so comparisons depend on names and
  // values alone.
  void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override {
    events.push_back({std::string(name), payload});
  }
};

// Drives the records' monotonic clock by hand, so the throttle and the rate arithmetic
// are exact and nothing sleeps.
class TransferTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a poisoned registry cannot spoil the tests that follow in
  // the same process.
  void TearDown() override { sftp::TransferRegistry::instance().clear_poison_for_tests(); }

  // The function reads the fixture's member at each call, so changing now moves time for records
  // that already exist. It captures this and must not be called after the fixture is gone.
  sftp::TransferClock clock() {
    return [this] { return now; };
  }

  // A null events argument selects the fixture's sink, so a record without a sink cannot be made
  // here; a test that wants one clears the field afterwards.
  core::Result<sftp::TransferProgress> begin(std::optional<std::string> id, std::uint64_t total = 10'000,
                                             core::EventSink* events = nullptr,
                                             std::optional<std::string> label = "prod-web") {
    return sftp::begin_transfer(events ? events : &sink, "session-1", std::move(label), "upload",
                                "/home/me/report.pdf", "/srv/in/report.pdf", "report.pdf", total, std::move(id),
                                clock());
  }

  // A fresh id for each call keeps records in one test from clashing. The check is an EXPECT
  // because an ASSERT returns without a value and cannot be used in a function that has a result.
  sftp::TransferProgress begin_ok(std::uint64_t total = 10'000) {
    auto r = begin(core::uuid_v4(), total);
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
  }

  // Needs at least one event. The reference points into the vector, so it should not be kept
  // across another emission.
  const json& last() const { return sink.events.back().payload; }

  // Starting an hour after the clock's zero point leaves room for a test to move time backwards.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  RecordingSink sink;
};

}  // namespace

TEST(TransferFileName, TakesTheLastComponentAfterEitherSeparator) {
  struct Case {
    std::string path;
    std::string name;
  } cases[] = {
      {R"(C:\Users\me\report.pdf)", "report.pdf"},
      {"/var/log/", "log"},
      {R"(a\b/c)", "c"},
      {R"(/srv/data\\//)", "data"},
      {"notes.txt", "notes.txt"},
      {R"(/\/\)", "transfer"},
      {"/", "transfer"},
      {"", "transfer"},
  };
  // Trailing separators of both kinds are dropped before the last one is looked for, so /srv/data
  // followed by two backslashes and two slashes gives data. A path with nothing but separators has
  // no name left and becomes "transfer".
  for (const auto& c : cases) EXPECT_EQ(sftp::transfer_file_name(c.path), c.name) << c.path;
}

// A valid id is stored as it was written. The cancel with the same text shows that the registry
// knows it under that spelling, and each record is gone before the next turn.
TEST_F(TransferTest, AcceptsEveryStandardUuidFormAndKeepsItsSpelling) {
  const std::string ids[] = {
      "0f8e2a4c9b1d4e6fa3c5b7d9e1f3a5c7",
      "1F8E2A4C-9B1D-4E6F-A3C5-B7D9E1F3A5C7",
      "{2f8e2a4c-9b1d-4e6f-a3c5-b7d9e1f3a5c7}",
      "urn:uuid:3f8e2a4c-9b1d-4e6f-a3c5-b7d9e1f3a5c7",
      "4f8E2a4C-9b1D-4e6F-a3C5-b7D9e1F3a5C7",
  };
  for (const auto& id : ids) {
    auto p = begin(id);
    ASSERT_TRUE(p.ok()) << id << ": " << p.error();
    EXPECT_EQ(p->transferId, id);
    EXPECT_TRUE(sftp::cancel_transfer(id).ok()) << id;
  }
  EXPECT_TRUE(sink.events.empty());
}

TEST_F(TransferTest, RefusesIdsThatAreNotUuidsWithoutRegistering) {
  const std::string hyphenated = "5f8e2a4c-9b1d-4e6f-a3c5-b7d9e1f3a5c7";
  // The forms do not mix: braces and the urn prefix are accepted around the hyphenated form, but
  // not around 32 bare digits.
  const std::string ids[] = {
      "",  // present though empty: not the same as no id
      "not-a-uuid",
      "5f8e2a4c9b1d4e6fa3c5b7d9e1f3a5c",    // 31 digits
      "5f8e2a4c9b1d4e6fa3c5b7d9e1f3a5c7a",  // 33 digits
      "5f8e2a4c9b1d4e6fa3c5b7d9e1f3a5cg",   // 32 characters, not all hex
      "5f8e2a4c-9b1d-4e6f-a3c5-b7d9e1f3a5cg",
      "5f8e2a4c9-b1d-4e6f-a3c5-b7d9e1f3a5c7",
      "{5f8e2a4c9b1d4e6fa3c5b7d9e1f3a5c7}",
      "{" + hyphenated,
      "urn:uuid:5f8e2a4c9b1d4e6fa3c5b7d9e1f3a5c7",
      "URN:UUID:" + hyphenated,
      " " + hyphenated,
      hyphenated + "\n",
  };
  for (const auto& id : ids) {
    auto p = begin(id);
    ASSERT_FALSE(p.ok()) << id;
    EXPECT_EQ(p.error(), "transferId must be a UUID") << id;
    // A cancel with the refused text finds nothing, which shows that the failed begin left no
    // entry behind.
    EXPECT_EQ(sftp::cancel_transfer(id).error(), kNotActive) << id;
  }
  EXPECT_TRUE(sink.events.empty());
}

// The registry compares ids as text, so braces and upper case make a separate entry even though
// both denote the same UUID. Callers have to cancel with the exact spelling they began with.
TEST_F(TransferTest, TwoSpellingsOfOneUuidAreTwoTransfers) {
  auto upper = begin("{6F8E2A4C-9B1D-4E6F-A3C5-B7D9E1F3A5C7}");
  auto lower = begin("6f8e2a4c-9b1d-4e6f-a3c5-b7d9e1f3a5c7");
  ASSERT_TRUE(upper.ok()) << upper.error();
  ASSERT_TRUE(lower.ok()) << lower.error();

  ASSERT_TRUE(sftp::cancel_transfer("{6F8E2A4C-9B1D-4E6F-A3C5-B7D9E1F3A5C7}").ok());
  EXPECT_TRUE(sftp::transfer_is_cancelled(*upper));
  EXPECT_FALSE(sftp::transfer_is_cancelled(*lower));
}

TEST_F(TransferTest, DuplicateIdIsRefusedUntilTheFirstIsReleased) {
  const std::string id = core::uuid_v4();
  auto first = begin(id);
  ASSERT_TRUE(first.ok()) << first.error();

  auto second = begin(id);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "transferId is already active");
  // The refused duplicate must not have dropped or replaced the running entry.
  ASSERT_TRUE(sftp::cancel_transfer(id).ok());
  EXPECT_TRUE(sftp::transfer_is_cancelled(*first));

  // The first record still exists at this point, so it is the explicit release that frees the id.
  sftp::release_transfer(*first);
  auto again = begin(id);
  ASSERT_TRUE(again.ok()) << again.error();
  // The earlier cancel belonged to the old entry; a new transfer with the same id starts with a
  // clear flag.
  EXPECT_FALSE(sftp::transfer_is_cancelled(*again));
}

TEST_F(TransferTest, GeneratesLowerCaseVersion4IdsWhenNoneIsGiven) {
  auto a = begin(std::nullopt);
  auto b = begin(std::nullopt);
  ASSERT_TRUE(a.ok() && b.ok());
  // In this layout the first digit of the third group is the version, 4, and the first of the
  // fourth group marks the variant, one of 8, 9, a or b.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a->transferId, v4)) << a->transferId;
  EXPECT_NE(a->transferId, b->transferId);
  EXPECT_TRUE(sftp::cancel_transfer(a->transferId).ok());
}

TEST_F(TransferTest, ServerLabelFallsBackToTheSessionWhenBlank) {
  struct Case {
    std::optional<std::string> label;
    std::string shown;
  } cases[] = {
      {std::nullopt, "session-1"},
      {"", "session-1"},
      {" \t\r\n", "session-1"},
      {"\u00a0\u3000", "session-1"},  // Unicode white space counts too
      {"  prod web ", "  prod web "},
  };
  // White space decides only whether the label is blank. One with visible text is kept with its
  // outer spaces, as the last case shows.
  for (const auto& c : cases) {
    auto p = begin(core::uuid_v4(), 0, nullptr, c.label);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->serverLabel, c.shown) << c.label.value_or("<none>");
  }
}

TEST_F(TransferTest, FirstEventReportsEveryFieldWithZeroProgress) {
  // startedAtMs comes from the system clock rather than the fixture's, so its value cannot be set
  // and is only checked against this lower bound.
  const auto wall_before = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  auto p = begin("7f8e2a4c-9b1d-4e6f-a3c5-b7d9e1f3a5c7", 4096);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_TRUE(sink.events.empty()) << "begin_transfer emits nothing";

  now += 3s;  // time before the first emission is not reported until a refresh
  sftp::emit_transfer_progress(*p);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].name, kEvent);

  json payload = sink.events[0].payload;
  const auto started = payload["startedAtMs"].get<std::uint64_t>();
  EXPECT_GE(started, static_cast<std::uint64_t>(wall_before));
  // With the one variable field removed, the rest can be compared as a whole, which also catches a
  // field that is missing or was added.
  payload.erase("startedAtMs");
  EXPECT_EQ(payload, json::parse(R"({
    "transferId": "7f8e2a4c-9b1d-4e6f-a3c5-b7d9e1f3a5c7", "sessionId": "session-1",
    "serverLabel": "prod-web", "direction": "upload", "status": "running",
    "sourcePath": "/home/me/report.pdf", "destinationPath": "/srv/in/report.pdf",
    "fileName": "report.pdf", "transferredBytes": 0, "totalBytes": 4096,
    "bytesPerSecond": 0.0, "elapsedMs": 0, "error": null})"));
  // The page tells a rate from a count by its JSON type.
  EXPECT_TRUE(sink.events[0].payload["bytesPerSecond"].is_number_float());
  // json equality treats 0 and 0.0 as the same number, so the comparison above would accept an
  // integer. The type and the written text are therefore checked on their own.
  EXPECT_NE(sink.events[0].payload.dump().find(R"("bytesPerSecond":0.0)"), std::string::npos);
}

// The steps run on one record and build on each other: each interval and byte difference counts
// from the last emission, or from the beginning for the first. Changing a step changes the numbers
// of those after it.
TEST_F(TransferTest, UpdatesEmitAtMostEvery200msAndSmoothTheRate) {
  auto p = begin_ok();
  struct Step {
    std::chrono::nanoseconds advance;
    // The total moved so far, not the amount added by this step.
    std::uint64_t bytes;
    bool emits;
    double rate;             // bytesPerSecond after the step
    std::uint64_t elapsed;   // elapsedMs after the step
  } steps[] = {
      {100ms, 1'000, false, 0, 0},
      {99ms + 999'999ns, 2'000, false, 0, 0},  // a nanosecond short of the interval
      {1ns, 4'000, true, 20'000, 200},          // first sample: 4000 B over 0.2 s, taken whole
      {100ms, 100'000, false, 20'000, 200},     // counted, not reported, not sampled
      {150ms, 14'000, true, 26'000, 450},       // 10000 B / 0.25 s = 40000, 0.3*40000 + 0.7*20000
      {300ms + 999'999ns, 14'000, true, 26'000, 750},  // a stall keeps the rate; ms are truncated
      {-1s, 20'000, false, 26'000, 750},        // the clock went backwards: no emission
  };
  std::size_t expected_events = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    now += s.advance;
    sftp::update_transfer_progress(p, s.bytes);
    // Emissions are counted over the whole run, so an extra event in a quiet step is caught as
    // well as a missing one.
    if (s.emits) ++expected_events;
    ASSERT_EQ(sink.events.size(), expected_events) << "step " << i;
    // The byte count is recorded even when the throttle holds the event back; the rate and the
    // elapsed time change only with an emission.
    EXPECT_EQ(p.transferredBytes, s.bytes) << "step " << i;
    EXPECT_DOUBLE_EQ(p.bytesPerSecond, s.rate) << "step " << i;
    EXPECT_EQ(p.elapsedMs, s.elapsed) << "step " << i;
    if (s.emits) {
      EXPECT_EQ(last()["transferredBytes"], s.bytes) << "step " << i;
      EXPECT_DOUBLE_EQ(last()["bytesPerSecond"].get<double>(), s.rate) << "step " << i;
      EXPECT_EQ(last()["elapsedMs"], s.elapsed) << "step " << i;
      EXPECT_EQ(last()["status"], "running");
    }
  }
}

// Completion ignores the throttle and sends two events. The first still has the total as it was
// known before, the second may fill it in, so the two totals are checked separately.
TEST_F(TransferTest, CompletionEndsWithARunningAndACompletedEvent) {
  struct Case {
    const char* name;
    std::uint64_t total;
    bool sampled_before;   // one throttled emission at +200 ms with 4000 B (20000 B/s)
    std::chrono::milliseconds last_interval;
    std::uint64_t final_bytes;
    double final_rate;
    std::uint64_t final_total;
  } cases[] = {
      // 2000 B over 50 ms = 40000 B/s, folded in although the throttle would hold it
      {"short last interval", 10'000, true, 50ms, 6'000, 26'000, 10'000},
      {"unknown size filled in", 0, true, 50ms, 6'000, 26'000, 6'000},
      {"no update before", 8'000, false, 10ms, 5'000, 500'000, 8'000},
      // no time since the last emission: the rate stays, rather than dividing by zero
      {"same instant", 0, false, 0ms, 700, 0, 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.events.clear();
    auto p = begin_ok(c.total);
    // The opening event is sent by hand, as beginning a transfer does not do it. With the two from
    // the completion this gives the minimum of three checked below.
    sftp::emit_transfer_progress(p);
    std::chrono::milliseconds elapsed = 0ms;
    if (c.sampled_before) {
      now += 200ms;
      elapsed += 200ms;
      // 4000 B over the first 0.2 s set the rate to 20000 B/s. The final 2000 B in 50 ms then give
      // 0.3*40000 + 0.7*20000 = 26000.
      sftp::update_transfer_progress(p, 4'000);
    }
    now += c.last_interval;
    elapsed += c.last_interval;
    sftp::complete_transfer(p, c.final_bytes);

    ASSERT_GE(sink.events.size(), 3u);
    const json& running = sink.events[sink.events.size() - 2].payload;
    const json& completed = sink.events.back().payload;
    EXPECT_EQ(running["status"], "running");
    EXPECT_EQ(running["transferredBytes"], c.final_bytes);
    // For a size that was not known, this event still says 0; the completed one puts the final
    // byte count in its place.
    EXPECT_EQ(running["totalBytes"], c.total);
    EXPECT_DOUBLE_EQ(running["bytesPerSecond"].get<double>(), c.final_rate);
    EXPECT_EQ(completed["status"], "completed");
    EXPECT_EQ(completed["transferredBytes"], c.final_bytes);
    EXPECT_EQ(completed["totalBytes"], c.final_total);
    EXPECT_DOUBLE_EQ(completed["bytesPerSecond"].get<double>(), c.final_rate);
    EXPECT_TRUE(completed["bytesPerSecond"].is_number_float());
    // Elapsed time runs from the beginning of the transfer, not from the last emission: 200 ms and
    // 50 ms give 250.
    EXPECT_EQ(completed["elapsedMs"], static_cast<std::uint64_t>(elapsed.count()));
    EXPECT_TRUE(completed["error"].is_null());
  }
}

// Both conditions are needed. The flag alone does not hide a real error that came first, and the
// text alone does not prove that somebody asked for a cancel. The text may stand anywhere in the
// message, as the case with a prefix shows.
TEST_F(TransferTest, FailureIsCancelledOnlyForTheCancelTextWithTheFlagSet) {
  const std::string cancel_text = sftp::TRANSFER_CANCELLED_MESSAGE;
  struct Case {
    bool cancel_requested;
    std::string error;
    const char* status;
  } cases[] = {
      {true, cancel_text, "cancelled"},
      {true, "Upload of report.pdf stopped: " + cancel_text, "cancelled"},
      {true, "SFTP write failed: connection dropped", "failed"},
      {false, cancel_text, "failed"},
      {false, "Permission denied", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto p = begin_ok(10'000);
    now += 200ms;
    sftp::update_transfer_progress(p, 4'000);
    now += 50ms;
    sftp::update_transfer_progress(p, 5'000);  // recorded, held by the throttle
    if (c.cancel_requested) {
      ASSERT_TRUE(sftp::cancel_transfer(p.transferId).ok());
    }

    const auto before = sink.events.size();
    sftp::fail_transfer(p, c.error);
    // A failure sends exactly one event, without the running event that comes before a completed
    // one.
    ASSERT_EQ(sink.events.size(), before + 1);
    EXPECT_EQ(last()["status"], c.status);
    EXPECT_EQ(last()["error"], c.error);
    // The count from the update that was held back is reported here, so the last bytes are not
    // lost.
    EXPECT_EQ(last()["transferredBytes"], 5'000u);
    EXPECT_EQ(last()["totalBytes"], 10'000u);
    // The last 1000 B in 50 ms also run at 20000 B/s, so this value is the same whether or not
    // that interval is folded in.
    EXPECT_DOUBLE_EQ(last()["bytesPerSecond"].get<double>(), 20'000);
    EXPECT_EQ(last()["elapsedMs"], 250u);
  }
}

TEST_F(TransferTest, CancelIsAnsweredUntilTheTransferIsReleased) {
  auto r = begin(core::uuid_v4(), 100, nullptr, std::nullopt);
  ASSERT_TRUE(r.ok());
  sftp::TransferProgress p = std::move(r).value();
  // Cleared after the beginning, because the helper replaces a null sink with the fixture's.
  p.events = nullptr;  // a record without a sink runs the same way, silently
  const std::string id = p.transferId;

  EXPECT_TRUE(sftp::cancel_transfer(id).ok());
  EXPECT_TRUE(sftp::cancel_transfer(id).ok()) << "a second request before the transfer notices";
  EXPECT_TRUE(sftp::transfer_is_cancelled(p));

  sftp::complete_transfer(p, 100);
  sftp::release_transfer(p);
  // Releasing twice has to be harmless, since a record may be released by hand and then again when
  // it is destroyed.
  sftp::release_transfer(p);
  EXPECT_EQ(sftp::cancel_transfer(id).error(), kNotActive);
  // An id that was never registered gets the same answer as one that has finished.
  EXPECT_EQ(sftp::cancel_transfer(core::uuid_v4()).error(), kNotActive);
}

// The entry follows the record: destruction, a move and an assignment each have to leave exactly
// one owner or none.
TEST_F(TransferTest, DisposingOfARecordReleasesItsEntryExactlyOnce) {
  std::string abandoned_id;
  {
    auto abandoned = begin_ok();
    abandoned_id = abandoned.transferId;
    sftp::update_transfer_progress(abandoned, 10);
  }
  EXPECT_EQ(sftp::cancel_transfer(abandoned_id).error(), kNotActive) << "abandoned half-way";

  // The optional allows the moved-from record to be destroyed early with reset(). If its
  // destructor still released the id, the cancel after it would find nothing.
  std::optional<sftp::TransferProgress> moved_from(begin_ok());
  const std::string id = moved_from->transferId;
  sftp::TransferProgress owner = std::move(*moved_from);
  moved_from.reset();
  EXPECT_TRUE(sftp::cancel_transfer(id).ok()) << "a moved-from record holds nothing";
  EXPECT_TRUE(sftp::transfer_is_cancelled(owner));

  // Assigning over a registered record drops the entry it held.
  owner = begin_ok();
  EXPECT_EQ(sftp::cancel_transfer(id).error(), kNotActive);
  // The temporary on the right side is already destroyed here, and it must not have taken the new
  // entry with it.
  EXPECT_TRUE(sftp::cancel_transfer(owner.transferId).ok());
}

// Poisons the registry while one transfer is registered, then checks that new work, cancels and
// the release are all turned away without touching that entry.
TEST_F(TransferTest, PoisonedRegistryRefusesWorkAndLeavesItsEntries) {
  auto registry_held = begin_ok();
  const std::string id = registry_held.transferId;
  auto& registry = sftp::TransferRegistry::instance();
  registry.poison_for_tests();

  auto fresh = begin(core::uuid_v4());
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error(), "Transfer registry unavailable");
  auto bad_id = begin("nope");
  ASSERT_FALSE(bad_id.ok());
  EXPECT_EQ(bad_id.error(), "transferId must be a UUID") << "the id is checked before the registry";
  EXPECT_EQ(sftp::cancel_transfer(id).error(), "Transfer registry unavailable");
  EXPECT_TRUE(sink.events.empty());

  // This release finds the registry poisoned and has to return without removing the entry; it
  // reports nothing to the caller.
  sftp::release_transfer(registry_held);
  registry.clear_poison_for_tests();
  EXPECT_TRUE(sftp::cancel_transfer(id).ok()) << "a poisoned release must leave the map alone";
  // The refused release left the entry in the shared registry, so the test takes it out itself.
  registry.remove(id);
}
