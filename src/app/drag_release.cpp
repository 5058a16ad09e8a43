/*
 * Removes a file that the page names, once a comparison of text alone has placed it directly in
 * the drag folder. The command checks the path, hands the folder and the bare name to a detached
 * timer task and answers at once; the task later opens the folder and unlinks the name in it.
 * Keeping the name apart from the folder confines the removal to that folder.
 */
#include "app/drag_release.h"

#include "sftp/drag_out.h"

#include "app/commands.h"

#include "platform/known_folders.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace halvane::app {

namespace asio = boost::asio;

namespace {

struct Components {
  bool rooted = false;
  std::vector<std::string_view> names;
};

// The path /a//b/./c/ gives a rooted result with the names a, b and c. The names are views into p,
// so its text must outlive the result.
Components split_path(std::string_view p) {
  Components c;
  c.rooted = !p.empty() && p.front() == '/';
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") c.names.push_back(part);
    i = j + 1;
  }
  return c;
}

}  // namespace

std::optional<std::filesystem::path> drag_folder() { return sftp::drag_temp_dir(); }

std::optional<std::string> drag_entry_name(std::string_view path, const std::filesystem::path& folder) {
  Components p = split_path(path);
  // Kept in a named string because the components of f point into it.
  const std::string folder_text = folder.string();
  Components f = split_path(folder_text);
  if (!p.rooted || !f.rooted || p.names.empty()) return std::nullopt;
  std::string_view last = p.names.back();
  if (last == "..") return std::nullopt;
  // With the folder /t/d, the path /t/d/x has three names and passes; /t/d itself has two and
  // /t/d/../x has four, so both are refused.
  if (p.names.size() - 1 != f.names.size()) return std::nullopt;
  for (std::size_t i = 0; i < f.names.size(); ++i) {
    if (p.names[i] != f.names[i]) return std::nullopt;
  }
  return std::string(last);
}

void remove_drag_file_later(const asio::any_io_executor& ex, std::filesystem::path folder, std::string name,
                            std::chrono::nanoseconds delay) {
  // Taken before the task starts, so a busy executor does not lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() + delay;
  asio::co_spawn(
      ex,
      [folder = std::move(folder), name = std::move(name), deadline]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // The folder is opened without following a link so that a symlink put in its
        // place cannot redirect the removal to a file of the same name elsewhere.
        int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) co_return;
        (void)::unlinkat(dir, name.c_str(), 0);  // a folder answers EISDIR and stays
        ::close(dir);
      },
      asio::detached);
}

asio::awaitable<ipc::Answer> drag_release_command(ipc::CommandContext& c, std::chrono::milliseconds delay) {
  std::string path = c.args().get<std::string>("path");
  auto folder = drag_folder();
  std::optional<std::string> name;
  if (folder) name = drag_entry_name(path, *folder);
  if (!name) throw ipc::CommandError(std::string(kNotADragFileText));
  remove_drag_file_later(c.runtime().executor(), std::move(*folder), std::move(*name), delay);
  co_return ipc::Answer::null();
}

}  // namespace halvane::app
