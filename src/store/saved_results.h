#pragma once
// Saved analysis results: plain JSON files (one SavedResult each, pretty-printed) in
// the `results` folder of the data folder, one per cloud type, region and tenant. A
// path the front end sends back is never used whole: only its last component counts,
// and it must name a `.json` file inside the results folder (a link that leads out of
// it is refused).
//
// Blocking file I/O and no lock of its own; files are written atomically
// (core::write_file_atomic), so a listing beside a save sees the old or the new file.

#include "core/result.h"
#include "model/analysis_snapshot.h"
#include "model/current_analysis.h"
#include "model/records.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::store {

inline constexpr std::string_view kResultsFolderName = "results";
inline constexpr std::string_view kInvalidResultPathText = "Invalid result file path";
inline constexpr std::string_view kInvalidResultExtensionText = "Invalid result file extension";
inline constexpr std::string_view kResultOutsideFolderText = "Result file path is outside the results directory";
inline constexpr std::string_view kNoSessionText = "Authentication session is missing. Please run scan first.";
inline constexpr std::string_view kNoAnalysisText = "No analysis data in memory. Run scan first.";

struct SavedCheckEntry {
  std::string filepath;
  model::CheckMetadata metadata;
};

std::filesystem::path results_dir_path();
// Creates the folder (0700) and answers its canonical form; the system's error text.
core::Result<std::filesystem::path> ensure_results_dir();
// 1 to 80 characters of ASCII letters, digits, "-", "." and "_"; "tenant" when
// nothing is left.
std::string sanitize_file_name_part(std::string_view text);
// "{cloud_type}_{region}_{tenant_id}.json", the first two lower-cased.
std::string result_file_name(const model::CheckMetadata& metadata);

core::Result<std::string> save_result_file(const model::CheckMetadata& metadata, const model::AnalysisView& analysis);
// Newest first (timestamps compared as bytes, stable); unreadable or unparsable files
// are passed over. A missing folder is an empty list and is not created.
core::Result<std::vector<SavedCheckEntry>> list_result_files();
core::Result<std::filesystem::path> resolve_result_file(std::string_view filepath);

// Command bodies (JSON texts of the replies).
std::string saved_check_entry_json(const SavedCheckEntry& entry);
core::Result<std::string> list_saved_checks();
core::Result<std::string> get_tenant_groups();
// The SavedResult of the file; the caller makes its analysis the current one.
core::Result<model::SavedResult> read_saved_result(std::string_view filepath);
std::string saved_result_reply_json(const model::SavedResult& saved);
// True when a file was removed.
core::Result<bool> delete_saved_result(std::string_view filepath);
// Saves `analysis` under the project's tenant, region and cloud type; the entry JSON.
core::Result<std::string> save_current_analysis(const std::optional<model::SignedInProject>& session,
                                                const model::AnalysisSnapshot* analysis);

}  // namespace halvane::store
