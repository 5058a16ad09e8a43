// One terminal on one SSH session: xterm.js drawing the shell's output, keystrokes and
// pastes going back as input, its size following the pane, copy and search, and its
// context menu. The clipboard is the desktop's, read through the window (the web view
// refuses a page's own reads of what other programs copied).
import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon } from '@xterm/addon-search';
import '@xterm/xterm/css/xterm.css';
import { errorText, invoke, readClipboardText, writeClipboardText } from '../ipc/client';
import type { SessionStream } from '../ssh/sessions';
import { binaryBytes, preparePaste, ResizeSync, textBytes } from './termio';

export const DEFAULT_COLS = 120;
export const DEFAULT_ROWS = 32;

export interface TerminalPaneProps {
  stream: SessionStream;
  /** the size the session was opened with */
  opened?: { cols: number; rows: number };
  /** replay what the session printed before this view */
  replay?: Uint8Array;
  ended?: boolean;
}

/** What the terminal's context menu offers, in its order. */
export const MENU_ITEMS = [
  { id: 'copy', label: '복사' },
  { id: 'paste', label: '붙여넣기' },
  { id: 'selectAll', label: '모두 선택' },
  { id: 'search', label: '찾기' },
  { id: 'clear', label: '화면 지우기' },
] as const;
export type MenuItemId = (typeof MENU_ITEMS)[number]['id'];

/** Where a menu opened at (x, y) inside a box of `box` goes so that all of it shows. */
export function menuPlace(x: number, y: number, menu: { width: number; height: number }, box: { width: number; height: number }): { left: number; top: number } {
  return { left: Math.max(0, Math.min(x, box.width - menu.width)), top: Math.max(0, Math.min(y, box.height - menu.height)) };
}

export function TerminalPane({ stream, opened, replay, ended }: TerminalPaneProps) {
  const host = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const search = useRef<SearchAddon | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState('');
  const [searchMiss, setSearchMiss] = useState(false);
  const [menu, setMenu] = useState<{ left: number; top: number } | null>(null);
  const searchBox = useRef<HTMLInputElement>(null);
  const pane = useRef<HTMLDivElement>(null);
  const menuBox = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const el = host.current!;
    const t = new Terminal({ cols: opened?.cols ?? DEFAULT_COLS, rows: opened?.rows ?? DEFAULT_ROWS, scrollback: 5000, fontSize: 13, fontFamily: "ui-monospace, 'D2Coding', monospace" });
    const fit = new FitAddon();
    const finder = new SearchAddon();
    t.loadAddon(fit);
    t.loadAddon(finder);
    term.current = t;
    search.current = finder;
    t.open(el);

    const send = (bytes: Uint8Array) => stream.send(bytes);
    const offSend = stream.onSendResult((e) => setError(e === null ? null : errorText(e)));
    const resize = new ResizeSync((cols, rows) => {
      invoke('ssh_resize', { sessionId: stream.id, cols, rows }).catch((e) => setError(errorText(e)));
    });
    if (opened) resize.opened(opened.cols, opened.rows);

    const paste = (text: string) => {
      if (text) send(textBytes(preparePaste(text, t.modes.bracketedPasteMode)));
    };
    const onPaste = (e: ClipboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      paste(e.clipboardData?.getData('text/plain') ?? '');
    };
    el.addEventListener('paste', onPaste, true);
    t.attachCustomKeyEventHandler((e) => {
      if (e.type !== 'keydown' || !e.ctrlKey || !e.shiftKey) return true;
      if (e.code === 'KeyC' && t.hasSelection()) {
        e.preventDefault();
        writeClipboardText(t.getSelection()).then(() => setError(null), (err) => setError(errorText(err)));
        return false;
      }
      if (e.code === 'KeyV') {
        // The web view's own paste would follow the key and paste a second time.
        e.preventDefault();
        readClipboardText().then((text) => { setError(null); paste(text); }, (err) => setError(errorText(err)));
        return false;
      }
      return true;
    });

    const subs = [t.onData((d) => send(textBytes(d))), t.onBinary((d) => send(binaryBytes(d))), t.onResize(({ cols, rows }) => resize.request(cols, rows))];
    if (replay?.length) t.write(replay);
    const detach = stream.attach((bytes) => t.write(bytes));

    const refit = () => {
      if (el.clientWidth > 0 && el.clientHeight > 0) {
        try {
          fit.fit();
        } catch {
          /* not laid out yet */
        }
      }
    };
    const observer = new ResizeObserver(refit);
    observer.observe(el);
    refit();
    t.focus();
    (el as HTMLDivElement & { halvanePaste?: (s: string) => void }).halvanePaste = paste;
    (el as HTMLDivElement & { halvaneSelection?: () => string }).halvaneSelection = () => t.getSelection();
    return () => {
      observer.disconnect();
      detach();
      offSend();
      subs.forEach((s) => s.dispose());
      resize.dispose();
      el.removeEventListener('paste', onPaste, true);
      t.dispose();
      term.current = null;
    };
    // The pane is made once per session view; replay and size are its starting point.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [stream]);

  const find = (back: boolean) => {
    const s = search.current;
    if (!s || !query) return;
    const hit = back ? s.findPrevious(query) : s.findNext(query);
    setSearchMiss(!hit);
  };
  const copy = () => {
    const t = term.current;
    if (t?.hasSelection()) writeClipboardText(t.getSelection()).then(() => setError(null), (e) => setError(errorText(e)));
    t?.focus();
  };
  const pasteFromClipboard = () => {
    const el = host.current as (HTMLDivElement & { halvanePaste?: (s: string) => void }) | null;
    readClipboardText().then((text) => { setError(null); el?.halvanePaste?.(text); term.current?.focus(); }, (e) => setError(errorText(e)));
  };
  const run = (id: MenuItemId) => {
    setMenu(null);
    const t = term.current;
    if (id === 'copy') copy();
    else if (id === 'paste') pasteFromClipboard();
    else if (id === 'selectAll') {
      t?.selectAll();
      t?.focus();
    } else if (id === 'search') {
      const sel = t?.hasSelection() ? t.getSelection().split('\n')[0] : '';
      if (sel) setQuery(sel);
      searchBox.current?.focus();
      searchBox.current?.select();
    } else if (id === 'clear') {
      t?.clear();
      t?.focus();
    }
  };
  const openMenu = (e: ReactMouseEvent) => {
    e.preventDefault();
    const box = pane.current!.getBoundingClientRect();
    setMenu(menuPlace(e.clientX - box.left, e.clientY - box.top, { width: 160, height: 180 }, box));
  };

  useEffect(() => {
    if (!menu) return;
    menuBox.current?.querySelector('button')?.focus();
    const away = (e: MouseEvent) => {
      if (!menuBox.current?.contains(e.target as Node)) setMenu(null);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setMenu(null);
    };
    document.addEventListener('mousedown', away, true);
    document.addEventListener('keydown', key, true);
    return () => {
      document.removeEventListener('mousedown', away, true);
      document.removeEventListener('keydown', key, true);
    };
  }, [menu]);

  return (
    <div className="terminal-pane" ref={pane}>
      <div className="terminal-tools">
        <input ref={searchBox} type="search" aria-label="터미널에서 찾기" placeholder="찾기" value={query} onChange={(e) => { setQuery(e.target.value); setSearchMiss(false); }} onKeyDown={(e) => { if (e.key === 'Enter') find(e.shiftKey); }} />
        <button type="button" onClick={() => find(true)} disabled={!query}>이전</button>
        <button type="button" onClick={() => find(false)} disabled={!query}>다음</button>
        {searchMiss ? <span className="muted">찾지 못했습니다</span> : null}
        <span className="rail-spacer" />
        <button type="button" onClick={copy}>복사</button>
        <button type="button" onClick={pasteFromClipboard}>붙여넣기</button>
      </div>
      {error ? <p className="error" role="alert">{error}</p> : null}
      {ended ? <p className="muted">셸이 끝났습니다.</p> : null}
      <div className="terminal-host" ref={host} data-session={stream.id} onContextMenu={openMenu} />
      {menu ? (
        <div className="terminal-menu" role="menu" aria-label="터미널 메뉴" ref={menuBox} style={{ left: menu.left, top: menu.top }}>
          {MENU_ITEMS.map((m) => (
            <button key={m.id} type="button" role="menuitem" disabled={m.id === 'copy' && !term.current?.hasSelection()} onClick={() => run(m.id)}>{m.label}</button>
          ))}
        </div>
      ) : null}
    </div>
  );
}
