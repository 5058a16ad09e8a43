#pragma once
// The handlers of the four commands of the saved cloud projects: `save_project`,
// `cmd_load_projects`, `delete_project` and `reorder_projects`. Each reads the whole list of
// `projects_v2.enc` and the three that change it write the whole list back, all under
// the file's lock, so two changes at once both survive. A list that cannot be read is
// answered with its failure and never overwritten.

#include "ipc/dispatcher.h"
#include "store/projects.h"

#include <string>
#include <vector>

namespace halvane::store {

// The new order: the ids from first to last (an id seen before, or naming no waiting
// project, is skipped; otherwise the first waiting project with it is taken), then the
// projects still waiting in their stored order.
std::vector<Project> reordered_projects(std::vector<Project> stored, const std::vector<std::string>& ids);

boost::asio::awaitable<ipc::Answer> save_project_command(ipc::CommandContext& c);
boost::asio::awaitable<ipc::Answer> load_projects_command(ipc::CommandContext& c);
boost::asio::awaitable<ipc::Answer> delete_project_command(ipc::CommandContext& c);
boost::asio::awaitable<ipc::Answer> reorder_projects_command(ipc::CommandContext& c);

}  // namespace halvane::store
