#pragma once
// Whether a shell command line for a Linux server only reads. The answer is shown to
// the user beside the risk level, and the unattended gates (diagnostic probes, the
// bridge, sudo retries) let a command run without the operator only when it is true.
// Pure functions; safe on any thread.
//
// A line is read-only when every simple command in it is a known tool used in a way
// that only reads, joined by ; && || | or line breaks, with no construct the analyser
// cannot see through: substitutions of any kind, arithmetic or subscripts that bash
// evaluates, expansions that could change the tool or its options, compound commands,
// background jobs, here-documents, and redirections other than to /dev/null, between
// output descriptors, or from a plain file (bash's /dev/tcp and /dev/udp are sockets,
// not files). A tool word with a slash runs that very file, so it names a known tool
// only as an absolute path into /bin, /usr/bin, /sbin, /usr/sbin, /usr/local/bin or
// /usr/local/sbin. Options are read the way each tool reads them (clusters and
// attached values split, long options by unambiguous prefix, flags after the
// subcommand for tools that read them there). A line the shared lexer cannot read is
// not read-only.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::safety {

// The word the unattended gates log when they refuse a command that is not read-only.
inline constexpr std::string_view kNotReadOnlyReason = "not read-only";

bool is_read_only_command(std::string_view command);

// One simple command's words (tool first, quotes removed): true when the tool is known
// and these arguments only read. Also judges the command that "timeout" and "sudo" run.
// The rules per tool family live in tools/read_only_<family>.cpp.
bool check_read_only_tool(const std::vector<std::string>& words);

struct DevNullTarget {
  bool is_dev_null = false;
  std::size_t end = 0;  // where the target ends
};

// From `start`, skips spaces and tabs, takes the target up to the next tab, line feed,
// carriage return, space, "&", ";" or "|" (or the end) and tells whether it is exactly
// "/dev/null".
DevNullTarget redirect_target_is_dev_null(std::string_view chars, std::size_t start);

}  // namespace halvane::safety
