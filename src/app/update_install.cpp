/*
 * Hands a downloaded package to the system's install command and reports at a later start how that
 * went. If the package is a zip archive, its first file is unpacked beside it and installed in its
 * place. The command runs under a helper shell that can outlive the application, so its result
 * cannot be returned here: the helper leaves it in a file in the data folder, which the next
 * start-up reads, logs and removes. Until the helper has started, the package's folder is still
 * deleted with its PackageFile; after that it is kept.
 */
#include "app/update_steps.h"
#include "app/updater.h"

#include "app/startup.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/child_process.h"

#include <zip.h>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace halvane::app {

namespace fs = std::filesystem;
using namespace update_steps;

namespace {

// The first file (not folder) entry of the zip package `zip_path`, streamed to a new
// file in `folder`; answers its path.
core::Result<std::string> installer_from_zip(const std::string& zip_path, const std::string& folder, std::uint64_t cap) {
  // The archive's contents decide what is written, so names are reduced and sizes are counted
  // below. A failure midway may leave a partial file, which goes when PackageFile removes the
  // folder.
  int zfd = ::open(zip_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (zfd < 0) return core::err(fmt::format("the update archive cannot be read: {}", std::strerror(errno)));
  // The archive is read through its descriptor; its name is free for the installer.
  ::unlink(zip_path.c_str());
  int zerr = 0;
  zip_t* za = zip_fdopen(zfd, ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  // zip_fdopen leaves the descriptor open when it fails, so closing it is this function's task on
  // this path only.
  if (!za) {
    ::close(zfd);
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    std::string m = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return core::err("the update archive cannot be read: " + m);
  }
  // zip_fdopen has closed zfd and reads through a copy of its own.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(za, &zip_discard);
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    // Entries whose name cannot be read are skipped like folders, and the loop returns at the
    // first real file, so later entries are never unpacked.
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
    std::string_view name(st.name);
    if (name.empty() || name.back() == '/') continue;
    // This is an early refusal based on the size the archive declares. The count kept while
    // reading enforces the same cap on the bytes that really come out.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > cap)
      return core::err(fmt::format("the installer in the update archive is larger than {} bytes", cap));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0),
                                                        &zip_fclose);
    if (!f) return core::err(std::string("the update archive cannot be read: ") + zip_strerror(za));
    std::size_t slash = name.rfind('/');
    // Only the last path component is used, so an entry cannot choose another folder: `dir/my
    // app.deb` becomes `my_app.deb` directly inside `folder`.
    std::string path = folder + "/" + safe_file_name(slash == std::string_view::npos ? name : name.substr(slash + 1));
    core::UniqueFd out(create_new_file(path));
    if (out.get() < 0) return core::err(fmt::format("cannot write the installer {}: {}", path, std::strerror(errno)));
    std::vector<char> buf(65536);
    std::uint64_t written = 0;
    zip_int64_t n;
    while ((n = zip_fread(f.get(), buf.data(), buf.size())) > 0) {
      written += static_cast<std::uint64_t>(n);
      // Tested before the write, so the file on disk never grows beyond the cap.
      if (written > cap)
        return core::err(fmt::format("the installer in the update archive is larger than {} bytes", cap));
      if (core::write_all(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n))) != 0)
        return core::err(fmt::format("cannot write the installer {}: {}", path, std::strerror(errno)));
    }
    // The read loop ends both at the end of the entry, with 0, and on an error, with a negative
    // count; only the first means the file is complete.
    if (n < 0) return core::err("the update archive cannot be read: " + std::string(zip_file_strerror(f.get())));
    // Some write errors appear only when data is flushed or the file is closed, so both results
    // count before the path is handed to the installer.
    if (::fsync(out.get()) != 0 || out.close() != 0)
      return core::err(fmt::format("cannot write the installer {}: {}", path, std::strerror(errno)));
    return path;
  }
  return core::err("the update archive holds no installer");
}

// Splits on spaces and tabs with no quoting rules, and puts the file in afterwards, so a path
// containing spaces stays one argument. `dpkg -i` with `/tmp/a.deb` gives `dpkg`, `-i`,
// `/tmp/a.deb`, and `dpkg -i {file}` gives the same. A blank command gives an empty list, without
// the file.
std::vector<std::string> install_argv(std::string_view command, const std::string& file) {
  std::vector<std::string> argv;
  bool placed = false;
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
    if (i >= command.size()) break;
    std::size_t j = i;
    while (j < command.size() && command[j] != ' ' && command[j] != '\t') ++j;
    std::string arg(command.substr(i, j - i));
    for (std::size_t at; (at = arg.find("{file}")) != std::string::npos;) {
      arg.replace(at, 6, file);
      placed = true;
    }
    argv.push_back(std::move(arg));
    i = j;
  }
  if (!argv.empty() && !placed) argv.push_back(file);
  return argv;
}

// The parent the install command runs under: a shell of its own session that waits
// for the command and writes "<version> <exit code>" to the outcome file (through a
// temporary file, so a half-written outcome is never read). It outlives the
// application, which ends right after starting it: an authorisation agent such as
// pkexec refuses to act for a command whose parent is gone.
constexpr const char* kInstallHelperScript =
    "umask 077\n"
    "outcome=$1\n"
    "version=$2\n"
    "shift 2\n"
    "\"$@\"\n"
    "code=$?\n"
    "printf '%s %s\\n' \"$version\" \"$code\" > \"$outcome.tmp\" && mv -f \"$outcome.tmp\" \"$outcome\"\n";

// `argv` must not be empty; start_installer() ensures this with its probe. Success means only that
// the helper was started, not that the install worked.
core::Result<void> start_install_helper(std::vector<std::string> argv, const std::string& version) {
  // Found here, so a command that cannot run is reported now rather than after exit.
  auto program = platform::find_program(argv[0]);
  if (!program) return core::err(fmt::format("cannot run {}: {}", argv[0], program.error()));
  fs::path outcome = update_install_outcome_file();
  std::error_code ec;
  // The folder gets owner-only permissions only when it is created here; an existing one keeps its
  // own. Errors are not reported, since without this folder only the outcome would be lost.
  if (!fs::exists(outcome.parent_path(), ec)) {
    fs::create_directories(outcome.parent_path(), ec);
    fs::permissions(outcome.parent_path(), fs::perms::owner_all, ec);
  }
  // After the script, sh takes the next argument as `$0`, then the outcome path as `$1` and the
  // version as `$2`; what remains after `shift 2` is the command. Values passed this way are never
  // parsed as shell text, so spaces or quotes in a path are harmless.
  std::vector<std::string> helper = {"/bin/sh", "-c", kInstallHelperScript, "halvane-install", outcome.string(),
                                     version, program->string()};
  // The first element is skipped because the full path found for the program already stands in its
  // place.
  helper.insert(helper.end(), std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
  auto started = platform::spawn_child(helper);
  if (!started) return core::err(fmt::format("cannot run /bin/sh: {}", started.error()));
  return {};
}

}  // namespace

core::Result<std::string> start_installer(const UpdatePackage& package, PackageFile& verified) {
  // A trial split with no file, made only to learn whether there is a command. It comes first
  // because unpacking deletes the archive.
  std::vector<std::string> probe = install_argv(package.settings.install_command, "");
  if (probe.empty()) return core::err("no install command is configured");
  std::string path = verified.file.string();
  // The size is compared first because the stored leading bytes are complete only once four have
  // arrived. Any other package, such as a .deb, is installed as it is.
  if (verified.size >= sizeof kZipMagic && std::equal(std::begin(kZipMagic), std::end(kZipMagic), verified.magic.begin())) {
    auto inner = installer_from_zip(path, verified.folder.string(), package.settings.max_package_bytes);
    if (!inner) return core::err(inner.error());
    path = std::move(*inner);
  }
  if (auto s = start_install_helper(install_argv(package.settings.install_command, path), package.version); !s)
    return core::err(s.error());
  // The installer now owns the file.
  verified.keep = true;
  return path;
}

fs::path update_install_outcome_file() { return startup_data_dir() / kUpdateInstallOutcomeFile; }

void log_update_install_outcome(const fs::path& data_dir) {
  fs::path file = data_dir / kUpdateInstallOutcomeFile;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return;
  std::string text;
  {
    core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    char buf[256];
    // A file that cannot be opened or read leaves the text empty, which ends in the unreadable
    // branch below. At most 256 bytes are taken.
    ssize_t n = fd.get() < 0 ? -1 : ::read(fd.get(), buf, sizeof buf);
    if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
  }
  // Removed before its content is judged, so even an unreadable outcome is not reported again at
  // the next start.
  fs::remove(file, ec);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // For `1.4.0 0` the version is `1.4.0` and the code `0`. Without a space the version stays
  // empty, which marks the text as unreadable.
  auto space = text.find(' ');
  std::string version = space == std::string::npos ? std::string() : text.substr(0, space);
  std::string code = space == std::string::npos ? text : text.substr(space + 1);
  if (version.empty() || code.empty() || code.find_first_not_of("0123456789") != std::string::npos) {
    log::warn(kUpdateLogTarget, "The last update's install left an unreadable outcome: {}",
              core::escape_control_chars(text));
  } else if (code == "0") {
    log::info(kUpdateLogTarget, "The install of update {} ended with exit code 0", version);
  } else {
    log::warn(kUpdateLogTarget, "The install of update {} failed with exit code {}", version, code);
  }
}

}  // namespace halvane::app
