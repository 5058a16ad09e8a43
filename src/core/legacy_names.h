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
inline constexpr char kSshSessionLog[] = "tidewell_lib::ssh::session";
inline constexpr char kSudoBrokerLog[] = "tidewell_lib::commands::sudo_broker";
inline constexpr char kSftpCommandsLog[] = "tidewell_lib::commands::sftp_cmd";
inline constexpr char kRdpSystemKeysLog[] = "tidewell_lib::rdp::system_keys";
inline constexpr char kPreflightCommandsLog[] = "tidewell_lib::commands::v3_preflight_cmd";
inline constexpr char kEvidenceStoreLog[] = "tidewell_lib::ai::evidence_store";
inline constexpr char kDeterministicCollectorLog[] = "tidewell_lib::ai::deterministic_collector";
inline constexpr char kBridgeCommandsLog[] = "tidewell_lib::commands::openclaw_bridge_cmd";
inline constexpr char kBridgePreflightLog[] = "tidewell_lib::commands::openclaw_bridge_cmd::preflight";
inline constexpr char kBridgeSudoLog[] = "tidewell_lib::commands::openclaw_bridge_cmd::sudo";
inline constexpr char kAgentControlCommandsLog[] = "tidewell_lib::commands::agent_control_cmd";
inline constexpr char kConnectorCommandsLog[] = "tidewell_lib::commands::connector_cmd";
inline constexpr char kConnectorSessionLog[] = "tidewell_lib::connector::session";
inline constexpr char kConnectorDeviceIdentityLog[] = "tidewell_lib::connector::device_identity";
inline constexpr char kConnectorRunLoopLog[] = "tidewell_lib::connector::run_loop";
inline constexpr char kConnectorSystemRunLog[] = "tidewell_lib::connector::system_run";
inline constexpr char kConnectorFramesLog[] = "tidewell_lib::connector::frames";
inline constexpr char kConnectorLifecycleLog[] = "tidewell_lib::connector::lifecycle";
inline constexpr char kConnectorBridgeWorkerLog[] = "tidewell_lib::connector::bridge_worker";

// The data folder in the user's profile folder: the settings, keys and results of
// existing installations live there and are used in place.
inline constexpr char kDataFolderName[] = ".tidewell";

// The application identifier. The earlier release's web view kept its local storage in
// a folder named after it, which the legacy settings discovery reads, and the folders
// the pages resolve (app data, config, cache, logs) are named after it too.
inline constexpr char kAppIdentifier[] = "com.tidewell.app";

// The package name the pages are told, as the earlier release reported it.
inline constexpr char kPackageName[] = "tidewell";

// The provider's former brand domain, whose services the pages may still call (the
// deployment may name another).
inline constexpr char kFormerBrandDomain[] = "tidewell.example";

// The maker's LLM proxy host, and the endpoints of its retired hosted form, which saved
// settings of existing installations may still name.
inline constexpr char kMakerProxyHost[] = "llm-proxy.tidewell.internal";
inline constexpr char kRetiredLlmEndpoint4000[] = "http://llm-proxy.tidewell.internal:4000/v1";
inline constexpr char kRetiredLlmEndpoint4001[] = "http://llm-proxy.tidewell.internal:4001/v1";

// Failure texts that name the Windows facilities the earlier release used. The front
// end and support notes match these words, so the Linux stand-ins answer with them.
inline constexpr char kProtectFailedText[] = "CryptProtectData failed: ";
inline constexpr char kUnprotectFailedText[] = "CryptUnprotectData failed: ";
inline constexpr char kStorageKeyNotForThisAccountText[] =
    "The storage key cannot be opened by this Windows account ({}). Saved data stays as it is; restore it with "
    "Settings \u203a Migration if it came from another PC.";
inline constexpr char kClipboardInitFailedText[] = "Windows clipboard initialization failed: ";
inline constexpr char kNoUserProfileText[] = "User profile directory unavailable";

// The bridge's credential texts, which point users to the data folder by its name.
inline constexpr char kAuthFileUnavailableText[] =
    "MCP_AUTH_FILE_UNAVAILABLE: Halvane is not running (it removes its credential file when it exits). Start "
    "Halvane and reload this MCP client after an upgrade. The default credential is in the user profile's "
    ".tidewell/bridge-auth, not AppData. Do not retry an uncertain remote operation.";
inline constexpr char kAuthFileMismatchText[] =
    "MCP_AUTH_FILE_MISMATCH: This client's credential does not match the listener. Check that GUI and MCP adapter "
    "are both 2.4.3+, the same Windows user, and any VYR_OPENCLAW_BRIDGE_TOKEN_FILE override. AppData can be "
    "redirected by the launcher; the default now uses .tidewell/bridge-auth under the user profile. This does not "
    "mean SSH tabs must be opened manually. No operation was replayed.";

}  // namespace halvane::legacy
