/*
 * Answers the commands that save, list, delete and reorder projects, all kept as one list in one
 * store file. Each command takes that file's lock before loading and holds it until it returns, so
 * a load, change and save run as one step and two commands cannot overwrite each other's changes.
 * Arguments are read before the lock is taken.
 */
#include "store/project_commands.h"

#include "store/command_support.h"
#include "store/json_records.h"
#include "store/store_files.h"

#include <unordered_set>

namespace halvane::store {

namespace {

using boost::asio::awaitable;
using ipc::Answer;
using ipc::CommandContext;
using ipc::CommandError;

Answer list_answer(const std::vector<Project>& list) { return Answer::raw(core::json::to_compact(list)); }

}  // namespace

// Builds the new order without losing a project: listed ids come first, the rest follow in their
// stored order. Stored A, B, C, D with ids C, X, A, C gives C, A, B, D, as the unknown X and the
// second C are passed over.
std::vector<Project> reordered_projects(std::vector<Project> stored, const std::vector<std::string>& ids) {
  std::vector<Project> placed;
  placed.reserve(stored.size());
  std::vector<bool> taken(stored.size(), false);
  std::unordered_set<std::string> seen;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) continue;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      // `taken` is tested first because a placed project has been moved from and its id can no
      // longer be relied on.
      if (!taken[i] && stored[i].id == id) {
        taken[i] = true;
        placed.push_back(std::move(stored[i]));
        break;
      }
    }
  }
  for (std::size_t i = 0; i < stored.size(); ++i)
    if (!taken[i]) placed.push_back(std::move(stored[i]));
  return placed;
}

awaitable<Answer> save_project_command(CommandContext& c) {
  auto project = c.args().get_with("project", record_argument<Project>);
  auto lock = co_await file_lock(kProjectsFileName).lock();
  const auto folder = app_data_dir();
  auto list = value_or_fail(load_projects(folder));
  // A project with a known id is replaced where it stands, so saving an edit does not change the
  // order; a new one goes to the end.
  auto same = std::find_if(list.begin(), list.end(), [&](const Project& p) { return p.id == project.id; });
  if (same != list.end())
    *same = std::move(project);
  else
    list.push_back(std::move(project));
  fail_on(save_projects(folder, list));
  co_return Answer::null();
}

awaitable<Answer> load_projects_command(CommandContext&) {
  auto lock = co_await file_lock(kProjectsFileName).lock();
  co_return list_answer(value_or_fail(load_projects(app_data_dir())));
}

awaitable<Answer> delete_project_command(CommandContext& c) {
  auto id = c.args().get<std::string>("projectId");
  auto lock = co_await file_lock(kProjectsFileName).lock();
  const auto folder = app_data_dir();
  auto list = value_or_fail(load_projects(folder));
  // Removes every project with this id, should the file hold duplicates.
  std::erase_if(list, [&](const Project& p) { return p.id == id; });
  // Written also when nothing matched or the list is now empty.
  fail_on(save_projects(folder, list));
  co_return Answer::null();
}

awaitable<Answer> reorder_projects_command(CommandContext& c) {
  auto ids = c.args().get<std::vector<std::string>>("projectIds");
  auto lock = co_await file_lock(kProjectsFileName).lock();
  const auto folder = app_data_dir();
  auto list = value_or_fail(load_projects(folder));
  // With fewer than two projects there is no order to change, so the list is answered without
  // writing the file.
  if (list.size() < 2) co_return list_answer(list);
  auto next = reordered_projects(std::move(list), ids);
  fail_on(save_projects(folder, next));
  // Answers the order actually saved, which can differ from the ids sent when some were unknown,
  // repeated or left out.
  co_return list_answer(next);
}

}  // namespace halvane::store
