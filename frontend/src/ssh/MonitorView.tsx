// The resource monitor window of one session ("monitor-<session id>").
import { useEffect, useRef, useState } from 'react';
import { errorText, invoke, listen, type Unlisten } from '../ipc/client';
import { ExplainedText, formatBytes } from '../ui/common';
import { cpuPercent, parseSample, type Sample } from './monitor';

const INTERVAL_MS = 2000;

export function MonitorView({ sessionId }: { sessionId: string }) {
  const [sample, setSample] = useState<Sample | null>(null);
  const [cpu, setCpu] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const prev = useRef<Sample | null>(null);
  const [round, setRound] = useState(0);

  useEffect(() => {
    let alive = true;
    const subs: Unlisten[] = [];
    (async () => {
      subs.push(
        await listen<string>(`monitor-snapshot-${sessionId}`, (text) => {
          const s = parseSample(text);
          setCpu(cpuPercent(prev.current?.cpu ?? null, s.cpu));
          prev.current = s;
          setSample(s);
        }),
        await listen<string>(`monitor-error-${sessionId}`, (text) => {
          setError(text);
          setRunning(false);
        }),
      );
      if (!alive) return;
      setError(null);
      await invoke('ssh_monitor_start', { sessionId, intervalMs: INTERVAL_MS });
      if (alive) setRunning(true);
    })().catch((e) => alive && setError(errorText(e)));
    return () => {
      alive = false;
      subs.forEach((u) => u());
      void invoke('ssh_monitor_stop', { sessionId }).catch(() => {});
    };
  }, [sessionId, round]);

  return (
    <div className="page monitor-page">
      <header className="card-head">
        <h1>리소스 모니터</h1>
        <span className="muted">{running ? '2초마다 갱신' : '멈춤'}</span>
        {!running ? <button type="button" onClick={() => setRound((r) => r + 1)}>다시 시작</button> : null}
      </header>
      {error ? <p className="error" role="alert"><ExplainedText text={error} /></p> : null}
      {!sample && !error ? <p className="muted" role="status">첫 측정을 기다리는 중…</p> : null}
      {sample ? (
        <div className="monitor-grid">
          <section className="card" aria-label="부하">
            <h2>부하</h2>
            <p className="monitor-figure">{sample.load ? sample.load.map((x) => x.toFixed(2)).join(' / ') : '—'}</p>
            <p className="muted">CPU {cpu === null ? '—' : `${cpu}%`} · {sample.uptime}</p>
          </section>
          <section className="card" aria-label="메모리">
            <h2>메모리</h2>
            <p className="monitor-figure">{sample.memUsed !== null && sample.memTotal ? `${formatBytes(sample.memUsed)} / ${formatBytes(sample.memTotal)}` : '—'}</p>
            {sample.memUsed !== null && sample.memTotal ? <progress max={sample.memTotal} value={sample.memUsed} /> : null}
          </section>
          <section className="card monitor-disks" aria-label="디스크">
            <h2>디스크</h2>
            <table className="plain"><tbody>{sample.disks.map((d) => <tr key={d.target}><td>{d.target}</td><td>{formatBytes(d.used)} / {formatBytes(d.size)}</td><td>{d.percent}</td></tr>)}</tbody></table>
          </section>
          <section className="card" aria-label="네트워크">
            <h2>네트워크</h2>
            <table className="plain"><tbody>{sample.net.map((n) => <tr key={n.name}><td>{n.name}</td><td>↓ {formatBytes(n.rx)}</td><td>↑ {formatBytes(n.tx)}</td></tr>)}</tbody></table>
          </section>
          <section className="card monitor-procs" aria-label="프로세스">
            <h2>CPU를 많이 쓰는 프로세스</h2>
            <table className="plain">
              <thead><tr><th>사용자</th><th>PID</th><th>%CPU</th><th>%MEM</th><th>명령</th></tr></thead>
              <tbody>{sample.procs.map((p) => <tr key={p.pid}><td>{p.user}</td><td>{p.pid}</td><td>{p.cpu}</td><td>{p.mem}</td><td><code>{p.command}</code></td></tr>)}</tbody>
            </table>
          </section>
        </div>
      ) : null}
    </div>
  );
}
