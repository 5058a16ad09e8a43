/*
 * Sets up the application log and the reporting of fatal errors. rotate_app_log has to run before
 * init_logging, since a descriptor opened earlier would follow the renamed file and go on writing
 * to app.log.1. Log lines then pass through FileSink, while the panic handler also writes through
 * a descriptor of its own and so works without an installed logger.
 */
#include "app/log_file.h"

#include "app/version.h"
#include "core/legacy_names.h"
#include "core/log.h"
#include "core/posix_file.h"
#include "core/panic.h"
#include "platform/known_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

namespace halvane::app {

namespace fs = std::filesystem;

fs::path app_log_path() {
  auto profile = platform::profile_dir();
  fs::path base = profile && !profile->empty() ? *profile : fs::path(".");
  return base / legacy::kDataFolderName / "app.log";
}

namespace {

fs::path rotated(const fs::path& log, int n) {
  fs::path p = log;
  p.replace_extension("log." + std::to_string(n));
  return p;
}

// A log line that cannot be written has nowhere else to go.
void write_all(int fd, const std::string& s) { (void)core::write_all(fd, s); }

// Owns the descriptor. Each output has its own mutex, so lines stay whole in both, but lines of
// different threads may come in a different order in each.
class FileSink final : public log::Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  void write_line(const std::string& line) override {
    std::string l = line + "\n";
    {
      std::lock_guard g(err_m_);
      write_all(STDERR_FILENO, l);
    }
    std::lock_guard g(file_m_);
    write_all(fd_.get(), l);
  }

 private:
  core::UniqueFd fd_;
  std::mutex err_m_, file_m_;
};

void stderr_line(const std::string& s) { write_all(STDERR_FILENO, s + "\n"); }

}  // namespace

void rotate_app_log() {
  fs::path log = app_log_path();
  std::error_code ec;
  auto size = fs::file_size(log, ec);
  // A missing log ends here through ec. A log of exactly 5,242,880 bytes stays; one byte more
  // rotates it.
  if (ec || size <= kLogRotateThreshold) return;
  // The higher number moves first, because moving 1 before 2 would overwrite the copy in 2. The
  // rename onto 3 replaces the file there and so drops the oldest copy.
  if (fs::exists(rotated(log, 2), ec)) fs::rename(rotated(log, 2), rotated(log, 3), ec);
  if (fs::exists(rotated(log, 1), ec)) fs::rename(rotated(log, 1), rotated(log, 2), ec);
  if (fs::exists(rotated(log, 4), ec)) fs::remove(rotated(log, 4), ec);
  fs::rename(log, rotated(log, 1), ec);
  stderr_line(fmt::format("[log] rotated app.log ({} bytes) \u2192 app.log.1", size));
}

void init_logging() {
  fs::path log = app_log_path();
  fs::path dir = log.parent_path();
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
  }
  // Append mode puts each write at the current end, so this descriptor and the panic handler's own
  // do not overwrite each other.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    stderr_line(fmt::format("Failed to initialize logging: IO Error initializing logger: {}",
                            std::strerror(errno)));
    return;
  }
  if (!log::install_sink(std::make_shared<FileSink>(fd))) {
    stderr_line(
        "Failed to initialize logging: logging initialization failed: attempted to set a logger after "
        "the logging system was already initialized");
    return;
  }
  log::info(kLogTarget, "Logging initialized. Log file: {}", log.string());
  log::info(kLogTarget, "[app_start] version={} pid={}", kVersion, ::getpid());
}

namespace {

void append_bare_panic_line(std::string_view location, std::string_view message) {
  int fd = ::open(app_log_path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  write_all(fd, fmt::format("[PANIC] at {}: {}\n", location, message));
  ::close(fd);
}

std::terminate_handler g_previous_terminate = nullptr;

void terminate_hook() {
  // This text stays when terminate was called with no exception in flight, or when the exception
  // does not derive from std::exception.
  std::string msg = "unknown panic";
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      msg = e.what();
    } catch (...) {
    }
  }
  core::report_panic("<terminate>:0:0", msg);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

void install_panic_hook() {
  // The predecessor is known only after the new handler is installed, so the handler reads it
  // through a shared slot that is filled afterwards.
  auto previous = std::make_shared<core::PanicHandler>();
  *previous = core::set_panic_handler([previous](std::string_view location, std::string_view message) {
    if (log::sink_installed()) log::error(legacy::kRootLog, "[PANIC] at {}: {}", location, message);
    append_bare_panic_line(location, message);
    // The handler before ours is the default report, which only logs: once the logger
    // runs that line is written above already, so only a custom predecessor is called.
    if (*previous) (*previous)(location, message);
  });
  // A second call would store terminate_hook as its own predecessor, and it would then call itself
  // without end.
  g_previous_terminate = std::set_terminate(terminate_hook);
}

}  // namespace halvane::app
