import type { EntryView } from '../entry/view';

const TITLES: Record<Exclude<EntryView, 'main'>, string> = {
  detached: '분리된 세션 창',
  cmdHistory: '명령 기록',
  session: '세션 창',
};

/** Session windows arrive with the terminal and desktop views; until then they say so. */
export function PendingView({ view }: { view: Exclude<EntryView, 'main'> }) {
  return (
    <div className="page pending-view">
      <h1>{TITLES[view]}</h1>
      <p>이 창의 보기는 아직 이 버전에 없습니다. 주 창에서 작업하세요.</p>
    </div>
  );
}
