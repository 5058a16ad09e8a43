#pragma once
// Seeded random projects that stress the analysis: duplicate ids and names, dangling
// references, invalid and netmask CIDRs, IPv6, overlapping and malformed addresses,
// odd protocol texts and policies, multi-byte ids. The same seed always gives the same
// project and queries.

#include "model/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvane::analyzer::testing {

struct RandomQuery {
  std::string source, target;
  std::optional<std::string> protocol;
  std::optional<std::int32_t> port;
};

struct RandomProject {
  model::AnalysisResult analysis;
  std::vector<RandomQuery> queries;
};

// `scale` multiplies the number of instances and ports (1: a few, up to a dozen).
RandomProject random_project(std::uint64_t seed, int scale = 1);

}  // namespace halvane::analyzer::testing
