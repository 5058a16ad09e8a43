#pragma once
// ModelServer: an OpenAI-compatible chat-completions endpoint on 127.0.0.1 (ephemeral
// port), over plain HTTP/1.1 or over TLS with a certificate from a throwaway CA that
// no client trusts. It serves POST /v1/chat/completions; any other target answers 404
// with an OpenAI error object, and with require_key() set a request without that
// bearer key answers 401 the way OpenAI does.
//
// It keeps a log of every request (method, target, headers, body) and answers each one
// from a handler, when one is set, or else from a queue of scripted answers, in
// arrival order. An answer is either a whole body with Content-Length (JSON replies,
// error statuses) or a chunked stream (text/event-stream) played step by step: each
// `chunk` step is one HTTP chunk, so a script can split the body anywhere (inside a
// character, between CR and LF); `stall` sends nothing more until the client goes
// away; `reset` aborts the connection (TCP RST); `close` ends it without the last
// chunk. `reset_before_head` aborts after reading the request; `hold` keeps the answer
// back until release().
//
// Thread-safe: the server runs on its own threads; every method may be called from the
// test thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvane::peers {

struct ModelRequest {
  std::size_t seq = 0;  // arrival order, from 1
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  const std::string* header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? nullptr : &it->second;
  }
  // The body as JSON (null when it is not JSON).
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

struct StreamStep {
  enum class Kind { chunk, stall, reset, close };
  Kind kind = Kind::chunk;
  std::string bytes;  // a chunk's bytes (never empty: an empty chunk would end the body)
  std::size_t repeat = 1;  // a chunk sent this many times over (a huge body held small)

  static StreamStep chunk(std::string b, std::size_t repeat = 1) { return {Kind::chunk, std::move(b), repeat}; }
  static StreamStep stall() { return {Kind::stall, {}}; }
  static StreamStep reset() { return {Kind::reset, {}}; }
  static StreamStep close() { return {Kind::close, {}}; }
};

struct ModelAnswer {
  int status = 200;
  std::string content_type = "application/json";
  // Without steps: the whole body. With steps: the chunked body, then its last chunk
  // unless a step stalls, resets or closes.
  std::string body;
  std::vector<StreamStep> steps;
  bool hold = false;
  bool reset_before_head = false;
};

class ModelServer {
 public:
  enum class Transport { plain, tls };
  explicit ModelServer(Transport transport = Transport::plain);
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" ("https://..." over TLS).
  std::string base_url() const;
  // "ws://127.0.0.1:<port>" ("wss://..." over TLS): the form a gateway connector holds.
  std::string ws_url() const;

  void enqueue(ModelAnswer answer);
  void set_handler(std::function<ModelAnswer(const ModelRequest&)> handler);
  // Requests whose bearer key differs answer 401 before any scripted answer is used.
  void require_key(std::string key);

  std::vector<ModelRequest> requests() const;
  std::size_t request_count() const;
  // Answers held back now, and releasing the oldest.
  std::size_t held() const;
  void release();

  // The wire format.
  // "data: <event>\n\n".
  static std::string sse(const nlohmann::json& event);
  // A chat.completion.chunk event whose first choice's delta carries `delta`.
  static nlohmann::json chunk_event(const nlohmann::json& delta, const nlohmann::json& finish_reason = nullptr);
  // A chat.completion reply whose first choice's message carries `message`.
  static nlohmann::json completion(const nlohmann::json& message, const nlohmann::json& finish_reason = "stop");
  static ModelAnswer json_answer(const nlohmann::json& body, int status = 200);
  static ModelAnswer text_answer(int status, std::string body, std::string content_type = "text/plain");
  // An event stream of these chunks, ended with the last chunk.
  static ModelAnswer stream(std::vector<std::string> chunks);
  // A chat.completion reply whose message's content is `mib` MiB of "a", sent as a
  // chunked body of 1 MiB pieces that the server holds once, however large the reply.
  static ModelAnswer huge_completion(std::size_t mib);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane::peers
