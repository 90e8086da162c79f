// One typed wrapper per native command. Argument names are the camelCase keys
// the native commands read; an absent optional value goes out as JSON null.
// Failures reject with the native text unchanged.

import { invoke } from './bridge';
import type {
  AchievementsSummary,
  AvailableUpdate,
  Blocker,
  BrowserLoginStart,
  CaptchaChallenge,
  CoverAnswer,
  CrashParseResult,
  EarlyWindowMode,
  EarlyWindowStatus,
  FailureReport,
  InstanceInfo,
  JavaRuntime,
  JreChoice,
  LaunchPlayer,
  LaunchResult,
  LoadRun,
  LoginResult,
  MeRecord,
  NetProbeResult,
  Playtime,
  Privileges,
  RamBudget,
  ServerProfile,
  StoredSession,
  UninstallRunOptions,
  UninstallScan,
  UnverifiedEmailAnswer
} from './types';

/** Every own command of the native dispatcher. */
export const ALL_COMMANDS = [
  'autostart_enabled', 'current_os', 'discord_app_id', 'discord_clear_activity', 'discord_set_activity',
  'dismiss_launcher_window', 'get_backend_url', 'get_data_dir', 'net_probe', 'notify_update_available',
  'open_data_dir', 'open_external_url', 'reset_tray_tooltip', 'restore_launcher_window', 'save_log',
  'set_autostart', 'set_data_dir_override', 'set_discord_rpc', 'set_minimize_to_tray',
  'auth_login', 'browser_login_cancel', 'browser_login_start', 'browser_login_wait', 'captcha_cancel',
  'captcha_challenge', 'captcha_solve', 'get_me', 'get_my_achievements_summary', 'get_my_playtime',
  'get_my_privileges', 'invalidate_session', 'refresh_session', 'session_clear', 'session_load', 'session_save',
  'unverified_email_change', 'unverified_email_resend',
  'delete_instance', 'favorites_load', 'favorites_save', 'get_profile', 'instance_info', 'list_profiles',
  'network_uptime', 'search_by_mods',
  'download_build_v2', 'fetch_build_runtime_v2', 'fetch_manifest_v2', 'request_file_verify',
  'build_java_major', 'cancel_launch', 'detect_java_runtimes', 'early_window_set_mode', 'early_window_status',
  'kill_minecraft', 'launch_v2', 'prepare_launch_v2', 'probe_java_runtime', 'ram_budget', 'running_pid',
  'crash_parse_log', 'game_load_history', 'game_window_visible', 'l31_cover', 'l31_menu_art', 'l31_release',
  'open_crash_reports_dir', 'report_failure',
  'check_launcher_update', 'get_launch_mode', 'install_launcher_update', 'set_update_required',
  'stage_launcher_update', 'staged_launcher_update', 'uninstall_cancel', 'uninstall_find_blockers',
  'uninstall_kill_blockers', 'uninstall_run', 'uninstall_scan'
] as const;

/** Dispatched natively but never granted to the window: the interface does not call them. */
export const UNGRANTED_COMMANDS = ['download_build_v2', 'fetch_build_runtime_v2', 'fetch_manifest_v2'] as const;

const orNull = <T>(v: T | null | undefined): T | null => (v === undefined ? null : v);

async function call<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  return invoke<T>(name, args);
}

async function callVoid(name: string, args?: Record<string, unknown>): Promise<void> {
  await invoke<unknown>(name, args);
}

// --- account and session -------------------------------------------------

export const authLogin = (login: string, password: string, totpCode?: string | null, captchaToken?: string | null) =>
  call<LoginResult>('auth_login', { login, password, totpCode: orNull(totpCode), captchaToken: orNull(captchaToken) });
export const browserLoginStart = () => call<BrowserLoginStart>('browser_login_start');
export const browserLoginWait = () => call<LoginResult>('browser_login_wait');
export const browserLoginCancel = () => call<null>('browser_login_cancel');
export const captchaChallenge = () => call<CaptchaChallenge>('captcha_challenge');
export const captchaSolve = (challenge: CaptchaChallenge) => call<string>('captcha_solve', { challenge });
export const captchaCancel = () => callVoid('captcha_cancel');
export const unverifiedEmailResend = (recoveryToken: string) =>
  call<UnverifiedEmailAnswer>('unverified_email_resend', { recoveryToken });
export const unverifiedEmailChange = (recoveryToken: string, email: string) =>
  call<UnverifiedEmailAnswer>('unverified_email_change', { recoveryToken, email });
export const refreshSession = (accessToken: string, clientToken: string, username?: string | null) =>
  call<LoginResult>('refresh_session', { accessToken, clientToken, username: orNull(username) });
export const invalidateSession = (accessToken: string, clientToken: string) =>
  callVoid('invalidate_session', { accessToken, clientToken });
export const sessionLoad = () => call<string | null>('session_load');
export const sessionSave = (session: StoredSession) => callVoid('session_save', { data: JSON.stringify(session) });
export const sessionClear = () => callVoid('session_clear');
export const getMe = (accessToken: string) => call<MeRecord>('get_me', { accessToken });
export const getMyPlaytime = (accessToken: string) => call<Playtime>('get_my_playtime', { accessToken });
export const getMyAchievementsSummary = (accessToken: string) =>
  call<AchievementsSummary>('get_my_achievements_summary', { accessToken });
export const getMyPrivileges = (accessToken: string) => call<Privileges>('get_my_privileges', { accessToken });

// --- catalog and game folders --------------------------------------------

export const listProfiles = (accessToken?: string | null) =>
  call<ServerProfile[]>('list_profiles', { accessToken: orNull(accessToken) });
export const getProfile = (slug: string, accessToken?: string | null) =>
  call<ServerProfile>('get_profile', { slug, accessToken: orNull(accessToken) });
export const searchByMods = (query: string, accessToken?: string | null) =>
  call<string[]>('search_by_mods', { query, accessToken: orNull(accessToken) });
export const networkUptime = () => call<number>('network_uptime');
export const favoritesLoad = () => call<string[] | null>('favorites_load');
export const favoritesSave = (slugs: string[]) => callVoid('favorites_save', { slugs });
export const instanceInfo = (slug: string) => call<InstanceInfo>('instance_info', { slug });
export const deleteInstance = (slug: string) => call<unknown>('delete_instance', { slug });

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
  call<LaunchResult>('launch_v2', {
    slug: r.slug,
    versionLabel: orNull(r.versionLabel),
    bearer: r.bearer,
    player: r.player,
    ramMb: orNull(r.ramMb),
    fullscreen: orNull(r.fullscreen),
    autoJoinServer: orNull(r.autoJoinServer),
    jreChoice: r.jreChoice
  });
export const cancelLaunch = () => call<unknown>('cancel_launch');
export const killMinecraft = () => call<number>('kill_minecraft');
export const runningPid = () => call<number>('running_pid');
export const buildJavaMajor = (slug: string, versionLabel: string | null | undefined, bearer: string) =>
  call<number>('build_java_major', { slug, versionLabel: orNull(versionLabel), bearer });
export const detectJavaRuntimes = () => call<JavaRuntime[]>('detect_java_runtimes');
export const probeJavaRuntime = (path: string) => call<JavaRuntime>('probe_java_runtime', { path });
export const ramBudget = () => call<RamBudget>('ram_budget');
export const earlyWindowStatus = () => call<EarlyWindowStatus>('early_window_status');
export const earlyWindowSetMode = (mode: EarlyWindowMode) => callVoid('early_window_set_mode', { mode });
export const requestFileVerify = (slug: string) => callVoid('request_file_verify', { slug });
export const crashParseLog = (slug: string, reportText?: string | null) =>
  call<CrashParseResult | null>('crash_parse_log', { slug, reportText: orNull(reportText) });
export const openCrashReportsDir = (slug: string) => callVoid('open_crash_reports_dir', { slug });
export const gameLoadHistory = () => call<LoadRun[]>('game_load_history');
export const gameWindowVisible = () => call<boolean>('game_window_visible');

/** Turns the launcher window into the loading cover. */
export async function l31CoverOn(): Promise<CoverAnswer> {
  const answer = await call<unknown>('l31_cover', { on: true });
  const obj = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  return {
    covered: obj.covered === true,
    reason: typeof obj.reason === 'string' ? obj.reason : null
  };
}
export const l31CoverOff = () => callVoid('l31_cover', { on: false });
export const l31Release = () => callVoid('l31_release');
/** The build's title-screen image: raw bytes, a list of byte values, or nothing. */
export const l31MenuArt = (slug: string) => call<ArrayBuffer | Uint8Array | number[] | null>('l31_menu_art', { slug });
export const dismissLauncherWindow = () => callVoid('dismiss_launcher_window');
export const restoreLauncherWindow = (crashed: boolean) => callVoid('restore_launcher_window', { crashed });
export const reportFailure = (report: FailureReport, accessToken?: string | null) =>
  call<null>('report_failure', { report, accessToken: orNull(accessToken) });

// --- launcher shell ------------------------------------------------------

let osCache: string | null = null;

/** The operating system; the first successful answer is kept for the page's life. */
export async function currentOs(): Promise<string> {
  if (osCache !== null) return osCache;
  const os = await call<string>('current_os');
  osCache = os;
  return os;
}

export const getBackendUrl = () => call<string>('get_backend_url');
export const netProbe = () => call<NetProbeResult>('net_probe');
export const getDataDir = () => call<string>('get_data_dir');
export const setDataDirOverride = (path: string | null) => call<string>('set_data_dir_override', { path });
export const openDataDir = () => callVoid('open_data_dir');
export const saveLog = (content: string) => call<string>('save_log', { content });
export const openExternalUrl = (url: string) => callVoid('open_external_url', { url });
export const autostartEnabled = () => call<boolean>('autostart_enabled');
export const setAutostart = (enabled: boolean) => callVoid('set_autostart', { enabled });
export const setMinimizeToTray = (enabled: boolean) => callVoid('set_minimize_to_tray', { enabled });
export const discordAppId = () => call<string | null>('discord_app_id');
export const setDiscordRpc = (enabled: boolean, appId: string) => callVoid('set_discord_rpc', { enabled, appId });
export const discordSetActivity = (details: string, state: string) =>
  call<boolean>('discord_set_activity', { details, state });
export const discordClearActivity = () => callVoid('discord_clear_activity');
export const notifyUpdateAvailable = (version: string) => callVoid('notify_update_available', { version });

// --- launcher update and uninstall ---------------------------------------

export const checkLauncherUpdate = () => call<AvailableUpdate | null>('check_launcher_update');
export const stageLauncherUpdate = () => call<string>('stage_launcher_update');
export const stagedLauncherUpdate = () => call<string | null>('staged_launcher_update');
export const installLauncherUpdate = () => callVoid('install_launcher_update');
export const setUpdateRequired = (required: boolean) => callVoid('set_update_required', { required });
export const getLaunchMode = () => call<string>('get_launch_mode');
export const uninstallScan = () => call<UninstallScan>('uninstall_scan');
export const uninstallRun = (options: UninstallRunOptions) =>
  call<unknown>('uninstall_run', {
    options: { keys: options.keys, reason: orNull(options.reason), comment: orNull(options.comment) }
  });
export const uninstallCancel = () => call<unknown>('uninstall_cancel');
export const uninstallFindBlockers = () => call<Blocker[]>('uninstall_find_blockers');
export const uninstallKillBlockers = () => call<number>('uninstall_kill_blockers');

// --- shared rule ---------------------------------------------------------

/** The memory recommendation of a build, in gigabytes. */
export function recommendedRamGb(profile: Pick<ServerProfile, 'recommendedRamMb' | 'modsCount'> | null | undefined): number {
  const rec = profile?.recommendedRamMb;
  if (typeof rec === 'number' && rec >= 1024) return Math.round(rec / 256) / 4;
  const mods = profile?.modsCount ?? 0;
  if (mods > 200) return 16;
  if (mods > 50) return 8;
  return 4;
}
