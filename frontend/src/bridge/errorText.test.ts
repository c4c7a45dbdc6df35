import { expect, test } from 'vitest';
import { errorText } from './errorText';

test('errorText reads every rejection form the native side and the page produce', () => {
  const cases: [unknown, string][] = [
    [new Error('Не удалось подключиться'), 'Не удалось подключиться'],
    [{ message: 'Дождитесь завершения текущей операции.', field: null }, 'Дождитесь завершения текущей операции.'],
    [{ message: 'Профиль «A»: пустое имя', field: 'hosts.0' }, 'Профиль «A»: пустое имя'],
    ['Обновление уже выполняется', 'Обновление уже выполняется'],
    [{ message: 42 }, '42'],
    [{ code: 1 }, '[object Object]'],
    [null, 'null'],
    [undefined, 'undefined'],
  ];
  for (const [value, text] of cases) expect(errorText(value)).toBe(text);
});
