#include "app/commands.h"

#include "app/log_file.h"
#include "core/log.h"
#include "core/text.h"

namespace halvane::app {

namespace {

log::Level frontend_level(std::string_view level) {
  if (level == "error") return log::Level::Error;
  if (level == "warn") return log::Level::Warn;
  if (level == "debug") return log::Level::Debug;
  return log::Level::Info;
}

}  // namespace

void register_log_commands(ipc::CommandTable& t) {
  t.add_inline("get_log_path", [](ipc::CommandContext&) {
    return ipc::Answer::string(core::lossy_utf8(app_log_path().string()));
  });
  t.add_inline("frontend_log", [](ipc::CommandContext& c) {
    auto level = c.args().get<std::string>("level");
    auto message = c.args().get<std::string>("message");
    // Page text is logged as given except for control characters: a CR or LF from
    // the page would otherwise start a forged log line.
    log::log(frontend_level(level), kLogTarget, "[frontend] {}", core::escape_control_chars(message));
    return ipc::Answer::null();
  });
}

}  // namespace halvane::app
