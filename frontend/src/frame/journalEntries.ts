// Journal entries carry no id, so each is keyed by its content (and its rank among identical
// entries): an entry keeps its key, and an open "Подробности" stays with it, when newer ones arrive.
import type { OperationReport } from '../bridge/types';

export interface KeyedReport {
  key: string;
  entry: OperationReport;
}

export function keyJournal(entries: OperationReport[]): KeyedReport[] {
  const seen = new Map<string, number>();
  // Counted from the oldest end, so a new entry at the top never renumbers the older copies.
  const keyed = [...entries].reverse().map((entry) => {
    const content = JSON.stringify([entry.timestamp, entry.outcome, entry.title, entry.body, entry.details]);
    const rank = seen.get(content) ?? 0;
    seen.set(content, rank + 1);
    return { key: `${content}#${rank}`, entry };
  });
  return keyed.reverse();
}
