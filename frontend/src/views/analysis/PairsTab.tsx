import { useDeferredValue, useEffect, useMemo, useState } from 'react';
import type { ConnCheckResult } from '../../ipc/model';
import { ALL_STATUSES, DEFAULT_QUERY, type PairFilterResult, type PairQuery } from '../../analysis/pairIndex';
import { CHECK_TYPE_LABELS, CONNECTIVITY_STATUS_ORDER, statusInfo } from '../../analysis/status';
import { usePairFilter } from '../../analysis/usePairFilter';
import { VirtualTable, type Column } from '../../ui/VirtualTable';
import { PairDetail, StatusBadge } from './PairDetail';

const COLUMNS: Column<ConnCheckResult>[] = [
  { key: 'status', title: '상태', width: '110px', render: (r) => <StatusBadge status={r.status} /> },
  { key: 'src', title: '출발지', width: 'minmax(120px, 1fr)', render: (r) => r.source_instance },
  { key: 'sip', title: '출발 IP', width: '130px', render: (r) => r.source_ip },
  { key: 'dst', title: '대상', width: 'minmax(120px, 1fr)', render: (r) => r.target_instance },
  { key: 'dip', title: '대상 IP', width: '130px', render: (r) => r.target_ip },
  { key: 'kind', title: '종류', width: '90px', render: (r) => CHECK_TYPE_LABELS[r.check_type] ?? r.check_type },
  { key: 'issues', title: '문제', width: '60px', render: (r) => (r.issues.length ? String(r.issues.length) : '') },
];

export function PairsTab({ pairs }: { pairs: ConnCheckResult[] }) {
  const [text, setText] = useState('');
  const [statuses, setStatuses] = useState(ALL_STATUSES);
  const [onlyWithIssues, setOnlyWithIssues] = useState(false);
  const [checkType, setCheckType] = useState('');
  const deferredText = useDeferredValue(text);
  const [debounced, setDebounced] = useState('');
  useEffect(() => {
    const h = setTimeout(() => setDebounced(deferredText), 120);
    return () => clearTimeout(h);
  }, [deferredText]);
  const query: PairQuery = useMemo(
    () => ({ ...DEFAULT_QUERY, text: debounced, statuses, onlyWithIssues, checkType }),
    [debounced, statuses, onlyWithIssues, checkType],
  );
  const { result, pending } = usePairFilter(pairs, query);
  // A selection belongs to the filter result it was made in; a new result clears it.
  const [selection, setSelection] = useState<{ of: PairFilterResult | null; at: number } | null>(null);
  const selected = selection && selection.of === result ? selection.at : null;
  const setSelected = (at: number) => setSelection({ of: result, at });

  const indices = result?.indices;
  const count = indices ? indices.length : 0;
  const toggle = (code: number) => setStatuses((m) => m ^ (1 << code));
  const selectedPair = selected !== null && indices ? pairs[indices[selected]] : null;

  return (
    <div className="pairs">
      <div className="filter-bar">
        <input
          type="search"
          aria-label="인스턴스 검색"
          placeholder="이름이나 IP로 검색 (src:웹 dst:db)"
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
        <div className="chips" role="group" aria-label="상태 필터">
          {CONNECTIVITY_STATUS_ORDER.map((s) => {
            const info = statusInfo(s);
            const on = (statuses & (1 << info.code)) !== 0;
            return (
              <button key={s} type="button" aria-pressed={on} className={`chip ${info.className} ${on ? 'on' : ''}`} onClick={() => toggle(info.code)}>
                {s} <span className="count">{result ? result.counts[info.code].toLocaleString('ko-KR') : '…'}</span>
              </button>
            );
          })}
          <button type="button" className="chip" onClick={() => setStatuses(ALL_STATUSES)}>전체</button>
        </div>
        <select aria-label="검사 종류" value={checkType} onChange={(e) => setCheckType(e.target.value)}>
          <option value="">모든 종류</option>
          {Object.entries(CHECK_TYPE_LABELS).map(([k, v]) => <option key={k} value={k}>{v}</option>)}
        </select>
        <label className="check"><input type="checkbox" checked={onlyWithIssues} onChange={(e) => setOnlyWithIssues(e.target.checked)} /> 문제 있는 쌍만</label>
        <span className="muted" aria-live="polite">{pending ? '필터 적용 중…' : `${count.toLocaleString('ko-KR')} / ${pairs.length.toLocaleString('ko-KR')}쌍`}</span>
      </div>
      <div className="master-detail">
        <VirtualTable
          label="인스턴스 쌍"
          columns={COLUMNS}
          count={count}
          rowAt={(i) => pairs[indices![i]]}
          rowKey={(_, i) => indices![i]}
          selected={selected}
          onSelect={setSelected}
          rowClass={(r) => statusInfo(r.status).className}
          empty={pending ? '필터 적용 중…' : pairs.length ? '조건에 맞는 쌍이 없습니다.' : '연결성 결과가 없습니다.'}
        />
        {selectedPair ? <PairDetail pair={selectedPair} /> : <p className="muted detail-hint">쌍을 고르면 경로 추적과 문제, 권장 조치를 봅니다.</p>}
      </div>
    </div>
  );
}
