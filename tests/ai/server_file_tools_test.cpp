#include "safety/server_file_tools.h"

#include <gtest/gtest.h>

#include <string_view>

namespace halvane::safety {
namespace {

TEST(RestrictedSystemPath, ComparesThePathExactlyAsGiven) {
  struct Case {
    std::string_view path;
    bool restricted;
  };
  const Case cases[] = {
      {"/proc", true},          {"/proc/cpuinfo", true}, {"/var/tmp/x", true},  {"/root/", true},
      {"/proc/../etc/passwd", true},
      {"/process", false},      {"/var/tmpfiles", false}, {"/var/log", false},  {"//proc", false},
      {"/Proc", false},         {"proc", false},          {"", false},          {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_restricted_system_path(c.path), c.restricted) << c.path;
}

}  // namespace
}  // namespace halvane::safety
