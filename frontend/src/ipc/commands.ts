// Argument and result types of the back-end commands that this front end calls, keyed by
// command name. Argument keys are camelCase as the command catalogue declares them; the
// stored records they carry keep their snake_case keys.
import type { AnalysisResult, CheckMetadata, ConnCheckResult, InstanceAddress, Peering, SavedCheckEntry, SavedResult } from './model';

export interface Project {
  id: string;
  project_type: string;
  cloud_type: string;
  tenant_id: string;
  username: string;
  password: string;
  region: string;
  name: string | null;
  access_key_id: string | null;
  secret_key: string | null;
  console_url: string | null;
}

export interface Credentials { tenant_id: string; username: string; password: string; region: string; cloud_type: string }

export interface SignInArgs {
  tenantId: string; username: string; password: string; region: string; cloudType: string;
  accessKeyId?: string | null; secretKey?: string | null;
}
export interface AuthReply { token: string; project_name: string; region: string; cloud_type: string }

export interface InstanceDetail {
  id: string; name: string; status: string; addresses: Record<string, InstanceAddress[]>; tenant_id: string;
  flavor_name: string; vcpus: number; ram_mb: number; disk_gb: number; created: string; updated: string;
  key_name: string; availability_zone: string; image_id: string; image_name: string; os_distro: string; os_version: string;
}
export interface InstanceVolume {
  id: string; name: string; status: string; size: number; volume_type: string; device: string; bootable: string;
}

export interface SSHSettings {
  username: string; port: number; auth_method: string; key_content: string; passphrase: string;
  password: string; screensaver_timeout: number;
}
/** A server added by hand (no scan found it). */
export interface ManualInstance {
  id: string; name: string; ip: string; vpc_id: string | null; subnet_id: string | null; project_id: string | null;
}
export interface SSHKeyProfile {
  id: string; name: string; key_content: string; passphrase: string; created_at: number;
  source: string; source_name: string; fingerprint: string; putty_session: string;
}
export type KeyCheckStatus = 'ok' | 'passphrase_required' | 'invalid';
export interface KeyCheckResult { status: KeyCheckStatus; keyType: string; message: string }
export interface SessionKeySources {
  putty: { name: string; found: boolean; keyFile: string; keyFileExists: boolean }[];
  files: { path: string; exists: boolean }[];
}
export interface AccessKey { access_key_id: string; secret_key: string }

export interface MigrationExportResult {
  path: string; portableFiles: number; protectedFiles: number; sourceBytes: number; warnings: string[];
}
export interface MigrationImportResult {
  localStorage: Record<string, string>; portableFiles: number; protectedFiles: number; backupPath: string | null;
  sourceHostname: string; sourceUsername: string; exportedAt: string; warnings: string[];
}

export interface UpdateSummary { version: string; currentVersion: string; date: string | null; notes: string | null }
export interface UpdateProgress { downloaded: number; total: number | null }


// ---- SSH, remote tools, SFTP and RDP ----

export interface SshJumpHop { host: string; port: number; username: string; password?: string | null; keyContent?: string | null; passphrase?: string | null }
export interface SshConnectArgs {
  sessionId: string; host: string; port: number; username: string;
  password?: string | null; keyContent?: string | null; passphrase?: string | null;
  cols: number; rows: number; keepaliveInterval?: number | null;
  jumpHost?: string | null; jumpPort?: number | null; jumpUsername?: string | null; jumpPassword?: string | null;
  jumpKeyContent?: string | null; jumpPassphrase?: string | null; jumpChain?: SshJumpHop[] | null;
}
export interface LearnedHostKey { host: string; port: number; fingerprint: string }
export interface RemoteFileRead { path: string; offset: number; limit: number; content: string; truncated: boolean }
export interface GrepMatch { path: string; line: number; text: string }
export interface GlobMatch { path: string; size: number | null; modified: string | null }
export interface SearchResult<M> { matches: M[]; total: number; truncated: boolean }
export interface BatchHostResult {
  host_id: string; status: string; exit_code: number | null; stdout: string; stderr: string; duration_ms: number; error: string | null;
}
export interface BatchResult { run_id: string; command: string; started_at: string; completed_at: string; results: BatchHostResult[] }
/** One host pattern of the trusted-keys file; host and port are null for a hashed or wildcard pattern. */
export interface KnownHostEntry {
  pattern: string; host: string | null; port: number | null; keyType: string;
  fingerprint: string | null; error: string | null; line: number;
}
/** A server's survey: the raw report (secrets masked) and the paths it mentions. */
export interface ServiceSurvey { raw: string; pathHints: string[] }
/** One command the agent bridge ran, its output masked as the bridge keeps it. */
export interface BridgeHistoryEntry {
  seq: number; target: string; sessionId: string; instanceName: string; connectedHost: string;
  command: string; stdout: string; error: string | null; elapsedMs: number;
}
export interface WebSearchResult { title: string; url: string; snippet: string }
export interface OpenClawAgent { id: string; name: string | null; model: string | null; isDefault: boolean }
export interface OpenClawStatus {
  installed: boolean; gatewayReady: boolean; chatCompletionsEnabled: boolean; available: boolean;
  endpoint: string | null; agentId: string; model: string | null; agents: OpenClawAgent[];
  configPath: string | null; message: string;
}
export interface BatchTestResult { host_id: string; connected: boolean; latency_ms: number; error: string | null }
export interface SftpEntry { name: string; is_dir: boolean; size: number; modified: string; permissions: string }
export interface TransferArgs { sessionId: string; serverLabel?: string; transferId?: string }
export interface TransferPathArgs { sessionId: string; remotePath: string; localPath: string; serverLabel?: string; transferId?: string }
export interface AnsibleConnectArgs {
  hostId: string; host: string; port: number; username: string;
  password?: string | null; keyContent?: string | null; passphrase?: string | null; keepaliveInterval?: number | null;
  jumpHost?: string | null; jumpPort?: number | null; jumpUsername?: string | null; jumpPassword?: string | null;
  jumpKeyContent?: string | null; jumpPassphrase?: string | null;
}

// ---- assistant, diagnostics and gateway ----

export interface ChatMessagePayload { role: string; content: unknown }
export interface ChatMeta { id: string; title: string; host: string; created_at: number; updated_at: number }
export interface ChatData extends ChatMeta { messages: unknown; logs?: unknown }
export interface ParsedFile { file_type: 'text' | 'image' | string; content: string; mime_type: string; file_name: string }
export interface CommandSafety { level: 'safe' | 'confirm' | 'blocked' | string; reason: string; readOnly: boolean; styleIssue: string | null }
export interface SessionTarget { sessionId: string; instanceName: string; connectedHost: string; user: string; instanceId?: string | null }
export interface ConnectorConfig {
  gatewayUrl: string; authToken: string; deviceId: string; selfExePath: string; displayName?: string; deviceToken?: string | null;
}
export interface ConnectorStatus {
  status: 'disconnected' | 'connecting' | 'connected' | 'reconnecting' | 'error' | string;
  message: string; deviceToken: string | null; operatorDeviceToken: string | null; operatorScopes: string[];
}
export interface LegacyConnectorSettings {
  gatewayUrl: string | null; authToken: string | null; displayId: string | null;
  gatewayUrlFromEnv: boolean; authTokenFromEnv: boolean; displayIdFromEnv: boolean;
}

// ---- agent control, the bridge and MCP clients ----

export interface BridgeSessionMeta {
  sessionId: string; tabId: string; instanceId?: string | null; instanceName: string; host: string;
  connectedHost: string; connectedPort: number; user: string; protocol: string; accessControlled?: boolean;
}
export interface RdpInputPolicy {
  foregroundMouseEnabled: boolean; foregroundKeyboardEnabled: boolean; backgroundEnabled: boolean;
  backgroundPersistent: boolean; persistent: boolean;
}
export interface RdpKey { scanCode: number; pressed: boolean; extended: boolean }
export type NativeInput =
  | { kind: 'keys'; keys: RdpKey[] }
  | { kind: 'mouse'; x: number; y: number; button: string; delta: number };
export type McpClientState = 'registered' | 'other_copy' | 'not_registered' | 'not_installed' | 'unreadable';
export interface McpClientStatus {
  id: string; label: string; state: McpClientState; entryName: string | null; registeredCommand: string | null;
  configPath: string | null; detail: string | null;
}
export interface McpClientsStatus { exePath: string; serverName: string; clients: McpClientStatus[] }

type NoArgs = Record<string, never>;
interface Cmd<A, R> { args: A; result: R }

export interface CommandMap {
  // projects, credentials, access key
  cmd_load_projects: Cmd<NoArgs, Project[]>;
  save_project: Cmd<{ project: Project }, null>;
  delete_project: Cmd<{ projectId: string }, null>;
  reorder_projects: Cmd<{ projectIds: string[] }, Project[]>;
  load_credentials: Cmd<NoArgs, Credentials | null>;
  save_credentials: Cmd<{ tenantId: string; username: string; password: string; region: string; cloudType: string }, null>;
  save_vyr_access_key: Cmd<{ accessKeyId: string; secretKey: string }, null>;
  load_vyr_access_key: Cmd<NoArgs, AccessKey | null>;
  delete_vyr_access_key: Cmd<NoArgs, null>;
  // scan, refresh, details
  start_scan: Cmd<SignInArgs, SavedResult>;
  authenticate: Cmd<SignInArgs, AuthReply>;
  refresh_lb: Cmd<NoArgs, Pick<AnalysisResult, 'load_balancers' | 'lb_listeners' | 'lb_pools' | 'lb_members'>>;
  refresh_topology: Cmd<NoArgs, Pick<AnalysisResult, 'vpcs' | 'subnets' | 'ports' | 'security_groups' | 'instances'>>;
  refresh_check: Cmd<NoArgs, Pick<AnalysisResult, 'vpcs' | 'subnets' | 'routing_tables' | 'ports' | 'security_groups' | 'instances' | 'peerings' | 'network_acls' | 'transit_hubs' | 'connectivity'>>;
  refresh_external: Cmd<NoArgs, Pick<AnalysisResult, 'instances' | 'ports' | 'subnets' | 'floating_ips' | 'nat_gateways' | 'routing_tables' | 'internet_gateways' | 'external_access'>>;
  refresh_orphans: Cmd<NoArgs, Pick<AnalysisResult, 'ports' | 'security_groups' | 'floating_ips' | 'orphans'>>;
  sync_peerings: Cmd<{ consoleUrl: string; tenantId: string }, Peering[]>;
  get_instance_detail: Cmd<{ instanceId: string }, InstanceDetail>;
  get_instance_volumes: Cmd<{ instanceId: string }, InstanceVolume[]>;
  get_instance_console_log: Cmd<{ instanceId: string }, string>;
  check_reachability: Cmd<{ source: string; target: string; protocol?: string; port?: number; resultJson?: string }, string | ConnCheckResult[]>;
  // saved results
  list_saved_checks: Cmd<NoArgs, SavedCheckEntry[]>;
  get_tenant_groups: Cmd<NoArgs, Record<string, SavedCheckEntry[]>>;
  load_saved_result: Cmd<{ filepath: string }, SavedResult>;
  delete_saved_result: Cmd<{ filepath: string }, boolean>;
  save_current_analysis: Cmd<NoArgs, SavedCheckEntry>;
  // settings
  get_theme: Cmd<NoArgs, string>;
  set_theme: Cmd<{ name: string }, null>;
  get_aliases: Cmd<NoArgs, Record<string, string>>;
  set_alias: Cmd<{ tenantId: string; alias: string }, null>;
  delete_alias: Cmd<{ tenantId: string }, null>;
  load_ssh_defaults: Cmd<NoArgs, SSHSettings>;
  load_instance_ssh: Cmd<{ instanceId: string }, SSHSettings>;
  load_all_instance_ssh_ids: Cmd<NoArgs, string[]>;
  save_instance_ssh: Cmd<{ instanceId: string; settings: SSHSettings }, null>;
  load_manual_instances: Cmd<NoArgs, { instances: ManualInstance[]; initialized: boolean }>;
  save_manual_instances: Cmd<{ instances: ManualInstance[] }, null>;
  discover_legacy_manual_instances: Cmd<NoArgs, ManualInstance[]>;
  save_ssh_defaults: Cmd<{ settings: SSHSettings }, null>;
  load_ssh_key_profiles: Cmd<NoArgs, SSHKeyProfile[]>;
  save_ssh_key_profile: Cmd<{ profile: SSHKeyProfile }, null>;
  delete_ssh_key_profile: Cmd<{ profileId: string }, null>;
  check_private_key: Cmd<{ keyContent: string; passphrase?: string }, KeyCheckResult>;
  lookup_session_key_sources: Cmd<{ puttySessions: string[]; keyFiles: string[] }, SessionKeySources>;
  load_routing_configs: Cmd<NoArgs, unknown>;
  save_routing_configs: Cmd<{ configs: unknown }, null>;
  load_all_ai_keys: Cmd<NoArgs, Record<string, string>>;
  save_ai_key: Cmd<{ provider: string; apiKey: string }, null>;
  delete_ai_key: Cmd<{ provider: string }, null>;
  ui_screensaver_lock_status: Cmd<NoArgs, boolean>;
  ui_screensaver_lock_set: Cmd<{ password: string }, boolean>;
  ui_screensaver_lock_verify: Cmd<{ password: string }, boolean>;
  ui_connector_token_load: Cmd<NoArgs, string>;
  ui_connector_token_save: Cmd<{ token: string }, null>;
  export_migration: Cmd<{ path: string; password: string; localStorage: Record<string, string> }, MigrationExportResult>;
  import_migration: Cmd<{ path: string; password: string }, MigrationImportResult>;
  update_check: Cmd<NoArgs, UpdateSummary | null>;
  update_install: Cmd<NoArgs, null>;
  get_log_path: Cmd<NoArgs, string>;
  frontend_log: Cmd<{ level: string; message: string }, null>;
  // SSH terminals and remote tools
  ssh_require_host_key_approval: Cmd<{ sessionId: string }, null>;
  ssh_take_learned_host_keys: Cmd<{ sessionId: string }, LearnedHostKey[]>;
  ssh_trust_pending_host_key: Cmd<{ host: string; port: number; fingerprint: string }, null>;
  ssh_forget_known_host: Cmd<{ host: string; port: number }, number>;
  ssh_list_known_hosts: Cmd<NoArgs, KnownHostEntry[]>;
  ssh_connect: Cmd<SshConnectArgs, boolean>;
  ssh_send: Cmd<{ sessionId: string; data: string }, null>;
  ssh_resize: Cmd<{ sessionId: string; cols: number; rows: number }, null>;
  ssh_disconnect: Cmd<{ sessionId: string }, null>;
  ssh_is_connected: Cmd<{ sessionId: string }, boolean>;
  ssh_monitor_start: Cmd<{ sessionId: string; intervalMs: number }, null>;
  ssh_monitor_stop: Cmd<{ sessionId: string }, null>;
  remote_read_file: Cmd<{ sessionId: string; path: string; offset?: number; limit?: number }, RemoteFileRead>;
  remote_grep_files: Cmd<{ sessionId: string; path: string; pattern: string; caseSensitive?: boolean; maxMatches?: number }, SearchResult<GrepMatch>>;
  remote_discover_services: Cmd<{ sessionId: string }, ServiceSurvey>;
  remote_glob_files: Cmd<{ sessionId: string; path: string; pattern: string; limit?: number }, SearchResult<GlobMatch>>;
  ansible_connect: Cmd<AnsibleConnectArgs, boolean>;
  ansible_test_batch: Cmd<{ hostIds: string[] }, BatchTestResult[]>;
  ansible_exec_batch: Cmd<{ runId: string; hostIds: string[]; command: string; timeoutSecs?: number }, BatchResult>;
  ansible_disconnect: Cmd<{ hostId: string }, null>;
  ansible_disconnect_all: Cmd<NoArgs, null>;
  // SFTP
  sftp_list: Cmd<{ sessionId: string; path?: string }, SftpEntry[]>;
  sftp_cd: Cmd<{ sessionId: string; path: string }, string>;
  sftp_cwd: Cmd<{ sessionId: string }, string>;
  sftp_download: Cmd<TransferPathArgs, null>;
  sftp_upload: Cmd<TransferPathArgs, null>;
  sftp_upload_dir: Cmd<TransferPathArgs, number>;
  sftp_cancel_transfer: Cmd<{ transferId: string }, boolean>;
  is_local_dir: Cmd<{ path: string }, boolean>;
  sftp_delete: Cmd<{ sessionId: string; path: string; isDir: boolean }, null>;
  sftp_mkdir: Cmd<{ sessionId: string; path: string }, null>;
  sftp_rename: Cmd<{ sessionId: string; oldPath: string; newPath: string }, null>;
  sftp_download_to_temp: Cmd<{ sessionId: string; remotePath: string; fileName: string }, string>;
  sftp_cleanup_temp: Cmd<{ maxAgeSecs: number; maxTotalBytes: number }, number>;
  sftp_drag_icon_path: Cmd<NoArgs, string>;
  sftp_exists: Cmd<{ sessionId: string; path: string }, boolean>;
  sftp_remove_partial: Cmd<{ transferId: string }, boolean>;
  local_path_exists: Cmd<{ path: string }, boolean>;
  ui_sftp_drag_release: Cmd<{ path: string }, null>;
  // RDP
  rdp_connect: Cmd<{ sessionId: string; host: string; port: number; username: string; password: string; domain?: string | null; width: number; height: number; clipboardRedirect?: boolean }, boolean>;
  rdp_disconnect: Cmd<{ sessionId: string }, null>;
  rdp_is_connected: Cmd<{ sessionId: string }, boolean>;
  rdp_require_certificate_approval: Cmd<{ sessionId: string }, null>;
  rdp_trust_pending_certificate: Cmd<{ host: string; port: number; fingerprint: string }, null>;
  rdp_key_input: Cmd<{ sessionId: string; scancode: number; pressed: boolean; extended: boolean }, null>;
  rdp_mouse_input: Cmd<{ sessionId: string; x: number; y: number; button: number; pressed: boolean }, null>;
  rdp_mouse_move: Cmd<{ sessionId: string; x: number; y: number }, null>;
  rdp_wheel: Cmd<{ sessionId: string; x: number; y: number; delta: number }, null>;
  rdp_resize: Cmd<{ sessionId: string; width: number; height: number }, null>;
  rdp_request_full_frame: Cmd<{ sessionId: string }, null>;
  rdp_set_clipboard_active: Cmd<{ sessionId: string }, boolean>;
  rdp_clipboard_sync_text: Cmd<{ sessionId: string }, null>;
  rdp_system_key_capture: Cmd<{ sessionId: string; active: boolean }, null>;
  // assistant
  ai_chat_stream: Cmd<{ chatId: string; messages: ChatMessagePayload[]; model?: string }, null>;
  ai_chat_abort: Cmd<{ chatId: string }, null>;
  list_ai_chats: Cmd<NoArgs, ChatMeta[]>;
  load_ai_chat: Cmd<{ id: string }, ChatData>;
  save_ai_chat: Cmd<{ chat: ChatData }, null>;
  delete_ai_chat: Cmd<{ id: string }, null>;
  load_ai_memory: Cmd<{ host: string }, string>;
  save_ai_memory: Cmd<{ host: string; content: string }, null>;
  parse_file: Cmd<{ path: string }, ParsedFile>;
  extract_commands_from_text: Cmd<{ text: string }, string[]>;
  check_command_safety: Cmd<{ command: string }, CommandSafety>;
  // diagnostics: every preflight takes the question and its targets
  run_v3c_analysis: Cmd<{ question: string; sessions: SessionTarget[] }, unknown>;
  run_v3a_preflight: Cmd<{ question: string; sessions: SessionTarget[] }, unknown>;
  run_think_preflight: Cmd<{ question: string; sessions: SessionTarget[] }, unknown>;
  run_think_r_preflight: Cmd<{ question: string; sessions: SessionTarget[] }, unknown>;
  run_deterministic_preflight: Cmd<{ question: string; sessions: SessionTarget[] }, unknown>;
  // gateway connector
  discover_legacy_connector_settings: Cmd<NoArgs, LegacyConnectorSettings>;
  connector_start: Cmd<{ config: ConnectorConfig }, null>;
  connector_stop: Cmd<NoArgs, null>;
  connector_get_status: Cmd<NoArgs, ConnectorStatus>;
  connector_test_ws: Cmd<{ url: string }, string>;
  connector_get_device_id: Cmd<NoArgs, string>;
  connector_get_hostname: Cmd<NoArgs, string>;
  get_hostname: Cmd<NoArgs, string>;
  get_openclaw_status: Cmd<NoArgs, OpenClawStatus>;
  start_openclaw_gateway: Cmd<NoArgs, OpenClawStatus>;
  web_search: Cmd<{ query: string }, WebSearchResult[]>;
  connector_probe_connect: Cmd<{ config: ConnectorConfig }, string>;
  connector_request_pairing: Cmd<{ config: ConnectorConfig }, string>;
  connector_collab_chat_history: Cmd<{ roomId: string; limit?: number }, unknown>;
  connector_chat_history: Cmd<{ sessionKey: string; limit?: number; maxChars?: number }, unknown>;
  connector_chat_inject: Cmd<{ sessionKey: string; message: string; label?: string }, unknown>;
  connector_collab_chat_send: Cmd<{ roomId: string; sender: string; senderId?: string; body: string; messageId?: string; createdAt?: number }, unknown>;
  // the agent bridge's session list
  sync_openclaw_bridge_sessions: Cmd<{ sessions: BridgeSessionMeta[] }, null>;
  pin_openclaw_bridge_sessions: Cmd<NoArgs, null>;
  unpin_openclaw_bridge_sessions: Cmd<NoArgs, null>;
  ensure_openclaw_bridge_started: Cmd<NoArgs, unknown>;
  get_openclaw_bridge_history: Cmd<{ sinceSeq?: number }, BridgeHistoryEntry[]>;
  set_bridge_block_exec: Cmd<{ blocked: boolean }, null>;
  resolve_openclaw_bridge_approval: Cmd<{ requestId: string; approved: boolean }, null>;
  resolve_openclaw_bridge_password: Cmd<{ requestId: string; password?: string | null }, null>;
  // agent control
  set_agent_control_enabled: Cmd<{ enabled: boolean }, null>;
  set_agent_control_locked: Cmd<{ locked: boolean }, null>;
  resolve_agent_control_request: Cmd<{ requestId: string; result?: unknown; error?: string }, null>;
  revoke_rdp_input_grants: Cmd<NoArgs, null>;
  get_rdp_input_policy: Cmd<NoArgs, RdpInputPolicy>;
  set_rdp_foreground_mouse_enabled: Cmd<{ enabled: boolean }, null>;
  set_rdp_foreground_keyboard_enabled: Cmd<{ enabled: boolean }, null>;
  set_rdp_background_enabled: Cmd<{ enabled: boolean }, null>;
  grant_rdp_input: Cmd<{ requestId: string; sessionId: string; frameId: string; input: NativeInput; expectedForegroundKeyboard: boolean }, string>;
  rdp_native_deliver_input: Cmd<{ ticket: string }, unknown>;
  rdp_native_input_status: Cmd<{ sessionId: string }, Record<string, unknown>>;
  rdp_native_is_available: Cmd<NoArgs, boolean>;
  // native mode on the desktop page
  rdp_native_connect: Cmd<{ sessionId: string; host: string; port: number; username: string; password: string; domain?: string | null; width: number; height: number; clipboardRedirect?: boolean | null }, boolean>;
  rdp_native_is_connected: Cmd<{ sessionId: string }, boolean>;
  rdp_native_set_bounds: Cmd<{ sessionId: string; x: number; y: number; width: number; height: number; visible: boolean }, null>;
  rdp_native_release_window: Cmd<{ label: string }, number>;
  rdp_native_update_display: Cmd<{ sessionId: string; width: number; height: number }, boolean>;
  rdp_native_capture: Cmd<{ sessionId: string }, { type: string; mimeType: string; data: string; width: number; height: number; loginReady: boolean; possiblyBlank: boolean }>;
  rdp_agent_probe: Cmd<{ requestId: string; host: string; port: number }, string>;
  rdp_agent_connect: Cmd<{
    requestId: string; projectId: string; instanceId: string; name: string; host: string; port: number;
    username: string; password: string; certificateSha256: string;
  }, Record<string, unknown>>;
  rdp_agent_ready: Cmd<{ sessionId: string; frameId: string; enabled: boolean }, null>;
  rdp_agent_sessions: Cmd<NoArgs, unknown>;
  rdp_agent_capture: Cmd<{ sessionId: string; requestId?: string | null }, unknown>;
  rdp_agent_input: Cmd<{ sessionId: string; frameId: string; input: unknown; requestId?: string | null }, unknown>;
  rdp_agent_close: Cmd<{ sessionId: string }, unknown>;
  // MCP client registration
  mcp_clients_status: Cmd<NoArgs, McpClientsStatus>;
  mcp_client_register: Cmd<{ client: string }, McpClientsStatus>;
  mcp_client_remove: Cmd<{ client: string }, McpClientsStatus>;
}

export type CommandName = keyof CommandMap;
export type CommandArgs<K extends CommandName> = CommandMap[K]['args'];
export type CommandResult<K extends CommandName> = CommandMap[K]['result'];

export type { AnalysisResult, CheckMetadata, SavedCheckEntry, SavedResult };
