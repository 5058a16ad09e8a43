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
}

export type CommandName = keyof CommandMap;
export type CommandArgs<K extends CommandName> = CommandMap[K]['args'];
export type CommandResult<K extends CommandName> = CommandMap[K]['result'];

export type { AnalysisResult, CheckMetadata, SavedCheckEntry, SavedResult };
