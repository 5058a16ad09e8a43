#pragma once
// AI provider settings: one sealed flat map of names to strings in `ai_keys.enc` —
// provider API keys side by side with endpoint and model settings. Every reader goes
// through load_ai_keys, which repairs and completes the map in memory; the front end
// only ever sees "[SAVED]" in place of a stored value.
//
// load_ai_keys never fails (an unusable file reads as the defaults alone) and never
// writes; a save or delete over an unusable file sets it aside first (store_edit.h).
// Blocking file I/O; the commands hold file_lock("ai_keys.enc") across load, change
// and save.

#include "core/legacy_names.h"
#include "core/result.h"

#include <map>
#include <string>
#include <string_view>

namespace halvane::store {

inline constexpr std::string_view kAiKeysFileName = "ai_keys.enc";
inline constexpr std::string_view kSavedPlaceholder = "[SAVED]";
inline constexpr std::string_view kPlaceholderRefusedText =
    "This is the placeholder for a saved secret, not the secret itself. Enter the real value.";
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultOpenAiModel = "gpt-5.5";
// The endpoints of a retired hosted proxy, read back as kOpenAiBaseUrl.
inline constexpr std::string_view kRetiredLlmEndpoints[] = {legacy::kRetiredLlmEndpoint4000,
                                                            legacy::kRetiredLlmEndpoint4001};

using AiKeyMap = std::map<std::string, std::string>;

std::string normalize_llm_base_url(std::string_view url);
AiKeyMap load_ai_keys();
// Refuses the placeholder (trimmed); `LMStudio_endpoint` is stored normalised.
core::Result<void> save_ai_key(const std::string& provider, const std::string& api_key);
core::Result<void> delete_ai_key(const std::string& provider);
// Every non-empty entry mapped to "[SAVED]", as a JSON object.
std::string load_all_ai_keys();

}  // namespace halvane::store
