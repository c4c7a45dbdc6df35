// Shape checks for everything the native side sends: a reply or an event that does not match its
// record is refused at the bridge, so a screen never renders half a record and the store keeps the
// last good one.
import type {
  AutostartStatus,
  NamedProfile,
  Profiles,
  Service,
  SettingsPayload,
  Snapshot,
  UpdateStatus,
} from './types';

export type Check<T> = (value: unknown) => value is T;

export const replyFormatMessage = 'Приложение прислало ответ в неверном формате. Перезапустите Brivel.';
export const eventFormatMessage = 'Приложение прислало состояние в неверном формате. Показаны последние данные.';

type Shape = Record<string, (value: unknown) => boolean>;

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
const isString = (value: unknown): value is string => typeof value === 'string';
const isBoolean = (value: unknown): value is boolean => typeof value === 'boolean';
const isFiniteNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
const isIndex = (value: unknown): value is number => Number.isInteger(value) && (value as number) >= 0;
const nullable = (check: (value: unknown) => boolean) => (value: unknown) => value === null || check(value);
const optional = (check: (value: unknown) => boolean) => (value: unknown) => value === undefined || check(value);
const listOf = (check: (value: unknown) => boolean) => (value: unknown) =>
  Array.isArray(value) && value.every(check);

// Every named key must pass; other keys are allowed (a newer native side may add some).
function shaped(shape: Shape) {
  return (value: unknown): boolean =>
    isObject(value) && Object.entries(shape).every(([key, check]) => check(value[key]));
}

const isPower = shaped({
  state: isString,
  label: isString,
  action: isString,
  status: isString,
  monitoring: isBoolean,
  error: nullable(isString),
});

const isRoute = shaped({
  id: isString,
  name: isString,
  icon: optional(isString),
  status: isString,
  detail: isString,
  rule: isString,
  confirmed: isBoolean,
  visible: isBoolean,
  tone: isString,
});

const isAccess = shaped({
  title: isString,
  detail: isString,
  freshness: isString,
  path: isString,
  ip: isString,
  name: isString,
  tone: isString,
});

const isResource = shaped({
  address: isString,
  route: isString,
  status: isString,
  checkedAt: nullable(isFiniteNumber),
});

const isReport = shaped({
  title: isString,
  body: isString,
  details: isString,
  outcome: isString,
  timestamp: nullable(isFiniteNumber),
});

export const isSnapshot = shaped({
  power: isPower,
  version: isString,
  connection: isString,
  automation: isString,
  routing: isString,
  routingIssue: nullable(isString),
  ciscoLogin: nullable(shaped({ ready: isBoolean, message: isString })),
  rulesStatus: isString,
  triggerStatus: isString,
  notifications: isString,
  diagnostics: isString,
  rulesEnabled: isBoolean,
  authorizationNeeded: isBoolean,
  busy: isBoolean,
  ordinary: isBoolean,
  routes: listOf(isRoute),
  access: isAccess,
  resources: listOf(isResource),
  journal: listOf(isReport),
}) as Check<Snapshot>;

const isConfig = shaped({
  vpn_service: nullable(isString),
  vpn_hosts: listOf(isString),
  corporate_resources: listOf(isString),
  dns_resolver: isString,
  connection_timeout_seconds: (value) => isFiniteNumber(value) || isString(value),
});

export const isNamedProfile = shaped({
  name: isString,
  config: isConfig,
  resource_checks: optional(listOf(isString)),
}) as Check<NamedProfile>;

export const isProfiles = ((value: unknown) =>
  shaped({ version: isFiniteNumber, active: isIndex, items: listOf(isNamedProfile) })(value) &&
  (value as Profiles).items.length > 0 &&
  (value as Profiles).active < (value as Profiles).items.length) as Check<Profiles>;

export const isAutostartStatus = shaped({
  enabled: isBoolean,
  approval: isBoolean,
  available: isBoolean,
  message: isString,
}) as Check<AutostartStatus>;

export const isSettingsPayload = shaped({
  profiles: isProfiles,
  zones: isString,
  addresses: isString,
  builtInZones: listOf(isString),
  recovery: isBoolean,
  rulesError: nullable(isString),
  autostart: isAutostartStatus,
}) as Check<SettingsPayload>;

export const isServiceList = listOf(shaped({ id: isString, name: isString })) as Check<Service[]>;
export const isUpdateStatus = shaped({ busy: isBoolean, message: isString }) as Check<UpdateStatus>;
export const isRulesPair = ((value: unknown) =>
  Array.isArray(value) && value.length === 2 && value.every(isString)) as Check<[string, string]>;

export const isNullableSnapshot = nullable(isSnapshot) as Check<Snapshot | null>;
export const isNullableProfile = nullable(isNamedProfile) as Check<NamedProfile | null>;
export const isFlag = isBoolean as Check<boolean>;
// Commands that answer nothing: the reply is not read, whatever it holds.
export const anyReply = ((_value: unknown) => true) as Check<void>;
export const noPayload = ((_value: unknown) => true) as Check<unknown>;
