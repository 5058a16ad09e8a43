import { useMemo, useState } from 'react';
import type { ExternalAccess } from '../../ipc/model';
import { INTERNET_ACCESS_LABELS } from '../../analysis/status';
import { VirtualTable, type Column } from '../../ui/VirtualTable';
import { textFilter } from './textFilter';

export const accessClass = (a: string) => (a === 'IN/OUT' ? 'acc-inout' : a === 'OUT' ? 'acc-out' : a === 'NONE' ? 'acc-none' : 'acc-unknown');

const COLUMNS: Column<ExternalAccess>[] = [
  { key: 'name', title: '인스턴스', width: 'minmax(140px, 1fr)', render: (r) => r.instance_name },
  { key: 'acc', title: '인터넷 접근', width: '120px', render: (r) => <span className={`access ${accessClass(r.internet_access)}`}>{INTERNET_ACCESS_LABELS[r.internet_access] ?? r.internet_access}</span> },
  { key: 'fip', title: 'Floating IP', width: '140px', render: (r) => r.floating_ip ?? '' },
  { key: 'nat', title: 'NAT 게이트웨이', width: 'minmax(140px, 1fr)', render: (r) => r.nat_gateway ?? '' },
  { key: 'igw', title: '인터넷 게이트웨이', width: 'minmax(140px, 1fr)', render: (r) => r.internet_gateway ?? '' },
];

export function ExternalTab({ rows }: { rows: ExternalAccess[] }) {
  const [text, setText] = useState('');
  const [access, setAccess] = useState('');
  const shown = useMemo(
    () => textFilter(rows, text, (r) => [r.instance_name, r.instance_id, r.floating_ip, r.nat_gateway, r.internet_gateway]).filter((r) => !access || r.internet_access === access),
    [rows, text, access],
  );
  return (
    <div>
      <div className="filter-bar">
        <input type="search" aria-label="인스턴스 검색" placeholder="인스턴스, IP, 게이트웨이로 검색" value={text} onChange={(e) => setText(e.target.value)} />
        <select aria-label="접근 종류" value={access} onChange={(e) => setAccess(e.target.value)}>
          <option value="">전체</option>
          {Object.entries(INTERNET_ACCESS_LABELS).map(([k, v]) => <option key={k} value={k}>{k} — {v}</option>)}
        </select>
        <span className="muted">{shown.length} / {rows.length}</span>
      </div>
      <VirtualTable label="인터넷 접근" columns={COLUMNS} count={shown.length} rowAt={(i) => shown[i]} rowKey={(r, i) => r.instance_id + i} empty="인터넷 접근 결과가 없습니다." />
    </div>
  );
}
