/** Rows any of whose fields contain every blank-separated term, ignoring case. */
export function textFilter<T>(rows: readonly T[], text: string, fields: (row: T) => (string | null | undefined)[]): T[] {
  const terms = text.toLowerCase().split(/\s+/).filter(Boolean);
  if (!terms.length) return rows.slice();
  return rows.filter((r) => {
    const hay = fields(r).filter(Boolean).join('\n').toLowerCase();
    return terms.every((t) => hay.includes(t));
  });
}
