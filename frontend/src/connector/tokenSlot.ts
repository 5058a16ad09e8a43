// The gateway connector's token lives in the encrypted store; older versions kept it in
// local storage. The slot is settled once per page load and users of the token wait for it.
import { KEY_LEGACY_CONNECTOR_TOKEN, readSetting, removeSetting } from '../storage/localSettings';

export interface TokenBackend {
  load(): Promise<string>;
  save(token: string): Promise<null>;
}

export class ConnectorTokenSlot {
  private token = '';
  private listeners = new Set<(t: string) => void>();
  readonly ready: Promise<void>;

  constructor(private backend: TokenBackend) {
    this.ready = this.settle();
  }

  private async settle(): Promise<void> {
    const legacy = readSetting(KEY_LEGACY_CONNECTOR_TOKEN);
    try {
      if (legacy) {
        if (!this.token) this.put(legacy);
        await this.backend.save(legacy);
        removeSetting(KEY_LEGACY_CONNECTOR_TOKEN);
        return;
      }
      const stored = await this.backend.load();
      if (!this.token && typeof stored === 'string') this.put(stored);
    } catch {
      /* an unreadable slot leaves the page without a token */
    }
  }

  /** The token for its users, once the slot has settled. */
  async get(): Promise<string> {
    await this.ready;
    return this.token;
  }

  get value(): string {
    return this.token;
  }

  subscribe(fn: (t: string) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  /**
   * The operator entered a token: it takes effect at once and the store follows. A store
   * failure leaves the token in use for this page; its text is answered for display.
   */
  async set(token: string): Promise<string | null> {
    this.put(token);
    try {
      await this.backend.save(token);
      removeSetting(KEY_LEGACY_CONNECTOR_TOKEN);
      return null;
    } catch (e) {
      return e instanceof Error ? e.message : String(e);
    }
  }

  private put(t: string) {
    this.token = t;
    for (const l of this.listeners) l(t);
  }
}
