#pragma once
// Shared pieces of the tests of the store's records and settings: a fresh home per
// test, sealed files planted and opened in the data folder, and the store's commands
// answered by a real dispatcher on a real runtime.

#include "core/runtime.h"
#include "core/secret.h"
#include "ipc/dispatcher.h"
#include "model/current_analysis.h"
#include "store/commands.h"
#include "store/envelope.h"
#include "store_test_support.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <string>

namespace halvane::testing {

// Seals `plaintext` with the process's storage key into the data folder.
inline void plant_sealed(const std::filesystem::path& data_dir, const std::string& name, const std::string& plaintext) {
  auto sealed = store::encrypt_store_data(store::as_bytes(plaintext));
  ASSERT_TRUE(sealed) << sealed.error();
  write_raw(data_dir / name, *sealed);
}

// The plaintext of a sealed file of the data folder ("" and a test failure when it
// does not open).
inline std::string open_sealed(const std::filesystem::path& data_dir, const std::string& name) {
  auto opened = store::decrypt_store_data(read_raw(data_dir / name));
  EXPECT_TRUE(opened) << name << ": " << opened.error();
  return opened ? text_of(*opened) : "";
}

struct Answered {
  bool ok = false;
  nlohmann::json value;  // the result, or the failure message as a JSON string
  std::string text;      // the answer exactly as the front end gets it
  std::string message() const { return value.is_string() ? value.get<std::string>() : text; }
};

// The store's commands behind a dispatcher, with the shared states they are handed.
class StoreCommands {
 public:
  StoreCommands() {
    ipc::CommandTable table;
    store::register_store_commands(table);
    current = states_.add(std::make_shared<model::CurrentAnalysis>(), "CurrentAnalysis");
    dispatcher_ = std::make_unique<ipc::Dispatcher>(std::move(table), ipc::Services{&rt_, &states_, &events_});
  }

  // Starts a call; the future settles with its answer.
  std::future<Answered> start(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Answered>>();
    auto future = promise->get_future();
    ipc::Call call;
    call.name = name;
    call.payload = ipc::Payload::object(std::move(args));
    call.reply = ipc::Reply([promise](bool ok, std::string text) {
      Answered a;
      a.ok = ok;
      a.text = text;
      a.value = nlohmann::json::parse(text);
      promise->set_value(std::move(a));
    });
    EXPECT_TRUE(dispatcher_->dispatch_command(std::move(call))) << name;
    return future;
  }

  static Answered wait(std::future<Answered>& f) {
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 60 s";
      return {};
    }
    return f.get();
  }

  Answered call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto f = start(name, std::move(args));
    return wait(f);
  }

  std::shared_ptr<model::CurrentAnalysis> current;

 private:
  core::Runtime rt_{4, 4};
  ipc::StateRegistry states_;
  core::EventHub events_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

}  // namespace halvane::testing
