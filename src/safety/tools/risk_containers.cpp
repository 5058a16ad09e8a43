// The risk rules of the cluster and container clients: only their reading verbs
// leave the workloads alone.

#include "safety/tools/risk_rules.h"

#include <string>
#include <string_view>
#include <vector>

namespace halvane::safety::risk {

void judge_kubectl(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  for (const auto& p : pos)
    if (one_of(p, {"delete", "apply", "create", "replace", "patch", "edit", "scale", "rollout", "drain", "cordon",
                   "uncordon", "taint", "label", "annotate", "exec", "cp", "run", "expose", "set", "autoscale",
                   "debug", "attach", "port-forward", "proxy", "certificate", "plugin"}))
      return v.confirm_named(name);
}

void judge_docker(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  if (pos.empty()) return;
  const std::string& verb = pos[0];
  if (one_of(verb, {"ps", "images", "info", "version", "inspect", "logs", "stats", "top", "port", "diff",
                    "history", "events", "search"}))
    return;
  if (one_of(verb, {"image", "volume", "system", "network", "container", "context", "node", "service", "stack"}) &&
      pos.size() >= 2 && one_of(pos[1], {"ls", "list", "df", "inspect", "ps", "logs", "history"}))
    return;
  return v.confirm_named(name);
}

void judge_crictl(const std::string& name, Words args, const std::vector<std::string>& pos, Verdicts& v) {
  // Options with values ("-r ENDPOINT") stand before the verb, so any positional
  // word that is a changing verb counts.
  if (any_positional(args, {"rm", "rmi", "rmp", "stop", "stopp", "exec", "run", "runp", "create", "start",
                            "update", "attach", "port-forward", "pull", "checkpoint", "config"}))
    v.confirm_named(name);
}

}  // namespace halvane::safety::risk
