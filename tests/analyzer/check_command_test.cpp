// `check_reachability` through the dispatcher, with the real current-analysis slot.
#include "analyzer/commands.h"
#include "core/events.h"
#include "core/runtime.h"
#include "model/current_analysis.h"
#include "project_fixture.h"

#include <future>

namespace halvane::analyzer::testing {
namespace {

// What the command's reply callback received: the success flag and the raw JSON text.
struct Answered {
  bool ok;
  string text;
};

// Each test gets a fresh fixture, so the analysis slot starts out empty. The dispatcher is given
// pointers to `rt`, `states` and `events`; it is declared after them and is therefore destroyed
// before them. Keep that order when adding members.
class CheckCommand : public ::testing::Test {
 protected:
  core::Runtime rt{2, 2};
  ipc::StateRegistry states;
  core::EventHub events;
  // The same object the command finds through the registry, kept here so that tests can fill the
  // slot beforehand and inspect it afterwards.
  std::shared_ptr<model::CurrentAnalysis> app = states.add(std::make_shared<model::CurrentAnalysis>(), "CurrentAnalysis");
  std::unique_ptr<ipc::Dispatcher> dispatcher;

  CheckCommand() {
    ipc::CommandTable t;
    register_analyzer_commands(t);
    dispatcher = std::make_unique<ipc::Dispatcher>(std::move(t), ipc::Services{&rt, &states, &events});
  }

  // Turns the asynchronous dispatch into a blocking call: the reply callback fulfils a promise,
  // and this function waits on its future. The callback holds `done` by reference, which works
  // because the function does not return before the answer has arrived. A command must answer
  // exactly once, as a second `set_value` would throw.
  Answered call(nlohmann::json args) {
    std::promise<Answered> done;
    auto answered = done.get_future();
    ipc::Call c;
    c.name = "check_reachability";
    c.payload = ipc::Payload::object(std::move(args));
    c.reply = ipc::Reply([&done](bool ok, string text) { done.set_value({ok, std::move(text)}); });
    EXPECT_TRUE(dispatcher->dispatch_command(std::move(c)));
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return answered.get();
  }

  // Successes and failures alike arrive as a JSON string, so parsing removes the quotes and
  // escapes before a comparison.
  static string message(const Answered& a) { return nlohmann::json::parse(a.text).get<string>(); }
};

// Gets the JSON of a bare result out of the entry writer, which can only write it as a member of
// an object. From {"result":X} it cuts the 10 characters of the prefix and the closing brace,
// leaving X.
string result_json(const AnalysisResult& a) {
  string out;
  model::CompactObject obj(out);
  model::write_result_entry(obj, a);
  obj.close();
  const string prefix = "{\"result\":";
  return out.substr(prefix.size(), out.size() - prefix.size() - 1);
}

TEST_F(CheckCommand, AGivenResultIsCheckedAndBecomesTheCurrentAnalysis) {
  auto a = one_vpc_two_instances();
  auto answer = call({{"source", "A"}, {"target", "B"}, {"protocol", "tcp"}, {"port", 22}, {"resultJson", result_json(a)}});
  ASSERT_TRUE(answer.ok) << answer.text;
  // The answer is a JSON string holding the array's compact text.
  auto expected = analyzer::check_reachability(a, {"A", "B", "tcp", 22});
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(message(answer), compact(*expected));
  ASSERT_TRUE(app->analysis());
  // Compares by value: the stored analysis was read back from JSON, so this also proves that
  // writing and reading lose nothing.
  EXPECT_EQ(*app->analysis(), a);
}

TEST_F(CheckCommand, WithoutAGivenResultTheCurrentSnapshotIsRead) {
  // Neither `protocol` nor `port` is given, and the failure is still about the missing data: both
  // arguments are optional.
  auto answer = call({{"source", "A"}, {"target", "B"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(message(answer), "No analysis data in memory. Run scan or load saved result first.");

  auto a = one_vpc_two_instances();
  app->set_analysis(std::make_shared<const model::AnalysisSnapshot>(AnalysisResult(a)));
  // An explicit null port counts the same as an absent one, hence the two `nullopt` in the
  // expected request.
  answer = call({{"source", "A"}, {"target", "8.8.8.8"}, {"port", nullptr}});
  ASSERT_TRUE(answer.ok) << answer.text;
  auto expected = analyzer::check_reachability(a, {"A", "8.8.8.8", nullopt, nullopt});
  EXPECT_EQ(message(answer), compact(*expected));
}

TEST_F(CheckCommand, AResultThatDoesNotReadFailsWithTheReadersMessageAndChangesNothing) {
  auto before = std::make_shared<const model::AnalysisSnapshot>(one_vpc_two_instances());
  app->set_analysis(before);
  // Three ways to be unreadable: JSON that breaks off, a root of the wrong type, and a complete
  // result followed by extra text.
  for (string bad : {string("{"), string("[]"), result_json(one_vpc_two_instances()) + " x"}) {
    SCOPED_TRACE(bad.substr(0, 20));
    auto answer = call({{"source", "A"}, {"target", "B"}, {"resultJson", bad}});
    EXPECT_FALSE(answer.ok);
    auto parsed = model::parse_analysis_result(bad);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(message(answer), parsed.error());
    // Compares pointers: the slot must still hold the very same snapshot, not an equal copy.
    EXPECT_EQ(app->analysis(), before);
  }
}

// The given result is stored even though the check itself fails, so the analysis stays available
// to later calls that pass no `resultJson`.
TEST_F(CheckCommand, AnEndpointFailureStillKeepsTheGivenResult) {
  auto a = one_vpc_two_instances();
  auto answer = call({{"source", "x"}, {"target", "y"}, {"resultJson", result_json(a)}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(message(answer),
            "소스 'x', 대상 'y' 모두 프로젝트 인스턴스에서 찾을 수 없습니다. 최소 한쪽은 프로젝트 인스턴스여야 합니다.");
  ASSERT_TRUE(app->analysis());
  EXPECT_EQ(*app->analysis(), a);
}

// Each row but the last carries a readable `resultJson`. An empty slot afterwards therefore shows
// that all arguments were decoded before the result was stored.
TEST_F(CheckCommand, ArgumentErrorsComeBeforeAnyStep) {
  struct Case {
    nlohmann::json args;
    string starts_with;
  };
  const string given = result_json(one_vpc_two_instances());
  // Nothing is converted: the text "22" is not a port, and 2147483648 is refused because it is one
  // more than a 32-bit int can hold.
  const Case cases[] = {
      {{{"target", "B"}, {"resultJson", given}}, "invalid args `source` for command `check_reachability`: "},
      {{{"source", "A"}, {"target", 7}, {"resultJson", given}}, "invalid args `target` for command `check_reachability`: "},
      {{{"source", "A"}, {"target", "B"}, {"port", "22"}, {"resultJson", given}},
       "invalid args `port` for command `check_reachability`: "},
      {{{"source", "A"}, {"target", "B"}, {"port", 2147483648LL}, {"resultJson", given}},
       "invalid args `port` for command `check_reachability`: "},
      {{{"source", "A"}, {"target", "B"}, {"resultJson", 1}}, "invalid args `resultJson` for command `check_reachability`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = call(c.args);
    EXPECT_FALSE(answer.ok);
    // `rfind` with position 0 tests for a prefix; the detail after the colon is left open on
    // purpose.
    EXPECT_EQ(message(answer).rfind(c.starts_with, 0), 0u) << message(answer);
    EXPECT_FALSE(app->analysis());
  }
}

// The port only has to fit the integer type. No range check applies, and -1 comes back unchanged
// in the record.
TEST_F(CheckCommand, ANegativePortIsAValidRequest) {
  auto a = one_vpc_two_instances();
  auto answer = call({{"source", "A"}, {"target", "B"}, {"port", -1}, {"resultJson", result_json(a)}});
  ASSERT_TRUE(answer.ok) << answer.text;
  auto records = nlohmann::json::parse(message(answer));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["port"], -1);
}

}  // namespace
}  // namespace halvane::analyzer::testing
