// A journal entry's time: two digits each but a four-digit year, 24-hour clock, in "ru-RU".
const missingTime = 'Время не сохранено';

const formats = new Map<string | undefined, Intl.DateTimeFormat>();

function formatter(timeZone?: string): Intl.DateTimeFormat {
  let format = formats.get(timeZone);
  if (!format) {
    format = new Intl.DateTimeFormat('ru-RU', {
      day: '2-digit',
      month: '2-digit',
      year: 'numeric',
      hour: '2-digit',
      minute: '2-digit',
      second: '2-digit',
      hourCycle: 'h23',
      timeZone,
    });
    formats.set(timeZone, format);
  }
  return format;
}

// `timeZone` is the viewer's own unless given (the tests pin it).
export function formatJournalTime(timestamp: unknown, timeZone?: string): string {
  if (typeof timestamp !== 'number' || !Number.isFinite(timestamp)) return missingTime;
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return missingTime;
  return formatter(timeZone).format(date);
}
