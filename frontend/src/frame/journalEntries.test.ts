import { expect, test } from 'vitest';
import type { OperationReport } from '../bridge/types';
import { keyJournal } from './journalEntries';

const report = (title: string, timestamp: number | null = 1): OperationReport => ({
  title,
  body: '',
  details: '',
  outcome: 'Success',
  timestamp,
});

test('an entry keeps its key when newer entries, identical ones included, arrive at the top', () => {
  const before = keyJournal([report('Проверка'), report('Служба включена')]);
  const after = keyJournal([report('Проверка'), report('Новая', 2), report('Проверка'), report('Служба включена')]);
  expect(after[2]!.key).toBe(before[0]!.key);
  expect(after[3]!.key).toBe(before[1]!.key);
  expect(new Set(after.map((k) => k.key)).size).toBe(4);
});
