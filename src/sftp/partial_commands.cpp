/*
 * Remembers which local file each cancelled download left and removes it on request.
 * note_partial_download adds a record, partial_download_of reads it, and the remove command
 * consumes it before touching the disk. The records live in one process-wide list behind a mutex,
 * which is not held during file system calls.
 */
#include "sftp/partial_commands.h"

#include "ipc/answer.h"

#include <fmt/format.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

namespace halvane::sftp {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRecords = 256;

// Each record pairs a transfer id with its local path; `m` guards the list.
struct Partials {
  std::mutex m;
  std::deque<std::pair<std::string, std::string>> records;  // oldest first
};

Partials& partials() {
  static Partials p;
  return p;
}

[[noreturn]] void fail(const std::string& text) { throw ipc::CommandError(text); }

// Removes the cancelled download's file and forgets it. A path that is no longer a
// plain file (the operator replaced it by a folder or a link) is left alone.
ipc::Answer sftp_remove_partial(ipc::CommandContext& c) {
  const auto transfer_id = c.args().get<std::string>("transferId");
  // This call takes the mutex itself, so it must stay outside the locked block below: std::mutex
  // is not recursive.
  auto path = partial_download_of(transfer_id);
  if (!path) fail("No partial file is kept for this transfer");
  {
    auto& p = partials();
    std::lock_guard lock(p.m);
    // The record goes before the file is examined, so a repeated request for the same transfer
    // gets the error above, whatever became of the file.
    std::erase_if(p.records, [&](const auto& r) { return r.first == transfer_id; });
  }
  std::error_code ec;
  // Looks at the path itself without following a link, so a link put in its place is seen as a
  // link and not as its target.
  auto st = fs::symlink_status(*path, ec);
  if (ec || st.type() == fs::file_type::not_found) return ipc::Answer::json(nlohmann::json(false));
  if (st.type() != fs::file_type::regular) fail(fmt::format("Not removed, no longer a plain file: {}", *path));
  // remove gives false without an error when the file vanished after the check; the message then
  // carries the path instead of a system text.
  if (!fs::remove(*path, ec) || ec) fail(fmt::format("Failed to remove the partial file: {}", ec ? ec.message() : *path));
  return ipc::Answer::json(nlohmann::json(true));
}

// A link whose target is missing still counts as existing, and a path whose status cannot be read
// gives false.
ipc::Answer local_path_exists(ipc::CommandContext& c) {
  const auto path = c.args().get<std::string>("path");
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  return ipc::Answer::json(nlohmann::json(!ec && st.type() != fs::file_type::not_found));
}

}  // namespace

void note_partial_download(const std::string& transfer_id, const std::string& local_path) {
  auto& p = partials();
  std::lock_guard lock(p.m);
  // Erasing first keeps one record per transfer and moves it to the newest place. It also spares
  // the others: with 256 records, noting a known id drops to 255 and back to 256, so the oldest
  // stays.
  std::erase_if(p.records, [&](const auto& r) { return r.first == transfer_id; });
  if (p.records.size() >= kMaxRecords) p.records.pop_front();
  p.records.emplace_back(transfer_id, local_path);
}

std::optional<std::string> partial_download_of(const std::string& transfer_id) {
  auto& p = partials();
  std::lock_guard lock(p.m);
  for (const auto& r : p.records)
    if (r.first == transfer_id) return r.second;
  return std::nullopt;
}

void register_sftp_partial_commands(ipc::CommandTable& table) {
  table.add_inline("sftp_remove_partial", sftp_remove_partial);
  table.add_inline("local_path_exists", local_path_exists);
}

}  // namespace halvane::sftp
