#pragma once
// Shell commands proposed in a model's answer, for the operator to check and run one by
// one. Pure text processing: nothing runs, nothing is stored. Safe on any thread; the
// two tables are built on first use under a one-time guard and only read afterwards.
//
// Answers mark commands in three ways, each tried only when the one before found
// nothing: "NEED_CMD:" lines (taken as written, a heredoc body included), fenced shell
// blocks (each line filtered) and inline code spans (each span filtered).

#include "core/regex.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace halvane::safety {

// The commands in order of first appearance, no two equal (byte for byte).
std::vector<std::string> extract_shell_commands(std::string_view text);

// The filter for code-block lines and code spans: cleans `candidate` (white space,
// backticks, a "$ " prompt), drops comments, rejects prose, paths, log and stack-trace
// lines, and appends what passes to `result` unless `taken` has it. Rejections are
// logged under the "[safety]" tag, with secrets masked.
void looks_like_command(std::string_view candidate, std::vector<std::string>& result,
                        std::unordered_set<std::string>& taken);

// The 220 command names a filtered line may start with (exact, case-sensitive).
const std::unordered_set<std::string_view>& known_command_names();

// Java class and exception names, stack frames, error names, HTTP status lines, dated
// log lines, bare versions and addresses, "Caused by:" and "... N more", in that order.
const std::vector<core::Pattern>& non_command_line_patterns();

// The "[ai:extract]" log line: the input's byte length, the number of
// commands, and each command, secrets masked, cut after 80 bytes (at a character
// boundary) with "..." added, quoted and escaped so that no command can break the line.
std::string extraction_log_message(std::size_t input_len, const std::vector<std::string>& commands);

}  // namespace halvane::safety
