// Everything the interface knows about a launcher update, and the only place
// that calls the native update commands. While `blocksNewLaunch` holds, the
// native flag `update_required` is kept set and new launches are refused.

import { errorText, type Unlisten } from '../native/bridge';
import {
  checkLauncherUpdate,
  installLauncherUpdate,
  listen,
  notifyUpdateAvailable,
  setUpdateRequired,
  stagedLauncherUpdate,
  stageLauncherUpdate
} from '../native/commands';
import type { AvailableUpdate, UpdateProgress } from '../native/types';

export const POLL_EVERY_MS = 900_000;
const STAGING_ATTEMPTS = 3;

export interface UpdateState {
  available: AvailableUpdate | null;
  requiredMinimum: string | null;
  serverMessage: string | null;
  installing: boolean;
  downloading: boolean;
  staged: string | null;
  progress: UpdateProgress | null;
  installFailed: boolean;
  error: string | null;
}

/** The state before the first check: nothing known, nothing running. */
export const INITIAL_UPDATE_STATE: Readonly<UpdateState> = {
  available: null,
  requiredMinimum: null,
  serverMessage: null,
  installing: false,
  downloading: false,
  staged: null,
  progress: null,
  installFailed: false,
  error: null
};

const blocks = (s: UpdateState) => s.requiredMinimum !== null || (s.available !== null && !s.installFailed);

class LauncherUpdate {
  #state = $state.raw<UpdateState>({ ...INITIAL_UPDATE_STATE });
  // What the native flag was last set to.
  #flagged: boolean | null = null;

  get state(): UpdateState {
    return this.#state;
  }

  get blocksNewLaunch(): boolean {
    return blocks(this.#state);
  }

  change(members: Partial<UpdateState>): void {
    this.#state = { ...this.#state, ...members };
    this.syncNativeFlag();
  }

  /** Keeps the native `update_required` flag equal to `blocksNewLaunch`. */
  syncNativeFlag(): void {
    const now = blocks(this.#state);
    if (now === this.#flagged) return;
    this.#flagged = now;
    setUpdateRequired(now).catch(() => {});
  }
}

const status = new LauncherUpdate();
status.syncNativeFlag();

/** What screens read; only this module changes it. */
export const launcherUpdate: Pick<LauncherUpdate, 'state' | 'blocksNewLaunch'> = status;

let notifiedVersion: string | null = null;
let pollTimer: ReturnType<typeof setInterval> | null = null;
let gameBusy = false;
let autoStageAllowed = false;
let installStarting = false;
const stagingAttempts = new Map<string, number>();

/** The percent to show, or null for an indeterminate bar. */
export function updatePercent(progress: UpdateProgress | null | undefined): number | null {
  if (!progress || !progress.total) return null;
  return Math.min(100, Math.round((progress.downloaded / progress.total) * 100));
}

async function listenProgress(): Promise<Unlisten | null> {
  try {
    return await listen('launcher://update-progress', (payload) => {
      const p = (payload ?? {}) as Partial<UpdateProgress>;
      status.change({
        progress: {
          downloaded: typeof p.downloaded === 'number' ? p.downloaded : 0,
          total: typeof p.total === 'number' ? p.total : null
        }
      });
    });
  } catch {
    return null;
  }
}

export async function check_for_update(): Promise<void> {
  let staged: string | null;
  try {
    staged = await stagedLauncherUpdate();
  } catch {
    staged = null;
  }
  status.change({ staged: staged ?? null });
  let answer: AvailableUpdate | null;
  try {
    answer = (await checkLauncherUpdate()) ?? null;
  } catch (e) {
    status.change({ error: errorText(e) });
    return;
  }
  const previous = status.state;
  const sameVersion = answer !== null && previous.available !== null && answer.version === previous.available.version;
  status.change({ available: answer, error: null, installFailed: sameVersion ? previous.installFailed : false });
  if (answer !== null && answer.version !== notifiedVersion) {
    notifiedVersion = answer.version;
    notifyUpdateAvailable(answer.version).catch(() => {});
  }
}

async function auto_stage_update(): Promise<void> {
  if (!autoStageAllowed || gameBusy) return;
  const s = status.state;
  if (s.available === null || s.installing || s.downloading || s.staged === s.available.version) return;
  const version = s.available.version;
  const started = stagingAttempts.get(version) ?? 0;
  if (started >= STAGING_ATTEMPTS) return;
  stagingAttempts.set(version, started + 1);
  const stopListening = await listenProgress();
  status.change({ downloading: true, progress: null });
  try {
    const staged = await stageLauncherUpdate();
    status.change({ staged });
  } catch {
    // a failed background staging is tried again at the next trigger
  } finally {
    status.change({ downloading: false, progress: null });
    stopListening?.();
  }
}

export function start_update_polling(autoUpdate: boolean): void {
  autoStageAllowed = autoUpdate;
  if (pollTimer !== null) return;
  pollTimer = setInterval(() => {
    void (async () => {
      await check_for_update();
      await auto_stage_update();
    })();
  }, POLL_EVERY_MS);
  void auto_stage_update();
}

export function stop_update_polling(): void {
  if (pollTimer !== null) clearInterval(pollTimer);
  pollTimer = null;
}

export function set_update_game_busy(busy: boolean): void {
  const wasBusy = gameBusy;
  gameBusy = busy;
  if (wasBusy && !busy) void auto_stage_update();
}

export function set_required_update(minimum: string, message = ''): void {
  const trimmed = message.trim();
  status.change({ requiredMinimum: minimum, serverMessage: trimmed === '' ? null : trimmed });
}

export async function install_update(): Promise<void> {
  const s = status.state;
  if (s.available === null || s.installing || installStarting) return;
  installStarting = true;
  let stopListening: Unlisten | null = null;
  try {
    stopListening = await listenProgress();
    status.change({ installing: true, progress: null, installFailed: false, error: null });
    installStarting = false;
    // On success the native side replaces this process, so the call does not come back.
    await installLauncherUpdate();
  } catch (e) {
    status.change({ installing: false, progress: null, installFailed: true, error: errorText(e) });
  } finally {
    installStarting = false;
    stopListening?.();
  }
}
