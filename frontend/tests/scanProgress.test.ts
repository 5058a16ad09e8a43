// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { idleProgress, progressEvent, progressReducer, stageOf, type ProgressAction } from '../src/scan/progress';
import { stageClass } from '../src/views/ScanPanel';

const msg = (text: string): ProgressAction => ({ type: 'message', text, at: 0 });
const play = (...actions: ProgressAction[]) => actions.reduce(progressReducer, idleProgress);

describe('scan progress', () => {
  it('names the event after the tenant id exactly', () => {
    expect(progressEvent('ab:c')).toBe('scan-progress:ab:c');
  });

  it.each([
    ['Authenticating...', 'signin'],
    ['리소스 병렬 수집 중...', 'collect'],
    ['LB Member 수집 중...', 'collect'],
    ['전체 수집 완료 (12.3s)', 'collect'],
    ['Analyzing connectivity...', 'analyze'],
    ['Saving result...', 'save'],
    ['Scan completed.', 'done'],
    ['Refreshing LB resources...', 'refresh'],
    ['Connectivity refresh completed.', 'refresh'],
    ['Edge 브라우저 실행 중...', 'sync'],
    ['피어링 동기화 완료: 3개', 'sync'],
    ['NAT GW 수집 실패 (skip): 503', null],
  ])('%s → %s', (text, stage) => {
    expect(stageOf(text)).toBe(stage);
  });

  it('follows a whole scan, marking skipped collectors as warnings', () => {
    const s = play({ type: 'start' }, msg('Authenticating...'), msg('리소스 병렬 수집 중...'), msg('피어링 수집 실패 (skip): 403'),
      msg('Analyzing connectivity...'), msg('Saving result...'), msg('Scan completed.'), { type: 'finished' });
    expect(s.running).toBe(false);
    expect(s.stage).toBe('done');
    expect(s.lines.filter((l) => l.warning).map((l) => l.text)).toEqual(['피어링 수집 실패 (skip): 403']);
  });

  it('keeps an unknown collector text in the collection stage', () => {
    expect(play({ type: 'start' }, msg('Authenticating...'), msg('인스턴스 120개')).stage).toBe('collect');
  });

  it('keeps the failure text as the back end words it and the last stage reached', () => {
    const s = play({ type: 'start' }, msg('Authenticating...'), { type: 'failed', error: '인증 실패: [401] Unauthorized' });
    expect(s).toMatchObject({ running: false, stage: 'signin', error: '인증 실패: [401] Unauthorized' });
  });

  it('ignores what arrives after the page stopped listening', () => {
    const s = play({ type: 'start' }, msg('Authenticating...'), { type: 'detach' }, msg('Analyzing connectivity...'), { type: 'failed', error: 'late' });
    expect(s).toMatchObject({ running: false, detached: true, error: null, stage: 'signin' });
    expect(s.lines).toHaveLength(1);
  });

  it('starts a new run afresh', () => {
    const s = play({ type: 'start' }, msg('Authenticating...'), { type: 'failed', error: 'x' }, { type: 'start' });
    expect(s).toEqual({ ...idleProgress, running: true });
  });
});

describe('scan stage marks', () => {
  it.each([
    // index, reached, running, error, class
    [0, 2, false, null, 'done'],
    [2, 2, true, null, 'active'],
    [2, 2, false, null, 'done'],
    [2, 2, false, '인증 실패: [401 Unauthorized]', 'failed'],
    [3, 2, false, '인증 실패: [401 Unauthorized]', ''],
  ])('stage %i of reached %i (running %s, error %s) → %s', (index, reached, running, error, cls) => {
    expect(stageClass(index, reached, { running, error })).toBe(cls);
  });
});
