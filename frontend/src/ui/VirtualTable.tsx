import { useVirtualizer } from '@tanstack/react-virtual';
import { useRef, type ReactNode } from 'react';

export interface Column<T> {
  key: string;
  title: string;
  /** css grid track, e.g. "1fr" or "120px" */
  width: string;
  render: (row: T) => ReactNode;
}

export const ROW_HEIGHT = 30;

/**
 * A table that renders only the rows in view, so lists of any length stay responsive.
 * Rows are addressed by position; `rowAt` maps a position to its record.
 */
export function VirtualTable<T>({
  columns, count, rowAt, rowKey, selected, onSelect, rowClass, empty, label,
}: {
  columns: Column<T>[];
  count: number;
  rowAt: (i: number) => T;
  rowKey?: (row: T, i: number) => string | number;
  selected?: number | null;
  onSelect?: (i: number) => void;
  rowClass?: (row: T) => string;
  empty?: string;
  label: string;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({
    count,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 12,
    initialRect: { width: 800, height: 600 },
  });
  const template = columns.map((c) => c.width).join(' ');
  return (
    <div className="vtable" role="table" aria-label={label} aria-rowcount={count}>
      <div className="vtable-head" role="row" style={{ gridTemplateColumns: template }}>
        {columns.map((c) => (
          <div key={c.key} role="columnheader" className="vtable-cell">{c.title}</div>
        ))}
      </div>
      <div className="vtable-body" ref={scroller}>
        {count === 0 ? <p className="empty">{empty ?? '항목이 없습니다.'}</p> : null}
        <div style={{ height: virtual.getTotalSize(), position: 'relative' }}>
          {virtual.getVirtualItems().map((v) => {
            const row = rowAt(v.index);
            const cls = ['vtable-row', rowClass ? rowClass(row) : '', selected === v.index ? 'selected' : ''].join(' ');
            return (
              <div
                key={rowKey ? rowKey(row, v.index) : v.index}
                role="row"
                aria-rowindex={v.index + 1}
                aria-selected={selected === v.index}
                className={cls}
                style={{ gridTemplateColumns: template, height: ROW_HEIGHT, transform: `translateY(${v.start}px)` }}
                onClick={onSelect ? () => onSelect(v.index) : undefined}
              >
                {columns.map((c) => (
                  <div key={c.key} role="cell" className="vtable-cell">{c.render(row)}</div>
                ))}
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
}
