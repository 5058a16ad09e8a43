// Local places an agent's file action may touch only with the operator's consent: the
// data folder (store, keys, tokens, the bridge credential), the gateway device identity
// and the SSH folder. Paths are compared after "~", "." and ".." are resolved, so a
// detour through a parent folder does not hide them.

/** The catalog commands that touch local files, with their arguments that name one. */
const LOCAL_PATH_ARGS: Record<string, string[]> = {
  write_text_to_path: ['path'], write_binary_to_path: ['path'], read_text_from_path: ['path'], parse_file: ['path'],
  export_migration: ['path'], import_migration: ['path'], is_local_dir: ['path'],
  sftp_download: ['localPath'], sftp_upload: ['localPath'], sftp_upload_dir: ['localPath'],
};

export function normalizePath(raw: string, home: string | null): string {
  let p = raw.trim().replace(/\\/g, '/');
  if (home && (p === '~' || p.startsWith('~/'))) p = home + p.slice(1);
  const absolute = p.startsWith('/');
  const out: string[] = [];
  for (const part of p.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') out.pop();
    else out.push(part);
  }
  return (absolute ? '/' : '') + out.join('/');
}

function inside(path: string, root: string): boolean {
  return path === root || path.startsWith(root.endsWith('/') ? root : root + '/');
}

/** Whether `path` lies in a protected place; `roots` are protected folders and files. */
export function isProtectedPath(path: string, roots: string[], home: string | null): boolean {
  const p = normalizePath(path, home);
  const segments = p.split('/');
  if (segments.includes('.ssh') || segments.includes('.tidewell')) return true;
  if (/(^|\/)vyr-halvane\/device-identity\.json$/.test(p)) return true;
  return roots.some((r) => r && inside(p, normalizePath(r, home)));
}

/**
 * The protected local paths among a file action's arguments (remote paths never count). `roots[0]`, when present, is
 * the data folder; the home folder is taken as its parent.
 */
export function protectedPathsIn(action: string, args: Record<string, unknown>, roots: string[],
  resolved: Record<string, string> = {}): string[] {
  const data = roots[0] ? normalizePath(roots[0], null) : null;
  const home = data ? data.slice(0, data.lastIndexOf('/')) || null : null;
  const out: string[] = [];
  for (const key of LOCAL_PATH_ARGS[action] ?? []) {
    const v = args[key];
    if (typeof v !== 'string' || !v.trim()) continue;
    // The back end resolves symbolic links: a link that leads into a protected place counts as that place.
    const real = typeof resolved[key] === 'string' ? resolved[key] : null;
    if (isProtectedPath(v, roots, home) || (real !== null && isProtectedPath(real, roots, home))) out.push(v);
  }
  return out;
}
