/*
 * Keeps one sign-in record on disk and hands it back. Saving turns the command's arguments into a
 * JSON object, then compact text, then a sealed envelope that replaces the file. Loading runs the
 * same steps backwards, after trying to convert the older file when the current one is missing.
 * The two command coroutines move values between the request and these blocking functions, and
 * turn a failed result into a CommandError.
 */
#include "store/credential_commands.h"

#include "core/atomic_file.h"
#include "core/json/bounded.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/secret.h"
#include "store/credentials_legacy.h"
#include "store/envelope.h"
#include "store/store_files.h"
#include "store/whole_file.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>

namespace halvane::store {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A stat failure of whatever cause, not just a missing file, counts as absent; a symbolic link is
// followed to its target.
bool has_metadata(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Wipes every string of a parsed value (the stored record carries the password).
void wipe_strings(json& value) {
  if (value.is_string()) {
    core::wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& v : value) wipe_strings(v);
  }
}

// The stored JSON value; an empty object when there is neither file.
core::Result<json> read_stored_value(const fs::path& dir) {
  const fs::path file = dir / kCredentialsV2FileName;
  // A second pass only after the upgrade wrote the file.
  for (int pass = 0; !has_metadata(file); ++pass) {
    // The upgrade reported a write, yet the file is absent again: answer the empty object instead
    // of converting over and over.
    if (pass > 0) return json::object();
    auto migrated = migrate_python_credentials(dir);
    if (!migrated) return core::err(migrated.error());
    if (!*migrated) return json::object();
  }
  auto read = detail::read_whole_file(file);
  if (read.error != 0) return core::err(read.error_text());
  auto opened = decrypt_store_data(read.bytes);
  if (!opened) return core::err(opened.error());
  core::WipedBytes plain(std::move(*opened));
  try {
    return core::json::parse_bounded(plain.get());
  } catch (const json::parse_error& e) {
    return core::err(json_parse_error_position_text(e));
  } catch (const json::out_of_range&) {
    return core::err(std::string(kJsonNumberOutOfRangeText));
  }
}

}  // namespace

core::Result<void> save_credentials(const fs::path& dir, const Credentials& c) {
  if (auto made = ensure_data_dir(dir); !made) return core::err(made.error());
  // An ordered map: the keys come out in ascending order.
  json record = {{"tenant_id", c.tenant_id},
                 {"username", c.username},
                 {"password", c.password},
                 {"region", c.region},
                 {"cloud_type", c.cloud_type}};
  std::string text;
  try {
    // dump() throws when a string is not valid UTF-8, hence the catch that wipes the record before
    // answering.
    text = record.dump();
  } catch (const json::exception& e) {
    wipe_strings(record);
    return core::err(e.what());
  }
  wipe_strings(record);
  auto sealed = encrypt_store_data(as_bytes(text));
  // Wiped before the result is tested, so a failed seal clears this buffer too.
  core::wipe(text);
  if (!sealed) return core::err(sealed.error());
  if (auto written = core::write_file_atomic(dir / kCredentialsV2FileName, *sealed); !written) {
    log::error(kCredentialCommandsLog, "saving {} failed: {}", kCredentialsV2FileName, written.error());
    return core::err(written.error());
  }
  return {};
}

core::Result<std::optional<Credentials>> load_credentials(const fs::path& dir) {
  auto value = read_stored_value(dir);
  if (!value) return core::err(value.error());
  std::optional<Credentials> out;
  if (value->is_object() && value->contains("tenant_id")) {
    // The pointers refer into value, so the fields have to be copied into out before wipe_strings
    // runs below.
    const auto text = [&](const char* key) -> const std::string* {
      auto it = value->find(key);
      return it != value->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* fields[] = {text("tenant_id"), text("username"), text("password"), text("region"),
                                   text("cloud_type")};
    // A record such as {"tenant_id":"t1","region":5} yields null pointers for four fields; none is
    // dereferenced then, and the answer is nothing rather than an error.
    if (std::all_of(std::begin(fields), std::end(fields), [](const std::string* f) { return f != nullptr; }))
      out = Credentials{*fields[0], *fields[1], *fields[2], *fields[3], *fields[4]};
  }
  wipe_strings(*value);
  return out;
}

std::string credentials_reply_json(const Credentials& c) {
  // ordered_json keeps insertion order; plain json would sort the keys and put cloud_type first.
  nlohmann::ordered_json reply;
  reply["tenant_id"] = c.tenant_id;
  reply["username"] = c.username;
  reply["password"] = c.password;
  reply["region"] = c.region;
  reply["cloud_type"] = c.cloud_type;
  std::string text = reply.dump();
  core::wipe(reply["password"].get_ref<std::string&>());
  return text;
}

using boost::asio::awaitable;
using ipc::Answer;
using ipc::CommandContext;
using ipc::CommandError;

awaitable<Answer> save_credentials_command(CommandContext& c) {
  Credentials creds;
  creds.tenant_id = c.args().get<std::string>("tenantId");
  creds.username = c.args().get<std::string>("username");
  creds.password = c.args().get<std::string>("password");
  creds.region = c.args().get<std::string>("region");
  creds.cloud_type = c.args().get<std::string>("cloudType");
  // The lambda borrows creds, which stays in the coroutine frame while the work is awaited. The
  // wipe must therefore come after it, and before the throw so that a failed save is covered too.
  auto saved = co_await core::run_blocking(c.runtime().blocking_pool(),
                                           [&creds] { return save_credentials(app_data_dir(), creds); });
  core::wipe(creds.password);
  if (!saved) throw CommandError(saved.error());
  co_return Answer::null();
}

awaitable<Answer> load_credentials_command(CommandContext& c) {
  auto loaded = co_await core::run_blocking(c.runtime().blocking_pool(), [] { return load_credentials(app_data_dir()); });
  if (!loaded) throw CommandError(loaded.error());
  std::optional<Credentials>& creds = *loaded;
  if (!creds) co_return Answer::null();
  // The reply holds its own copy of the password, so the loaded one can be wiped before the text
  // is moved out.
  std::string reply = credentials_reply_json(*creds);
  core::wipe(creds->password);
  co_return Answer::raw(std::move(reply));
}

}  // namespace halvane::store
