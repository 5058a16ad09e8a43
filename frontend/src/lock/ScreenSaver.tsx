import { useEffect, useRef, useState } from 'react';
import { clockText, koreanDateText, type ScreensaverMode } from './screensaver';

export const ARM_DELAY_MS = 300;
export const WRONG_PASSWORD_MS = 1500;

function Clock({ host }: { host?: string }) {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const h = setInterval(() => setNow(new Date()), 1000);
    return () => clearInterval(h);
  }, []);
  return (
    <div className="saver-clock">
      <div className="saver-time">{clockText(now)}</div>
      <div className="saver-date">{koreanDateText(now)}</div>
      {host ? <div className="saver-host">{host}</div> : null}
    </div>
  );
}

const GLYPHS = 'アイウエオカキクケコサシスセソタチツテトナニヌネノ0123456789ABCDEF';

function Matrix({ host }: { host?: string }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const c = canvas.current;
    const ctx = c?.getContext?.('2d');
    if (!c || !ctx) return;
    const size = 16;
    let drops: number[] = [];
    const fit = () => {
      c.width = c.clientWidth;
      c.height = c.clientHeight;
      drops = Array.from({ length: Math.ceil(c.width / size) }, () => Math.floor(Math.random() * (c.height / size)));
    };
    fit();
    const h = setInterval(() => {
      ctx.fillStyle = 'rgba(0, 0, 0, 0.08)';
      ctx.fillRect(0, 0, c.width, c.height);
      ctx.fillStyle = '#3fdc7a';
      ctx.font = `${size}px monospace`;
      drops.forEach((y, i) => {
        ctx.fillText(GLYPHS[Math.floor(Math.random() * GLYPHS.length)], i * size, y * size);
        drops[i] = y * size > c.height && Math.random() > 0.975 ? 0 : y + 1;
      });
    }, 50);
    window.addEventListener('resize', fit);
    return () => {
      clearInterval(h);
      window.removeEventListener('resize', fit);
    };
  }, []);
  return (
    <div className="saver-matrix">
      <canvas ref={canvas} aria-hidden />
      {host ? <div className="saver-host">{host}</div> : null}
    </div>
  );
}

/**
 * Covers the workspace. Without a lock any input dismisses it; with one, a press (not a
 * mere movement) opens the unlock card. Input is only heeded 300 ms after it appears,
 * so the activity that raced the timer does not dismiss it at once.
 */
export function ScreenSaver({ mode, locked, host, onDismiss, verify }: {
  mode: ScreensaverMode;
  locked: boolean;
  host?: string;
  onDismiss: () => void;
  verify: (password: string) => Promise<boolean>;
}) {
  const [armed, setArmed] = useState(false);
  const [card, setCard] = useState(false);
  const [pw, setPw] = useState('');
  const [wrong, setWrong] = useState(false);
  const [checking, setChecking] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const cardRef = useRef(card);
  cardRef.current = card;

  useEffect(() => {
    const h = setTimeout(() => setArmed(true), ARM_DELAY_MS);
    return () => clearTimeout(h);
  }, []);

  useEffect(() => {
    if (!armed) return;
    const press = () => {
      if (!locked) onDismiss();
      else if (!cardRef.current) setCard(true);
    };
    const move = () => {
      if (!locked) onDismiss();
    };
    document.addEventListener('mousedown', press);
    document.addEventListener('keydown', press);
    document.addEventListener('touchstart', press);
    document.addEventListener('mousemove', move);
    return () => {
      document.removeEventListener('mousedown', press);
      document.removeEventListener('keydown', press);
      document.removeEventListener('touchstart', press);
      document.removeEventListener('mousemove', move);
    };
  }, [armed, locked, onDismiss]);

  useEffect(() => {
    if (card) field.current?.focus();
  }, [card]);

  useEffect(() => {
    if (!wrong) return;
    const h = setTimeout(() => setWrong(false), WRONG_PASSWORD_MS);
    return () => clearTimeout(h);
  }, [wrong]);

  const unlock = async () => {
    setChecking(true);
    const ok = await verify(pw);
    setChecking(false);
    if (ok) {
      onDismiss();
      return;
    }
    setPw('');
    setWrong(true);
    field.current?.focus();
  };

  return (
    <div className="screensaver" data-testid="screensaver" data-agent-protected onMouseDown={() => { if (card) setCard(false); }}>
      {mode === 'matrix' ? <Matrix host={host} /> : <Clock host={host} />}
      {locked && !card ? <div className="locked-badge">Locked</div> : null}
      {locked && card ? (
        <form
          className="unlock-card"
          role="dialog"
          aria-label="Locked"
          onMouseDown={(e) => e.stopPropagation()}
          onKeyDown={(e) => e.stopPropagation()}
          onSubmit={(e) => {
            e.preventDefault();
            void unlock();
          }}
        >
          <h2>Locked</h2>
          <input ref={field} type="password" placeholder="Enter password" value={pw} onChange={(e) => setPw(e.target.value)} autoComplete="off" />
          {wrong ? <p className="error" role="alert">Wrong password</p> : null}
          <div className="modal-actions">
            <button type="button" onClick={() => setCard(false)}>Cancel</button>
            <button type="submit" className="primary" disabled={checking}>Unlock</button>
          </div>
        </form>
      ) : null}
    </div>
  );
}
