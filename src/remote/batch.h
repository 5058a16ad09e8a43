#pragma once
// Batch execution over pooled hosts (ssh/ansible_pool.h): the per-host records, the
// per-host tasks of a test batch (`ansible_ping_host`) and of an execution batch
// (`ansible_run_on_host`), and the two batch runs that start one such task per host id
// and collect what they answer. The commands themselves are in batch_commands.cpp.
//
// Every task is a coroutine on the runtime. A per-host task waits for one of the
// pool's 20 exec permits (shared by every batch of the application) and holds it until
// its record is complete; it takes the pool's lock only inside the lookup and holds
// none while the remote command runs. It owns copies of everything it uses, so tasks
// never depend on each other or on the command that started them.
//
// Per-host failures never fail a batch: an unknown host id (kAnsibleHostNotFoundText),
// a broken connection, a refused channel, a time-out or a task that ended abnormally
// ("task join error: {}") become that host's record.

#include "ssh/ansible_pool.h"
#include "ssh/session.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvane::remote {

namespace asio = boost::asio;

inline constexpr char kAnsiblePingCommand[] = "echo __ANSIBLE_PING_OK__";
inline constexpr char kAnsiblePingMarker[] = "__ANSIBLE_PING_OK__";
inline constexpr std::uint64_t kAnsiblePingLimitSecs = 10;
inline constexpr std::uint64_t kBatchInitialLimitSecs = 10;
inline constexpr std::uint64_t kDefaultBatchTimeoutSecs = 60;
inline constexpr char kDefaultBatchInterpreter[] = "bash -s";
// The guard over a run outlasts the exec layer's own after-accept limit by this much,
// so a run that the exec layer can end is ended (and reported) by that layer.
inline constexpr std::uint64_t kBatchGuardGraceSecs = 5;
inline constexpr char kHostResultEventPrefix[] = "ansible-host-result-";
// The output (standard output and error together) one batch answer carries over all its
// hosts: each host's record keeps at most its even share, and says when it was cut.
inline constexpr std::size_t kBatchAnswerOutputLimit = 64u << 20;

inline constexpr char kTaskJoinErrorText[] = "task join error: {}";
inline constexpr char kBatchTimedOutText[] = "Command timed out after {}s";
inline constexpr char kUnexpectedPingOutputText[] = "unexpected output: stdout={}, stderr={}";

inline constexpr char kStatusSuccess[] = "success";
inline constexpr char kStatusFailed[] = "failed";
inline constexpr char kStatusTimeout[] = "timeout";

// One host of an execution batch: the payload of its event and an element of the
// batch's answer.
struct AnsibleHostResult {
  std::string host_id;  // "unknown" for a task that ended abnormally
  std::string status;   // kStatusSuccess, kStatusFailed or kStatusTimeout
  std::optional<std::int32_t> exit_code;
  std::string stdout_text;  // empty unless the run completed
  std::string stderr_text;
  std::uint64_t duration_ms = 0;  // from holding the permit to the outcome
  std::optional<std::string> error;
  bool truncated = false;  // the output was cut to the host's share of the answer
};

// One host of a test batch.
struct AnsibleTestResult {
  std::string host_id;
  bool connected = false;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> error;
};

struct AnsibleBatchResult {
  std::string run_id;
  std::string command;
  std::string started_at;  // RFC 3339 UTC, "+00:00"
  std::string completed_at;
  std::vector<AnsibleHostResult> results;  // in the order of the requested host ids
};

// The answers' JSON texts, keys in their fixed order. A batch's answer carries every
// host's output (up to its share), so it is written straight into text rather than
// built as a document first. Every text of a record is valid UTF-8 already (the exec layer
// decodes host output lossily; the call's own texts came in as JSON).
std::string test_results_json(const std::vector<AnsibleTestResult>& results);
std::string batch_result_json(const AnsibleBatchResult& batch);
// The payload of a host's result event.
nlohmann::ordered_json host_result_payload(const AnsibleHostResult& r);

// The records of a task that ended abnormally; `why` describes how it ended.
AnsibleHostResult abnormal_host_result(const std::string& why);
AnsibleTestResult abnormal_test_result(const std::string& why);

// What one `ansible_run_on_host` task works with: its own copies.
struct HostRun {
  ssh::AppHandle app;  // its event sink receives the host's result
  std::string host_id;
  std::string run_id;
  std::string interpreter;
  std::string command;
  std::optional<std::string> stdin_data;
  std::shared_ptr<ssh::AnsiblePool> pool;
  std::uint64_t timeout_secs = kDefaultBatchTimeoutSecs;
  // The output bytes this host's record keeps (ansible_run_hosts gives each host its
  // share of kBatchAnswerOutputLimit).
  std::size_t output_limit = kBatchAnswerOutputLimit;
};

// Cuts the record's output to `limit` bytes in all, at character boundaries: each stream
// keeps up to half, and what one does not need the other may use. Sets `truncated`
// when anything was cut.
void cut_host_output(AnsibleHostResult& record, std::size_t limit);

// Probes one pooled host with kAnsiblePingCommand on an exec channel (10 s before the
// server answers, 10 s after), without a guard of its own. Never throws for a host:
// an unknown id or a failed run is a record with `connected` false.
asio::awaitable<AnsibleTestResult> ansible_ping_host(std::string host_id, std::shared_ptr<ssh::AnsiblePool> pool);

// Runs one host's part of an execution batch: the interpreter fed `stdin_data` when
// that is present (even empty; the command is then not sent), else the command, on an
// exec channel with the time limit after the server accepted it, under a guard of the
// limit plus kBatchGuardGraceSecs, its output cut to the run's `output_limit`. When the
// guard expires first the run is abandoned
// (the exec operation goes on alone until its own limits end it and drop its channel)
// and the record is a "timeout". Emits kHostResultEventPrefix + run id with the record
// (an invalid event name drops it silently), then answers it.
asio::awaitable<AnsibleHostResult> ansible_run_on_host(HostRun run);

// Starts one ansible_ping_host task per id on `executor`, all at once, and answers
// their records in the order of `host_ids` once every task has ended. Arguments by
// reference: keep them alive until the coroutine completes.
asio::awaitable<std::vector<AnsibleTestResult>> ansible_test_hosts(const asio::any_io_executor& executor,
                                                                    const std::vector<std::string>& host_ids,
                                                                    const std::shared_ptr<ssh::AnsiblePool>& pool);

// The same for an execution batch: one ansible_run_on_host task per id, each with its
// own copy of `each` (whose host id it replaces, and whose output limit becomes the
// host's share of kBatchAnswerOutputLimit).
asio::awaitable<std::vector<AnsibleHostResult>> ansible_run_hosts(const asio::any_io_executor& executor,
                                                                   const std::vector<std::string>& host_ids,
                                                                   const HostRun& each);

}  // namespace halvane::remote
