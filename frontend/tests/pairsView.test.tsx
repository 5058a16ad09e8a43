import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { INDEX_CHUNK } from '../src/analysis/pairIndex';
import { pair } from './fixtures';
import { PairsTab } from '../src/views/analysis/PairsTab';
import { PAIRS } from './fixtures';

const rowsShown = () => within(screen.getByRole('table', { name: '인스턴스 쌍' })).queryAllByRole('row').slice(1);
const sourceCells = () => rowsShown().map((r) => within(r).getAllByRole('cell')[1].textContent);

describe('pair table', () => {
  it('lists every pair with its status colour and per-status counts', () => {
    render(<PairsTab pairs={PAIRS} />);
    expect(rowsShown()).toHaveLength(6);
    expect(rowsShown()[2].className).toContain('st-blocked');
    const chips = screen.getByRole('group', { name: '상태 필터' });
    expect(within(chips).getByRole('button', { name: /^FULL/ }).textContent).toBe('FULL 2');
    expect(within(chips).getByRole('button', { name: /^ISOLATED/ }).textContent).toBe('ISOLATED 1');
  });

  it('filters by search text once typing pauses, and by status chips', async () => {
    vi.useFakeTimers();
    try {
      render(<PairsTab pairs={PAIRS} />);
      fireEvent.change(screen.getByRole('searchbox', { name: '인스턴스 검색' }), { target: { value: 'src:web' } });
      expect(rowsShown()).toHaveLength(6);
      await act(async () => { await vi.advanceTimersByTimeAsync(200); });
      expect(sourceCells()).toEqual(['web-1', 'web-1']);
      fireEvent.click(screen.getByRole('button', { name: /^FULL/ }));
      expect(sourceCells()).toEqual(['web-1']);
      expect(screen.getByText('1 / 6쌍')).toBeTruthy();
      fireEvent.click(screen.getByRole('button', { name: '전체' }));
      expect(sourceCells()).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it('narrows to pairs with issues and to one kind of check', () => {
    render(<PairsTab pairs={PAIRS} />);
    fireEvent.click(screen.getByRole('checkbox', { name: '문제 있는 쌍만' }));
    expect(sourceCells()).toEqual(['web-1', 'db-1', 'Batch']);
    fireEvent.click(screen.getByRole('checkbox', { name: '문제 있는 쌍만' }));
    fireEvent.change(screen.getByRole('combobox', { name: '검사 종류' }), { target: { value: 'inbound' } });
    expect(sourceCells()).toEqual(['[External] 8.8.8.8']);
  });

  it('shows a pair’s trace, issues and recommendations', () => {
    render(<PairsTab pairs={PAIRS} />);
    fireEvent.click(rowsShown()[1]);
    const detail = screen.getByRole('article', { name: '연결 상세' });
    expect(within(detail).getByText('라우팅: 확인')).toBeTruthy();
    expect(within(detail).getByText('SG 차단')).toBeTruthy();
    expect(within(detail).getByText('SG 규칙 추가')).toBeTruthy();
    expect(within(detail).getByText('PARTIAL')).toBeTruthy();
  });

  it('indexes a large list in the background and then renders only the rows in view', async () => {
    const n = INDEX_CHUNK + 5000;
    const rows = Array.from({ length: n }, (_, i) => pair({ source_instance: `vm-${i}` }));
    render(<PairsTab pairs={rows} />);
    expect(screen.getByText('필터 적용 중…', { selector: '.muted' })).toBeTruthy();
    expect(await screen.findByText(`${n.toLocaleString()} / ${n.toLocaleString()}쌍`)).toBeTruthy();
    const shown = rowsShown().length;
    expect(shown).toBeGreaterThan(0);
    expect(shown).toBeLessThan(100);
  });

  it('says when nothing matches', () => {
    render(<PairsTab pairs={[]} />);
    expect(screen.getByText('연결성 결과가 없습니다.')).toBeTruthy();
  });
});
