import { invoke } from '../ipc/client';
import { setState } from '../app/store';

export const THEMES: { id: string; label: string }[] = [
  { id: 'catppuccin_mocha', label: '어두운 테마 (Mocha)' },
  { id: 'catppuccin_macchiato', label: '어두운 테마 (Macchiato)' },
  { id: 'catppuccin_latte', label: '밝은 테마 (Latte)' },
];

export const DEFAULT_THEME = 'catppuccin_mocha';

/** A stored name this page has no styles for is kept, but shown with the default styles. */
export function applyTheme(name: string): void {
  const known = THEMES.some((t) => t.id === name) ? name : DEFAULT_THEME;
  document.documentElement.dataset.theme = known;
  setState({ theme: name });
}

export async function loadTheme(): Promise<void> {
  try {
    applyTheme(await invoke('get_theme'));
  } catch {
    applyTheme(DEFAULT_THEME);
  }
}
