// Records the interface exchanges with the native side.

export interface StoredSession {
  login: string;
  uuid: string;
  username: string;
  accessToken: string;
  clientToken: string;
  /** Milliseconds since the epoch. */
  expire: number;
}

export interface LoginSuccess {
  uuid: string;
  username: string;
  accessToken: string;
  clientToken: string;
  expire: number;
}

export type LoginResult =
  | { kind: 'Success'; data: LoginSuccess }
  | { kind: 'NeedsTwoFactor'; data?: null }
  | { kind: 'Outdated'; data: { minimum?: string | null; message?: string | null } }
  | {
      kind: 'EmailNotVerified';
      data: { message?: string; recoveryToken?: string | null; maskedEmail?: string | null };
    }
  | { kind: 'Error'; data: { message?: string | null } }
  | { kind: string; data?: unknown };

export interface BrowserLoginStart {
  verificationUrl: string;
  userCode: string;
  expiresInSec: number;
}

export type CaptchaChallenge = Record<string, unknown>;

export interface UnverifiedEmailAnswer {
  /** "Sent", "AlreadyVerified", "Rejected", "Expired", or a kind this version does not know. */
  kind: string;
  data?: { message?: string; retryAfterSec?: number | null } | null;
}

export interface MeRecord {
  username: string;
  balance: number;
  [key: string]: unknown;
}

export interface Playtime {
  totalHours: number;
  totalMinutes: number;
  perServer: { serverSlug: string; minutes: number }[];
}

export interface AchievementsSummary {
  total: number;
  unlocked: number;
}

export interface Privilege {
  slug: string;
  level: number;
  serverSlug?: string;
  expiresAt: string | null;
}

export interface Privileges {
  global: Privilege | null;
  servers: Privilege[];
}

export interface AvailableBuild {
  buildId: string | number;
  versionLabel: string;
  status: string;
  totalSizeBytes: number;
  fileCount: number;
}

export interface ServerProfile {
  id: string;
  title: string;
  subtitle?: string | null;
  description?: string | null;
  coverUrl?: string | null;
  mcVersion?: string | null;
  loader?: string | null;
  modsCount?: number | null;
  sizeBytes?: number | null;
  modpackUrl?: string | null;
  hasBuild?: boolean;
  updating?: boolean;
  onlineNow?: number | null;
  slotsMax?: number | null;
  dailyPeak?: number | null;
  tps?: number | null;
  openDate?: string | null;
  tags?: string[];
  tagLabels?: string[];
  paid?: boolean;
  featured?: boolean;
  accessType?: string | null;
  requiredLevel?: number | null;
  hostLabel?: string | null;
  hostDatacenter?: string | null;
  hostCpu?: string | null;
  hostRamGb?: number | null;
  hostStorage?: string | null;
  testing?: boolean;
  recommendedRamMb?: number | null;
  minRamMb?: number | null;
  serverAddress?: string | null;
  availableBuilds?: AvailableBuild[];
  [key: string]: unknown;
}

export interface InstanceInfo {
  slug?: string;
  path: string;
  exists: boolean;
  sizeBytes: number;
  fileCount: number;
}

export type JreChoice = { kind: 'bundled' } | { kind: 'system_auto' } | { kind: 'system_path'; path: string };

export interface LaunchPlayer {
  username: string;
  uuid: string;
  accessToken: string;
}

export interface LaunchResult {
  pid: number;
  java_exe?: string;
  instance_root?: string;
}

export interface JavaRuntime {
  path: string;
  major: number;
  version?: string;
  vendor?: string;
  source?: string;
}

export interface RamBudget {
  totalMb: number;
  maxHeapMb: number;
}

export type EarlyWindowMode = 'off' | 'trial' | 'kept' | 'failed';

export interface EarlyWindowStatus {
  mode: EarlyWindowMode;
  trialSlug: string | null;
}

export interface CrashParseResult {
  culpritMod: string | null;
  culpritModId: string | null;
  errorKind: string | null;
  f3c: boolean;
  stageHint: string | null;
  loader: string | null;
}

export interface LoadRun {
  totalMs: number;
  stageMs: Record<string, number>;
}

export interface CoverAnswer {
  covered: boolean;
  reason: string | null;
}

export interface FailureReport {
  stage: string;
  code: string;
  phase?: string | null;
  message?: string | null;
  detail?: string | null;
  serverSlug?: string | null;
  claimedUsername?: string | null;
}

/** `data_dir_status`: a folder of the launcher that cannot be written, and the system's reason. */
export interface DataDirRefusal {
  folder: string;
  error: string;
  /** The kind of the reason: "readOnly", "noSpace", "denied" or "other". */
  cause?: string;
}

export interface NetProbeResult {
  apiUrl: string;
  apiRttMs: number | null;
  apiStatus: number | null;
  apiOk: boolean;
  cdnUrl: string;
  cdnRttMs: number | null;
  cdnStatus: number | null;
  cdnReachable: boolean;
  /** Why no response came (null when one came). */
  apiFailure?: ProbeFailure | null;
  cdnFailure?: ProbeFailure | null;
}

export type ProbeFailure = 'refused' | 'timeout' | 'unresolved' | 'tls' | 'other';

export interface AvailableUpdate {
  version: string;
  current: string;
  notes?: string | null;
}

export interface UninstallRunOptions {
  keys: string[];
  reason: string | null;
  comment: string | null;
}

export type UninstallScan = Record<string, unknown>;

export interface Blocker {
  name: string;
  pid: number;
}

export interface DonePayload {
  ok: boolean;
  errorCode: string | null;
  errorMessage: string | null;
  uptimeSec?: number | null;
  exitCode?: string | null;
  pid?: number | null;
  stderrTail?: string | null;
  crashFile?: string | null;
  shutdownSec?: number | null;
  launchEnv?: string | null;
}

export interface CrashCaughtPayload {
  pid?: number | null;
  uptimeSec?: number | null;
  stderrTail?: string | null;
  crashFile?: string | null;
}

export interface UpdateProgress {
  downloaded: number;
  total: number | null;
}

/** "launcher://progress": one sample of an install. */
export interface ProgressEvent {
  stage: string;
  percent?: number;
  downloadedBytes?: number;
  totalBytes?: number;
  doneFiles?: number;
  totalFiles?: number;
  stageSec?: number;
  filesPerSec?: number;
  etaSec?: number;
  speedKbps?: number;
  /** Present while a failed request of the stage is being tried again. */
  retry?: ProgressRetry;
  /** On the last event of a run whose request failed for good: how it failed. */
  failure?: { kind?: unknown };
}

export interface ProgressRetry {
  /** The attempt under way (from 2) of how many. */
  attempt: number;
  attempts: number;
  /** Why the previous attempt failed, in the player's words. */
  reason: string;
}

/** "launcher://log": one line of the launch log. */
export interface LaunchLogLine {
  ts: string;
  level: string;
  msg: string;
}

/** "launcher://mc-stdout": one line of the game's output. */
export interface McStdoutPayload {
  stream: string;
  line: string;
}

/** "launcher://game-ready": the game reached its menu. */
export interface GameReadyPayload {
  pid: number;
  elapsedMs: number;
  source: string;
}

/** "launcher://game-action": an action the running game asked for. */
export interface GameActionPayload {
  action: string;
  slug: string;
  pid: number;
  when: string;
  reason: string | null;
}

/** "launcher://uihost-progress": delivery of the menu engine. */
export interface UihostProgressPayload {
  phase: string;
  done: number | null;
  total: number | null;
  code: string | null;
  why: string | null;
}

/** "uninstaller://progress". */
export interface UninstallProgressPayload {
  percent: number;
  current: string;
  filesDone: number;
  filesTotal: number;
}

/** "launcher://game-load": one snapshot of the game's loading. */
export interface LoadBar {
  label: string;
  current: number;
  total: number;
}

export interface LoadSnapshot {
  elapsedMs: number;
  rssBytes: number;
  cpuPercent: number;
  xmxBytes: number;
  heapUsedBytes: number | null;
  heapMaxBytes: number | null;
  stage: { id: string; index: number; total: number };
  bar: LoadBar | null;
  message: string | null;
  ready: boolean;
  expectedMs: number | null;
  etaMs: number | null;
}

/** "uninstaller://log" and "uninstaller://done". */
export interface UninstallLogEntry {
  level: string;
  msg: string;
}

export interface UninstallRunResult {
  ok: boolean;
  errorCode: string | null;
  errorMessage: string | null;
  freedBytes: number;
  elapsedSec: number;
  lockedPath: string | null;
}
