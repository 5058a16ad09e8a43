// The AI assistant: chats with the gateway's agent streamed as they are written, kept in
// the chat history; a memory note per server; attached documents; the commands an answer
// proposes with their safety verdicts; and the server diagnostics.
import { useEffect, useMemo, useRef, useState } from 'react';
import { errorText, invoke, openDialog } from '../ipc/client';
import type { ChatMeta, SessionTarget, WebSearchResult } from '../ipc/commands';
import { openPage } from '../app/store';
import { DiagnosticsPanel } from '../diagnostics/DiagnosticsPanel';
import { useSessions } from '../ssh/sessions';
import { ErrorText, ExplainedText, Field, newId, Section, useAction, useLoad } from '../ui/common';
import { bridgePins } from './bridgePins';
import { setupNeeds, type SetupBackend } from './setup';
import { chatBackend, ChatTurn, TurnError } from './chatStream';
import { checkAnswerCommands, checkBackend, verdictNotes, verdictView, type CheckedCommand } from './commandCheck';
import { attachmentOf, fromChatData, questionContent, titleOf, toChatData, turnMessages, type Attachment, type Chat, type ChatEntry } from './chatRecord';

// "openclaw" is the gateway's own model, streamed as it is written; an agent of the gateway
// answers whole when it is done.
export const CHAT_MODELS: { model: string; label: string }[] = [
  { model: 'openclaw', label: '게이트웨이 모델 (실시간 답변)' },
  { model: 'openclaw:main', label: '게이트웨이 에이전트 main' },
];

const TONE_CLASS = { ok: 'st-full', warn: 'st-partial', danger: 'st-blocked', unknown: 'st-unknown' } as const;

function CommandList({ commands }: { commands: CheckedCommand[] }) {
  if (!commands.length) return null;
  return (
    <ul className="answer-commands" aria-label="제안된 명령">
      {commands.map((c) => {
        const v = verdictView(c);
        return (
          <li key={c.command}>
            <span className={`status ${TONE_CLASS[v.tone]}`}>{v.label}</span>
            <code>{c.command}</code>
            <span className="muted">{verdictNotes(c).join(' · ')}</span>
          </li>
        );
      })}
    </ul>
  );
}

function EntryView({ e, streaming }: { e: ChatEntry; streaming?: boolean }) {
  return (
    <li className={`chat-entry chat-${e.role}`} aria-label={e.role === 'user' ? '질문' : '답변'}>
      {e.attachments?.length ? <div className="muted">첨부: {e.attachments.map((a) => a.name).join(', ')}</div> : null}
      <div className="chat-text">{e.text}{streaming ? <span className="spinner"> ▍</span> : null}</div>
      {e.aborted ? <div className="muted">(중단됨)</div> : null}
      {e.error ? <p className="error" role="alert"><ExplainedText text={e.error} /></p> : null}
      {e.commands ? <CommandList commands={e.commands} /> : null}
    </li>
  );
}

const setupBackend: SetupBackend = {
  gatewayStatus: () => invoke('get_openclaw_status'),
  aiKeys: () => invoke('load_all_ai_keys'),
};

/** Before the first message: what is missing for answers and for the diagnostics, and where to set it. */
function SetupHint() {
  const needs = useLoad(() => setupNeeds(setupBackend));
  const n = needs.value;
  if (!n || (!n.gateway && !n.aiKey && !n.failed.length)) return null;
  return (
    <div className="setup-hint" role="status" aria-label="시작하기 전에">
      <strong>시작하기 전에</strong>
      <ul>
        {n.gateway ? (
          <li>
            답변은 게이트웨이가 합니다. <ExplainedText text={n.gateway} />
            <button type="button" onClick={() => openPage('gateway')}>게이트웨이 페이지 열기</button>
          </li>
        ) : null}
        {n.aiKey ? (
          <li>
            서버 진단에는 OpenAI API 키가 필요합니다. 설정 → "AI 키"에서 저장해 주세요. (환경 변수 OPENAI_API_KEY가 있으면 그 값을 씁니다.)
            <button type="button" onClick={() => openPage('settings', 'ai')}>AI 키 설정 열기</button>
          </li>
        ) : null}
        {n.failed.map((f, i) => <li key={i} className="error"><ExplainedText text={f} /></li>)}
      </ul>
    </div>
  );
}

/** The web search among the assistant's tools: results can be put into the question. */
function WebSearch({ onUse }: { onUse: (text: string) => void }) {
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<WebSearchResult[] | null>(null);
  const search = useAction(async () => {
    setResults(null);
    setResults(await invoke('web_search', { query: query.trim() }));
  });
  return (
    <Section title="웹 검색">
      <form className="search-form" aria-label="웹 검색" onSubmit={(e) => { e.preventDefault(); if (query.trim()) void search.run(); }}>
        <input aria-label="검색어" value={query} onChange={(e) => setQuery(e.target.value)} />
        <button type="submit" disabled={search.busy || !query.trim()}>{search.busy ? '검색 중…' : '검색'}</button>
      </form>
      <ErrorText error={search.error} />
      {results ? (
        <ul className="search-results" aria-label="웹 검색 결과">
          {results.length === 0 ? <li className="muted">찾은 결과가 없습니다.</li> : null}
          {results.map((r) => (
            <li key={r.url}>
              <strong>{r.title}</strong> <span className="muted">{r.url}</span>
              {r.snippet ? <div className="search-snippet">{r.snippet}</div> : null}
              <button type="button" onClick={() => onUse(webResultText(r))}>질문에 넣기</button>
            </li>
          ))}
        </ul>
      ) : null}
    </Section>
  );
}

/** A search result as a passage of the question. */
export function webResultText(r: WebSearchResult): string {
  return `참고: ${r.title} (${r.url})${r.snippet ? `\n${r.snippet}` : ''}`;
}

function newChat(host: string): Chat {
  const now = Date.now();
  return { id: `chat-${newId()}`, title: '새 대화', host, createdAt: now, updatedAt: now, entries: [] };
}

export function AssistantView() {
  const { sessions } = useSessions();
  const targets: SessionTarget[] = useMemo(
    () => sessions.filter((s) => s.status === 'connected').map((s) => ({ sessionId: s.id, instanceName: s.label, connectedHost: s.host, user: s.user ?? '' })),
    [sessions],
  );
  const history = useLoad(() => invoke('list_ai_chats'));
  const [host, setHost] = useState('');
  const [chat, setChat] = useState<Chat>(() => newChat(''));
  const [question, setQuestion] = useState('');
  const [model, setModel] = useState(CHAT_MODELS[0].model);
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [streamText, setStreamText] = useState<string | null>(null);
  const turn = useRef<ChatTurn | null>(null);
  const [memory, setMemory] = useState('');
  const [memoryNote, setMemoryNote] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setMemoryNote(null);
    if (!host) {
      setMemory('');
      return;
    }
    invoke('load_ai_memory', { host }).then((m) => live && setMemory(m), () => live && setMemory(''));
    return () => {
      live = false;
    };
  }, [host]);

  const saveMemory = useAction(async () => {
    await invoke('save_ai_memory', { host, content: memory });
    setMemoryNote('메모를 저장했습니다.');
  });

  const attach = useAction(async () => {
    const path = await openDialog({ title: '첨부할 파일' });
    if (!path) return;
    const parsed = await invoke('parse_file', { path });
    setAttachments((a) => [...a, attachmentOf(parsed)]);
  });

  const open = useAction(async (meta: ChatMeta) => {
    if (turn.current) return;
    const c = fromChatData(await invoke('load_ai_chat', { id: meta.id }));
    setChat(c);
    setHost(c.host);
  });

  const remove = useAction(async (meta: ChatMeta) => {
    await invoke('delete_ai_chat', { id: meta.id });
    if (chat.id === meta.id) setChat(newChat(host));
    await history.reload();
  });

  const send = useAction(async () => {
    const text = question.trim();
    if (!text || turn.current) return;
    const asked: ChatEntry = {
      role: 'user', text, at: Date.now(),
      ...(attachments.length ? { attachments: attachments.map((a) => ({ name: a.name, type: a.type })), content: questionContent(text, attachments) } : {}),
    };
    const entries = [...chat.entries, asked];
    const title = chat.entries.length ? chat.title : titleOf(text);
    setChat({ ...chat, title, host, entries });
    setQuestion('');
    setAttachments([]);
    setStreamText('');
    const messages = turnMessages(entries, host ? { host, note: memory } : null);
    const answer: ChatEntry = { role: 'assistant', text: '', at: 0 };
    await bridgePins.around(async () => {
      const t = new ChatTurn(chatBackend, chat.id, messages, setStreamText, model);
      turn.current = t;
      try {
        const r = await t.done;
        answer.text = r.text;
        if (r.aborted) answer.aborted = true;
      } catch (e) {
        answer.text = e instanceof TurnError ? e.partial : '';
        answer.error = errorText(e);
      } finally {
        turn.current = null;
      }
    });
    answer.at = Date.now();
    if (answer.text) {
      try {
        answer.commands = await checkAnswerCommands(checkBackend, answer.text);
      } catch (e) {
        answer.commands = [];
        answer.error ??= `명령을 확인하지 못했습니다: ${errorText(e)}`;
      }
    }
    const done: Chat = { ...chat, title, host, entries: [...entries, answer], updatedAt: Date.now() };
    setStreamText(null);
    setChat(done);
    await invoke('save_ai_chat', { chat: toChatData(done) });
    await history.reload();
  });

  const streaming = streamText !== null;
  return (
    <div className="page assistant-page">
      <div className="assistant-layout">
        <Section title="대화 기록" actions={<button type="button" disabled={streaming} onClick={() => setChat(newChat(host))}>새 대화</button>}>
          <ul className="chat-list" aria-label="대화 기록">
            {(history.value ?? []).map((m) => (
              <li key={m.id} className={m.id === chat.id ? 'on' : ''}>
                <button type="button" className="inline chat-title" title={m.title} disabled={streaming} onClick={() => void open.run(m)}>{m.title}</button>
                <button type="button" className="inline" aria-label={`${m.title} 삭제`} disabled={streaming} onClick={() => void remove.run(m)}>✕</button>
              </li>
            ))}
          </ul>
          {history.value && !history.value.length ? <p className="muted">저장된 대화가 없습니다.</p> : null}
          <ErrorText error={history.error ?? open.error ?? remove.error} />
        </Section>
        <div className="stack">
          <Section title="AI 어시스턴트">
            <div className="form-grid">
              <Field label="모델">
                <select value={model} disabled={streaming} onChange={(e) => setModel(e.target.value)}>
                  {CHAT_MODELS.map((m) => <option key={m.model} value={m.model}>{m.label}</option>)}
                </select>
              </Field>
              <Field label="대상 서버">
                <select value={host} onChange={(e) => setHost(e.target.value)}>
                  <option value="">없음</option>
                  {[...new Set(targets.map((t) => t.connectedHost))].map((h) => <option key={h} value={h}>{h}</option>)}
                  {host && !targets.some((t) => t.connectedHost === host) ? <option value={host}>{host}</option> : null}
                </select>
              </Field>
              {host ? (
                <Field label="서버 메모" hint="이 서버에 대해 어시스턴트가 기억할 내용">
                  <textarea rows={3} value={memory} onChange={(e) => setMemory(e.target.value)} />
                </Field>
              ) : null}
              {host ? <div className="form-actions"><button type="button" onClick={() => void saveMemory.run()} disabled={saveMemory.busy}>메모 저장</button></div> : null}
            </div>
            {memoryNote ? <p className="notice" role="status">{memoryNote}</p> : null}
            <ErrorText error={saveMemory.error} />
            {!chat.entries.length && !streaming ? <SetupHint /> : null}
            <ol className="chat-log" aria-label="대화">
              {chat.entries.map((e, i) => <EntryView key={i} e={e} />)}
              {streaming ? <EntryView e={{ role: 'assistant', text: streamText, at: 0 }} streaming /> : null}
            </ol>
            <form className="composer" aria-label="질문 보내기" onSubmit={(e) => { e.preventDefault(); void send.run(); }}>
              <Field label="질문"><textarea rows={3} value={question} onChange={(e) => setQuestion(e.target.value)} /></Field>
              {attachments.length ? (
                <ul className="chips" aria-label="첨부 파일">
                  {attachments.map((a, i) => (
                    <li key={i} className="chip on">{a.name} <button type="button" className="inline" aria-label={`${a.name} 빼기`} onClick={() => setAttachments((x) => x.filter((_, j) => j !== i))}>✕</button></li>
                  ))}
                </ul>
              ) : null}
              <div className="form-actions">
                <button type="button" onClick={() => void attach.run()} disabled={attach.busy || streaming}>파일 첨부</button>
                {streaming ? (
                  <button type="button" onClick={() => void turn.current?.abort()}>중지</button>
                ) : (
                  <button type="submit" className="primary" disabled={!question.trim()}>보내기</button>
                )}
              </div>
            </form>
            <ErrorText error={attach.error ?? send.error} />
          </Section>
          <WebSearch onUse={(t) => setQuestion((q) => (q.trim() ? `${q.trimEnd()}\n\n${t}` : t))} />
          <DiagnosticsPanel targets={targets} />
        </div>
      </div>
    </div>
  );
}
