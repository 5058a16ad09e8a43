#include "mcp/jsonrpc_output.h"

#include "core/posix_file.h"
#include "core/runtime.h"

namespace halvane::mcp {

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json jsonrpc_error_response(nlohmann::json id, int code, std::string message) {
  nlohmann::json m = nlohmann::json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = std::move(id);
  m["error"] = {{"code", code}, {"message", std::move(message)}};
  return m;
}

nlohmann::json jsonrpc_result_response(nlohmann::json id, nlohmann::json result) {
  nlohmann::json m = nlohmann::json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = std::move(id);
  m["result"] = std::move(result);
  return m;
}

boost::asio::awaitable<void> write_jsonrpc_line(std::shared_ptr<OutputWriter> writer, nlohmann::json message,
                                                std::stop_token cancel) {
  std::string line = compact_json(message);
  line += '\n';
  auto held = co_await writer->lock_.lock();
  if (writer->closed_ || cancel.stop_requested()) co_return;
  const int fd = writer->fd_;
  // A failed write (EPIPE once the client closed its end) loses this message only; a
  // pipe has nothing to flush beyond the write itself.
  co_await core::run_blocking(writer->pool_, [&] { (void)core::write_all(fd, line); });
}

}  // namespace halvane::mcp
