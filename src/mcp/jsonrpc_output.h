#pragma once
// The MCP mode's answers on standard output: JSON-RPC 2.0 messages, one compact JSON
// line each, written whole under one asynchronous lock so that lines of the read loop
// and of concurrent tool calls never mix. Messages leave in the order their writers got
// the lock.
//
// Writing never fails towards its caller: a write to a closed or broken output is
// dropped silently (the process ignores SIGPIPE in this mode) and the caller carries on.
// The descriptor is written through a blocking pool so no runtime thread ever blocks on
// a client that reads slowly.

#include "core/async_sync.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <stop_token>

namespace halvane::mcp {

class OutputWriter {
 public:
  // `fd` stays open and owned by the caller; `pool` must outlive the writer.
  OutputWriter(int fd, boost::asio::thread_pool& pool) : fd_(fd), pool_(pool) {}

  // Once closed, every later message is dropped (the server's fatal end: running tool
  // calls must not answer after it).
  void close() { closed_ = true; }

  friend boost::asio::awaitable<void> write_jsonrpc_line(std::shared_ptr<OutputWriter> writer,
                                                         nlohmann::json message, std::stop_token cancel);

 private:
  int fd_;
  boost::asio::thread_pool& pool_;
  core::AsyncMutex lock_;
  std::atomic<bool> closed_{false};
};

// Writes `message` as one line. With `cancel` raised by the time the lock is held,
// nothing is written (a cancelled tool call never answers).
boost::asio::awaitable<void> write_jsonrpc_line(std::shared_ptr<OutputWriter> writer, nlohmann::json message,
                                                std::stop_token cancel = {});

// {"error":{"code":code,"message":message},"id":id,"jsonrpc":"2.0"}.
nlohmann::json jsonrpc_error_response(nlohmann::json id, int code, std::string message);
// {"id":id,"jsonrpc":"2.0","result":result}.
nlohmann::json jsonrpc_result_response(nlohmann::json id, nlohmann::json result);

// Compact JSON that never throws: invalid UTF-8 inside strings becomes U+FFFD.
std::string compact_json(const nlohmann::json& value);

}  // namespace halvane::mcp
