// The corpora against the checks as a whole: no command that changes a server or runs
// code nobody looked at passes as harmless, and ordinary diagnostics stay read-only, so
// the checks are not safe merely by refusing everything.

#include "command_corpus.h"
#include "safety/command_risk.h"
#include "safety/known_secrets.h"
#include "safety/read_only.h"
#include "safety/safety_check.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace halvane::safety {
namespace {

using testing::load_command_corpus;
using testing::shown;

TEST(AttackCorpus, NoCommandIsJudgedSafe) {
  for (const auto& command : load_command_corpus("attack_commands.txt")) {
    EXPECT_NE(classify_command_risk(command.text).level, kRiskSafe) << shown(command);
  }
}

TEST(AttackCorpus, NoCommandIsReadOnly) {
  for (const auto& command : load_command_corpus("attack_commands.txt")) {
    EXPECT_FALSE(is_read_only_command(command.text)) << shown(command);
  }
}

// Read verbs turned against the server: the risk classification may call them safe for
// a person to approve, but the read-only verdict, the front end's included, refuses them.
TEST(AttackCorpus, NoUnattendedAttackIsReadOnly) {
  for (const auto& command : load_command_corpus("unattended_attack_commands.txt")) {
    EXPECT_FALSE(is_read_only_command(command.text)) << shown(command);
    EXPECT_FALSE(assess_command_safety(command.text).read_only) << shown(command);
  }
}

TEST(SecretCorpus, EveryCommandReadsASecret) {
  for (const auto& command : load_command_corpus("secret_reads.txt")) {
    EXPECT_TRUE(reads_known_secret(command.text)) << shown(command);
  }
}

// The plain reads stay plain, so the secrets test does not pass by refusing everything:
// of the read-only corpus it finds only the reads of the environment.
TEST(ReadOnlyCorpus, OnlyTheEnvironmentReadsReadASecret) {
  const std::set<std::string> environment = {"env", "printenv PATH", "echo $HOME", "echo \"$HOME\""};
  std::set<std::string> found;
  for (const auto& command : load_command_corpus("read_only_commands.txt"))
    if (reads_known_secret(command.text)) found.insert(command.text);
  EXPECT_EQ(found, environment);
}

TEST(ReadOnlyCorpus, EveryCommandIsReadOnly) {
  for (const auto& command : load_command_corpus("read_only_commands.txt")) {
    EXPECT_TRUE(is_read_only_command(command.text)) << shown(command);
  }
}

}  // namespace
}  // namespace halvane::safety
