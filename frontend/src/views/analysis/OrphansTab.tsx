import { useMemo, useState } from 'react';
import type { OrphanResource } from '../../ipc/model';
import { VirtualTable, type Column } from '../../ui/VirtualTable';
import { textFilter } from './textFilter';

export const ORPHAN_TYPE_LABELS: Record<string, string> = {
  'Floating IP': 'Floating IP',
  'Network Interface': '네트워크 인터페이스',
  'Security Group': '보안 그룹',
};

const COLUMNS: Column<OrphanResource>[] = [
  { key: 'type', title: '종류', width: '160px', render: (r) => ORPHAN_TYPE_LABELS[r.resource_type] ?? r.resource_type },
  { key: 'id', title: 'ID', width: 'minmax(200px, 1fr)', render: (r) => r.resource_id },
  { key: 'sub', title: '소유', width: '160px', render: (r) => r.sub_type },
  { key: 'detail', title: '내용', width: 'minmax(200px, 2fr)', render: (r) => r.detail },
];

export function OrphansTab({ rows }: { rows: OrphanResource[] }) {
  const [type, setType] = useState('');
  const [text, setText] = useState('');
  const types = useMemo(() => [...new Set(rows.map((r) => r.resource_type))], [rows]);
  const shown = useMemo(() => textFilter(rows, text, (r) => [r.resource_id, r.detail, r.sub_type]).filter((r) => !type || r.resource_type === type), [rows, type, text]);
  return (
    <div>
      <div className="filter-bar">
        <input type="search" aria-label="리소스 검색" placeholder="ID나 내용으로 검색" value={text} onChange={(e) => setText(e.target.value)} />
        <div className="chips" role="group" aria-label="리소스 종류">
          <button type="button" className={`chip ${type === '' ? 'on' : ''}`} aria-pressed={type === ''} onClick={() => setType('')}>전체 {rows.length}</button>
          {types.map((t) => (
            <button key={t} type="button" className={`chip ${type === t ? 'on' : ''}`} aria-pressed={type === t} onClick={() => setType(t)}>
              {ORPHAN_TYPE_LABELS[t] ?? t} {rows.filter((r) => r.resource_type === t).length}
            </button>
          ))}
        </div>
      </div>
      <VirtualTable label="미사용 리소스" columns={COLUMNS} count={shown.length} rowAt={(i) => shown[i]} rowKey={(r, i) => r.resource_id + i} empty="미사용 리소스가 없습니다." />
    </div>
  );
}
