// Container and cluster clients: they read through their read verbs unless a flag sends
// the credentials elsewhere, runs a credential plugin, writes files or reads secrets.

#include <algorithm>

#include "core/text.h"
#include "safety/tools/read_only_rules.h"

namespace halvane::safety::read_only_rules {
namespace {

// kubectl's shorthands that take a value ("-nkube-system", "-ojson"): the rest of a
// cluster after one of them is that value, not more flags.
constexpr std::string_view kKubectlValueShorts = "cfklLnosv";

// A resource argument naming secrets in any form kubectl resolves to them: "secret",
// "Secrets", "secret/name", "secrets.v1", "secrets.v1.", or an item of "pods,secrets".
bool names_secrets(std::string_view word) {
  std::size_t start = 0;
  while (start <= word.size()) {
    std::size_t comma = word.find(',', start);
    std::string_view item = word.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    item = item.substr(0, item.find('/'));
    item = item.substr(0, item.find('.'));
    const std::string lower = core::ascii_lower(item);
    if (lower == "secret" || lower == "secrets") return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

bool kubectl_rule(std::string_view, const Args& args) {
  if (!only_flags_before_subcommand(args, {}, {"--namespace=", "--context=", "--cluster=",
                                               "--request-timeout=", "--v="}))
    return false;
  auto pos = positional_words(args);
  if (pos.empty()) return false;
  if (!in(pos[0], {"get", "top", "logs", "version", "explain", "describe", "cluster-info",
                   "api-versions", "api-resources"}))
    return false;
  if (has_option(args, {"-f", "--follow", "-w", "--watch"})) return false;
  // kubectl reads flags wherever they stand, and its long flags take their value as the
  // next word, so every word is judged as a flag: a value read as a flag only refuses.
  ReadOptions o = read_getopt(args, {"", kKubectlValueShorts, {}});
  // -s/--server, --token, --certificate-authority, --insecure-skip-tls-verify and the
  // impersonation flags send the cluster credentials to another endpoint or act as
  // someone else; --kubeconfig can name an exec credential plugin; --profile-output,
  // --output-directory and --cache-dir write files; -k fetches and builds a
  // kustomization; --raw reads any API path, secrets included.
  if (any_short(o, "fwks")) return false;
  if (any_long(o, {"--follow", "--watch", "--filename", "--server", "--token", "--kubeconfig",
                   "--certificate-authority", "--insecure-skip-tls-verify", "--output-directory",
                   "--raw", "--kustomize", "--cache-dir"}))
    return false;
  for (const auto& given : o.longs) {
    if (given.starts_with("--as") || given.starts_with("--profile")) return false;
  }
  // The subcommand is the first positional word; every later one may be a resource.
  for (std::size_t i = 1; i < o.positional.size(); ++i) {
    if (names_secrets(o.positional[i])) return false;
  }
  return true;
}

bool docker_rule(std::string_view tool, const Args& args) {
  if (!only_flags_before_subcommand(args, {"-D", "--debug"}, {"--log-level="})) return false;
  // podman's global flags stand after the subcommand as well; they choose the storage,
  // the runtime and hooks it runs, and remote endpoints.
  if (tool == "podman") {
    ReadOptions every = read_getopt(args, {"", "", {}});
    if (any_short(every, "cr") ||
        any_long(every, {"--root", "--runroot", "--runtime", "--runtime-flag", "--conmon", "--hooks-dir",
                         "--network-cmd-path", "--network-config-dir", "--storage-driver",
                         "--storage-opt", "--tmpdir", "--url", "--connection", "--identity",
                         "--remote", "--ssh", "--config", "--volumepath", "--imagestore",
                         "--cgroup-manager", "--events-backend", "--module", "--out", "--syslog",
                         "--transient-store", "--db-backend", "--registries-conf"}))
      return false;
  }
  auto pos = positional_words(args);
  if (pos.empty()) return false;
  std::string_view sub = pos[0];
  if (in(sub, {"ps", "top", "images", "info", "port", "diff", "inspect", "version", "history"}))
    return true;
  if (sub == "logs") {
    if (has_option(args, {"-f", "--follow"})) return false;
    ReadOptions o = read_getopt(args, {"n", "", {"--tail", "--since", "--until"}});
    return !any_short(o, "f") && !any_long(o, {"--follow"});
  }
  if (sub == "stats") {
    return std::any_of(args.begin(), args.end(), [](const Arg& a) {
      return a.value == "--no-stream" || a.value == "--no-stream=true";
    });
  }
  if (in(sub, {"image", "volume", "system", "network", "container"})) {
    return pos.size() >= 2 && in(pos[1], {"ls", "df", "list", "inspect"});
  }
  return false;
}

bool crictl_rule(std::string_view, const Args& args) {
  if (!only_flags_before_subcommand(args, {"-D", "--debug"})) return false;
  auto pos = positional_words(args);
  return !pos.empty() && in(pos[0], {"ps", "pods", "logs", "info", "stats", "images", "inspect",
                                     "inspectp", "inspecti", "version"});
}

}  // namespace halvane::safety::read_only_rules
