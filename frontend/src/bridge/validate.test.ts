import { readFileSync } from 'node:fs';
import { expect, test } from 'vitest';
import { isNamedProfile, isProfiles, isRulesPair, isServiceList, isSettingsPayload, isSnapshot } from './validate';

const golden = (path: string) => JSON.parse(readFileSync(new URL(`../../../src/${path}`, import.meta.url), 'utf8'));
const snapshot = golden('settings/model/testdata/snapshot.compact.json');
const profiles = golden('profiles/testdata/profiles.compact.json');

// A copy of `base` with one key replaced (undefined removes it), reached by a path.
function changed(base: unknown, path: (string | number)[], value: unknown): unknown {
  const copy = JSON.parse(JSON.stringify(base));
  let target = copy;
  for (const key of path.slice(0, -1)) target = target[key];
  const last = path[path.length - 1]!;
  if (value === undefined) delete target[last];
  else target[last] = value;
  return copy;
}

test('the records as the native side writes them pass', () => {
  expect(isSnapshot(snapshot)).toBe(true);
  expect(isProfiles(profiles)).toBe(true);
  expect(isNamedProfile(profiles.items[1])).toBe(true);
  // A route without an icon, a resource never checked, a login not being prepared.
  expect(isSnapshot(changed(changed(snapshot, ['routes', 1, 'icon'], undefined), ['ciscoLogin'], null))).toBe(true);
  expect(isServiceList([{ id: '5F1C2A3B', name: 'Cisco AnyConnect «Офис»' }])).toBe(true);
  expect(isRulesPair(['.corp.ru', ''])).toBe(true);
});

test.each(['snapshot_stopped', 'snapshot_together', 'snapshot_ordinary'])('the controller-built %s passes', (name) => {
  expect(isSnapshot(golden(`settings/model/testdata/${name}.compact.json`))).toBe(true);
});

test.each([
  ['an empty object', {}],
  ['null', null],
  ['an array', [snapshot]],
  ['power missing', changed(snapshot, ['power'], undefined)],
  ['monitoring as text', changed(snapshot, ['power', 'monitoring'], 'true')],
  ['routes as an object', changed(snapshot, ['routes'], {})],
  ['a route without tone', changed(snapshot, ['routes', 0, 'tone'], undefined)],
  ['checkedAt as text', changed(snapshot, ['resources', 0, 'checkedAt'], '1765939200')],
  ['a journal entry that is null', changed(snapshot, ['journal', 0], null)],
  ['access missing', changed(snapshot, ['access'], undefined)],
  ['routingIssue as a number', changed(snapshot, ['routingIssue'], 1)],
])('a snapshot with %s is refused', (_, value) => {
  expect(isSnapshot(value)).toBe(false);
});

test.each([
  ['items that are not a list', changed(profiles, ['items'], {})],
  ['active negative', changed(profiles, ['active'], -1)],
  ['active as text', changed(profiles, ['active'], '0')],
  ['a config without hosts', changed(profiles, ['items', 0, 'config', 'vpn_hosts'], undefined)],
  ['checks that are not texts', changed(profiles, ['items', 1, 'resource_checks'], [1])],
  ['a name that is null', changed(profiles, ['items', 0, 'name'], null)],
])('profiles with %s are refused', (_, value) => {
  expect(isProfiles(value)).toBe(false);
  expect(isSettingsPayload({ profiles: value })).toBe(false);
});
