// What the operator sees of an agent's arguments: secret-looking members masked, as the
// back end masks what goes back to agents.
const SECRET_PARTS = ['password', 'passwd', 'passphrase', 'keycontent', 'privatekey', 'secret', 'apikey', 'authorization', 'cookie'];

export function isSecretKey(key: string): boolean {
  const k = key.replace(/[-_]/g, '').toLowerCase();
  return SECRET_PARTS.some((p) => k.includes(p)) || (k.length > 4 && k.endsWith('token')) || k === 'accesskey' || k === 'pwd';
}

export function maskSecrets(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(maskSecrets);
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value as Record<string, unknown>).map(([k, v]) => [k, isSecretKey(k) ? '[REDACTED]' : maskSecrets(v)]));
  }
  return value;
}

/** The arguments as the operator reads them, shortened past `limit` characters. */
export function argumentsText(value: unknown, limit = 2000): string {
  const text = JSON.stringify(maskSecrets(value), null, 2) ?? 'null';
  return text.length > limit ? `${text.slice(0, limit)}…` : text;
}
