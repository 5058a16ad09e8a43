// What the assistant page still needs before it can answer, said before the first
// message: the gateway that answers chats, and the OpenAI key the server diagnostics use.
import type { OpenClawStatus } from '../ipc/commands';

export interface SetupBackend {
  gatewayStatus(): Promise<OpenClawStatus>;
  aiKeys(): Promise<Record<string, string>>;
}

export interface SetupNeeds {
  /** the gateway's own text when chats cannot be answered, else null */
  gateway: string | null;
  /** true when no OpenAI key is saved (an OPENAI_API_KEY in the environment still serves) */
  aiKey: boolean;
  /** a check that itself failed, as its text */
  failed: string[];
}

const OPENAI_KEY_NAMES = ['OpenAI', 'OpenAI_api_key'];

export async function setupNeeds(b: SetupBackend): Promise<SetupNeeds> {
  const failed: string[] = [];
  const [status, keys] = await Promise.all([
    b.gatewayStatus().catch((e: unknown) => {
      failed.push(e instanceof Error ? e.message : String(e));
      return null;
    }),
    b.aiKeys().catch((e: unknown) => {
      failed.push(e instanceof Error ? e.message : String(e));
      return null;
    }),
  ]);
  return {
    gateway: status && !status.available ? status.message || '게이트웨이에 연결되어 있지 않습니다.' : null,
    aiKey: keys !== null && !OPENAI_KEY_NAMES.some((k) => (keys[k] ?? '').trim() !== ''),
    failed,
  };
}
