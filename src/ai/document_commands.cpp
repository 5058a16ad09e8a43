#include "ai/document_commands.h"

#include "ai/document_text.h"
#include "core/runtime.h"

#include <nlohmann/json.hpp>

#include <string>

namespace halvane::ai {

namespace {

boost::asio::awaitable<ipc::Answer> parse_file_command(ipc::CommandContext& c) {
  const auto path = c.args().get<std::string>("path");
  // Documents are read whole and PDFs parsed: that may take long on a slow disk or a
  // large file, and must hold neither the window's thread nor a runtime worker.
  core::Result<ParsedFile> parsed =
      co_await core::run_blocking(c.runtime().blocking_pool(), [&path] { return parse_document(path); });
  if (!parsed) throw ipc::CommandError(parsed.error());
  nlohmann::ordered_json j;
  j["file_type"] = std::move(parsed->file_type);
  j["content"] = std::move(parsed->content);
  j["mime_type"] = std::move(parsed->mime_type);
  j["file_name"] = std::move(parsed->file_name);
  co_return ipc::Answer::json(j);
}

}  // namespace

void add_document_commands(ipc::CommandTable& table) { table.add_task("parse_file", parse_file_command); }

}  // namespace halvane::ai
