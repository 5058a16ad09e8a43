/*
 * Runs commands by name through a real dispatcher and hands back their replies, with a fake
 * provider answering the requests they cause. A test first installs a project, then signs in by
 * putting a session into the shared state, and then calls commands. The dispatcher is built on the
 * first command and kept for the rest of the test. Replies arrive through a callback that fulfils
 * a promise, so a test can either block for the answer or act on the provider while a command is
 * pending.
 */
#pragma once
// The cloud commands behind a real dispatcher, over the fake provider with the
// reference project and the real connectivity analysis; answers as the front end gets
// them (text with member order kept, and the parsed value).

#include "cloud_harness.h"

#include "analyzer/scan_analysis.h"
#include "cloud/commands.h"
#include "ipc/dispatcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>

namespace halvane::cloud::testing {

struct CommandAnswer {
  bool ok = false;
  nlohmann::json value;
  std::string text;
  // A failure's reply is a JSON string and is returned without quotes. Other values are dumped, so
  // an unexpected reply is still readable in a test's output.
  std::string message() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

class CloudCommands : public ::testing::Test {
 protected:
  // (Re)installs the reference project, changed by `tweak`; later routes replace earlier.
  void install(const std::function<void(peers::FakeProject&)>& tweak = {}) {
    fake_project = peers::standard_project(h.hosts, h.fake.pki());
    if (tweak) tweak(fake_project);
    peers::install_project(h.fake, h.hosts, fake_project);
  }

  void sign_in() { state->set_session(std::make_shared<const AuthSession>(h.session())); }

  // Changes to `h.access` belong before the first command, because it is handed over when the
  // dispatcher is built.
  ipc::Dispatcher& dispatcher() {
    if (!dispatcher_) {
      CloudServices services;
      services.access = h.access;
      services.analysis = analyzer::make_connectivity_analysis(2);
      // Saving writes no file and succeeds with a fixed path.
      services.save_result_file = [](const model::CheckMetadata&, const model::AnalysisView&)
          -> core::Result<std::string> { return std::string("/results/x.json"); };
      ipc::CommandTable table;
      register_cloud_commands(table, std::move(services));
      states.add(state, "AppState");
      dispatcher_ = std::make_unique<ipc::Dispatcher>(std::move(table), ipc::Services{&h.rt, &states, &h.events});
    }
    return *dispatcher_;
  }

  std::future<CommandAnswer> start(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    // The promise is shared with the reply callback, because this function returns before the
    // answer comes.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    ipc::Call call;
    call.name = name;
    call.payload = ipc::Payload::object(std::move(args));
    call.reply = ipc::Reply(
        [promise](bool ok, std::string text) { promise->set_value({ok, nlohmann::json::parse(text), text}); });
    EXPECT_TRUE(dispatcher().dispatch_command(std::move(call))) << name;
    return future;
  }
  static CommandAnswer wait(std::future<CommandAnswer>& f) {
    // The limit turns a lost reply into a test failure instead of a hang.
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 60 s";
      return {};
    }
    return f.get();
  }
  CommandAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto f = start(name, std::move(args));
    return wait(f);
  }

  // Requests to the provider's API hosts (sign-in hosts left out).
  std::size_t api_requests() const {
    std::size_t n = 0;
    for (const auto& r : h.fake.requests())
      if (r.host != h.hosts.identity && r.host != h.hosts.oauth && r.host != h.hosts.organization) ++n;
    return n;
  }

  CloudHarness h;
  peers::FakeProject fake_project;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  ipc::StateRegistry states;
  // Declared last so that it is destroyed first: it holds pointers to the runtime, the events and
  // `states`.
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

inline peers::Fault failing(int status, std::string body = "") {
  peers::Fault f;
  f.status = status;
  f.body = std::move(body);
  return f;
}
inline peers::Fault holding() {
  peers::Fault f;
  f.hold = true;
  return f;
}

}  // namespace halvane::cloud::testing
