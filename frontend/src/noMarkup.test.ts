// Native texts reach the document only as text: no source of the page may hand a string to the
// HTML parser.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from 'vitest';

function sources(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return sources(path);
    return /\.(vue|ts)$/.test(entry.name) && !entry.name.endsWith('.test.ts') ? [path] : [];
  });
}

test('no source renders a string as markup', () => {
  const folder = new URL('.', import.meta.url).pathname;
  const offenders = sources(folder).filter((path) =>
    /v-html|innerHTML|outerHTML|insertAdjacentHTML|document\.write|createContextualFragment/.test(readFileSync(path, 'utf8')),
  );
  expect(offenders).toEqual([]);
});
