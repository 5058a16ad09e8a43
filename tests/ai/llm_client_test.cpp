// The LLM JSON client: the settings it reads and in which order, the body it sends to
// OpenAI's public service and to other endpoints, what it makes of a reply, and the
// whole call against the model server peer (wire format, failures, certificates, logs).

#include "ai/chat_commands.h"
#include "ai/llm_client.h"
#include "app/command_call.h"
#include "core/env.h"
#include "core/log.h"
#include "peers/model_server/model_server.h"
#include "store/ai_keys.h"
#include "support/log_capture.h"
#include "support/peak_memory.h"
#include "support/temp_home.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <string>

namespace halvane::ai {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using peers::ModelServer;

using Env = std::map<std::string, std::string>;

// Builds settings whose environment is a plain map, so a test's outcome does not depend on the
// variables of the machine it runs on. A name missing from the map reads as unset, while a name
// mapped to "" reads as set and empty. Both arguments are taken by value and moved into the
// settings.
LlmSettings settings_of(Env env, store::AiKeyMap saved) {
  LlmSettings s;
  // The lookup owns its map through the init-capture, so it stays valid after this function
  // returns and when the settings are moved into a coroutine. The name is copied into a
  // std::string because this map's find takes its key type, not a string_view.
  s.env = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  s.saved = std::move(saved);
  return s;
}

// The saved map as load_ai_keys gives it: the endpoint and model filled in when absent.
store::AiKeyMap saved_map(store::AiKeyMap m) {
  // try_emplace leaves an entry that is already there alone, so the endpoint or model of a test
  // case wins over the default. The key entries are not filled in: a map without a key stays
  // without one, which the not-configured cases depend on.
  m.try_emplace("OpenAI_endpoint", std::string(store::kOpenAiBaseUrl));
  m.try_emplace("OpenAI_model", std::string(store::kDefaultOpenAiModel));
  return m;
}

// Asio's co_spawn hands its handler a default-constructed value next to an exception, so the
// spawned coroutine's result type must be default constructible. Wrapping it in an optional meets
// that for any movable T.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// Runs the coroutine to its end on the calling thread. Answers must be queued on the server before
// this is called, since it does not return until the exchange is over. An exception leaving the
// coroutine is rethrown by get(), and the optional is dereferenced unchecked because optional_of
// returns it filled.
core::Result<LlmJsonResult> call(LlmJsonRequest request, LlmSettings settings) {
  asio::io_context io;
  // This only schedules the coroutine. Its body runs inside run(), which returns when no work is
  // left, so the future is ready by the time get() is reached.
  auto fut = asio::co_spawn(io, optional_of(call_llm_json(std::move(request), std::move(settings))), asio::use_future);
  io.run();
  return std::move(*fut.get());
}

// The rows fix the order of the cuts: outer white space and slashes, then one "/chat/completions",
// then one "/models", then "/v1" is added unless the rest already ends in it.
// "…/models/chat/completions" therefore loses both suffixes, while "…/chat/completions/models"
// loses just the last.
TEST(LlmBaseUrl, CutsEachSuffixOnceAndEndsInV1) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.example/v1/chat/completions/", "https://h.example/v1"},
      {"  https://h.example/v1//  ", "https://h.example/v1"},
      {"https://h.example/v1/models", "https://h.example/v1"},
      {"https://h.example/models", "https://h.example/v1"},
      {"https://h.example", "https://h.example/v1"},
      {"https://h.example/models/chat/completions", "https://h.example/v1"},
      {"https://h.example/chat/completions/models", "https://h.example/chat/completions/v1"},
      {"https://h.example/v1/chat/completions/chat/completions", "https://h.example/v1/chat/completions/v1"},
      {"https://h.example//chat/completions", "https://h.example//v1"},
      {"ab", "ab/v1"},
      {"", "/v1"},
  };
  // The input is streamed into the failure text because the expected values repeat between rows
  // and would not tell which one failed.
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_llm_base_url(in), out) << in;
}

// Each setting is resolved on its own: the environment first, then the saved map. The "environment
// first" row gives every source a different value, so the result shows which source was read. The
// endpoint has two variables, and OPENAI_BASE_URL comes before OPENAI_ENDPOINT.
TEST(LlmSettingsOrder, BaseModelKeyAndCertificatePolicyComeFromTheFirstSourceThatHasThem) {
  // Built from the constant, so the row follows a change of host. It is already in normalized
  // form, which lets the same string serve as the saved endpoint and as the expected base URL.
  const std::string proxy = "http://" + std::string(kMakerProxyHost) + ":4000/v1";
  struct Case {
    const char* what;
    Env env;
    store::AiKeyMap saved;
    std::string base, model, key;  // key empty: the not-configured failure
    // public_service is expected true just in the rows that end at api.openai.com. insecure
    // follows the certificate variable, where "TRUE" and "On" count whatever their case and "2"
    // does not.
    bool public_service, insecure;
  } cases[] = {
      {"saved key, defaults", {}, saved_map({{"OpenAI", "sk-saved"}}), "https://api.openai.com/v1", "gpt-5.5",
       "sk-saved", true, false},
      {"environment first",
       {{"OPENAI_BASE_URL", "http://a.example/v1/chat/completions"},
        {"OPENAI_ENDPOINT", "http://b.example"},
        {"OPENAI_MODEL", "env-model"},
        {"OPENAI_API_KEY", "sk-env"}},
       saved_map({{"OpenAI", "sk-saved"}, {"OpenAI_endpoint", "http://c.example"}, {"OpenAI_model", "saved-model"}}),
       "http://a.example/v1", "env-model", "sk-env", false, false},
      {"endpoint variable next", {{"OPENAI_ENDPOINT", "http://b.example/"}},
       saved_map({{"OpenAI", "sk-saved"}, {"OpenAI_endpoint", "http://c.example"}}), "http://b.example/v1", "gpt-5.5",
       "sk-saved", false, false},
      {"saved endpoint and model",
       {},
       saved_map({{"OpenAI_api_key", "sk-old-name"}, {"OpenAI_endpoint", "http://c.example/models"},
                  {"OpenAI_model", "saved-model"}}),
       "http://c.example/v1", "saved-model", "sk-old-name", false, false},
      {"\"OpenAI\" before \"OpenAI_api_key\"", {}, saved_map({{"OpenAI", "sk-1"}, {"OpenAI_api_key", "sk-2"}}),
       "https://api.openai.com/v1", "gpt-5.5", "sk-1", true, false},
      {"an empty saved key is no key", {}, saved_map({{"OpenAI", ""}, {"OpenAI_api_key", "sk-2"}}),
       "https://api.openai.com/v1", "gpt-5.5", "sk-2", true, false},
      {"no key, the maker's proxy", {}, saved_map({{"OpenAI_endpoint", proxy}}), proxy, "gpt-5.5",
       std::string(kMakerProxyPlaceholderKey), false, false},
      {"no key elsewhere", {}, saved_map({{"OpenAI_endpoint", "http://c.example"}}), "", "", "", false, false},
      {"certificate checks off in capitals", {{"VYR_AI_ALLOW_INVALID_CERTS", "TRUE"}}, saved_map({{"OpenAI", "k"}}),
       "https://api.openai.com/v1", "gpt-5.5", "k", true, true},
      {"certificate checks off with on", {{"VYR_AI_ALLOW_INVALID_CERTS", "On"}}, saved_map({{"OpenAI", "k"}}),
       "https://api.openai.com/v1", "gpt-5.5", "k", true, true},
      {"any other value keeps them on", {{"VYR_AI_ALLOW_INVALID_CERTS", "2"}}, saved_map({{"OpenAI", "k"}}),
       "https://api.openai.com/v1", "gpt-5.5", "k", true, false},
  };
  for (const auto& c : cases) {
    auto t = resolve_llm_target(settings_of(c.env, c.saved));
    // A row with an empty key expects the whole resolution to fail, so its other expected columns
    // are unused and the checks on the target are skipped.
    if (c.key.empty()) {
      ASSERT_FALSE(t) << c.what;
      EXPECT_EQ(t.error(), kLlmKeyMissingText) << c.what;
      continue;
    }
    // ASSERT leaves the test here on failure, since the lines below dereference the result.
    ASSERT_TRUE(t) << c.what << ": " << t.error();
    EXPECT_EQ(t->base_url, c.base) << c.what;
    EXPECT_EQ(t->configured_model, c.model) << c.what;
    EXPECT_EQ(t->api_key, c.key) << c.what;
    EXPECT_EQ(t->public_service, c.public_service) << c.what;
    EXPECT_EQ(t->accept_invalid_certificates, c.insecure) << c.what;
  }
}

TEST(LlmSettingsOrder, AVariableOfWhiteSpaceOnlyCountsAsUnset) {
  // Each test runs in its own process, before any thread reads the environment.
  ::setenv("OPENAI_BASE_URL", " \t ", 1);
  ::setenv("OPENAI_ENDPOINT", " http://b.example/v1/ ", 1);
  LlmSettings s;
  // This lookup trims what it reads, whereas the one made by settings_of returns map values
  // untouched. The saved map holds the default endpoint, so skipping both variables would show up
  // as a different base URL.
  s.env = [](std::string_view name) { return core::env_var_trimmed(name); };
  s.saved = saved_map({{"OpenAI", "sk"}});
  auto t = resolve_llm_target(s);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->base_url, "http://b.example/v1");
}

// Checks the model choice and the body together. The public service gets "max_completion_tokens"
// and no temperature, even when the request sets 0.7. Other endpoints get "max_tokens" and a
// temperature, with 8192 and 0.1 as the defaults.
TEST(LlmRequestBody, FollowsTheEndpointAndTheModel) {
  // The two targets have the same key and configured model and differ in URL and public_service
  // flag. The same request for "Qwen3.5-27B-FP8" is thus sent as "gpt-5.5" to the first and
  // unchanged to the second.
  LlmTarget openai{"https://api.openai.com/v1", "k", "gpt-5.5", true, false};
  LlmTarget local{"http://gpu.example:8000/v1", "k", "gpt-5.5", false, false};
  const json schema = {{"type", "json_schema"}, {"json_schema", {{"name", "plan"}, {"strict", true}}}};
  struct Case {
    const char* what;
    const LlmTarget* target;
    // nullopt stands for a request that names no model, in which case the configured one is sent:
    // "gpt-5.5" in the last row.
    std::optional<std::string> requested;
    LlmJsonRequest request;
    json expected;  // the whole body but "messages"
  } cases[] = {
      {"public service remaps a local model",
       &openai,
       "Qwen3.5-27B-FP8",
       {.prompt = "p", .temperature = 0.7},
       {{"model", "gpt-5.5"}, {"stream", false}, {"max_completion_tokens", 8192}}},
      {"public service keeps its own model",
       &openai,
       "gpt-4.1-mini",
       {.prompt = "p", .max_tokens = 100},
       {{"model", "gpt-4.1-mini"}, {"stream", false}, {"max_completion_tokens", 100}}},
      {"other endpoint, qwen3.5 with thinking off",
       &local,
       "Qwen3.5-27B-FP8",
       {.prompt = "p"},
       {{"model", "Qwen3.5-27B-FP8"},
        {"stream", false},
        {"max_tokens", 8192},
        {"temperature", 0.1},
        {"chat_template_kwargs", {{"enable_thinking", false}}}}},
      {"qwen35- prefix, thinking on, schema",
       &local,
       "QWEN35-9B",
       {.prompt = "p", .max_tokens = 512, .temperature = 0.0, .response_format = schema, .thinking = true},
       {{"model", "QWEN35-9B"},
        {"stream", false},
        {"max_tokens", 512},
        {"temperature", 0.0},
        {"chat_template_kwargs", {{"enable_thinking", true}}},
        {"response_format", schema}}},
      {"qwen35- further in gets no template switch",
       &local,
       "my-qwen35-9b",
       {.prompt = "p"},
       {{"model", "my-qwen35-9b"}, {"stream", false}, {"max_tokens", 8192}, {"temperature", 0.1}}},
      {"a temperature that is not finite goes as null",
       &local,
       std::nullopt,
       {.prompt = "p", .temperature = std::numeric_limits<double>::quiet_NaN()},
       {{"model", "gpt-5.5"}, {"stream", false}, {"max_tokens", 8192}, {"temperature", nullptr}}},
  };
  // The loop variable is not const because the requested model is copied into the request here.
  for (auto& c : cases) {
    c.request.model = c.requested;
    // The model is settled first and then passed to the body builder, which picks the template
    // switch from that name: "QWEN35-9B" gets it, "my-qwen35-9b" does not, so case is ignored but
    // position counts.
    const std::string model = llm_model_to_send(*c.target, c.request.model);
    json body = llm_request_body(*c.target, model, c.request);
    // The prompt is "p" in each row, so the messages are compared once here and removed before the
    // rest is compared.
    EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":"p"}])")) << c.what;
    body.erase("messages");
    // JSON objects compare by content, not by key order, and an extra key fails the row. The NaN
    // row needs a real null in the body: a stored NaN would merely print as null and would not
    // compare equal to it.
    EXPECT_EQ(body, c.expected) << c.what;
  }
}

// An opening think tag triggers the cleaning: closed blocks are removed, then the outside is
// trimmed. "<think>a</think> x <think>b\n</think> y " becomes " x  y " and then "x  y". Text
// without an opening tag keeps its white space, even when it has a closing tag.
TEST(LlmReply, ContentIsCleanedAndThinkingModelsFallBackToTheirReasoning) {
  struct Case {
    const char* what;
    json message;
    bool thinking;
    // The fallback is judged on the cleaned content, so a reply holding just a think block counts
    // as empty. With thinking on, "reasoning" is then tried before "reasoning_content", and the
    // chosen text is returned as it came, tags included.
    std::string content;
  } cases[] = {
      {"think block, line breaks, JSON", {{"content", "<think>plan it</think>\n\n{\"a\":1}"}}, false, "{\"a\":1}"},
      {"two blocks, shortest matches", {{"content", "<think>a</think> x <think>b\n</think> y "}}, false, "x  y"},
      {"an unclosed tag stays", {{"content", "  <think>still thinking"}}, false, "<think>still thinking"},
      {"a closing tag alone: unchanged, untrimmed", {{"content", " answer</think> "}}, false, " answer</think> "},
      {"plain text is not trimmed", {{"content", " {}\n"}}, false, " {}\n"},
      {"reasoning when thinking", {{"content", ""}, {"reasoning", "from reasoning"}}, true, "from reasoning"},
      {"reasoning_content next", {{"content", nullptr}, {"reasoning_content", "<think>rc</think>"}}, true,
       "<think>rc</think>"},
      {"reasoning first", {{"reasoning", "r"}, {"reasoning_content", "rc"}}, true, "r"},
      {"no fallback with thinking off", {{"content", ""}, {"reasoning", "from reasoning"}}, false, ""},
      {"a content that is not a string", {{"content", json::array({"x"})}}, false, ""},
      {"a think block only, thinking on", {{"content", "<think>x</think>"}, {"reasoning", "r"}}, true, "r"},
  };
  for (const auto& c : cases) {
    // json::array forces a list with one choice object in it. Left to plain braces, the library
    // would guess between an array and an object from the shape of the contents.
    json reply = {{"choices", json::array({{{"message", c.message}, {"finish_reason", "stop"}}})}, {"model", "m"}};
    // The reply goes in as text, so parsing is part of what is tested. "sent" is the model name to
    // report when the reply has none.
    auto r = read_llm_reply(reply.dump(), c.thinking, "sent");
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(r->content, c.content) << c.what;
  }

  // A reply with neither finish_reason nor model is still accepted: the reason becomes "unknown"
  // and the model is the one passed in.
  auto bare = read_llm_reply(R"({"choices":[{"message":{"content":"x"}}]})", false, "the-model-sent");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->finish_reason, "unknown");
  EXPECT_EQ(bare->model, "the-model-sent");
  // Here both values come from the reply and replace the fallbacks. The empty message has no
  // content or reasoning field, and with thinking on that still gives empty content, not an error.
  auto named = read_llm_reply(R"({"choices":[{"finish_reason":"length","message":{}}],"model":"served"})", true, "s");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->finish_reason, "length");
  EXPECT_EQ(named->model, "served");
  EXPECT_EQ(named->content, "");

  // An empty list, a "choices" of the wrong type, a top level that is no object and a missing key
  // are one and the same failure. All four are valid JSON, which keeps them apart from the parse
  // error below.
  for (const char* body : {R"({"choices":[]})", R"({"choices":{}})", R"([1])", R"({"id":"x"})"}) {
    auto r = read_llm_reply(body, false, "m");
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), kNoChoicesText) << body;
  }
  auto bad = read_llm_reply("{not json", false, "m");
  ASSERT_FALSE(bad);
  // Just the prefix is compared, because the rest is the JSON library's own wording.
  EXPECT_TRUE(bad.error().starts_with("JSON parse error: ")) << bad.error();
}

// Gives each test its own model server and captured log. The log is process-wide state, so it is
// reset both before the test and after it.
class LlmCall : public ::testing::Test {
 protected:
  // Members are initialized before the constructor body runs, so lines already exists when it is
  // installed, although it is declared further down.
  LlmCall() {
    log::reset_for_tests();
    log::install_sink(lines);
  }
  // The body of the destructor runs before the members are destroyed, so the log is reset while
  // the capture and the server still exist.
  ~LlmCall() override { log::reset_for_tests(); }

  // The saved endpoint is the running server's address, which is known just once the server member
  // exists. The variables are empty unless a test passes some, so the saved values decide.
  LlmSettings settings(Env env = {}) {
    return settings_of(std::move(env), saved_map({{"OpenAI", "sk-test-key"}, {"OpenAI_endpoint", server.base_url()}}));
  }

  std::shared_ptr<halvane::testing::LogLines> lines = std::make_shared<halvane::testing::LogLines>();
  ModelServer server;
};

TEST_F(LlmCall, SendsOnePromptAndReturnsTheAnswer) {
  // Queued first, because call() blocks until the answer has been received.
  server.enqueue(ModelServer::json_answer(ModelServer::completion({{"role", "assistant"}, {"content", "{\"ok\":true}"}})));
  auto r = call({.prompt = "프롬프트 ✓", .model = "local-model", .max_tokens = 64}, settings());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->content, "{\"ok\":true}");
  EXPECT_EQ(r->finish_reason, "stop");
  // The reported model is the one the server names, not the "local-model" that was asked for.
  EXPECT_EQ(r->model, "fake-model");

  auto seen = server.requests();
  // ASSERT and not EXPECT: the lines below index the first request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  ASSERT_TRUE(seen[0].header("authorization"));
  EXPECT_EQ(*seen[0].header("authorization"), "Bearer sk-test-key");
  ASSERT_TRUE(seen[0].header("content-type"));
  EXPECT_EQ(*seen[0].header("content-type"), "application/json");
  // Comparing the whole body also shows what is absent: no template switch and no response format
  // for this model. The temperature 0.1 is the default, as the request sets none.
  EXPECT_EQ(seen[0].json(), json::parse(R"({"model":"local-model","messages":[{"role":"user","content":"프롬프트 ✓"}],
      "stream":false,"max_tokens":64,"temperature":0.1})"));

  // prompt_len counts bytes: four Hangul syllables of three bytes, one space and a three-byte
  // check mark make 16. The line carries the length in place of the prompt itself.
  EXPECT_TRUE(lines->has("[invoke_llm_json] model=local-model max_tokens=64 prompt_len=16 timeout=60s "
                         "has_schema=false thinking=false"));
  // The length is that of the returned content: {"ok":true} has 11 bytes.
  EXPECT_TRUE(lines->has("[invoke_llm_json] done model=fake-model finish=stop content_len=11"));
  // The key is never written to the log.
  EXPECT_FALSE(lines->has("sk-test-key"));
}

// Each row is one failing exchange against the same server, so the request count runs on from row
// to row. Broken replies, error statuses and a dropped connection all come back as an error text
// in the result.
TEST_F(LlmCall, FailuresAreMessagesAndNothingIsRetried) {
  server.require_key("sk-test-key");
  // The text is 120,000 bytes. The limit of 65,536 is 3 × 21,845 + 1, so it falls one byte into a
  // character; the cut has to step back to 65,535, which is the length the expected message uses.
  std::string hangul;
  for (int i = 0; i < 40000; ++i) hangul += "한";  // 3 bytes each: 64 KiB falls inside one
  struct Case {
    const char* what;
    // nullopt queues nothing: with the wrong key the server makes its own 401 answer. A queued
    // answer left unused would be waiting for the next row.
    std::optional<peers::ModelAnswer> answer;
    std::string key;
    std::string message;  // exact, or the start when it ends with "…"
  } cases[] = {
      {"wrong key", std::nullopt, "sk-wrong",
       R"(LLM API error 401 Unauthorized: {"error":{"code":"invalid_api_key","message":"Incorrect API key provided.","param":null,"type":"invalid_request_error"}})"},
      {"unregistered status", ModelServer::text_answer(599, "odd"), "sk-test-key",
       "LLM API error 599 <unknown status code>: odd"},
      {"error body cut at 64 KiB inside a character", ModelServer::text_answer(500, hangul), "sk-test-key",
       "LLM API error 500 Internal Server Error: " + hangul.substr(0, 65535)},
      {"2xx that is not JSON", ModelServer::text_answer(200, "<html>"), "sk-test-key", "JSON parse error: …"},
      {"no choices", ModelServer::json_answer({{"choices", json::array()}}), "sk-test-key", "No choices in response"},
      {"no response at all", peers::ModelAnswer{.reset_before_head = true}, "sk-test-key", "Request failed: …"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    if (c.answer) server.enqueue(*c.answer);
    auto s = settings();
    // Replaces just the key, so the rows differ in nothing else on the client's side.
    s.saved["OpenAI"] = c.key;
    auto r = call({.prompt = "p"}, std::move(s));
    ASSERT_FALSE(r) << c.what;
    // The ellipsis is three bytes in UTF-8, hence the 3 taken off the length. The size check then
    // makes sure that some detail follows the fixed prefix.
    if (c.message.ends_with("…")) {
      EXPECT_TRUE(r.error().starts_with(c.message.substr(0, c.message.size() - 3))) << c.what << ": " << r.error();
      EXPECT_GT(r.error().size(), c.message.size() - 3) << c.what;
    } else {
      EXPECT_EQ(r.error(), c.message) << c.what;
    }
    // The count goes up by exactly one per row, including the row where the connection is reset,
    // so a repeated request would be noticed at once.
    EXPECT_EQ(server.request_count(), ++sent) << c.what << ": one request, no retry";
  }

  // Without a key nothing is sent.
  auto none = call({.prompt = "p"}, settings_of({}, saved_map({{"OpenAI_endpoint", server.base_url()}})));
  // The test server is not the proxy that has a placeholder key, so a missing key stops the call
  // before it connects. The unchanged count below proves that.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kLlmKeyMissingText);
  EXPECT_EQ(server.request_count(), sent);
}

// The reply is held while it arrives: one past the cap ends the transfer there, so a
// server sending without end costs the cap and no more.
TEST_F(LlmCall, AReplyOverSixteenMebibytesIsRefusedWithBoundedMemory) {
  struct Case {
    const char* what;
    // Size of the generated content in MiB; the JSON around it adds a little, which is why the
    // accepted row stays one below the cap of 16.
    std::size_t mib;
    bool ok;
  } cases[] = {
      {"15 MiB is read whole", 15, true},
      {"160 MiB is refused", 160, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.enqueue(ModelServer::huge_completion(c.mib));
    // Created after the answer is queued, so the growth is counted from here on, across the call.
    halvane::testing::PeakMemoryGrowth growth;
    ASSERT_TRUE(growth.ok());
    auto r = call({.prompt = "p"}, settings());
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      // The shift turns MiB into bytes: 15 << 20 is 15,728,640. Equality shows that nothing was
      // cut from a reply under the cap.
      EXPECT_EQ(r->content.size(), c.mib << 20);
      continue;
    }
    // Unbounded, the 160 MiB reply took several times its own size.
    EXPECT_LT(growth.mib(), 16u + 64u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kLlmReplyTooLargeText);
  }
}

// With 170 dots and the 11 bytes of the label and opening quote, the value starts at byte 181 and
// its closing quote is at 209. A cut at 200 removes that closing quote but leaves "correct horse"
// in the preview.
TEST_F(LlmCall, ThinkingDiagnosticsMaskTheReasoningBeforeThePreviewIsCut) {
  // The 200-byte cut falls inside the quoted value: masked after the cut, its tail
  // would be left readable.
  const std::string reasoning = std::string(170, '.') + "password: \"correct horse battery staple\" done";
  server.enqueue(ModelServer::json_answer(
      ModelServer::completion({{"role", "assistant"}, {"content", ""}, {"reasoning_content", reasoning}})));
  auto r = call({.prompt = "p", .model = "Qwen3.5-27B-FP8", .thinking = true}, settings());
  ASSERT_TRUE(r) << r.error();
  // The caller gets the reasoning unmasked; the masking concerns the log lines alone.
  EXPECT_EQ(r->content, reasoning);
  EXPECT_EQ(server.requests().at(0).json()["chat_template_kwargs"], json::parse(R"({"enable_thinking":true})"));

  // The names are in alphabetical order and not in the order they were sent, because the JSON
  // library's default object keeps its keys sorted.
  const std::string keys = R"(keys=["content", "reasoning_content", "role"])";
  // The logged length is that of the full reasoning, 215 bytes, and not that of the masked or
  // shortened preview.
  EXPECT_TRUE(lines->has("[invoke_llm_json] thinking response: " + keys +
                         " content_type=string content_len=0 reasoning_len=" + std::to_string(reasoning.size())));
  auto preview = lines->matching("[invoke_llm_json] reasoning_content preview: ");
  ASSERT_EQ(preview.size(), 1u);
  EXPECT_NE(preview[0].find("password=[REDACTED]"), std::string::npos) << preview[0];
  EXPECT_EQ(preview[0].find("horse"), std::string::npos) << preview[0];
  EXPECT_EQ(preview[0].find("staple"), std::string::npos) << preview[0];
  EXPECT_TRUE(lines->has("[invoke_llm_json] content empty in thinking mode, using 'reasoning_content' field (" +
                         std::to_string(reasoning.size()) + "ch)"));
}

// The order of the values matters. The captured lines and the request count are not cleared
// between rounds, so the refused round has to come first for its checks of "no warning" and "no
// request" to hold.
TEST(LlmCallTls, CertificateChecksAreOffOnlyWhenTheSettingSaysSo) {
  auto lines = std::make_shared<halvane::testing::LogLines>();
  log::reset_for_tests();
  log::install_sink(lines);
  ModelServer server(ModelServer::Transport::tls);
  for (const char* value : {"2", "TRUE"}) {
    const bool off = std::string(value) == "TRUE";
    // An answer is queued just for the round that is expected to reach the server.
    if (off) server.enqueue(ModelServer::json_answer(ModelServer::completion({{"content", "over tls"}})));
    auto r = call({.prompt = "p"}, settings_of({{"VYR_AI_ALLOW_INVALID_CERTS", value}},
                                               saved_map({{"OpenAI", "k"}, {"OpenAI_endpoint", server.base_url()}})));
    if (off) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->content, "over tls");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("Request failed: ")) << r.error();
      // The refusal must come during the TLS handshake, before the request with its key is
      // written.
      EXPECT_EQ(server.request_count(), 0u) << "a request went to an unverified server";
    }
    EXPECT_EQ(lines->has("[invoke_llm_json] TLS certificate validation disabled by VYR_AI_ALLOW_INVALID_CERTS"), off)
        << value;
  }
  log::reset_for_tests();
}

// Runs the whole path from saved settings to the command's answer text. The server demands the
// saved key, so getting an answer proves that the key was read.
TEST(InvokeLlmJsonCommand, ReadsTheSavedSettingsAndAnswersTheThreeFields) {
  // The command reads the process environment, where these names would win over the saved
  // settings.
  for (const char* name : {"OPENAI_BASE_URL", "OPENAI_ENDPOINT", "OPENAI_MODEL", "OPENAI_API_KEY"}) ::unsetenv(name);
  halvane::testing::TempHome home;
  ModelServer server;
  server.require_key("sk-saved");
  ASSERT_TRUE(store::save_ai_key("OpenAI", "sk-saved"));
  // Saved with the full path and a last slash on purpose, to show that the base URL is normalized
  // on this path too.
  ASSERT_TRUE(store::save_ai_key("OpenAI_endpoint", server.base_url() + "/v1/chat/completions/"));
  ASSERT_TRUE(store::save_ai_key("OpenAI_model", "configured-model"));
  server.enqueue(ModelServer::json_answer(ModelServer::completion({{"content", "answer"}}, "length")));

  ipc::CommandTable table;
  add_model_commands(table);
  // The table is filled first and then moved into the harness, which owns it from here.
  halvane::testing::CommandHarness harness(std::move(table));
  // The arguments use camel case, and the whole number 1 is accepted as a temperature. No model is
  // given, so the saved "configured-model" must appear in the request.
  auto a = harness.call("invoke_llm_json", {{"prompt", "hi"}, {"maxTokens", 10}, {"temperature", 1}});
  ASSERT_TRUE(a.ok) << a.text;
  // Compared as text, which fixes the order of the three keys as well as their values.
  EXPECT_EQ(a.text, R"({"content":"answer","finish_reason":"length","model":"fake-model"})");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].json(), json::parse(R"({"model":"configured-model","messages":[{"role":"user",
      "content":"hi"}],"stream":false,"max_tokens":10,"temperature":1.0})"));

  // The argument errors name the argument and the command. A number in quotes is not converted,
  // and a negative token count is refused as a value, not as a type.
  struct Case {
    json args;
    std::string message;
  } refused[] = {
      {{{"maxTokens", 1}}, "invalid args `prompt` for command `invoke_llm_json`: command invoke_llm_json missing "
                           "required key prompt"},
      {{{"prompt", "p"}, {"temperature", "0.5"}},
       "invalid args `temperature` for command `invoke_llm_json`: invalid type: string \"0.5\", expected f64"},
      {{{"prompt", "p"}, {"maxTokens", -1}},
       "invalid args `maxTokens` for command `invoke_llm_json`: invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : refused) {
    auto r = harness.call("invoke_llm_json", c.args);
    EXPECT_FALSE(r.ok) << c.args;
    EXPECT_EQ(r.message(), c.message);
  }
  // Still the one request from above: bad arguments are refused before anything is sent.
  EXPECT_EQ(server.request_count(), 1u);

  server.require_key("another");
  // A null temperature passes the argument check that the text "0.5" failed. The call gets as far
  // as the server, which now refuses the saved key.
  auto failed = harness.call("invoke_llm_json", {{"prompt", "p"}, {"temperature", nullptr}});
  ASSERT_FALSE(failed.ok);
  EXPECT_TRUE(failed.message().starts_with("LLM API error 401 Unauthorized: ")) << failed.message();
}

}  // namespace
}  // namespace halvane::ai
