#pragma once
// The connectivity analysis as the scan and refresh commands call it: an
// implementation of model::ConnectivityAnalysis over the functions of
// analyzer/connectivity.h. Stateless apart from the thread count; one instance may
// serve any number of concurrent scans. Its calls block for the whole evaluation.

#include "model/connectivity_analysis.h"

#include <memory>

namespace halvane::analyzer {

// `threads` as for analyze_all_pairs (0: one per hardware thread).
std::shared_ptr<const model::ConnectivityAnalysis> make_connectivity_analysis(unsigned threads = 0);

}  // namespace halvane::analyzer
