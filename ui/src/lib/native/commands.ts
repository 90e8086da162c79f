// One typed wrapper per native command, and the typed subscription to native
// events. The maps below say what each command takes and answers and what each
// event carries, so a call with a wrong name or argument does not compile.
// Argument names are the camelCase keys the native commands read; an absent
// optional value goes out as JSON null. Failures reject with the native text
// unchanged. Event payloads come from another process: readers still check them.

import { invoke, listen as listenNative, type Unlisten } from './bridge';
import type {
  AchievementsSummary,
  AvailableUpdate,
  Blocker,
  BrowserLoginStart,
  CaptchaChallenge,
  CoverAnswer,
  CrashParseResult,
  DataDirRefusal,
  EarlyWindowMode,
  EarlyWindowStatus,
  CrashCaughtPayload,
  DonePayload,
  FailureReport,
  GameActionPayload,
  GameReadyPayload,
  InstanceInfo,
  JavaRuntime,
  JreChoice,
  LaunchLogLine,
  LaunchPlayer,
  LaunchResult,
  LoadSnapshot,
  LoadRun,
  LoginResult,
  McStdoutPayload,
  MeRecord,
  NetProbeResult,
  Playtime,
  Privileges,
  ProgressEvent,
  RamBudget,
  ServerProfile,
  StoredSession,
  UihostProgressPayload,
  UninstallLogEntry,
  UninstallProgressPayload,
  UninstallRunResult,
  UninstallRunOptions,
  UninstallScan,
  UnverifiedEmailAnswer,
  UpdateProgress
} from './types';

/** Every own command of the native dispatcher. */
export const ALL_COMMANDS = [
  'autostart_enabled',
  'current_os',
  'data_dir_status',
  'discord_app_id',
  'discord_clear_activity',
  'discord_set_activity',
  'dismiss_launcher_window',
  'get_backend_url',
  'get_data_dir',
  'net_probe',
  'notify_update_available',
  'open_data_dir',
  'open_external_url',
  'reset_tray_tooltip',
  'restore_launcher_window',
  'save_log',
  'set_autostart',
  'set_data_dir_override',
  'set_discord_rpc',
  'set_minimize_to_tray',
  'tray_present',
  'auth_login',
  'browser_login_cancel',
  'browser_login_start',
  'browser_login_wait',
  'captcha_cancel',
  'captcha_challenge',
  'captcha_solve',
  'get_me',
  'get_my_achievements_summary',
  'get_my_playtime',
  'get_my_privileges',
  'invalidate_session',
  'refresh_session',
  'session_clear',
  'session_load',
  'session_save',
  'unverified_email_change',
  'unverified_email_resend',
  'delete_instance',
  'favorites_load',
  'favorites_save',
  'get_profile',
  'instance_info',
  'list_profiles',
  'network_uptime',
  'search_by_mods',
  'download_build_v2',
  'fetch_build_runtime_v2',
  'fetch_manifest_v2',
  'request_file_verify',
  'build_java_major',
  'cancel_launch',
  'detect_java_runtimes',
  'early_window_set_mode',
  'early_window_status',
  'kill_minecraft',
  'launch_v2',
  'prepare_launch_v2',
  'probe_java_runtime',
  'ram_budget',
  'running_pid',
  'crash_parse_log',
  'game_load_history',
  'game_window_visible',
  'l31_cover',
  'l31_menu_art',
  'l31_release',
  'open_crash_reports_dir',
  'report_failure',
  'check_launcher_update',
  'get_launch_mode',
  'install_launcher_update',
  'set_update_required',
  'stage_launcher_update',
  'staged_launcher_update',
  'uninstall_cancel',
  'uninstall_find_blockers',
  'uninstall_kill_blockers',
  'uninstall_run',
  'uninstall_scan'
] as const;

/** Dispatched natively but never granted to the window: the interface does not call them. */
export const UNGRANTED_COMMANDS = ['download_build_v2', 'fetch_build_runtime_v2', 'fetch_manifest_v2'] as const;

type Token = string | null;
/** A command without arguments. */
type None = undefined;

/** What each command the window may call takes and answers; `void` where the answer is not read. */
export interface CommandMap {
  // account and session
  auth_login: { args: { login: string; password: string; totpCode: string | null; captchaToken: string | null }; answer: LoginResult };
  browser_login_start: { args: None; answer: BrowserLoginStart };
  browser_login_wait: { args: None; answer: LoginResult };
  browser_login_cancel: { args: None; answer: null };
  captcha_challenge: { args: None; answer: CaptchaChallenge };
  captcha_solve: { args: { challenge: CaptchaChallenge }; answer: string };
  captcha_cancel: { args: None; answer: void };
  unverified_email_resend: { args: { recoveryToken: string }; answer: UnverifiedEmailAnswer };
  unverified_email_change: { args: { recoveryToken: string; email: string }; answer: UnverifiedEmailAnswer };
  refresh_session: { args: { accessToken: string; clientToken: string; username: string | null }; answer: LoginResult };
  invalidate_session: { args: { accessToken: string; clientToken: string }; answer: void };
  session_load: { args: None; answer: string | null };
  session_save: { args: { data: string }; answer: void };
  session_clear: { args: None; answer: void };
  get_me: { args: { accessToken: string }; answer: MeRecord };
  get_my_playtime: { args: { accessToken: string }; answer: Playtime };
  get_my_achievements_summary: { args: { accessToken: string }; answer: AchievementsSummary };
  get_my_privileges: { args: { accessToken: string }; answer: Privileges };
  // catalog and game folders
  list_profiles: { args: { accessToken: Token }; answer: ServerProfile[] };
  get_profile: { args: { slug: string; accessToken: Token }; answer: ServerProfile };
  search_by_mods: { args: { query: string; accessToken: Token }; answer: string[] };
  network_uptime: { args: None; answer: number };
  favorites_load: { args: None; answer: string[] | null };
  favorites_save: { args: { slugs: string[] }; answer: void };
  instance_info: { args: { slug: string }; answer: InstanceInfo };
  delete_instance: { args: { slug: string }; answer: unknown };
  // launch and the running game
  launch_v2: {
    args: {
      slug: string;
      versionLabel: string | null;
      bearer: string;
      player: LaunchPlayer;
      ramMb: number | null;
      fullscreen: boolean | null;
      autoJoinServer: string | null;
      jreChoice: JreChoice;
    };
    answer: LaunchResult;
  };
  /** The install without the start; the interface does not read the prepared launch. */
  prepare_launch_v2: { args: { slug: string; versionLabel: string | null; bearer: string }; answer: Record<string, unknown> };
  cancel_launch: { args: None; answer: unknown };
  kill_minecraft: { args: None; answer: number };
  running_pid: { args: None; answer: number };
  build_java_major: { args: { slug: string; versionLabel: string | null; bearer: string }; answer: number };
  detect_java_runtimes: { args: None; answer: JavaRuntime[] };
  probe_java_runtime: { args: { path: string }; answer: JavaRuntime };
  ram_budget: { args: None; answer: RamBudget };
  early_window_status: { args: None; answer: EarlyWindowStatus };
  early_window_set_mode: { args: { mode: EarlyWindowMode }; answer: void };
  request_file_verify: { args: { slug: string }; answer: void };
  crash_parse_log: { args: { slug: string; reportText: string | null }; answer: CrashParseResult | null };
  open_crash_reports_dir: { args: { slug: string }; answer: void };
  game_load_history: { args: None; answer: LoadRun[] };
  game_window_visible: { args: None; answer: boolean };
  l31_cover: { args: { on: boolean }; answer: unknown };
  l31_release: { args: None; answer: void };
  /** The build's title-screen image: raw bytes, a list of byte values, or nothing. */
  l31_menu_art: { args: { slug: string }; answer: ArrayBuffer | Uint8Array | number[] | null };
  dismiss_launcher_window: { args: None; answer: void };
  restore_launcher_window: { args: { crashed: boolean }; answer: void };
  report_failure: { args: { report: FailureReport; accessToken: Token }; answer: null };
  // launcher shell
  current_os: { args: None; answer: string };
  get_backend_url: { args: None; answer: string };
  net_probe: { args: None; answer: NetProbeResult };
  get_data_dir: { args: None; answer: string };
  data_dir_status: { args: None; answer: DataDirRefusal | null };
  set_data_dir_override: { args: { path: string | null }; answer: string };
  open_data_dir: { args: None; answer: void };
  save_log: { args: { content: string }; answer: string };
  open_external_url: { args: { url: string }; answer: void };
  autostart_enabled: { args: None; answer: boolean };
  set_autostart: { args: { enabled: boolean }; answer: void };
  set_minimize_to_tray: { args: { enabled: boolean }; answer: void };
  tray_present: { args: None; answer: boolean };
  discord_app_id: { args: None; answer: string | null };
  set_discord_rpc: { args: { enabled: boolean; appId: string }; answer: void };
  discord_set_activity: { args: { details: string; state: string }; answer: boolean };
  discord_clear_activity: { args: None; answer: void };
  notify_update_available: { args: { version: string }; answer: void };
  reset_tray_tooltip: { args: None; answer: void };
  // launcher update and uninstall
  check_launcher_update: { args: None; answer: AvailableUpdate | null };
  stage_launcher_update: { args: None; answer: string };
  staged_launcher_update: { args: None; answer: string | null };
  install_launcher_update: { args: None; answer: void };
  set_update_required: { args: { required: boolean }; answer: void };
  get_launch_mode: { args: None; answer: string };
  uninstall_scan: { args: None; answer: UninstallScan };
  uninstall_run: { args: { options: { keys: string[]; reason: string | null; comment: string | null } }; answer: unknown };
  uninstall_cancel: { args: None; answer: unknown };
  uninstall_find_blockers: { args: None; answer: Blocker[] };
  uninstall_kill_blockers: { args: None; answer: number };
}

export type CommandName = keyof CommandMap;
export type CommandArgs<K extends CommandName> = CommandMap[K]['args'];
export type CommandAnswer<K extends CommandName> = CommandMap[K]['answer'];

/** What each native event carries. */
export interface EventMap {
  'launcher://progress': ProgressEvent;
  'launcher://log': LaunchLogLine;
  'launcher://done': DonePayload;
  'launcher://game-load': LoadSnapshot;
  'launcher://game-ready': GameReadyPayload;
  'launcher://game-action': GameActionPayload;
  'launcher://crash-caught': CrashCaughtPayload;
  'launcher://mc-stdout': McStdoutPayload;
  'launcher://update-progress': UpdateProgress;
  'launcher://uihost-progress': UihostProgressPayload;
  'launcher://window-shown': null;
  'launcher://window-hidden': null;
  'uninstaller://progress': UninstallProgressPayload;
  'uninstaller://log': UninstallLogEntry;
  'uninstaller://done': UninstallRunResult;
}

export type EventName = keyof EventMap;

// The map holds exactly the commands granted to the window: a command added to
// the dispatcher list without its types, or typed but not listed, fails to compile.
type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
const mapCoversGranted: Same<CommandName, Exclude<(typeof ALL_COMMANDS)[number], (typeof UNGRANTED_COMMANDS)[number]>> = true;
void mapCoversGranted;

const orNull = <T>(v: T | null | undefined): T | null => (v === undefined ? null : v);

/** The arguments of a call: none for a command without them, else its record. */
type ArgList<K extends CommandName> = CommandArgs<K> extends None ? [] : [CommandArgs<K>];

/** Calls a command by name with the arguments its entry in the map asks for. */
export function call<K extends CommandName>(name: K, ...args: ArgList<K>): Promise<CommandAnswer<K>> {
  return invoke<CommandAnswer<K>>(name, args[0]);
}

/** Calls a command whose answer nobody reads; resolves with nothing. */
async function callVoid<K extends CommandName>(name: K, ...args: ArgList<K>): Promise<void> {
  await invoke<unknown>(name, args[0]);
}

/** Subscribes to a native event; resolves with the function that ends the subscription. */
export function listen<K extends EventName>(event: K, handler: (payload: EventMap[K]) => void): Promise<Unlisten> {
  return listenNative(event, handler as (payload: unknown) => void);
}

// --- account and session -------------------------------------------------

export const authLogin = (login: string, password: string, totpCode?: string | null, captchaToken?: string | null) =>
  call('auth_login', { login, password, totpCode: orNull(totpCode), captchaToken: orNull(captchaToken) });
export const browserLoginStart = () => call('browser_login_start');
export const browserLoginWait = () => call('browser_login_wait');
export const browserLoginCancel = () => call('browser_login_cancel');
export const captchaChallenge = () => call('captcha_challenge');
export const captchaSolve = (challenge: CaptchaChallenge) => call('captcha_solve', { challenge });
export const captchaCancel = () => callVoid('captcha_cancel');
export const unverifiedEmailResend = (recoveryToken: string) => call('unverified_email_resend', { recoveryToken });
export const unverifiedEmailChange = (recoveryToken: string, email: string) => call('unverified_email_change', { recoveryToken, email });
export const refreshSession = (accessToken: string, clientToken: string, username?: string | null) =>
  call('refresh_session', { accessToken, clientToken, username: orNull(username) });
export const invalidateSession = (accessToken: string, clientToken: string) => callVoid('invalidate_session', { accessToken, clientToken });
export const sessionLoad = () => call('session_load');
export const sessionSave = (session: StoredSession) => callVoid('session_save', { data: JSON.stringify(session) });
export const sessionClear = () => callVoid('session_clear');
export const getMe = (accessToken: string) => call('get_me', { accessToken });
export const getMyPlaytime = (accessToken: string) => call('get_my_playtime', { accessToken });
export const getMyAchievementsSummary = (accessToken: string) => call('get_my_achievements_summary', { accessToken });
export const getMyPrivileges = (accessToken: string) => call('get_my_privileges', { accessToken });

// --- catalog and game folders --------------------------------------------

export const listProfiles = (accessToken?: string | null) => call('list_profiles', { accessToken: orNull(accessToken) });
export const getProfile = (slug: string, accessToken?: string | null) => call('get_profile', { slug, accessToken: orNull(accessToken) });
export const searchByMods = (query: string, accessToken?: string | null) => call('search_by_mods', { query, accessToken: orNull(accessToken) });
export const networkUptime = () => call('network_uptime');
export const favoritesLoad = () => call('favorites_load');
export const favoritesSave = (slugs: string[]) => callVoid('favorites_save', { slugs });
export const instanceInfo = (slug: string) => call('instance_info', { slug });
export const deleteInstance = (slug: string) => call('delete_instance', { slug });

// --- launch and the running game -----------------------------------------

/** The Java choice of the per-build settings as the launch reads it. */
export function jreChoice(choice: string | null | undefined, path?: string | null): JreChoice {
  if (choice !== 'system') return { kind: 'bundled' };
  const trimmed = (path ?? '').trim();
  return trimmed ? { kind: 'system_path', path: trimmed } : { kind: 'system_auto' };
}

/** The player of a launch, from the signed-in session. */
export function launchPlayer(session: Pick<StoredSession, 'username' | 'login' | 'uuid' | 'accessToken'>): LaunchPlayer {
  return {
    username: session.username || session.login || 'Steve',
    uuid: session.uuid,
    accessToken: session.accessToken
  };
}

export interface LaunchRequest {
  slug: string;
  versionLabel?: string | null;
  bearer: string;
  player: LaunchPlayer;
  ramMb?: number | null;
  fullscreen?: boolean | null;
  autoJoinServer?: string | null;
  jreChoice: JreChoice;
}

export const launchV2 = (r: LaunchRequest) =>
  call('launch_v2', {
    slug: r.slug,
    versionLabel: orNull(r.versionLabel),
    bearer: r.bearer,
    player: r.player,
    ramMb: orNull(r.ramMb),
    fullscreen: orNull(r.fullscreen),
    autoJoinServer: orNull(r.autoJoinServer),
    jreChoice: r.jreChoice
  });
export const cancelLaunch = () => call('cancel_launch');
export const killMinecraft = () => call('kill_minecraft');
export const runningPid = () => call('running_pid');
export const buildJavaMajor = (slug: string, versionLabel: string | null | undefined, bearer: string) =>
  call('build_java_major', { slug, versionLabel: orNull(versionLabel), bearer });
export const detectJavaRuntimes = () => call('detect_java_runtimes');
export const probeJavaRuntime = (path: string) => call('probe_java_runtime', { path });
export const ramBudget = () => call('ram_budget');
export const earlyWindowStatus = () => call('early_window_status');
export const earlyWindowSetMode = (mode: EarlyWindowMode) => callVoid('early_window_set_mode', { mode });
export const requestFileVerify = (slug: string) => callVoid('request_file_verify', { slug });
export const crashParseLog = (slug: string, reportText?: string | null) => call('crash_parse_log', { slug, reportText: orNull(reportText) });
export const openCrashReportsDir = (slug: string) => callVoid('open_crash_reports_dir', { slug });
export const gameLoadHistory = () => call('game_load_history');
export const gameWindowVisible = () => call('game_window_visible');

/** Turns the launcher window into the loading cover. */
export async function l31CoverOn(): Promise<CoverAnswer> {
  const answer = await call('l31_cover', { on: true });
  const obj = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  return {
    covered: obj.covered === true,
    reason: typeof obj.reason === 'string' ? obj.reason : null
  };
}
export const l31CoverOff = () => callVoid('l31_cover', { on: false });
export const l31Release = () => callVoid('l31_release');
/** The build's title-screen image: raw bytes, a list of byte values, or nothing. */
export const l31MenuArt = (slug: string) => call('l31_menu_art', { slug });
export const dismissLauncherWindow = () => callVoid('dismiss_launcher_window');
export const restoreLauncherWindow = (crashed: boolean) => callVoid('restore_launcher_window', { crashed });
export const reportFailure = (report: FailureReport, accessToken?: string | null) => call('report_failure', { report, accessToken: orNull(accessToken) });

// --- launcher shell ------------------------------------------------------

let osCache: string | null = null;

/** The operating system; the first successful answer is kept for the page's life. */
export async function currentOs(): Promise<string> {
  if (osCache !== null) return osCache;
  const os = await call('current_os');
  osCache = os;
  return os;
}

/** The operating system when an answer is kept already, else null (nothing is asked). */
export const knownOs = (): string | null => osCache;

export const getBackendUrl = () => call('get_backend_url');
export const netProbe = () => call('net_probe');
export const getDataDir = () => call('get_data_dir');
export const dataDirStatus = () => call('data_dir_status');
export const setDataDirOverride = (path: string | null) => call('set_data_dir_override', { path });
export const openDataDir = () => callVoid('open_data_dir');
export const saveLog = (content: string) => call('save_log', { content });
export const openExternalUrl = (url: string) => callVoid('open_external_url', { url });
export const autostartEnabled = () => call('autostart_enabled');
export const setAutostart = (enabled: boolean) => callVoid('set_autostart', { enabled });
export const setMinimizeToTray = (enabled: boolean) => callVoid('set_minimize_to_tray', { enabled });
export const trayPresent = () => call('tray_present');
export const discordAppId = () => call('discord_app_id');
export const setDiscordRpc = (enabled: boolean, appId: string) => callVoid('set_discord_rpc', { enabled, appId });
export const discordSetActivity = (details: string, state: string) => call('discord_set_activity', { details, state });
export const discordClearActivity = () => callVoid('discord_clear_activity');
export const notifyUpdateAvailable = (version: string) => callVoid('notify_update_available', { version });

// --- launcher update and uninstall ---------------------------------------

export const checkLauncherUpdate = () => call('check_launcher_update');
export const stageLauncherUpdate = () => call('stage_launcher_update');
export const stagedLauncherUpdate = () => call('staged_launcher_update');
export const installLauncherUpdate = () => callVoid('install_launcher_update');
export const setUpdateRequired = (required: boolean) => callVoid('set_update_required', { required });
export const getLaunchMode = () => call('get_launch_mode');
export const uninstallScan = () => call('uninstall_scan');
export const uninstallRun = (options: UninstallRunOptions) =>
  call('uninstall_run', {
    options: { keys: options.keys, reason: orNull(options.reason), comment: orNull(options.comment) }
  });
export const uninstallCancel = () => call('uninstall_cancel');
export const uninstallFindBlockers = () => call('uninstall_find_blockers');
export const uninstallKillBlockers = () => call('uninstall_kill_blockers');
