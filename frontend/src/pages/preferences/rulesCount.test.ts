import { expect, test } from 'vitest';
import { countRuleLines } from './rulesCount';

test.each([
  ['', 0],
  ['.corp.ru', 1],
  ['.corp.ru\n\n   \n\t\nsite.ru\n', 2],
  ['a\r\nb\r\n', 2],
  ['\u00a0\n\u3000', 0],
])('%j counts %i lines', (text, count) => {
  expect(countRuleLines(text)).toBe(count);
});
