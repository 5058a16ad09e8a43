#pragma once
// The bridge's file routes: POST /file/read (a window of lines of one text file),
// POST /file/discover (the fixed service survey and the paths it names), POST
// /file/grep (content search below a folder) and POST /file/glob (file-name search).
// None runs the agent's text as a command: each builds a fixed script with quoted
// values (safety/server_file_tools.h) and runs it through run_file_tool_command, which
// bounds the run and leaves one history entry.
//
// Agents never see secret files through them: the read refuses deny-listed paths
// (also where a symlink leads, checked on the server), and the searches refuse a base
// that names one, skip such files on the server and leave any that still come back
// out of the answer. Handlers are coroutines on the connection's strand; no lock is
// held across a run.

#include "bridge/exec_routes.h"
#include "bridge/server.h"
#include "core/json/record.h"
#include "remote/remote_files.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvane::bridge {

inline constexpr char kFileToolsBlockedText[] =
    "LIVE_SSH_DISABLED_USE_NEED_MORE_DATA: FactSheet data is already provided. Do not call SSH file tools directly. "
    "Use [NEED_MORE_DATA] to request additional data.";

struct FileReadRequest {
  std::string target;
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> max_file_bytes;
};

struct FileTargetRequest {
  std::string target;
};

struct FileGrepRequest : remote::GrepQuery {
  std::string target;
};

struct FileGlobRequest : remote::GlobQuery {
  std::string target;
};

// Runs `command` on the session with the core's limit max(N - 1, 5) seconds, waiting at
// most N = `limit_secs`: the output, or 408 "file tool command timed out after {N}s" /
// 502 with the core's failure text. Appends the history entry (target as sent) first.
asio::awaitable<std::variant<std::string, RouteRefusal>> run_file_tool_command(
    const BridgeContext& context, const OpenClawBridgeSessionMeta& session, const std::string& target,
    const std::string& command, std::uint64_t limit_secs);

// The survey output as /file/discover answers it: the bridge's masking first, then the
// assignment masking, so "password=x" ends as "password=[REDACTED]".
std::string mask_survey_output(std::string_view output);

// The four routes, behind the lock layer.
std::vector<BridgeRoute> bridge_file_routes();

}  // namespace halvane::bridge

namespace halvane::core::json {

template <>
struct Record<bridge::FileReadRequest> {
  using R = bridge::FileReadRequest;
  static constexpr std::string_view name = "FileReadRequest";
  static constexpr auto fields = std::tuple{required("target", &R::target), required("path", &R::path),
                                            defaulted("offset", &R::offset), defaulted("limit", &R::limit),
                                            defaulted("maxFileBytes", &R::max_file_bytes)};
};

template <>
struct Record<bridge::FileTargetRequest> {
  using R = bridge::FileTargetRequest;
  static constexpr std::string_view name = "FileTargetRequest";
  static constexpr auto fields = std::tuple{required("target", &R::target)};
};

template <>
struct Record<bridge::FileGrepRequest> {
  using R = bridge::FileGrepRequest;
  static constexpr std::string_view name = "FileGrepRequest";
  static constexpr auto fields = std::tuple{
      required("target", &R::target),           required("path", &R::path),
      required("pattern", &R::pattern),         defaulted("include", &R::include),
      defaulted("maxDepth", &R::max_depth),     defaulted("maxMatches", &R::max_matches),
      defaulted("maxFileBytes", &R::max_file_bytes), defaulted("caseSensitive", &R::case_sensitive)};
};

template <>
struct Record<bridge::FileGlobRequest> {
  using R = bridge::FileGlobRequest;
  static constexpr std::string_view name = "FileGlobRequest";
  static constexpr auto fields =
      std::tuple{required("target", &R::target), required("path", &R::path), required("pattern", &R::pattern),
                 defaulted("maxDepth", &R::max_depth), defaulted("limit", &R::limit)};
};

}  // namespace halvane::core::json
