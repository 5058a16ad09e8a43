// Every window loads the same entry page; the address query says which view it shows.
export type EntryView = 'detached' | 'cmdHistory' | 'session' | 'main';

export function chooseView(search: string): EntryView {
  const q = new URLSearchParams(search);
  if (q.has('detachedWindow')) return 'detached';
  if (q.has('cmdHistory')) return 'cmdHistory';
  if (q.has('sessionId')) return 'session';
  return 'main';
}
