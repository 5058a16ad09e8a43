#pragma once
// Names inherited from the application's earlier release that peers, stored files or
// log readers still depend on. Each stays exactly as spelled here, and only here;
// everything else in the code uses Halvane's own names. Character arrays, so that each
// serves both as a C string and as a string_view or format string.

namespace halvane::legacy {

// Log targets. Support tools and the log filters of existing installations select
// lines by these module paths, so each area keeps logging under its old one.
inline constexpr char kRootLog[] = "tidewell_lib";
inline constexpr char kLogCommandsLog[] = "tidewell_lib::commands::log_cmd";
inline constexpr char kUpdateCommandsLog[] = "tidewell_lib::commands::update_cmd";
inline constexpr char kAuthCommandsLog[] = "tidewell_lib::commands::auth_cmd";
inline constexpr char kSettingsCommandsLog[] = "tidewell_lib::commands::settings_cmd";
inline constexpr char kStorageCommandsLog[] = "tidewell_lib::commands::storage_cmd";
inline constexpr char kConsoleCommandsLog[] = "tidewell_lib::commands::cdp_cmd";
inline constexpr char kStoreCryptoLog[] = "tidewell_lib::crypto::store";
inline constexpr char kSignInLog[] = "tidewell_lib::auth";
inline constexpr char kCollectorLog[] = "tidewell_lib::collector";
inline constexpr char kNetworkCollectorLog[] = "tidewell_lib::collector::network";
inline constexpr char kLoadBalancerCollectorLog[] = "tidewell_lib::collector::loadbalancer";
inline constexpr char kConsolePeeringCollectorLog[] = "tidewell_lib::collector::cdp_peering";
inline constexpr char kShellLog[] = "tidewell_lib::shell";
inline constexpr char kNavigationLog[] = "tidewell_lib::ui_local";
inline constexpr char kRdpSessionLog[] = "tidewell_lib::rdp::session";
inline constexpr char kRdpBackgroundPolicyLog[] = "tidewell_lib::rdp::background_policy";
inline constexpr char kProbeCacheLog[] = "tidewell_lib::ai::probe_cache";
inline constexpr char kAiCommandsLog[] = "tidewell_lib::commands::ai_cmd";
inline constexpr char kAiChatLog[] = "tidewell_lib::ai::chat";
inline constexpr char kCommandSafetyLog[] = "tidewell_lib::ai::safety";
inline constexpr char kHostKeysLog[] = "tidewell_lib::ssh::host_keys";
inline constexpr char kSshCommandsLog[] = "tidewell_lib::commands::ssh_cmd";
inline constexpr char kSshTransportLog[] = "tidewell_lib::ssh::transport";

// The data folder in the user's profile folder: the settings, keys and results of
// existing installations live there and are used in place.
inline constexpr char kDataFolderName[] = ".tidewell";

// The application identifier. The earlier release's web view kept its local storage in
// a folder named after it, which the legacy settings discovery reads, and the folders
// the pages resolve (app data, config, cache, logs) are named after it too.
inline constexpr char kAppIdentifier[] = "com.tidewell.app";

// Failure texts that name the Windows facilities the earlier release used. The front
// end and support notes match these words, so the Linux stand-ins answer with them.
inline constexpr char kProtectFailedText[] = "CryptProtectData failed: ";
inline constexpr char kUnprotectFailedText[] = "CryptUnprotectData failed: ";
inline constexpr char kStorageKeyNotForThisAccountText[] =
    "The storage key cannot be opened by this Windows account ({}). Saved data stays as it is; restore it with "
    "Settings \u203a Migration if it came from another PC.";
inline constexpr char kClipboardInitFailedText[] = "Windows clipboard initialization failed: ";
inline constexpr char kNoUserProfileText[] = "User profile directory unavailable";

}  // namespace halvane::legacy
