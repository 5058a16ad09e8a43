import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { AssistantView } from '../src/assistant/AssistantView';
import { BridgePins } from '../src/assistant/bridgePins';
import { chatBackend, ChatTurn, TurnError } from '../src/assistant/chatStream';
import { checkAnswerCommands, verdictNotes, verdictView, type CheckBackend } from '../src/assistant/commandCheck';
import { questionContent, turnMessages, type ChatEntry } from '../src/assistant/chatRecord';
import { mergeProgress, preflightBackend, readPreflightAnswer, runPreflight, BAD_ANSWER, type PhaseProgress } from '../src/diagnostics/preflights';
import type { CommandSafety } from '../src/ipc/commands';
import { addSession, resetSessions } from '../src/ssh/sessions';
import { FakeShell } from './fakeShell';

type Script = (s: FakeShell, chatId: string) => Promise<unknown> | unknown;

function turnWith(script: Script) {
  const s = new FakeShell().install();
  s.handlers.ai_chat_stream = (a) => script(s, String(a.chatId));
  s.handlers.ai_chat_abort = () => null;
  const seen: string[] = [];
  const t = new ChatTurn(chatBackend, 'c1', [{ role: 'user', content: 'q' }], (text) => seen.push(text));
  return { s, t, seen };
}

describe('a streamed turn', () => {
  const cases: { name: string; script: Script; text?: string; error?: string; partial?: string }[] = [
    {
      name: 'joins the pieces in their order and ends with the command',
      script: (s, id) => { s.emit(`ai-chunk-${id}`, '안녕'); s.emit(`ai-chunk-${id}`, '하세요'); s.emit(`ai-done-${id}`, null); return null; },
      text: '안녕하세요',
    },
    {
      name: 'ends without a done event when the command resolves (a request error the back end only logs)',
      script: (s, id) => { s.emit(`ai-chunk-${id}`, 'part'); return null; },
      text: 'part',
    },
    {
      name: 'fails with the error event’s text and keeps what had arrived',
      script: (s, id) => { s.emit(`ai-chunk-${id}`, 'half'); s.emit(`ai-error-${id}`, 'API error [500]: boom'); throw 'API error [500]: boom (command)'; },
      error: 'API error [500]: boom', partial: 'half',
    },
    {
      name: 'fails with the command’s text when no event came (gateway not connected)',
      script: () => { throw 'Gateway에 연결되어 있지 않습니다. Settings → Gateway에서 연결해 주세요.'; },
      error: 'Gateway에 연결되어 있지 않습니다. Settings → Gateway에서 연결해 주세요.', partial: '',
    },
    {
      name: 'fails on an error event even when the command resolves',
      script: (s, id) => { s.emit(`ai-error-${id}`, 'OpenClaw did not return any assistant content.'); return null; },
      error: 'OpenClaw did not return any assistant content.', partial: '',
    },
    {
      name: 'ignores pieces of another chat and pieces that are not text',
      script: (s, id) => { s.emit('ai-chunk-other', 'x'); s.emit(`ai-chunk-${id}`, 7); s.emit(`ai-chunk-${id}`, 'ok'); return null; },
      text: 'ok',
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { t } = turnWith(c.script);
      if (c.error === undefined) {
        expect(await t.done).toEqual({ text: c.text, aborted: false });
      } else {
        const e = await t.done.then(() => null, (x: unknown) => x);
        expect(e).toBeInstanceOf(TurnError);
        expect((e as TurnError).message).toBe(c.error);
        expect((e as TurnError).partial).toBe(c.partial);
      }
    });
  }

  it('listens before it asks and stops listening when the turn is over', async () => {
    let listening = 0;
    const { s, t, seen } = turnWith((sh, id) => { listening = sh.listenerCount(`ai-chunk-${id}`); sh.emit(`ai-chunk-${id}`, 'a'); return null; });
    await t.done;
    expect(listening).toBe(1);
    expect(s.listenerCount('ai-chunk-c1') + s.listenerCount('ai-error-c1') + s.listenerCount('ai-done-c1')).toBe(0);
    s.emit('ai-chunk-c1', 'late');
    expect(t.current).toBe('a');
    expect(seen).toEqual(['a']);
  });

  it('an abort asks the back end once and ends with the text so far, not as a failure', async () => {
    let finish: () => void = () => {};
    const { s, t } = turnWith((sh, id) => {
      sh.emit(`ai-chunk-${id}`, '부분');
      return new Promise((resolve) => { finish = () => { sh.emit(`ai-done-${id}`, null); resolve(null); }; });
    });
    await waitFor(() => expect(t.current).toBe('부분'));
    await t.abort();
    await t.abort();
    expect(s.callsOf('ai_chat_abort')).toEqual([{ chatId: 'c1' }]);
    finish();
    expect(await t.done).toEqual({ text: '부분', aborted: true });
  });
});

describe('bridge pins around AI flows', () => {
  function pins(fail: { pin?: boolean } = {}) {
    const calls: string[] = [];
    const logged: string[] = [];
    const p = new BridgePins({
      pin: async () => { calls.push('pin'); if (fail.pin) throw 'NOT_BUILT: command pin_openclaw_bridge_sessions is not built yet'; },
      unpin: async () => { calls.push('unpin'); },
    }, (m) => logged.push(m));
    return { p, calls, logged };
  }
  const gate = () => { let open: () => void = () => {}; const done = new Promise<void>((r) => { open = r; }); return { open, done }; };

  it('overlapping flows pin once and unpin only after the last one ends', async () => {
    const { p, calls } = pins();
    const a = gate();
    const b = gate();
    const first = p.around(() => a.done);
    const second = p.around(() => b.done);
    await p.settled();
    a.open();
    await first;
    await p.settled();
    expect(calls).toEqual(['pin']);
    b.open();
    await second;
    await p.settled();
    expect(calls).toEqual(['pin', 'unpin']);
  });

  it('a failing flow still unpins, and a failing pin does not stop the flow', async () => {
    const { p, calls, logged } = pins({ pin: true });
    await expect(p.around(async () => { throw new Error('flow failed'); })).rejects.toThrow('flow failed');
    expect(await p.around(async () => 'ran')).toBe('ran');
    await p.settled();
    expect(calls).toEqual(['pin', 'unpin', 'pin', 'unpin']);
    expect(logged[0]).toContain('NOT_BUILT');
    expect(p.activeFlows).toBe(0);
  });
});

describe('commands in an answer', () => {
  const verdict = (level: string, extra: Partial<CommandSafety> = {}): CommandSafety => ({ level, reason: '', readOnly: false, styleIssue: null, ...extra });
  const cases: { level: string; label: string; tone: string }[] = [
    { level: 'safe', label: '안전', tone: 'ok' },
    { level: 'confirm', label: '확인 필요', tone: 'warn' },
    { level: 'blocked', label: '차단', tone: 'danger' },
    { level: 'dangerous', label: '알 수 없음 (dangerous)', tone: 'unknown' },
  ];
  for (const c of cases) {
    it(`shows the level ${c.level} as ${c.label}`, () => {
      expect(verdictView({ command: 'x', verdict: verdict(c.level), error: null })).toEqual({ label: c.label, tone: c.tone });
    });
  }

  it('checks each extracted command; a check that fails is shown unchecked, never safe', async () => {
    const backend: CheckBackend = {
      extract: async () => ['df -h', 'rm -rf /var/log', 'weird'],
      check: async (c) => {
        if (c === 'weird') throw 'check failed';
        return c === 'df -h' ? verdict('safe', { readOnly: true }) : verdict('blocked', { reason: 'recursive delete' });
      },
    };
    const checked = await checkAnswerCommands(backend, 'answer');
    expect(checked.map((c) => [c.command, verdictView(c).label, verdictNotes(c)])).toEqual([
      ['df -h', '안전', ['읽기 전용']],
      ['rm -rf /var/log', '차단', ['recursive delete', '변경 가능']],
      ['weird', '확인 못 함', ['check failed']],
    ]);
  });
});

describe('turn messages', () => {
  it('puts the host’s memory first and leaves out failed answers', () => {
    const entries: ChatEntry[] = [
      { role: 'user', text: 'q1', at: 1 },
      { role: 'assistant', text: '', error: 'boom', at: 2 },
      { role: 'user', text: 'q2', content: [{ type: 'text', text: 'q2 with file' }], at: 3 },
      { role: 'assistant', text: 'partial', aborted: true, at: 4 },
    ];
    expect(turnMessages(entries, { host: 'web', note: '  nginx on 8080 ' })).toEqual([
      { role: 'system', content: '서버 메모 (web):\nnginx on 8080' },
      { role: 'user', content: 'q1' },
      { role: 'user', content: [{ type: 'text', text: 'q2 with file' }] },
      { role: 'assistant', content: 'partial' },
    ]);
    expect(turnMessages(entries.slice(0, 1), { host: 'web', note: ' ' })).toEqual([{ role: 'user', content: 'q1' }]);
  });

  it('sends text attachments inline and images as image parts', () => {
    expect(questionContent('why?', [{ name: 'a.log', type: 'text', mime: 'text/plain', content: 'ERR 1' }])).toBe('why?\n\n[첨부 파일: a.log]\nERR 1');
    expect(questionContent('see', [{ name: 'p.png', type: 'image', mime: 'image/png', content: 'iVBO' }])).toEqual([
      { type: 'text', text: 'see' },
      { type: 'image_url', image_url: { url: 'data:image/png;base64,iVBO' } },
    ]);
  });
});

describe('preflight progress', () => {
  const ev = (phase: string, current = 0, total = 0, detail = `${phase} ${current}`) => ({ phase, detail, current, total });
  const cases: { name: string; events: unknown[]; want: Omit<PhaseProgress, 'updates'>[] }[] = [
    {
      name: 'a stage that comes back after another is a new step',
      events: [ev('plan'), ev('exec', 0, 3), ev('exec', 3, 3), ev('decision'), ev('followup'), ev('exec', 0, 2), ev('render')],
      want: [ev('plan'), ev('exec', 3, 3), ev('decision'), ev('followup'), ev('exec', 0, 2), ev('render')],
    },
    {
      name: 'probe counts that arrive out of order never go back',
      events: [ev('exec', 0, 4), ev('exec', 2, 4), ev('exec', 1, 4), ev('exec', 3, 4)],
      want: [ev('exec', 3, 4)],
    },
    {
      name: 'malformed events are ignored',
      events: [null, 'plan', { detail: 'no phase' }, ev('collect', 1, 2), { phase: 'collect', current: -5, total: 'x' }],
      want: [ev('collect', 1, 2)],
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const steps = c.events.reduce<PhaseProgress[]>(mergeProgress, []);
      expect(steps.map(({ updates: _, ...s }) => s)).toEqual(c.want);
    });
  }
});

describe('preflight answers', () => {
  const metrics = { probeCount: 3, successfulProbes: 2, followupProbes: 1, elapsedMs: 900 };
  it('reads the analysis’s diagnosis, its fallback and the shared result record', () => {
    expect(readPreflightAnswer({ kind: 'success', answerMarkdown: '## 결론', factsheetMarkdown: 'facts', metrics })).toMatchObject({
      kind: 'diagnosis', answer: '## 결론', factsheet: 'facts', metrics: [{ key: 'probeCount', value: 3 }, { key: 'successfulProbes', value: 2 }, { key: 'followupProbes', value: 1 }, { key: 'elapsedMs', value: 900 }],
    });
    expect(readPreflightAnswer(JSON.stringify({ kind: 'fallback', reason: 'no plan', metrics }))).toMatchObject({ kind: 'fallback', reason: 'no plan', answer: null });
    const result = {
      factsheetMarkdown: 'F', probeCount: 2, successfulProbes: 1, elapsedMs: 5, planElapsedMs: 0, execElapsedMs: 4,
      executedCommands: ['uptime', 'df -h'], nonEmptyOutputProbes: 1, novelEvidenceBytes: 10,
      failedProbeHints: [{ target: 'web', command: 'df -h', failureType: 'timeout' }], storeKey: 'web',
    };
    expect(readPreflightAnswer(result)).toMatchObject({
      kind: 'evidence', factsheet: 'F', executedCommands: ['uptime', 'df -h'],
      failedProbes: [{ target: 'web', command: 'df -h', failureType: 'timeout' }], storeKey: 'web',
    });
  });

  it('refuses answers of neither shape', () => {
    for (const bad of [null, [], 'null', { kind: 'success' }, { factsheetMarkdown: 'F' }]) expect(() => readPreflightAnswer(bad)).toThrow(BAD_ANSWER);
  });

  it('passes the back end’s failure on unchanged and stops listening after the run', async () => {
    const s = new FakeShell().install();
    const seen: PhaseProgress[][] = [];
    const failed = await runPreflight(preflightBackend, 'run_think_preflight', 'q', [], (p) => seen.push(p)).then(() => null, (e: Error) => e.message);
    expect(failed).toBe('NOT_BUILT: command run_think_preflight is not built yet');
    s.handlers.run_v3c_analysis = () => {
      s.emit('v3a-preflight-progress', { phase: 'plan', detail: 'Probe plan 생성 중...', current: 0, total: 0 });
      return { kind: 'fallback', reason: 'r', metrics: {} };
    };
    const r = await runPreflight(preflightBackend, 'run_v3c_analysis', 'q', [], (p) => seen.push(p));
    expect(r.kind).toBe('fallback');
    expect(s.listenerCount('v3a-preflight-progress')).toBe(0);
    expect(seen.map((p) => p.map((x) => x.phase))).toEqual([['plan']]);
  });
});

describe('the assistant view', () => {
  beforeEach(() => resetSessions());

  it('streams an answer, lists its commands with their verdicts, keeps the chat and pins the bridge around the turn', async () => {
    const s = new FakeShell({
      list_ai_chats: () => [],
      load_ai_memory: () => '',
      pin_openclaw_bridge_sessions: () => null,
      unpin_openclaw_bridge_sessions: () => null,
      extract_commands_from_text: () => ['df -h', 'rm -rf /tmp/x'],
      check_command_safety: (a) => (a.command === 'df -h'
        ? { level: 'safe', reason: '', readOnly: true, styleIssue: null }
        : { level: 'confirm', reason: 'deletes files', readOnly: false, styleIssue: null }),
      save_ai_chat: () => null,
    }).install();
    let release: () => void = () => {};
    s.handlers.ai_chat_stream = (a) => {
      const id = String(a.chatId);
      s.emit(`ai-chunk-${id}`, '디스크를 보려면 `df -h`');
      return new Promise((resolve) => { release = () => { s.emit(`ai-chunk-${id}`, ' 를 실행하세요.'); s.emit(`ai-done-${id}`, null); resolve(null); }; });
    };
    render(<AssistantView />);
    fireEvent.change(within(screen.getByRole('form', { name: '질문 보내기' })).getByLabelText('질문'), { target: { value: '디스크가 찼나요?' } });
    fireEvent.click(screen.getByRole('button', { name: '보내기' }));
    expect(await screen.findByText('디스크를 보려면 `df -h`')).toBeTruthy();
    expect(screen.getByRole('button', { name: '중지' })).toBeTruthy();
    release();
    const list = await screen.findByRole('list', { name: '제안된 명령' });
    expect(within(list).getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      '안전df -h읽기 전용',
      '확인 필요rm -rf /tmp/xdeletes files · 변경 가능',
    ]);
    await waitFor(() => expect(s.callsOf('save_ai_chat')).toHaveLength(1));
    expect(s.callsOf('ai_chat_stream')[0]).toMatchObject({ model: 'openclaw', messages: [{ role: 'user', content: '디스크가 찼나요?' }] });
    const saved = s.callsOf('save_ai_chat')[0].chat as { title: string; messages: ChatEntry[] };
    expect(saved.title).toBe('디스크가 찼나요?');
    expect(saved.messages.map((m) => [m.role, m.text])).toEqual([['user', '디스크가 찼나요?'], ['assistant', '디스크를 보려면 `df -h` 를 실행하세요.']]);
    const order = s.calls.map((c) => c.cmd).filter((c) => ['pin_openclaw_bridge_sessions', 'ai_chat_stream', 'unpin_openclaw_bridge_sessions'].includes(c));
    expect(order).toEqual(['pin_openclaw_bridge_sessions', 'ai_chat_stream', 'unpin_openclaw_bridge_sessions']);
  });

  it('runs a diagnosis on the picked servers, shows its stages and its report', async () => {
    addSession({ id: 'ssh-1', label: 'web', host: '10.0.0.5', user: 'ops', viaJump: false, status: 'connected', phase: '', error: null, exitStatus: null, detachedTo: null, startedAt: 0 });
    const s = new FakeShell({ list_ai_chats: () => [], load_ai_memory: () => '', pin_openclaw_bridge_sessions: () => null, unpin_openclaw_bridge_sessions: () => null }).install();
    s.handlers.run_v3c_analysis = () => {
      s.emit('v3a-preflight-progress', { phase: 'plan', detail: 'Probe plan 생성 중...', current: 0, total: 0 });
      s.emit('v3a-preflight-progress', { phase: 'exec', detail: '서버 조회 중... (0/2 명령)', current: 0, total: 2 });
      return { kind: 'success', answerMarkdown: '## 결론\n정상입니다.', factsheetMarkdown: '## web (10.0.0.5)', metrics: { probeCount: 2 } };
    };
    render(<AssistantView />);
    const form = screen.getByRole('form', { name: '서버 진단' });
    fireEvent.change(within(form).getByLabelText('진단 질문'), { target: { value: '메모리는?' } });
    fireEvent.click(within(form).getByRole('checkbox'));
    fireEvent.click(within(form).getByRole('button', { name: '진단 실행' }));
    expect(await screen.findByText(/정상입니다/)).toBeTruthy();
    expect(s.callsOf('run_v3c_analysis')).toEqual([{ question: '메모리는?', sessions: [{ sessionId: 'ssh-1', instanceName: 'web', connectedHost: '10.0.0.5', user: 'ops' }] }]);
    expect(within(screen.getByRole('list', { name: '진단 진행' })).getAllByRole('listitem').map((l) => l.textContent)).toEqual([
      '계획 Probe plan 생성 중...', '실행 서버 조회 중... (0/2 명령)',
    ]);
  });
});

describe('history and memory in the assistant view', () => {
  beforeEach(() => resetSessions());

  it('reopens a stored chat with the entries it can read, and sends the server’s memory note with the next turn', async () => {
    addSession({ id: 'ssh-1', label: 'web', host: '10.0.0.5', user: 'ops', viaJump: false, status: 'connected', phase: '', error: null, exitStatus: null, detachedTo: null, startedAt: 0 });
    const stored = {
      id: 'chat-old', title: '지난 대화', host: '10.0.0.5', created_at: 1, updated_at: 2,
      messages: [{ role: 'user', text: '이전 질문', at: 1 }, { role: 'tool', text: 'x' }, 'garbage', { role: 'assistant', text: '이전 답변', at: 2 }],
    };
    const s = new FakeShell({
      list_ai_chats: () => [{ id: 'chat-old', title: '지난 대화', host: '10.0.0.5', created_at: 1, updated_at: 2 }],
      load_ai_chat: () => stored,
      load_ai_memory: (a) => (a.host === '10.0.0.5' ? 'nginx는 8080에서 돕니다' : ''),
      save_ai_memory: () => null,
      pin_openclaw_bridge_sessions: () => null,
      unpin_openclaw_bridge_sessions: () => null,
      extract_commands_from_text: () => [],
      save_ai_chat: () => null,
    }).install();
    s.handlers.ai_chat_stream = (a) => { s.emit(`ai-chunk-${String(a.chatId)}`, '새 답변'); return null; };
    render(<AssistantView />);
    fireEvent.click(await screen.findByRole('button', { name: '지난 대화' }));
    const log = await screen.findByRole('list', { name: '대화' });
    await within(log).findByText('이전 답변');
    expect(within(log).getAllByRole('listitem').map((l) => l.textContent)).toEqual(['이전 질문', '이전 답변']);
    const note = await screen.findByLabelText('서버 메모');
    await waitFor(() => expect(note).toHaveProperty('value', 'nginx는 8080에서 돕니다'));
    fireEvent.change(note, { target: { value: 'nginx는 8081로 옮겼습니다' } });
    fireEvent.click(screen.getByRole('button', { name: '메모 저장' }));
    await screen.findByText('메모를 저장했습니다.');
    expect(s.callsOf('save_ai_memory')).toEqual([{ host: '10.0.0.5', content: 'nginx는 8081로 옮겼습니다' }]);
    fireEvent.change(within(screen.getByRole('form', { name: '질문 보내기' })).getByLabelText('질문'), { target: { value: '포트는?' } });
    fireEvent.click(screen.getByRole('button', { name: '보내기' }));
    await within(log).findByText('새 답변');
    expect(s.callsOf('ai_chat_stream')[0]).toMatchObject({
      chatId: 'chat-old',
      messages: [
        { role: 'system', content: '서버 메모 (10.0.0.5):\nnginx는 8081로 옮겼습니다' },
        { role: 'user', content: '이전 질문' },
        { role: 'assistant', content: '이전 답변' },
        { role: 'user', content: '포트는?' },
      ],
    });
    await waitFor(() => expect(s.callsOf('save_ai_chat')).toHaveLength(1));
    expect((s.callsOf('save_ai_chat')[0].chat as { id: string; title: string }).title).toBe('지난 대화');
  });
});
