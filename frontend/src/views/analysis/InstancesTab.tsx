import { useMemo, useState } from 'react';
import type { InstanceDetail, InstanceVolume } from '../../ipc/commands';
import type { Instance } from '../../ipc/model';
import { errorText, invoke } from '../../ipc/client';
import { ErrorText } from '../../ui/common';
import { VirtualTable, type Column } from '../../ui/VirtualTable';
import { textFilter } from './textFilter';

export function privateIps(inst: Pick<Instance, 'addresses'>): string[] {
  const out: string[] = [];
  for (const list of Object.values(inst.addresses ?? {})) for (const a of list) if (a['OS-EXT-IPS:type'] === 'fixed' && a.addr) out.push(a.addr);
  return out;
}

export function publicIps(inst: Pick<Instance, 'addresses'>): string[] {
  const out: string[] = [];
  for (const list of Object.values(inst.addresses ?? {})) for (const a of list) if (a['OS-EXT-IPS:type'] === 'floating' && a.addr) out.push(a.addr);
  return out;
}

const COLUMNS: Column<Instance>[] = [
  { key: 'name', title: '이름', width: 'minmax(140px, 1fr)', render: (r) => r.name },
  { key: 'status', title: '상태', width: '90px', render: (r) => r.status },
  { key: 'ip', title: '사설 IP', width: '150px', render: (r) => privateIps(r).join(', ') },
  { key: 'fip', title: '공인 IP', width: '130px', render: (r) => publicIps(r).join(', ') },
  { key: 'os', title: '운영체제', width: 'minmax(120px, 1fr)', render: (r) => [r.os_distro, r.os_version].filter(Boolean).join(' ') || r.image_name },
];

export function InstancesTab({ instances }: { instances: Instance[] }) {
  const [text, setText] = useState('');
  const rows = useMemo(() => textFilter(instances, text, (i) => [i.name, i.id, i.status, ...privateIps(i), ...publicIps(i), i.image_name]), [instances, text]);
  const [selected, setSelected] = useState<number | null>(null);
  const inst = selected !== null ? rows[selected] : null;
  return (
    <div>
      <div className="filter-bar">
        <input type="search" aria-label="인스턴스 검색" placeholder="이름, ID, IP로 검색" value={text} onChange={(e) => { setText(e.target.value); setSelected(null); }} />
        <span className="muted">{rows.length} / {instances.length}대</span>
      </div>
      <div className="master-detail">
        <VirtualTable label="인스턴스" columns={COLUMNS} count={rows.length} rowAt={(i) => rows[i]} rowKey={(r) => r.id} selected={selected} onSelect={setSelected} empty="인스턴스가 없습니다." />
        {inst ? <InstanceDetailPanel key={inst.id} instance={inst} /> : <p className="muted detail-hint">인스턴스를 고르면 상세 정보를 조회할 수 있습니다.</p>}
      </div>
    </div>
  );
}

function InstanceDetailPanel({ instance }: { instance: Instance }) {
  const [detail, setDetail] = useState<InstanceDetail | null>(null);
  const [volumes, setVolumes] = useState<InstanceVolume[] | null>(null);
  const [log, setLog] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async (what: string, fn: () => Promise<void>) => {
    setBusy(what);
    setError(null);
    try {
      await fn();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };
  const id = instance.id;
  return (
    <article className="pair-detail" aria-label="인스턴스 상세">
      <header><strong>{instance.name}</strong> <span className="muted">{instance.id}</span></header>
      <div className="kv">
        <span>상태</span><span>{instance.status}</span>
        <span>이미지</span><span>{instance.image_name || instance.image_id}</span>
        {Object.entries(instance.addresses).map(([net, list]) => (
          <span key={net} className="kv-row"><span>{net}</span><span>{list.map((a) => `${a.addr} (${a['OS-EXT-IPS:type'] || 'v' + a.version})`).join(', ')}</span></span>
        ))}
      </div>
      <div className="button-row">
        <button type="button" disabled={busy !== null} onClick={() => void run('detail', async () => setDetail(await invoke('get_instance_detail', { instanceId: id })))}>상세 조회</button>
        <button type="button" disabled={busy !== null} onClick={() => void run('volumes', async () => setVolumes(await invoke('get_instance_volumes', { instanceId: id })))}>볼륨</button>
        <button type="button" disabled={busy !== null} onClick={() => void run('log', async () => setLog(await invoke('get_instance_console_log', { instanceId: id })))}>콘솔 로그</button>
        {busy ? <span className="spinner">조회 중…</span> : null}
      </div>
      <ErrorText error={error} />
      {detail ? (
        <div className="kv">
          <span>사양</span><span>{detail.flavor_name} · vCPU {detail.vcpus} · RAM {detail.ram_mb} MB · 디스크 {detail.disk_gb} GB</span>
          <span>가용 영역</span><span>{detail.availability_zone}</span>
          <span>키 페어</span><span>{detail.key_name}</span>
          <span>운영체제</span><span>{[detail.os_distro, detail.os_version].filter(Boolean).join(' ') || detail.image_name}</span>
          <span>생성</span><span>{detail.created}</span>
          <span>변경</span><span>{detail.updated}</span>
        </div>
      ) : null}
      {volumes ? (
        volumes.length ? (
          <table className="plain"><thead><tr><th>볼륨</th><th>크기</th><th>종류</th><th>장치</th><th>부팅</th><th>상태</th></tr></thead>
            <tbody>{volumes.map((v) => <tr key={v.id}><td>{v.name || v.id}</td><td>{v.size} GB</td><td>{v.volume_type}</td><td>{v.device}</td><td>{v.bootable}</td><td>{v.status}</td></tr>)}</tbody>
          </table>
        ) : <p className="muted">연결된 볼륨이 없습니다.</p>
      ) : null}
      {log !== null ? <pre className="console-log">{log || '(빈 출력)'}</pre> : null}
    </article>
  );
}
