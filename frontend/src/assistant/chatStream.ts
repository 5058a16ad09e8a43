// One assistant turn through the gateway: the answer arrives as the events
// "ai-chunk-<chatId>" (a piece of text), "ai-done-<chatId>" and "ai-error-<chatId>" while
// `ai_chat_stream` runs, and the command settles when the turn is over. The listeners are
// in place before the command is sent, so no piece is missed; the turn's outcome is
// decided by the command, which the shell answers after the events it emitted before.
import { errorText, invoke, listen, type Unlisten } from '../ipc/client';
import type { ChatMessagePayload } from '../ipc/commands';

export interface TurnResult {
  text: string;
  /** the operator stopped the turn; `text` is what had arrived */
  aborted: boolean;
}

export class TurnError extends Error {
  constructor(message: string, readonly partial: string) {
    super(message);
    this.name = 'TurnError';
  }
}

export interface ChatBackend {
  stream(chatId: string, messages: ChatMessagePayload[], model?: string): Promise<unknown>;
  abort(chatId: string): Promise<unknown>;
  listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
}

export const chatBackend: ChatBackend = {
  stream: (chatId, messages, model) => invoke('ai_chat_stream', model ? { chatId, messages, model } : { chatId, messages }),
  abort: (chatId) => invoke('ai_chat_abort', { chatId }),
  listen,
};

/** A running turn: its text so far, its end, and the operator's stop. */
export class ChatTurn {
  private text = '';
  private abortAsked = false;
  private errorEvent: string | null = null;
  readonly done: Promise<TurnResult>;

  constructor(
    private backend: ChatBackend,
    readonly chatId: string,
    messages: ChatMessagePayload[],
    private onText: (text: string) => void,
    model?: string,
  ) {
    this.done = this.run(messages, model);
  }

  get current(): string {
    return this.text;
  }

  /** Asks the back end to stop the turn; the turn then ends with the text it has. */
  async abort(): Promise<void> {
    if (this.abortAsked) return;
    this.abortAsked = true;
    await this.backend.abort(this.chatId).catch(() => {});
  }

  private async run(messages: ChatMessagePayload[], model?: string): Promise<TurnResult> {
    const stops: Unlisten[] = [];
    let settled = false;
    try {
      stops.push(await this.backend.listen<unknown>(`ai-chunk-${this.chatId}`, (piece) => {
        if (settled || typeof piece !== 'string' || !piece) return;
        this.text += piece;
        this.onText(this.text);
      }));
      stops.push(await this.backend.listen<unknown>(`ai-error-${this.chatId}`, (message) => {
        if (!settled) this.errorEvent = typeof message === 'string' ? message : errorText(message);
      }));
      stops.push(await this.backend.listen<unknown>(`ai-done-${this.chatId}`, () => {}));
      try {
        await this.backend.stream(this.chatId, messages, model);
      } catch (e) {
        throw new TurnError(this.errorEvent ?? errorText(e), this.text);
      }
      if (this.errorEvent !== null && !this.abortAsked) throw new TurnError(this.errorEvent, this.text);
      return { text: this.text, aborted: this.abortAsked };
    } finally {
      settled = true;
      stops.forEach((s) => s());
    }
  }
}
