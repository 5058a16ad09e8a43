#pragma once
// Reading an evidence store after a run has filled it: the question-focused factsheet
// of every host with the store's statistics, one factsheet per host, and which expected
// outputs are missing or stale for the question's topics. Each takes the store map's
// read lock and holds it while it renders; the answers that carry evidence text are the
// factsheets, masked as evidence_factsheet.h describes.

#include "core/result.h"
#include "diag/bridge_port.h"
#include "diag/command_args.h"
#include "diag/evidence_factsheet.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::diag {

struct CoverageGap {
  std::string host;
  std::string section;  // an EvidenceTopic name
  std::vector<std::string> cmd_ids;
  std::string reason;  // "Missing" or "Stale"

  bool operator==(const CoverageGap&) const = default;
};

// The cmd ids a topic expects, in order (none for AlwaysInclude).
std::span<const std::string_view> coverage_expected_ids(EvidenceTopic topic);

// For each host in order and each topic of the question in order: a "Missing" gap with
// the expected ids the store lacks, then a "Stale" gap with those older than their
// class allows at `now_ms` (nothing: a clock before the epoch, every entry counts as
// fresh).
std::vector<CoverageGap> evidence_coverage_gaps(const EvidenceStore& store, std::string_view question,
                                                const std::vector<std::string>& hosts,
                                                std::optional<std::uint64_t> now_ms);

nlohmann::ordered_json coverage_gaps_json(const std::vector<CoverageGap>& gaps);

// {"factsheetMarkdown", "storeStats"}; fails with "Evidence store '{}' not found".
boost::asio::awaitable<core::Result<nlohmann::ordered_json>> query_evidence_store(PreflightBridge& bridge,
                                                                                  EvidenceQueryArgs args);
// {host: factsheet}; the whole per-host budget for each host.
boost::asio::awaitable<core::Result<nlohmann::ordered_json>> query_evidence_store_per_host(
    PreflightBridge& bridge, PerHostEvidenceQueryArgs args);
// The gaps as a JSON array; [] for a store that is missing.
boost::asio::awaitable<nlohmann::ordered_json> check_evidence_coverage(
    PreflightBridge& bridge, EvidenceCoverageArgs args, std::optional<std::uint64_t> now_ms = unix_millis_now());

}  // namespace halvane::diag
