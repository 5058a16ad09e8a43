#pragma once
// The diagnostics' front-end commands, each a task on the runtime that reads its
// arguments with command_args.h and takes the SSH state and the bridge's diagnostics
// port (diag::PreflightBridge) from the state registry: `run_v3c_analysis`,
// `run_supplementary_preflight`, `ingest_supplementary_evidence`, `query_evidence_store`,
// `query_evidence_store_per_host` and `check_evidence_coverage`.

#include "ipc/dispatcher.h"

namespace halvane::diag {

void register_diag_commands(ipc::CommandTable& table);

}  // namespace halvane::diag
