import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { DiagnosticsPanel } from '../src/diagnostics/DiagnosticsPanel';
import type { SessionTarget } from '../src/ipc/commands';
import { FakeShell } from './fakeShell';

const web: SessionTarget = { sessionId: 'ssh-1', instanceName: 'web', connectedHost: '10.0.0.5', user: 'ops' };

// The shared result record as the preflights answer it.
function evidence(factsheet: string, executed: string[], hints: { target: string; command: string; failureType: string }[], storeKey: string) {
  return {
    factsheetMarkdown: factsheet, probeCount: executed.length, successfulProbes: executed.length - hints.length, elapsedMs: 10,
    planElapsedMs: 2, execElapsedMs: 8, executedCommands: executed, nonEmptyOutputProbes: 1, novelEvidenceBytes: 40,
    failedProbeHints: hints, storeKey,
  };
}

function shell() {
  return new FakeShell({ pin_openclaw_bridge_sessions: () => null, unpin_openclaw_bridge_sessions: () => null }).install();
}

async function firstRun(s: FakeShell, command: string, question: string) {
  render(<DiagnosticsPanel targets={[web]} />);
  const form = screen.getByRole('form', { name: '서버 진단' });
  fireEvent.change(within(form).getByLabelText('진단 방식'), { target: { value: command } });
  fireEvent.change(within(form).getByLabelText('진단 질문'), { target: { value: question } });
  fireEvent.click(within(form).getByRole('checkbox'));
  fireEvent.click(within(form).getByRole('button', { name: '진단 실행' }));
  await screen.findByLabelText('진단 보고서');
  expect(s.callsOf(command)).toEqual([{ question, sessions: [web] }]);
}

function askFollowUp(missing: string) {
  const form = screen.getByRole('form', { name: '추가 조사 요청' });
  fireEvent.change(within(form).getByLabelText('부족한 정보'), { target: { value: missing } });
  fireEvent.click(within(form).getByRole('button', { name: '추가 조사 실행' }));
}

describe('supplementary rounds in the diagnostics panel', () => {
  it('follows a stored run with rounds on what is missing, each passing what the rounds so far ran and found nothing for', async () => {
    const s = shell();
    s.handlers.run_deterministic_preflight = () => evidence(
      '[FactSheet] uptime', ['[web] uptime', '[web] df -h'], [{ target: 'web', command: 'df -h', failureType: 'TIMEOUT' }], 'web',
    );
    await firstRun(s, 'run_deterministic_preflight', '디스크가 찼나요?');
    const follow = screen.getByLabelText('추가 조사');
    // The question field changes after the run; the rounds keep the run's own question.
    fireEvent.change(within(screen.getByRole('form', { name: '서버 진단' })).getByLabelText('진단 질문'), { target: { value: '다른 질문' } });

    let finish: (v: unknown) => void = () => {};
    s.handlers.run_supplementary_preflight = () => {
      s.emit('v3a-preflight-progress', { phase: 'plan', detail: '추가 조사 명령어 생성 중...', current: 0, total: 0 });
      s.emit('v3a-preflight-progress', { phase: 'exec', detail: '추가 조사 중... (0/2 명령)', current: 0, total: 2 });
      return new Promise((resolve) => { finish = resolve; });
    };
    askFollowUp(' inode 사용량 ');
    const progress = await within(follow).findByRole('list', { name: '추가 조사 진행' });
    await waitFor(() => expect(within(progress).getAllByRole('listitem').map((l) => l.textContent)).toEqual([
      '계획 추가 조사 명령어 생성 중...', '실행 추가 조사 중... (0/2 명령)',
    ]));
    // One run at a time: the progress event names no run.
    expect((within(follow).getByRole('button', { name: '추가 조사 중…' }) as HTMLButtonElement).disabled).toBe(true);
    expect((within(screen.getByRole('form', { name: '서버 진단' })).getByRole('button', { name: '진단 실행' }) as HTMLButtonElement).disabled).toBe(true);
    finish(evidence('[Supplementary FactSheet] df -i', ['[web] df -i', '[web] uptime'], [{ target: 'web', command: 'df -i', failureType: 'PERMISSION_DENIED' }], 'web'));

    const round1 = await within(follow).findByLabelText('추가 조사 1 보고서');
    expect(within(round1).getByText('[Supplementary FactSheet] df -i')).toBeTruthy();
    expect(within(follow).getByText('부족한 정보: inode 사용량')).toBeTruthy();
    const [sent1] = s.callsOf('run_supplementary_preflight');
    expect(sent1).toEqual({
      question: '디스크가 찼나요?', missingInfo: 'inode 사용량', sessions: [web],
      previouslyExecuted: ['[web] uptime', '[web] df -h'],
      failedProbeHintsJson: expect.any(String), storeKey: 'web',
    });
    expect(JSON.parse(String(sent1.failedProbeHintsJson))).toEqual([{ target: 'web', command: 'df -h', failureType: 'TIMEOUT' }]);

    // A second round: every command of both rounds counts as run, the hints are the latest round's.
    s.handlers.run_supplementary_preflight = () => evidence('[Supplementary FactSheet] mounts', ['[web] mount'], [], 'web');
    askFollowUp('마운트 옵션');
    expect(await within(follow).findByLabelText('추가 조사 2 보고서')).toBeTruthy();
    const sent2 = s.callsOf('run_supplementary_preflight')[1];
    expect(sent2.previouslyExecuted).toEqual(['[web] uptime', '[web] df -h', '[web] df -i']);
    expect(JSON.parse(String(sent2.failedProbeHintsJson))).toEqual([{ target: 'web', command: 'df -i', failureType: 'PERMISSION_DENIED' }]);
    // Each round pins the bridge's sessions around its run.
    const pins = s.calls.map((c) => c.cmd).filter((c) => c.endsWith('_openclaw_bridge_sessions'));
    expect(pins).toEqual(Array(3).fill(['pin_openclaw_bridge_sessions', 'unpin_openclaw_bridge_sessions']).flat());
  });

  const noStore: { name: string; command: string; answer: unknown }[] = [
    { name: 'a diagnosis', command: 'run_v3c_analysis', answer: { kind: 'success', answerMarkdown: '## 결론', factsheetMarkdown: 'F', metrics: {} } },
    { name: 'a fallback', command: 'run_v3c_analysis', answer: { kind: 'fallback', reason: 'no plan', metrics: {} } },
    { name: 'a result without a store', command: 'run_v3a_preflight', answer: evidence('F', ['uptime'], [], '') },
  ];
  for (const c of noStore) {
    it(`offers no round after ${c.name}`, async () => {
      const s = shell();
      s.handlers[c.command] = () => c.answer;
      await firstRun(s, c.command, 'q');
      expect(screen.queryByRole('form', { name: '추가 조사 요청' })).toBeNull();
    });
  }

  it('shows a failed round in the back end’s words, keeps what came before, and a new run starts afresh', async () => {
    const s = shell();
    s.handlers.run_deterministic_preflight = () => evidence('[FactSheet] first', ['[web] uptime'], [], 'web');
    await firstRun(s, 'run_deterministic_preflight', '메모리는?');
    s.handlers.run_supplementary_preflight = () => { throw '27B returned empty supplementary probe plan (all commands already executed)'; };
    askFollowUp('swap 사용량');
    const follow = screen.getByLabelText('추가 조사');
    expect((await within(follow).findByRole('alert')).textContent).toBe('27B returned empty supplementary probe plan (all commands already executed)');
    expect(screen.getByText('[FactSheet] first')).toBeTruthy();
    // The text stays for another try.
    expect((within(follow).getByLabelText('부족한 정보') as HTMLTextAreaElement).value).toBe('swap 사용량');

    s.handlers.run_supplementary_preflight = () => evidence('[Supplementary FactSheet] swap', ['[web] free -m'], [], 'web');
    askFollowUp('swap 사용량');
    await within(follow).findByLabelText('추가 조사 1 보고서');
    expect(within(follow).queryByRole('alert')).toBeNull();

    s.handlers.run_deterministic_preflight = () => evidence('[FactSheet] second', ['[web] uptime'], [], 'web');
    fireEvent.click(within(screen.getByRole('form', { name: '서버 진단' })).getByRole('button', { name: '진단 실행' }));
    await screen.findByText('[FactSheet] second');
    expect(screen.queryByLabelText('추가 조사 1 보고서')).toBeNull();
  });
});
