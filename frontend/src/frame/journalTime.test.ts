import { expect, test } from 'vitest';
import { formatJournalTime } from './journalTime';

test('formats day, month, four-digit year and 24-hour time with two digits each', () => {
  expect(formatJournalTime(Date.UTC(2026, 0, 5, 21, 7, 3), 'UTC')).toBe('05.01.2026, 21:07:03');
  expect(formatJournalTime(Date.UTC(2026, 11, 17, 0, 0, 9), 'UTC')).toBe('17.12.2026, 00:00:09');
  expect(formatJournalTime(0, 'UTC')).toBe('01.01.1970, 00:00:00');
  expect(formatJournalTime(Date.UTC(2026, 0, 5, 21, 7, 3), 'Europe/Moscow')).toBe('06.01.2026, 00:07:03');
});

test('a missing or invalid time reads "Время не сохранено"', () => {
  for (const value of [null, undefined, NaN, Infinity, 1e20, '1700000000000', {}]) {
    expect(formatJournalTime(value, 'UTC'), String(value)).toBe('Время не сохранено');
  }
});
