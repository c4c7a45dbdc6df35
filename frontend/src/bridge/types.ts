// The records the native side sends to the page, as their JSON forms read.

export type PowerState = 'running' | 'starting' | 'restoring' | 'stopped';

export interface PowerSummary {
  state: PowerState | string;
  label: string;
  action: string;
  status: string;
  monitoring: boolean;
  error: string | null;
}

export interface LoginPreparation {
  ready: boolean;
  message: string;
}

export interface RouteItem {
  id: string;
  name: string;
  icon?: string;
  status: string;
  detail: string;
  rule: string;
  confirmed: boolean;
  visible: boolean;
  tone: string;
}

export interface AccessSummary {
  title: string;
  detail: string;
  freshness: string;
  path: string;
  ip: string;
  name: string;
  tone: string;
}

export interface ResourceStatus {
  address: string;
  route: string;
  status: string;
  checkedAt: number | null;
}

export type Outcome = 'Running' | 'Success' | 'Warning' | 'Cancelled' | 'Error';

export interface OperationReport {
  title: string;
  body: string;
  details: string;
  outcome: Outcome | string;
  timestamp: number | null;
}

export interface Snapshot {
  power: PowerSummary;
  version: string;
  connection: string;
  automation: string;
  routing: string;
  routingIssue: string | null;
  ciscoLogin: LoginPreparation | null;
  rulesStatus: string;
  triggerStatus: string;
  notifications: string;
  diagnostics: string;
  rulesEnabled: boolean;
  authorizationNeeded: boolean;
  busy: boolean;
  ordinary: boolean;
  routes: RouteItem[];
  access: AccessSummary;
  resources: ResourceStatus[];
  journal: OperationReport[];
}

// Profiles are edited in place: the editors keep keys where they are and remove optional keys
// rather than leaving them empty, so an unchanged profile serialises exactly as it was loaded.
export interface Config {
  vpn_service: string | null;
  vpn_hosts: string[];
  corporate_resources: string[];
  dns_resolver: string;
  // A number, or the text the user typed when it does not read as one (the native side refuses it).
  connection_timeout_seconds: number | string;
}

export interface NamedProfile {
  name: string;
  config: Config;
  resource_checks?: string[];
}

export interface Profiles {
  version: number;
  active: number;
  items: NamedProfile[];
}

export interface AutostartStatus {
  enabled: boolean;
  approval: boolean;
  available: boolean;
  message: string;
}

export interface SettingsPayload {
  profiles: Profiles;
  zones: string;
  addresses: string;
  builtInZones: string[];
  recovery: boolean;
  rulesError: string | null;
  autostart: AutostartStatus;
}

export interface Service {
  id: string;
  name: string;
}

export interface UpdateStatus {
  busy: boolean;
  message: string;
}
