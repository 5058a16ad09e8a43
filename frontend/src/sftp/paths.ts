// Remote paths are POSIX; local paths are whatever the shell's dialogs gave.

export function joinRemote(dir: string, name: string): string {
  if (!dir || dir === '.') return name;
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`;
}

export function parentRemote(dir: string): string {
  const t = dir.replace(/\/+$/, '');
  if (t === '') return '/';
  const i = t.lastIndexOf('/');
  if (i < 0) return '.';
  return i === 0 ? '/' : t.slice(0, i);
}

export function baseName(path: string): string {
  const t = path.replace(/[/\\]+$/, '');
  const i = Math.max(t.lastIndexOf('/'), t.lastIndexOf('\\'));
  return i < 0 ? t : t.slice(i + 1);
}

/**
 * A name from a remote listing that stays one entry when joined to a folder: not empty,
 * "." or "..", and without "/" or a control character (C0, DEL, C1). A backslash is an
 * ordinary character of a POSIX name.
 */
export function isPlainEntryName(name: string): boolean {
  if (name === '' || name === '.' || name === '..') return false;
  return !/[\/\u0000-\u001f\u007f-\u009f]/.test(name);
}

/**
 * The local path of a listed name inside the chosen folder, or null when the name
 * could lead elsewhere: a server chooses these names, and a download must land in the
 * folder the user picked.
 */
export function joinLocal(dir: string, name: string): string | null {
  const sep = dir.includes('\\') && !dir.includes('/') ? '\\' : '/';
  // In a folder written with backslashes a backslash in the name would be a separator.
  if (!isPlainEntryName(name) || (sep === '\\' && name.includes('\\'))) return null;
  return dir.endsWith(sep) ? dir + name : dir + sep + name;
}
