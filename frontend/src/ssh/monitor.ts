// Reading the figures out of one resource-monitor sample: the raw text of one turn of
// uptime, /proc/stat, free -b, df, /proc/net/dev and ps aux.

export interface CpuTimes { total: number; idle: number }
export interface Disk { target: string; size: number; used: number; percent: string }
export interface Proc { user: string; pid: string; cpu: string; mem: string; command: string }
export interface NetCounters { name: string; rx: number; tx: number }

export interface Sample {
  uptime: string;
  load: [number, number, number] | null;
  cpu: CpuTimes | null;
  memTotal: number | null;
  memUsed: number | null;
  disks: Disk[];
  net: NetCounters[];
  procs: Proc[];
}

export function parseSample(text: string): Sample {
  const lines = text.split('\n');
  const s: Sample = { uptime: lines[0]?.trim() ?? '', load: null, cpu: null, memTotal: null, memUsed: null, disks: [], net: [], procs: [] };
  const lm = /load averages?:\s*([\d.]+),?\s+([\d.]+),?\s+([\d.]+)/i.exec(lines[0] ?? '');
  if (lm) s.load = [Number(lm[1]), Number(lm[2]), Number(lm[3])];
  let inPs = false;
  for (const raw of lines) {
    const line = raw.trim();
    if (inPs) {
      const f = line.split(/\s+/);
      if (f.length >= 11) s.procs.push({ user: f[0], pid: f[1], cpu: f[2], mem: f[3], command: f.slice(10).join(' ') });
      continue;
    }
    if (/^cpu\s/.test(line)) {
      const n = line.split(/\s+/).slice(1).map(Number);
      s.cpu = { total: n.reduce((a, b) => a + (Number.isFinite(b) ? b : 0), 0), idle: (n[3] ?? 0) + (n[4] ?? 0) };
    } else if (/^Mem:/.test(line)) {
      const f = line.split(/\s+/);
      s.memTotal = Number(f[1]);
      s.memUsed = Number(f[2]);
    } else if (/^\//.test(line)) {
      const f = line.split(/\s+/);
      if (f.length >= 5 && /%$/.test(f[4])) s.disks.push({ target: f[0], size: Number(f[1]), used: Number(f[2]), percent: f[4] });
    } else if (/^[\w.-]+:\s*\d/.test(line)) {
      const [name, rest] = line.split(':');
      const f = rest.trim().split(/\s+/).map(Number);
      if (f.length >= 9) s.net.push({ name: name.trim(), rx: f[0], tx: f[8] });
    } else if (/^USER\s/.test(line) && / PID /.test(` ${line} `)) {
      inPs = true;
    }
  }
  return s;
}

/** CPU use in percent between two samples; null without two readings. */
export function cpuPercent(prev: CpuTimes | null, next: CpuTimes | null): number | null {
  if (!prev || !next) return null;
  const total = next.total - prev.total;
  if (total <= 0) return null;
  return Math.max(0, Math.min(100, Math.round((1 - (next.idle - prev.idle) / total) * 100)));
}
