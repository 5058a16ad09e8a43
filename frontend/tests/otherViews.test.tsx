import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { getState, resetState, setState } from '../src/app/store';
import { emptyAnalysis, type CheckMetadata } from '../src/ipc/model';
import { ConfirmHost } from '../src/ui/confirm';
import { ReachabilityView } from '../src/views/ReachabilityView';
import { SavedResultsView } from '../src/views/SavedResultsView';
import { MigrationPanel } from '../src/settings/MigrationPanel';
import { FakeShell } from './fakeShell';
import { pair } from './fixtures';

const meta = (tenant: string, ts: string): CheckMetadata => ({ tenant_id: tenant, project_name: `proj-${tenant}`, region: 'kr1', cloud_type: 'public', timestamp: ts, console_url: '', app_version: '2.0' });

describe('saved results', () => {
  beforeEach(() => resetState());

  it('shows the command’s own failure when the listing is not available', async () => {
    new FakeShell().install();
    render(<SavedResultsView />);
    expect(await screen.findByText('NOT_BUILT: command list_saved_checks is not built yet')).toBeTruthy();
  });

  it('loads a saved result as the current analysis', async () => {
    const result = { ...emptyAnalysis(), connectivity: [pair({})] };
    const s = new FakeShell({
      list_saved_checks: () => [{ filepath: '/d/results/public_kr1_t1.json', metadata: meta('t1', '2025-03-04T05:06:07.123456700+00:00') }],
      load_saved_result: () => ({ metadata: meta('t1', 'x'), result }),
    }).install();
    setState({ aliases: { t1: '운영망' } });
    render(<SavedResultsView />);
    const row = (await screen.findByText('운영망')).closest('tr')!;
    fireEvent.click(within(row).getByRole('button', { name: '불러오기' }));
    await waitFor(() => expect(getState().page).toBe('analysis'));
    expect(s.callsOf('load_saved_result')).toEqual([{ filepath: '/d/results/public_kr1_t1.json' }]);
    expect(getState().analysis).toMatchObject({ origin: 'saved', result });
  });

  it('deletes after confirmation and lists again', async () => {
    let list = [{ filepath: 'a.json', metadata: meta('t1', '2025') }];
    const s = new FakeShell({
      list_saved_checks: () => list,
      delete_saved_result: () => { list = []; return true; },
    }).install();
    render(<><SavedResultsView /><ConfirmHost /></>);
    fireEvent.click(await screen.findByRole('button', { name: '삭제' }));
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: '삭제' }));
    expect(await screen.findByText('저장된 결과가 없습니다. 스캔이 끝나면 결과가 자동으로 저장됩니다.')).toBeTruthy();
    expect(s.callsOf('delete_saved_result')).toEqual([{ filepath: 'a.json' }]);
  });

  it('saving the current analysis reports the back end’s refusal', async () => {
    new FakeShell({ list_saved_checks: () => [], save_current_analysis: () => { throw 'Authentication session is missing. Please run scan first.'; } }).install();
    setState({ analysis: { metadata: null, result: emptyAnalysis(), origin: 'saved' } });
    render(<SavedResultsView />);
    fireEvent.click(await screen.findByRole('button', { name: '현재 분석 저장' }));
    expect(await screen.findByText('Authentication session is missing. Please run scan first.')).toBeTruthy();
  });
});

describe('reachability check', () => {
  beforeEach(() => resetState());

  it('validates before asking and shows both directions', async () => {
    const s = new FakeShell({
      check_reachability: () => JSON.stringify([
        pair({ source_instance: 'web', target_instance: 'db', status: 'BLOCKED', issues: ['SG \'db\' ingress에 10.0.0.1 (TCP/5432) 허용 규칙 없음'] }),
        pair({ source_instance: 'db', target_instance: 'web', status: 'FULL' }),
      ]),
    }).install();
    render(<ReachabilityView />);
    fireEvent.click(screen.getByRole('button', { name: '확인' }));
    expect(await screen.findByText('출발지 인스턴스 이름이나 주소를 입력하세요.')).toBeTruthy();
    expect(s.callsOf('check_reachability')).toHaveLength(0);
    fireEvent.change(screen.getByLabelText('출발지'), { target: { value: 'web' } });
    fireEvent.change(screen.getByLabelText('대상'), { target: { value: 'db' } });
    fireEvent.change(screen.getByLabelText('프로토콜'), { target: { value: 'tcp' } });
    fireEvent.change(screen.getByLabelText('포트'), { target: { value: '5432' } });
    fireEvent.click(screen.getByRole('button', { name: '확인' }));
    expect(await screen.findByText("SG 'db' ingress에 10.0.0.1 (TCP/5432) 허용 규칙 없음")).toBeTruthy();
    expect(screen.getByText('역방향')).toBeTruthy();
    expect(s.callsOf('check_reachability')).toEqual([{ source: 'web', target: 'db', protocol: 'tcp', port: 5432 }]);
  });

  it('shows the back end’s words when neither side is known', async () => {
    const msg = "소스 'a', 대상 'b' 모두 프로젝트 인스턴스에서 찾을 수 없습니다. 최소 한쪽은 프로젝트 인스턴스여야 합니다.";
    new FakeShell({ check_reachability: () => { throw msg; } }).install();
    render(<ReachabilityView />);
    fireEvent.change(screen.getByLabelText('출발지'), { target: { value: 'a' } });
    fireEvent.change(screen.getByLabelText('대상'), { target: { value: 'b' } });
    fireEvent.click(screen.getByRole('button', { name: '확인' }));
    expect(await screen.findByText(msg)).toBeTruthy();
  });
});

describe('migration', () => {
  it('exports with a chosen path, the password and the whole local storage', async () => {
    localStorage.setItem('screensaverMode', 'matrix');
    const s = new FakeShell({
      'shell:dialog|save': () => '/home/u/backup',
      export_migration: () => ({ path: '/home/u/backup.hvm', portableFiles: 2, protectedFiles: 3, sourceBytes: 2048, warnings: ['심볼릭 링크는 제외했습니다: notes'] }),
    }).install();
    render(<MigrationPanel />);
    const card = screen.getByRole('heading', { name: '데이터 내보내기' }).closest('section')!;
    fireEvent.click(within(card).getByRole('button', { name: '찾아보기…' }));
    await waitFor(() => expect((within(card).getByLabelText('저장할 파일') as HTMLInputElement).value).toBe('/home/u/backup'));
    fireEvent.change(within(card).getByLabelText('비밀번호 (10자 이상)'), { target: { value: 'short' } });
    fireEvent.change(within(card).getByLabelText('비밀번호 확인'), { target: { value: 'short' } });
    fireEvent.click(within(card).getByRole('button', { name: '내보내기' }));
    expect(await within(card).findByText('이관 비밀번호는 10자 이상이어야 합니다.')).toBeTruthy();
    expect(s.callsOf('export_migration')).toHaveLength(0);
    fireEvent.change(within(card).getByLabelText('비밀번호 (10자 이상)'), { target: { value: 'long enough pw' } });
    fireEvent.change(within(card).getByLabelText('비밀번호 확인'), { target: { value: 'long enough pw' } });
    fireEvent.click(within(card).getByRole('button', { name: '내보내기' }));
    expect(await within(card).findByText('/home/u/backup.hvm')).toBeTruthy();
    expect(within(card).getByText('심볼릭 링크는 제외했습니다: notes')).toBeTruthy();
    expect(s.callsOf('export_migration')).toEqual([{ path: '/home/u/backup', password: 'long enough pw', localStorage: { screensaverMode: 'matrix' } }]);
  });

  it('imports and puts the source PC’s page settings back', async () => {
    new FakeShell({
      import_migration: () => ({
        localStorage: { screensaverTimeout: '120', connectorDeviceId: 'other' }, portableFiles: 1, protectedFiles: 4,
        backupPath: '/home/u/.tidewell/.migration-backups/20250304-050607', sourceHostname: 'old-pc', sourceUsername: 'kim',
        exportedAt: '2025-03-04T05:06:07Z', warnings: ['저장 키 파일은 가져오지 않았습니다: storage-key.dpapi'],
      }),
    }).install();
    render(<MigrationPanel />);
    const card = screen.getByRole('heading', { name: '데이터 가져오기' }).closest('section')!;
    fireEvent.change(within(card).getByLabelText('이관 파일'), { target: { value: '/home/u/backup.hvm' } });
    fireEvent.change(within(card).getByLabelText('비밀번호'), { target: { value: '0123456789' } });
    fireEvent.click(within(card).getByRole('button', { name: '가져오기' }));
    expect(await within(card).findByText('/home/u/.tidewell/.migration-backups/20250304-050607')).toBeTruthy();
    expect(within(card).getByText('저장 키 파일은 가져오지 않았습니다: storage-key.dpapi')).toBeTruthy();
    expect(localStorage.getItem('screensaverTimeout')).toBe('120');
    expect(localStorage.getItem('connectorDeviceId')).toBeNull();
  });

  it('shows a wrong password as the back end words it', async () => {
    new FakeShell({ import_migration: () => { throw '비밀번호가 틀렸거나 이관 파일이 손상되었습니다.'; } }).install();
    render(<MigrationPanel />);
    const card = screen.getByRole('heading', { name: '데이터 가져오기' }).closest('section')!;
    fireEvent.change(within(card).getByLabelText('이관 파일'), { target: { value: '/x.hvm' } });
    fireEvent.change(within(card).getByLabelText('비밀번호'), { target: { value: '0123456789' } });
    fireEvent.click(within(card).getByRole('button', { name: '가져오기' }));
    expect(await within(card).findByText('비밀번호가 틀렸거나 이관 파일이 손상되었습니다.')).toBeTruthy();
  });
});
