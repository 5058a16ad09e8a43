// A chat turn through the agent gateway: the request it builds for each kind of model,
// the decoding of a server-sent-event stream however it is split into chunks, the
// event blocks and think tags, and whole turns through the commands against the model
// server peer: streams, agent answers, error statuses, broken streams and the abort.

#include "ai/chat_commands.h"
#include "ai/chat_stream.h"
#include "ai/gateway_chat.h"
#include "ai/gateway_link.h"
#include "ai/sse_text.h"
#include "app/command_call.h"
#include "core/log.h"
#include "core/text.h"
#include "peers/model_server/model_server.h"
#include "support/peak_memory.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace halvane::ai {
namespace {

using nlohmann::json;
using peers::ModelAnswer;
using peers::ModelServer;
using peers::StreamStep;

// Name and payload are compared together, so a vector of these checks a turn's texts, their order
// and its end in one comparison. An extra or missing event fails it just as a wrong text does.
struct Event {
  std::string name;
  json payload;
  bool operator==(const Event&) const = default;
};

// Lets a failed comparison print each event as its name and JSON payload.
std::ostream& operator<<(std::ostream& os, const Event& e) { return os << e.name << " " << e.payload.dump(); }

// The chat id is part of the event name and the payload is the bare text as a JSON string:
// chunk("c1", "Hel") is "ai-chunk-c1" with "Hel".
Event chunk(const std::string& chat, const std::string& text) { return {"ai-chunk-" + chat, text}; }
// The payload is JSON null, not an absent or empty value, and the comparison with recorded events
// depends on that.
Event done(const std::string& chat) { return {"ai-done-" + chat, nullptr}; }
Event error(const std::string& chat, const std::string& message) { return {"ai-error-" + chat, message}; }

// Keeps emitted events in the order they arrive. Some tests poll events() while turns are still
// emitting, so both methods take the mutex.
class RecordingSink : public core::EventSink {
 public:
  // The ordered payload is converted to plain json, which sorts its keys, so a comparison does not
  // depend on the order in which an object's keys were written. An exception in here would end the
  // process, because the method is noexcept.
  void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override {
    std::lock_guard g(m_);
    events_.push_back({std::string(name), payload});
  }
  // Returns a copy, so a caller can walk the events without the lock while more are being added.
  std::vector<Event> events() {
    std::lock_guard g(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::vector<Event> events_;
};

// Wraps a delta in a chunk event and frames it as a complete server-sent event. Tests that need an
// event without its closing blank line put "data: " before the JSON themselves.
std::string sse_delta(const json& delta) { return ModelServer::sse(ModelServer::chunk_event(delta)); }

// --- the request of a turn ------------------------------------------------------------

TEST(GatewayModels, GatewayModelsAndAgentIds) {
  // The table separates two questions. "OPENCLAW" and "Main" match as whole names in other letter
  // case, while the prefixes must be lower case, so "Openclaw:main" is a plain model. The id after
  // the prefix is trimmed at its ends but keeps inner spaces. A blank id still means a gateway
  // model, just one without an agent.
  struct Case {
    const char* model;
    bool gateway_model;
    std::optional<std::string> agent;
  } cases[] = {
      {"openclaw:main", true, "main"},  {"openclaw/ops", true, "ops"},   {"agent:  db team  ", true, "db team"},
      {"OPENCLAW", true, std::nullopt}, {"Main", true, std::nullopt},    {"agent:", true, std::nullopt},
      {"openclaw/   ", true, std::nullopt}, {"Openclaw:main", false, std::nullopt},
      {"Agent:x", false, std::nullopt}, {"gpt-5.5", false, std::nullopt}, {"mainframe", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_openclaw_model(c.model), c.gateway_model) << c.model;
    EXPECT_EQ(gateway_agent_id(c.model), c.agent) << c.model;
  }
  // The endpoint takes the socket address, drops its trailing slashes, turns wss into https and ws
  // into http, and adds /v1. The third address shows that the scheme is replaced wherever it
  // occurs, not just at the front.
  EXPECT_EQ(gateway_chat_endpoint("wss://gw.example/") + "/chat/completions", "https://gw.example/v1/chat/completions");
  EXPECT_EQ(gateway_chat_endpoint("ws://gw.example//"), "http://gw.example/v1");
  EXPECT_EQ(gateway_chat_endpoint("wss://a.example/x/ws://b"), "https://a.example/x/http://b/v1");
}

// Three groups come out of the table. A model that names an agent is rewritten to "openclaw/<id>",
// is not streamed and gets no default token limit. A gateway model without an agent is streamed
// with the default limit but gets no system message. A plain model gets the stream, the limit and
// the system message.
TEST(GatewayRequest, ModelParametersAndUserShapeTheRequest) {
  // The content is an array of parts rather than a string, so the comparison at the end also shows
  // that structured content goes through unchanged.
  const std::vector<ChatMessage> messages = {{"user", json::array({{{"type", "text"}, {"text", "hi"}}})}};
  struct Case {
    const char* what;
    std::string model;
    std::optional<InferenceParams> params;
    // A user with text is sent with its spaces (" bob " stays " bob "), while one made of spaces
    // only is left out of the body.
    std::optional<std::string> user;
    // The comparison is exact, so a field that should be absent, such as a token limit for an
    // agent, fails the case when it appears.
    json body;  // without "messages"
    bool system_message;
    // Besides the headers this decides the expected timeout, so a case that names an agent here
    // also expects the long one.
    std::optional<std::string> agent;
  } cases[] = {
      {"the default agent", "openclaw:main", std::nullopt, std::nullopt,
       {{"model", "openclaw/main"}, {"stream", false}}, false, "main"},
      {"a plain model", "gpt-5.5", std::nullopt, std::nullopt,
       {{"model", "gpt-5.5"}, {"stream", true}, {"max_completion_tokens", 16384}}, true, std::nullopt},
      {"the gateway's own model", "OpenClaw", std::nullopt, std::nullopt,
       {{"model", "OpenClaw"}, {"stream", true}, {"max_completion_tokens", 16384}}, false, std::nullopt},
      {"main", "main", std::nullopt, std::nullopt,
       {{"model", "main"}, {"stream", true}, {"max_completion_tokens", 16384}}, false, std::nullopt},
      {"a prefix in other case is a plain model", "Openclaw:main", std::nullopt, std::nullopt,
       {{"model", "Openclaw:main"}, {"stream", true}, {"max_completion_tokens", 16384}}, true, std::nullopt},
      {"an empty agent", "agent:", std::nullopt, std::nullopt,
       {{"model", "agent:"}, {"stream", true}, {"max_completion_tokens", 16384}}, false, std::nullopt},
      {"qwen3.5 thinks", "Qwen3.5-27B-FP8", std::nullopt, std::nullopt,
       {{"model", "Qwen3.5-27B-FP8"},
        {"stream", true},
        {"max_completion_tokens", 16384},
        {"chat_template_kwargs", {{"enable_thinking", true}}}},
       true, std::nullopt},
      {"qwen35- thinks", "QWEN35-9b", std::nullopt, std::nullopt,
       {{"model", "QWEN35-9b"},
        {"stream", true},
        {"max_completion_tokens", 16384},
        {"chat_template_kwargs", {{"enable_thinking", true}}}},
       true, std::nullopt},
      {"a gateway qwen does not", "openclaw/qwen3.5", std::nullopt, std::nullopt,
       {{"model", "openclaw/qwen3.5"}, {"stream", false}}, false, "qwen3.5"},
      {"max_tokens reaches an agent", "openclaw:main", InferenceParams{.max_tokens = 2048}, std::nullopt,
       {{"model", "openclaw/main"}, {"stream", false}, {"max_completion_tokens", 2048}}, false, "main"},
      {"max_tokens replaces the default", "gpt-5.5", InferenceParams{.max_tokens = 2048}, std::nullopt,
       {{"model", "gpt-5.5"}, {"stream", true}, {"max_completion_tokens", 2048}}, true, std::nullopt},
      {"every parameter",
       "gpt-5.5",
       InferenceParams{0.25, 40, 0.9, std::nullopt, "auto"},
       " bob ",
       {{"model", "gpt-5.5"},
        {"stream", true},
        {"max_completion_tokens", 16384},
        {"temperature", 0.25},
        {"top_k", 40},
        {"top_p", 0.9},
        {"tool_choice", "auto"},
        {"user", " bob "}},
       true, std::nullopt},
      {"a user of spaces only", "gpt-5.5", std::nullopt, "   ",
       {{"model", "gpt-5.5"}, {"stream", true}, {"max_completion_tokens", 16384}}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // The base address ends in a slash on purpose: the URL expected below has a single slash
    // before "chat", so joining must not double it.
    ChatTurn turn{"chat-7", "https://gw.example/v1/", "tok", messages, c.model, c.params, c.user};
    auto req = build_gateway_chat_request(turn, "SYSTEM");
    EXPECT_EQ(req.method, "POST") << c.what;
    EXPECT_EQ(req.url, "https://gw.example/v1/chat/completions") << c.what;
    // An agent's answer comes in one piece after all its work, so it is given 900 seconds against
    // 180 for a streamed model.
    EXPECT_EQ(req.timeout, c.agent ? std::chrono::seconds(900) : std::chrono::seconds(180)) << c.what;
    std::vector<std::pair<std::string, std::string>> headers;
    // Copied into pairs so that names, values and order are compared at once, and a header too
    // many is noticed as well.
    for (const auto& h : req.headers) headers.emplace_back(h.name, h.value);
    std::vector<std::pair<std::string, std::string>> want = {{"Authorization", "Bearer tok"},
                                                             {"Content-Type", "application/json"}};
    if (c.agent) {
      want.emplace_back("x-openclaw-agent-id", *c.agent);
      // The session key joins agent and chat: agent "main" in chat "chat-7" gives
      // "agent:main:vyr-app:chat-7". Two chats with one agent therefore have different keys.
      want.emplace_back("x-openclaw-session-key", "agent:" + *c.agent + ":vyr-app:chat-7");
    }
    EXPECT_EQ(headers, want) << c.what;
    json body = json::parse(req.body);
    // Taken out before the erase below, because the messages are checked on their own against a
    // list that depends on the case.
    json sent_messages = body["messages"];
    body.erase("messages");
    EXPECT_EQ(body, c.body) << c.what;
    json expected_messages = json::array();
    // The system text is used exactly as the builder received it. Adding the date is the work of
    // chat_system_message, not of the request builder.
    if (c.system_message) expected_messages.push_back({{"role", "system"}, {"content", "SYSTEM"}});
    expected_messages.push_back({{"role", "user"}, {"content", messages[0].content}});
    EXPECT_EQ(sent_messages, expected_messages) << c.what;
  }
}

// Both readers accept a JSON object or an array whose positions stand for the fields in order. For
// the parameters the order is temperature, top_k, top_p, max_tokens, tool_choice.
TEST(GatewayRequest, ArgumentReadersTakeObjectsAndArrays) {
  auto m = read_chat_message(json::parse(R"(["assistant", {"x": 1}])"));
  EXPECT_EQ(m.role, "assistant");
  EXPECT_EQ(m.content, json::parse(R"({"x": 1})"));
  // A null at a position leaves that field unset instead of failing, and the integer 1 is accepted
  // for top_p and read as 1.0.
  auto p = read_inference_params(json::parse(R"([0.5, null, 1, 100, "none"])"));
  EXPECT_EQ(p.temperature, 0.5);
  EXPECT_EQ(p.top_k, std::nullopt);
  EXPECT_EQ(p.top_p, 1.0);
  EXPECT_EQ(p.max_tokens, 100u);
  EXPECT_EQ(p.tool_choice, "none");
  // In the object form keys may be missing or null with the same result, and an unknown key such
  // as "other" is ignored.
  auto q = read_inference_params(json::parse(R"({"top_k": 3, "temperature": null, "other": true})"));
  EXPECT_EQ(q.top_k, 3u);
  EXPECT_EQ(q.temperature, std::nullopt);
}

TEST(GatewaySystemPrompt, TheFileWinsWhenItHoldsTextAndIsReadEveryTurn) {
  // Has to exist before the path is asked for, since the path is expected inside this home's data
  // directory.
  halvane::testing::TempHome home;
  auto lines = std::make_shared<halvane::testing::LogLines>();
  log::reset_for_tests();
  log::install_sink(lines);
  const auto path = *chat_system_prompt_path();
  EXPECT_EQ(path, home.data_dir() / "settings" / "system_prompt.txt");
  EXPECT_EQ(chat_system_prompt(), kBuiltinChatSystemPrompt) << "no file";
  // Two kinds of file count as no prompt: one with nothing but white space, where the ideographic
  // space U+3000 counts too, and one that is not valid UTF-8. Both fall back to the built-in text.
  for (std::string unusable : {std::string(" \n\t\u3000 "), std::string("\xff\xfe prompt")}) {
    halvane::testing::write_file(path, unusable);
    EXPECT_EQ(chat_system_prompt(), kBuiltinChatSystemPrompt);
  }
  // The same process has already read this path twice with other contents, so a prompt cached from
  // an earlier call would fail the next check.
  halvane::testing::write_file(path, "  사용자 프롬프트\n");
  EXPECT_EQ(chat_system_prompt(), "사용자 프롬프트");
  // The logged length is that of the trimmed text in bytes: seven Hangul syllables of three bytes
  // and one space give 22.
  EXPECT_TRUE(lines->has("[ai] loaded external system prompt from " + path.string() + " (22 chars)"));
  log::reset_for_tests();

  // The date changes from day to day, so the pattern checks its form and its place, a blank line
  // after the prompt, and not its value.
  const std::string message = chat_system_message("P");
  EXPECT_TRUE(std::regex_match(message, std::regex("P\n\nTODAY: [0-9]{4}-[0-9]{2}-[0-9]{2}"))) << message;
}

// --- the stream's text ----------------------------------------------------------------

struct Decoded {
  // The text of each finished event without the blank line that ended it. An empty string is a
  // real block, produced when blank lines follow each other.
  std::vector<std::string> blocks;
  // What finish() hands back: the text after the last blank line, with a character cut off by the
  // end already replaced.
  std::string rest;
  bool operator==(const Decoded&) const = default;
};

// Feeds the chunks one at a time and takes out the finished blocks after each append, as a live
// stream would be read. Bytes that do not complete a block stay in the reader for the next chunk.
Decoded decode(const std::vector<std::string>& chunks) {
  SseTextReader reader;
  Decoded out;
  for (const auto& c : chunks) {
    reader.append(c);
    while (auto b = reader.next_block()) out.blocks.emplace_back(*b);
  }
  // finish() comes after the last append because only then is it known that a half-received
  // character will not be completed.
  out.rest = std::string(reader.finish());
  return out;
}

TEST(SseText, AnySplitOfTheBodyGivesTheSameTextAndBlocks) {
  // Expected values worth tracing: in "x\\r\\r\\n\\n" only the CR directly before the LF goes,
  // which leaves the block "x\\r". A truncated sequence such as e2 82 becomes one replacement
  // character, while the three bytes of an encoded surrogate, ed a0 80, become three. Four line
  // feeds at the start make two empty blocks.
  struct Case {
    const char* what;
    std::string body;
    Decoded whole;
  } cases[] = {
      {"two events", "data: a\n\ndata: b\n\n", {{"data: a", "data: b"}, ""}},
      {"CR LF line ends", "data: a\r\n\r\ndata: b\r\nid: 2\r\n\r\n", {{"data: a", "data: b\nid: 2"}, ""}},
      {"a CR alone stays", "a\rb\n\nc\r", {{"a\rb"}, "c\r"}},
      {"CR CR LF", "x\r\r\n\n", {{"x\r"}, ""}},
      {"characters of every length", "data: é한😀\n\n", {{"data: é한😀"}, ""}},
      {"invalid bytes", "data: \xff\xe2\x82 \xed\xa0\x80x\n\n",
       {{"data: \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"}, ""}},
      {"a character cut by the end", "data: ok\n\ndata: \xf0\x9f\x98", {{"data: ok"}, "data: \xEF\xBF\xBD"}},
      {"an unfinished tail", "data: a\n\ndata: b\n", {{"data: a"}, "data: b\n"}},
      {"blank lines in a row", "\n\n\n\ndata: a\n\n\n", {{"", "", "data: a"}, "\n"}},
  };
  for (const auto& c : cases) {
    // The undivided body has to be right first. The assertion stops the test here, since the split
    // variants below would only repeat the same mismatch.
    ASSERT_EQ(decode({c.body}), c.whole) << c.what;
    // The whole body decodes as lossy UTF-8 of it does (blocks joined back).
    std::string joined;
    // Puts back the separators that the reader removed, so that the text can be compared as one
    // string.
    for (const auto& b : c.whole.blocks) joined += b + "\n\n";
    joined += c.whole.rest;
    // An independent route to the same text: decode the body in one go, then drop each CR that
    // stands directly before an LF. It guards against a mistake in the table itself.
    const std::string lossy = core::lossy_utf8(c.body);
    std::string expected;
    for (std::size_t i = 0; i < lossy.size(); ++i)
      if (!(lossy[i] == '\r' && i + 1 < lossy.size() && lossy[i + 1] == '\n')) expected += lossy[i];
    EXPECT_EQ(joined, expected) << c.what;

    // Tries each byte position inside the body, so cuts within a character, between CR and LF and
    // between the two line feeds of a blank line all occur.
    for (std::size_t i = 1; i < c.body.size(); ++i)
      EXPECT_EQ(decode({c.body.substr(0, i), c.body.substr(i)}), c.whole) << c.what << ", split at " << i;
    std::vector<std::string> bytes;
    for (char b : c.body) bytes.emplace_back(1, b);
    EXPECT_EQ(decode(bytes), c.whole) << c.what << ", byte by byte";
    // Empty chunks must change nothing, even while the reader is holding a partial character or a
    // CR back.
    std::vector<std::string> with_empty = {"", c.body.substr(0, 1), "", c.body.substr(1), ""};
    EXPECT_EQ(decode(with_empty), c.whole) << c.what << ", with empty chunks";
  }
}

TEST(SseText, AnUnfinishedEventOverTheBoundBreaksTheStreamOff) {
  RecordingSink sink;
  std::stop_source stop;
  ChatReplyReader reader(sink, "big", std::nullopt, stop.get_token());
  // The status goes in before any body, in the order a response arrives.
  reader.head(200);
  ASSERT_EQ(reader.body(sse_delta({{"content", "first"}})), std::nullopt);
  // Sixteen pieces of 1 MiB make the 16 MiB bound. The first one gives up 6 of its bytes to "data:
  // ", so the total is exactly 16,777,216 bytes. The earlier complete event does not count towards
  // it.
  const std::string mib(std::size_t{1} << 20, 'x');
  // Exactly at the bound the event is still kept.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(reader.body(i == 0 ? "data: " + mib.substr(6) : mib), std::nullopt) << i;
  // One byte past the bound. The reader answers with a reason instead of storing it, whereas
  // nullopt means the body may go on.
  auto refused = reader.body("x");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, kEventTooLargeText);
  core::http::Response broken;
  broken.status = 200;
  // The refusal is handed back as the error that ended the body, so finish() treats the turn as a
  // broken stream.
  broken.body_error = *refused;
  // A chunk had already been passed on, so the broken turn still counts as completed and ends with
  // done. The oversized text itself is not emitted.
  EXPECT_TRUE(reader.finish(broken));
  EXPECT_EQ(sink.events(), (std::vector<Event>{chunk("big", "first"), done("big")}));
}

// Each case hands finished blocks to the line handler directly, without the reader. Content is
// taken before reasoning text, and reasoning is passed on when there is no content. Data that is
// not JSON or has no choices produces no event and does not end the stream.
TEST(SseBlocks, DataLinesThinkTagsAndAnswerText) {
  struct Case {
    const char* what;
    std::vector<std::string> blocks;
    // The list is exact: a delta that leaves no text, such as one lying wholly inside a think
    // block, must not produce an empty chunk.
    std::vector<std::string> chunks;
    bool done;
  } cases[] = {
      {"delta content", {R"(data: {"choices":[{"delta":{"content":"Hi"}}]})"}, {"Hi"}, false},
      {"message content", {R"(data:{"choices":[{"message":{"content":"M"}}]})"}, {"M"}, false},
      {"reasoning only", {R"(data: {"choices":[{"delta":{"reasoning_content":"why"}}]})"}, {"why"}, false},
      {"content before reasoning",
       {R"(data: {"choices":[{"delta":{"content":"c","reasoning_content":"r"}}]})"}, {"c"}, false},
      {"halves of one object on two lines", {"data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"joined\"}}]}"},
       {"joined"}, false},
      {"other lines are ignored",
       {": keep-alive\nevent: message\nid: 7\ndata: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\nretry: 10"}, {"x"},
       false},
      {"no data line", {"event: ping\n: comment"}, {}, false},
      {"parts of a content array",
       {R"(data: {"choices":[{"delta":{"content":[{"type":"text","text":"A"},"B",{"type":"image"},7]}}]})"}, {"AB"},
       false},
      {"think across events",
       {R"(data: {"choices":[{"delta":{"content":"<think>plan"}}]})", R"(data: {"choices":[{"delta":{"content":"more"}}]})",
        R"(data: {"choices":[{"delta":{"content":"</think>answer"}}]})"},
       {"answer"}, false},
      {"text around a whole block", {R"(data: {"choices":[{"delta":{"content":"a<think>x</think>b<think>y"}}]})"},
       {"ab"}, false},
      {"a finish reason alone", {R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})"}, {}, false},
      {"not JSON", {"data: {oops"}, {}, false},
      {"no choices", {R"(data: {"usage":{"total_tokens":3}})"}, {}, false},
      {"the end signal", {"data:  [DONE] "}, {}, true},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    // New for each case but shared by its blocks, because an open think tag has to be remembered
    // between events. "<think>plan", "more" and "</think>answer" thus give just "answer".
    ChatStreamState state;
    bool last = false;
    // The result says whether this block was the end signal. The one from the case's last block is
    // kept and checked.
    for (const auto& b : c.blocks) last = handle_sse_data_line(sink, "c", b, state);
    std::vector<Event> want;
    for (const auto& t : c.chunks) want.push_back(chunk("c", t));
    if (c.done) want.push_back(done("c"));
    EXPECT_EQ(sink.events(), want) << c.what;
    EXPECT_EQ(last, c.done) << c.what;
  }
  // Carries the state between calls: whether the text starts inside a think block on the way in,
  // and whether it ended inside one on the way out.
  bool inside = false;
  EXPECT_EQ(split_think_tags("<thi", inside), "<thi") << "a tag counts only whole";
  // Outside a block a closing tag has nothing to close and stays in the text.
  EXPECT_EQ(split_think_tags("</think>x", inside), "</think>x");
  inside = true;
  // Starting inside, "a" is dropped up to the closing tag, "b" is kept, and the new opening tag
  // drops "c" and leaves the state inside.
  EXPECT_EQ(split_think_tags("a</think>b<think>c", inside), "b");
  EXPECT_TRUE(inside);
}

// --- whole turns ------------------------------------------------------------------------

class FakeGateway : public GatewayLink {
 public:
  void set(GatewayEndpoint e) {
    std::lock_guard g(m_);
    e_ = std::move(e);
  }
  // Copies the endpoint under the lock and lets the lock go before the coroutine returns, so the
  // mutex is not held across a suspension.
  boost::asio::awaitable<GatewayEndpoint> read_gateway() override {
    GatewayEndpoint copy;
    {
      std::lock_guard g(m_);
      copy = e_;
    }
    co_return copy;
  }

 private:
  std::mutex m_;
  GatewayEndpoint e_;
};

// Holds just the model commands. It is built anew for each harness, including the one that is
// deliberately left without a gateway.
ipc::CommandTable model_commands() {
  ipc::CommandTable t;
  add_model_commands(t);
  return t;
}

// Runs the real commands against a local model server. Events reach the sink through the harness's
// listener, log lines go to `lines`, and the gateway points at the server unless a test changes
// it.
class ChatTurns : public ::testing::Test {
 protected:
  ChatTurns() {
    // The extra slash makes each turn depend on the endpoint being normalised before the path is
    // added.
    gateway->set({true, server.ws_url() + "/", "gw-token"});
    harness.states.add<GatewayLink>(gateway, "GatewayLink");
    // The listener uses the sink through `this`, so the sink has to live longer than the harness.
    harness.events.add_listener([this](const std::string& name, const json& payload) { sink.emit(name, payload); });
    log::reset_for_tests();
    log::install_sink(lines);
  }
  // The log is global, so the sink installed by this fixture is removed here, before the next test
  // can write to it.
  ~ChatTurns() override { log::reset_for_tests(); }

  // Without a model the key is left out altogether, which is how the tests reach the default
  // agent.
  static json args(const std::string& chat, std::optional<std::string> model, std::string text = "hello") {
    json a = {{"chatId", chat}, {"messages", json::array({{{"role", "user"}, {"content", text}}})}};
    if (model) a["model"] = *model;
    return a;
  }
  // Waits for the command's answer, so all of the turn's events can be checked on return. Tests
  // that must act during a turn use harness.start instead.
  halvane::testing::CallAnswer turn(const std::string& chat, std::optional<std::string> model = "gpt-5.5") {
    return harness.call("ai_chat_stream", args(chat, std::move(model)));
  }
  // Picks events by the end of their name. Within a test no chat id may therefore equal the end of
  // another one after a dash: "a" would also collect the events of "chat-a".
  std::vector<Event> events_of(const std::string& chat) {
    std::vector<Event> out;
    for (auto& e : sink.events())
      if (e.name.ends_with("-" + chat)) out.push_back(e);
    return out;
  }
  // Polls until exactly this event, payload included, has been recorded, and gives false when it
  // does not come in time.
  bool wait_for(const Event& e) {
    return halvane::testing::eventually([&] {
      auto all = sink.events();
      return std::find(all.begin(), all.end(), e) != all.end();
    });
  }

  halvane::testing::TempHome home;
  ModelServer server;
  std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
  std::shared_ptr<halvane::testing::LogLines> lines = std::make_shared<halvane::testing::LogLines>();
  RecordingSink sink;
  // Declared last and so destroyed first, while the sink, the gateway and the server it works with
  // still exist.
  halvane::testing::CommandHarness harness{model_commands()};
};

TEST_F(ChatTurns, AStreamedTurnSendsItsRequestAndPassesTheAnswerOnInOrder) {
  halvane::testing::write_file(home.data_dir() / "settings" / "system_prompt.txt", "\n 사내 규칙 \n");
  // The role in the first delta and the finish reason produce no events of their own. The delta
  // after [DONE] is there to show that nothing is passed on once the end signal has been handled.
  server.enqueue(ModelServer::stream({sse_delta({{"role", "assistant"}, {"content", "Hel"}}), sse_delta({{"content", "lo"}}),
                                      ModelServer::sse(ModelServer::chunk_event(json::object(), "stop")),
                                      "data: [DONE]\n\n", sse_delta({{"content", "after the end"}})}));
  json a = args("c1", "gpt-5.5");
  // One message in object form and one in array form. Both must reach the server as objects, which
  // the checks on messages 1 and 2 below confirm.
  a["messages"] = json::array({{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "hi"}}})}},
                               json::array({"assistant", "earlier"})});
  a["requestUser"] = "operator";
  auto r = harness.call("ai_chat_stream", a);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
  EXPECT_EQ(events_of("c1"), (std::vector<Event>{chunk("c1", "Hel"), chunk("c1", "lo"), done("c1")}));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(*seen[0].header("authorization"), "Bearer gw-token");
  EXPECT_EQ(*seen[0].header("content-type"), "application/json");
  EXPECT_FALSE(seen[0].header("x-openclaw-agent-id"));
  json body = seen[0].json();
  // The system message is put in front of the two from the caller. The log lines below differ for
  // the same reason: messages=2 counts the arguments, msgs=3 what is sent.
  ASSERT_EQ(body["messages"].size(), 3u);
  const std::string system = body["messages"][0]["content"];
  EXPECT_EQ(body["messages"][0]["role"], "system");
  // The white space around the file's text is gone, and the date follows after a blank line.
  EXPECT_TRUE(std::regex_match(system, std::regex("사내 규칙\n\nTODAY: [0-9]{4}-[0-9]{2}-[0-9]{2}"))) << system;
  EXPECT_EQ(body["messages"][1], a["messages"][0]);
  EXPECT_EQ(body["messages"][2], json::parse(R"({"role":"assistant","content":"earlier"})"));
  body.erase("messages");
  EXPECT_EQ(body, json::parse(R"({"model":"gpt-5.5","stream":true,"max_completion_tokens":16384,"user":"operator"})"));

  EXPECT_TRUE(lines->has("[ai_chat_stream] chat_id=c1 messages=2 model=gpt-5.5 has_params=false"));
  EXPECT_TRUE(lines->has("[ai_chat_stream] using Gateway endpoint: " + server.base_url() + "/v1"));
  EXPECT_TRUE(lines->has("[ai_stream] chat_id=c1 sending request, msgs=3, model=gpt-5.5 request_model=gpt-5.5 "
                         "openclaw_agent=None"));
  EXPECT_TRUE(lines->has("[ai_stream] chat_id=c1 HTTP status=200 OK"));
  EXPECT_TRUE(lines->has("[ai_stream] chat_id=c1 finish_reason=stop"));
  EXPECT_TRUE(lines->has("[ai_stream] chat_id=c1 stream complete via [DONE], chunks="));
  EXPECT_TRUE(lines->has("[ai_chat_stream] chat_id=c1 completed"));
  // The access token goes out in the request header but must not show up in the log.
  EXPECT_FALSE(lines->has("gw-token"));
}

TEST_F(ChatTurns, ChunksSplitInsideACharacterOrBetweenCrAndLfGiveTheSameEvents) {
  const std::string body = "data: " + ModelServer::chunk_event({{"content", "가나다"}}).dump() + "\r\n\r\n" +
                           "data: " + ModelServer::chunk_event({{"content", "😀 끝"}}).dump() + "\r\n\r\n" +
                           "data: [DONE]\r\n\r\n";
  // This syllable takes three bytes, so one past its start falls inside it. The JSON dump leaves
  // such characters unescaped, which is why they can be found in the body at all.
  const std::size_t in_char = body.find("가") + 1;
  const std::size_t in_crlf = body.find("\r\n") + 1;
  // Two bytes into a character of four.
  const std::size_t in_emoji = body.find("😀") + 2;
  struct Case {
    const char* what;
    std::vector<std::size_t> cuts;
  } cases[] = {
      {"whole", {}},
      {"inside a character", {in_char}},
      {"between CR and LF", {in_crlf}},
      {"inside a character and between CR and LF", {in_char, in_crlf, in_emoji}},
      {"byte by byte", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> pieces;
    // This case is recognised by its name, because its empty list of cuts would otherwise send the
    // body whole.
    if (std::string(c.what) == "byte by byte") {
      for (char b : body) pieces.emplace_back(1, b);
    } else {
      std::size_t from = 0;
      std::vector<std::size_t> cuts = c.cuts;
      // The loop below takes lengths as cut - from, which would wrap around if a cut lay before
      // the previous one.
      std::sort(cuts.begin(), cuts.end());
      for (std::size_t cut : cuts) {
        pieces.push_back(body.substr(from, cut - from));
        from = cut;
      }
      // The part after the last cut, or the whole body when there are no cuts.
      pieces.push_back(body.substr(from));
    }
    server.enqueue(ModelServer::stream(pieces));
    // A new id for each case, since the sink still holds the events of the cases before it.
    const std::string chat = "split-" + std::to_string(n++);
    auto r = turn(chat);
    ASSERT_TRUE(r.ok) << c.what << ": " << r.text;
    EXPECT_EQ(events_of(chat), (std::vector<Event>{chunk(chat, "가나다"), chunk(chat, "😀 끝"), done(chat)})) << c.what;
  }
}

TEST_F(ChatTurns, ABodyThatEndsWithoutABlankLineStillHasItsLastEventHandled) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> texts;
    // The natural end of the body emits its own done. A final [DONE] without a blank line is also
    // handled as an event, so that case gets two, while a stream with no event at all still gets
    // one.
    int dones;
  } cases[] = {
      {"a last event", {sse_delta({{"content", "a"}}), "data: " + ModelServer::chunk_event({{"content", "b"}}).dump()},
       {"a", "b"}, 1},
      {"a last end signal", {sse_delta({{"content", "a"}}), "data: [DONE]"}, {"a"}, 2},
      {"only white space left", {sse_delta({{"content", "a"}}), "\n \n"}, {"a"}, 1},
      {"no event at all", {": ping\n"}, {}, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    server.enqueue(ModelServer::stream(c.chunks));
    const std::string chat = "end-" + std::to_string(n++);
    auto r = turn(chat);
    ASSERT_TRUE(r.ok) << c.what << ": " << r.text;
    std::vector<Event> want;
    for (const auto& t : c.texts) want.push_back(chunk(chat, t));
    for (int i = 0; i < c.dones; ++i) want.push_back(done(chat));
    EXPECT_EQ(events_of(chat), want) << c.what;
    EXPECT_TRUE(lines->has("[ai_stream] chat_id=" + chat + " stream ended naturally")) << c.what;
  }
}

TEST_F(ChatTurns, AnErrorStatusFailsTheTurnWithTheProviderMessageOrTheStartOfTheBody) {
  // The body is 150 one-byte letters followed by 60 characters of three bytes. The message keeps
  // 198 bytes, which is 150 + 16 * 3; a seventeenth character would end at byte 201, so a cut at
  // 200 has to step back to a character boundary.
  std::string long_body = std::string(150, 'a');
  for (int i = 0; i < 60; ++i) long_body += "한";
  struct Case {
    const char* what;
    ModelAnswer answer;
    // Expected both as the command's error and as the payload of the single error event, so the
    // two cannot drift apart.
    std::string message;
  } cases[] = {
      {"quota, any letter case",
       ModelServer::json_answer({{"error", {{"message", "You EXCEEDED your current QUOTA, see billing."}}}}, 429),
       std::string(kQuotaExceededText)},
      {"another 429", ModelServer::json_answer({{"error", {{"message", "Rate limit reached"}}}}, 429),
       "API error [429 Too Many Requests]: Rate limit reached"},
      {"a body that is not JSON, cut at a character", ModelServer::text_answer(500, long_body, "text/html"),
       "API error [500 Internal Server Error]: " + long_body.substr(0, 198)},
      {"an error without a message", ModelServer::json_answer({{"error", "bad"}}, 400),
       R"(API error [400 Bad Request]: {"error":"bad"})"},
      {"an unregistered status", ModelServer::text_answer(599, "odd"), "API error [599 <unknown status code>]: odd"},
      {"a secret in the body", ModelServer::text_answer(502, "upstream password=hunter2 failed"),
       "API error [502 Bad Gateway]: upstream password=hunter2 failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    server.enqueue(c.answer);
    const std::string chat = "err-" + std::to_string(n++);
    auto r = turn(chat);
    ASSERT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.message(), c.message) << c.what;
    EXPECT_EQ(events_of(chat), (std::vector<Event>{error(chat, c.message)})) << c.what;
  }
  // The user sees the provider's words; the log does not keep the secret.
  EXPECT_TRUE(lines->has("[ai_chat_stream] chat_id=err-5 error: API error [502 Bad Gateway]: upstream "
                         "password=[REDACTED] failed"));
  // Looks through all captured lines, not just the one above, so the value may not slip out
  // through another message either.
  EXPECT_FALSE(lines->has("hunter2"));

  // No answer is queued here: the server itself rejects the gateway's token with a 401.
  server.require_key("another-token");
  auto r = turn("err-key");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.message(), "API error [401 Unauthorized]: Incorrect API key provided.");
}

TEST_F(ChatTurns, AnAgentTurnIsAddressedToTheAgentAndReadWhole) {
  struct Case {
    const char* what;
    ModelAnswer answer;
    std::vector<std::string> chunks;
    // When set, it is the start of the expected error, and the turn must then emit an error and no
    // done. Reasoning alone is not a failure: it gives no chunk but still ends with done, unlike
    // content that is null.
    std::optional<std::string> failure;  // else done
  } cases[] = {
      {"an answer with reasoning",
       ModelServer::json_answer(ModelServer::completion({{"role", "assistant"}, {"content", "<think>r</think>Answer"}})),
       {"Answer"}, std::nullopt},
      {"content parts", ModelServer::json_answer(ModelServer::completion({{"content", json::array({{{"text", "A"}}, "B"})}})),
       {"AB"}, std::nullopt},
      {"reasoning only", ModelServer::json_answer(ModelServer::completion({{"content", "<think>only</think>"}})), {},
       std::nullopt},
      {"a refusal", ModelServer::json_answer(ModelServer::completion({{"content", ""}, {"refusal", "I can't help."}})),
       {}, "I can't help."},
      {"an error object", ModelServer::json_answer({{"error", {{"message", "agent busy"}}}}), {}, "agent busy"},
      {"nothing", ModelServer::json_answer(ModelServer::completion({{"content", nullptr}})), {},
       std::string(kNoAgentContentText)},
      {"not JSON", ModelServer::text_answer(200, "<html>"), {}, "Failed to decode OpenClaw response: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    server.enqueue(c.answer);
    const std::string chat = "agent-" + std::to_string(n++);
    // Leaving the model out selects the agent "main".
    auto r = turn(chat, std::nullopt);
    std::vector<Event> want;
    for (const auto& t : c.chunks) want.push_back(chunk(chat, t));
    if (!c.failure) {
      ASSERT_TRUE(r.ok) << c.what << ": " << r.text;
      want.push_back(done(chat));
      EXPECT_EQ(events_of(chat), want) << c.what;
    } else {
      ASSERT_FALSE(r.ok) << c.what;
      // Compares the beginning only, because the decoding failure goes on with the parser's own
      // words. The event is then checked against the full message.
      EXPECT_TRUE(r.message().starts_with(*c.failure)) << c.what << ": " << r.message();
      EXPECT_EQ(events_of(chat), (std::vector<Event>{error(chat, r.message())})) << c.what;
    }
  }
  auto first = server.requests().at(0);
  EXPECT_EQ(*first.header("x-openclaw-agent-id"), "main");
  EXPECT_EQ(*first.header("x-openclaw-session-key"), "agent:main:vyr-app:agent-0");
  // An exact comparison: no system message and no token limit are added for an agent.
  EXPECT_EQ(first.json(), json::parse(R"({"model":"openclaw/main","stream":false,
      "messages":[{"role":"user","content":"hello"}]})"));
  // The length is that of the raw content, before the think block is removed: 7 + 1 + 8 + 6 bytes
  // for "<think>r</think>Answer" make 22, not the 6 that were emitted.
  EXPECT_TRUE(lines->has("[ai_stream] chat_id=agent-0 openclaw non-stream complete len=22"));
}

// An agent answer is read whole before it is decoded: past 16 MiB the transfer ends and
// the turn fails, whatever the server goes on sending.
TEST_F(ChatTurns, AnAgentAnswerOverSixteenMebibytesFailsWithBoundedMemory) {
  server.enqueue(ModelServer::huge_completion(160));
  // Started after the answer is queued and before the turn, so the growth measured is that of the
  // turn.
  halvane::testing::PeakMemoryGrowth growth;
  ASSERT_TRUE(growth.ok());
  auto r = turn("agent-huge", std::nullopt);
  // Unbounded, 160 MiB of answer took several times its own size.
  EXPECT_LT(growth.mib(), 16u + 64u);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.message(), kAgentReplyTooLargeText);
  EXPECT_EQ(events_of("agent-huge"), (std::vector<Event>{error("agent-huge", std::string(kAgentReplyTooLargeText))}));
}

// What matters is whether a text has reached the user. Before the first chunk a break is reported
// as a failure; after it the partial answer is kept and the turn succeeds.
TEST_F(ChatTurns, ABrokenStreamFailsBeforeItsFirstChunkAndEndsAsDoneAfterIt) {
  struct Case {
    const char* what;
    ModelAnswer answer;
    std::vector<std::string> chunks;
    std::string failure;  // empty: resolves with null and done
    // An error event is expected when no response came at all. A stream that breaks after its head
    // but before a chunk is reported through the command's result alone.
    bool error_event;
  } cases[] = {
      {"no response", ModelAnswer{.reset_before_head = true}, {}, "AI request failed: ", true},
      {"reset before the first chunk", {.content_type = "text/event-stream", .steps = {StreamStep::reset()}}, {},
       "Recv failure", false},
      {"closed before the first chunk", {.content_type = "text/event-stream", .steps = {StreamStep::close()}}, {},
       "transfer closed", false},
      {"reset after a chunk",
       {.content_type = "text/event-stream", .steps = {StreamStep::chunk(sse_delta({{"content", "part"}})), StreamStep::reset()}},
       {"part"}, "", false},
      {"closed after a chunk",
       {.content_type = "text/event-stream", .steps = {StreamStep::chunk(sse_delta({{"content", "part"}})), StreamStep::close()}},
       {"part"}, "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    server.enqueue(c.answer);
    const std::string chat = "broken-" + std::to_string(n++);
    auto r = turn(chat);
    std::vector<Event> want;
    for (const auto& t : c.chunks) want.push_back(chunk(chat, t));
    if (c.failure.empty()) {
      ASSERT_TRUE(r.ok) << c.what << ": " << r.text;
      want.push_back(done(chat));
      EXPECT_TRUE(lines->has("[ai_stream] chat_id=" + chat + " partial stream recovered, emitting done")) << c.what;
    } else {
      ASSERT_FALSE(r.ok) << c.what;
      // Searched for anywhere in the message, since the transport's wording is surrounded by other
      // text.
      EXPECT_NE(r.message().find(c.failure), std::string::npos) << c.what << ": " << r.message();
      if (c.error_event) want.push_back(error(chat, r.message()));
    }
    EXPECT_EQ(events_of(chat), want) << c.what;
  }
}

TEST_F(ChatTurns, AnAbortEndsAStalledStreamAtOnceAndLeavesOtherChatsAlone) {
  // Two turns run at once, so the order of their requests is not fixed. The handler builds each
  // answer from the request instead of taking it from a queue.
  server.set_handler([](const peers::ModelRequest& r) {
    // The text of the last message tells the chats apart: "a" is answered with "a1", "b" with
    // "b1".
    const std::string text = r.json()["messages"].back()["content"];
    ModelAnswer a;
    a.content_type = "text/event-stream";
    a.steps = {StreamStep::chunk(sse_delta({{"content", text + "1"}})), StreamStep::stall()};
    return a;
  });
  // Returns while the turn is still running, which lets both streams be open at the same time.
  auto a = harness.start("ai_chat_stream", args("chat-a", "gpt-5.5", "a"));
  auto b = harness.start("ai_chat_stream", args("chat-b", "gpt-5.5", "b"));
  // The abort has to meet a running stream. Sent before the turn began, it would be cleared by the
  // turn's start and the stream would stall until its timeout.
  ASSERT_TRUE(wait_for(chunk("chat-a", "a1")));
  ASSERT_TRUE(wait_for(chunk("chat-b", "b1")));

  // Both stand still for the rest of their 180 s: only the abort can end one in time.
  auto stopped = harness.call("ai_chat_abort", {{"chatId", "chat-a"}});
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.text, "null");
  // Well below the 180 second timeout, so a turn that ended by timing out would not pass for an
  // aborted one.
  auto ra = a.wait(std::chrono::seconds(60));
  // An abort is a normal end: the command resolves with null, and the text received so far is
  // followed by done.
  ASSERT_TRUE(ra.ok) << ra.text;
  EXPECT_EQ(ra.text, "null");
  EXPECT_EQ(events_of("chat-a"), (std::vector<Event>{chunk("chat-a", "a1"), done("chat-a")}));
  EXPECT_TRUE(lines->has("[ai_chat_abort] aborting chat_id=chat-a"));
  EXPECT_TRUE(lines->has("[ai_stream] chat_id=chat-a aborted by user after 1 chunks"));
  EXPECT_FALSE(ChatAbortRegistry::instance().contains("chat-a")) << "the turn that noticed the abort clears it";

  // The other stream must still be open with its one chunk and no end event.
  EXPECT_FALSE(b.answered());
  EXPECT_EQ(events_of("chat-b"), (std::vector<Event>{chunk("chat-b", "b1")}));
  // Ends the second turn as well, so that none is left stalled when the fixture is torn down.
  ASSERT_TRUE(harness.call("ai_chat_abort", {{"chatId", "chat-b"}}).ok);
  auto rb = b.wait(std::chrono::seconds(60));
  ASSERT_TRUE(rb.ok) << rb.text;
  EXPECT_EQ(events_of("chat-b"), (std::vector<Event>{chunk("chat-b", "b1"), done("chat-b")}));
}

TEST_F(ChatTurns, AnAbortEndsAnAgentTurnThatIsStillWaitingForItsAnswer) {
  ModelAnswer held = ModelServer::json_answer(ModelServer::completion({{"content", "late"}}));
  // The server takes the request but keeps the answer back, so the turn stays in its waiting
  // phase.
  held.hold = true;
  server.enqueue(held);
  auto pending = harness.start("ai_chat_stream", args("agent-wait", std::nullopt));
  // Shows that the request has arrived and is being held; an abort sent earlier might come before
  // the turn had started.
  ASSERT_TRUE(halvane::testing::eventually([&] { return server.held() == 1; }));
  ASSERT_TRUE(harness.call("ai_chat_abort", {{"chatId", "agent-wait"}}).ok);
  auto r = pending.wait(std::chrono::seconds(60));
  ASSERT_TRUE(r.ok) << r.text;
  // Just done: the text "late" must not appear, and the log line below counts no chunks.
  EXPECT_EQ(events_of("agent-wait"), (std::vector<Event>{done("agent-wait")}));
  EXPECT_TRUE(lines->has("[ai_stream] chat_id=agent-wait aborted by user after 0 chunks"));
}

// Guards against an abort that comes too late for its turn and would otherwise cut off the next
// one in the same chat.
TEST_F(ChatTurns, AnAbortForAChatThatIsNotStreamingIsClearedWhenItsNextTurnStarts) {
  auto stopped = harness.call("ai_chat_abort", {{"chatId", "idle"}});
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.text, "null");
  // The mark is stored even though no turn is running to notice it.
  EXPECT_TRUE(ChatAbortRegistry::instance().contains("idle"));
  server.enqueue(ModelServer::stream({sse_delta({{"content", "fresh"}}), "data: [DONE]\n\n"}));
  auto r = turn("idle");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(events_of("idle"), (std::vector<Event>{chunk("idle", "fresh"), done("idle")}));
  // Cleared by a turn that ran to its own end, not by one that was aborted.
  EXPECT_FALSE(ChatAbortRegistry::instance().contains("idle"));
}

TEST_F(ChatTurns, TheConnectorMustBeConnectedAndConfigured) {
  struct Case {
    const char* what;
    GatewayEndpoint gateway;
    std::string message;
  } cases[] = {
      {"not connected", {false, server.ws_url(), "gw-token"}, std::string(kGatewayNotConnectedText)},
      {"connected without a configuration", {true, std::nullopt, std::nullopt}, std::string(kGatewayConfigMissingText)},
  };
  for (const auto& c : cases) {
    // Changed on a harness that is already running, so the endpoint must be read afresh for each
    // turn.
    gateway->set(c.gateway);
    auto r = turn("conn");
    ASSERT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.message(), c.message) << c.what;
  }
  // A harness with no gateway registered at all must give the same message as one that is not
  // connected.
  halvane::testing::CommandHarness unwired{model_commands()};
  auto r = unwired.call("ai_chat_stream", args("conn", "gpt-5.5"));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.message(), kGatewayNotConnectedText);
  // These turns stop before a request is built: nothing reaches the server, and the failure is
  // reported by the command's result without an error event.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(events_of("conn").empty());
}

TEST_F(ChatTurns, IllTypedArgumentsFailBeforeAnythingIsSent) {
  const std::string prefix = "invalid args `";
  // Each case has one mistake, and the message names the argument it belongs to. Arrays standing
  // for a struct must have its exact length, 2 for a message and 5 for the parameters, so a short
  // one is refused and not filled up with defaults.
  struct Case {
    json args;
    std::string message;
  } cases[] = {
      {{{"messages", json::array()}},
       "invalid args `chatId` for command `ai_chat_stream`: command ai_chat_stream missing required key chatId"},
      {{{"chatId", "x"}}, "invalid args `messages` for command `ai_chat_stream`: command ai_chat_stream missing "
                          "required key messages"},
      {{{"chatId", "x"}, {"messages", "hi"}},
       "invalid args `messages` for command `ai_chat_stream`: invalid type: string \"hi\", expected a sequence"},
      {{{"chatId", "x"}, {"messages", json::parse(R"([{"content":"x"}])")}},
       "invalid args `messages` for command `ai_chat_stream`: missing field `role`"},
      {{{"chatId", "x"}, {"messages", json::parse(R"([{"role":"user"}])")}},
       "invalid args `messages` for command `ai_chat_stream`: missing field `content`"},
      {{{"chatId", "x"}, {"messages", json::parse(R"([{"role":1,"content":"x"}])")}},
       "invalid args `messages` for command `ai_chat_stream`: invalid type: integer `1`, expected a string"},
      {{{"chatId", "x"}, {"messages", json::parse(R"([["user"]])")}},
       "invalid args `messages` for command `ai_chat_stream`: invalid length 1, expected struct ChatMessage with 2 "
       "elements"},
      {{{"chatId", "x"}, {"messages", json::array()}, {"inferenceParams", json::array({1, 2, 3})}},
       "invalid args `inferenceParams` for command `ai_chat_stream`: invalid length 3, expected struct "
       "InferenceParams with 5 elements"},
      {{{"chatId", "x"}, {"messages", json::array()}, {"inferenceParams", {{"top_k", -1}}}},
       "invalid args `inferenceParams` for command `ai_chat_stream`: invalid value: integer `-1`, expected u32 for "
       "field `top_k`"},
      {{{"chatId", "x"}, {"messages", json::array()}, {"model", 5}},
       "invalid args `model` for command `ai_chat_stream`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = harness.call("ai_chat_stream", c.args);
    ASSERT_FALSE(r.ok) << c.args;
    EXPECT_EQ(r.message(), c.message) << c.args;
  }
  EXPECT_EQ(server.request_count(), 0u);
  // Checks the whole sink and not one chat, because the first case has no chat id to filter by.
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(ChatTurns, LoggedPreviewsAreMaskedBeforeTheyAreCut) {
  // Each cut falls inside a quoted secret: cut first and masked afterwards, the rest
  // of the value would stay readable.
  const std::string first = ": " + std::string(270, '.') + " password: \"correct horse battery staple\"\n\n";
  // Not JSON, so its data is quoted in the log when parsing fails, and the turn goes on. Counted
  // after "data: ", the quoted value covers bytes 184 to 201.
  const std::string not_json = "data: " + std::string(175, '.') + " token: 'open sesame please'\n\n";
  server.enqueue(ModelServer::stream({first, not_json, "data: [DONE]\n\n"}));
  auto r = turn("masked");
  ASSERT_TRUE(r.ok) << r.text;
  auto first_line = lines->matching("[ai_stream] chat_id=masked first_chunk (");
  // Exactly one preview is expected although three chunks are sent.
  ASSERT_EQ(first_line.size(), 1u);
  // Masking also rewrites the separator, so the colon and the quoted value become
  // "password=[REDACTED]".
  EXPECT_NE(first_line[0].find("password=[REDACTED]"), std::string::npos) << first_line[0];
  // A word from the middle of the value, which would be readable if the cut had removed the
  // closing quote before masking.
  EXPECT_EQ(first_line[0].find("horse"), std::string::npos) << first_line[0];
  auto parse_line = lines->matching("[ai_stream] chat_id=masked JSON parse failed: ");
  ASSERT_EQ(parse_line.size(), 1u);
  EXPECT_NE(parse_line[0].find("token=[REDACTED]"), std::string::npos) << parse_line[0];
  EXPECT_EQ(parse_line[0].find("sesame"), std::string::npos) << parse_line[0];
}

}  // namespace
}  // namespace halvane::ai
