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
import { blocksNewLaunch, INITIAL_UPDATE_STATE, type UpdateState } from '../rules/updateRules';

export const POLL_EVERY_MS = 900_000;
const STAGING_ATTEMPTS = 3;

class LauncherUpdate {
  #state = $state.raw<UpdateState>({ ...INITIAL_UPDATE_STATE });
  // What the native flag was last set to.
  #flagged: boolean | null = null;
  #notifiedVersion: string | null = null;
  #pollTimer: ReturnType<typeof setInterval> | null = null;
  #gameBusy = false;
  #autoStageAllowed = false;
  #installStarting = false;
  #stagingAttempts = new Map<string, number>();

  constructor() {
    this.#syncNativeFlag();
  }

  /** What screens read; only this store changes it. */
  get state(): UpdateState {
    return this.#state;
  }

  get blocksNewLaunch(): boolean {
    return blocksNewLaunch(this.#state);
  }

  #change(members: Partial<UpdateState>): void {
    this.#state = { ...this.#state, ...members };
    this.#syncNativeFlag();
  }

  /** Keeps the native `update_required` flag equal to `blocksNewLaunch`. */
  #syncNativeFlag(): void {
    const now = blocksNewLaunch(this.#state);
    if (now === this.#flagged) return;
    this.#flagged = now;
    setUpdateRequired(now).catch(() => {});
  }

  async #listenProgress(): Promise<Unlisten | null> {
    try {
      return await listen('launcher://update-progress', (payload) => {
        const p = (payload ?? {}) as Partial<UpdateProgress>;
        this.#change({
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

  async check_for_update(): Promise<void> {
    let staged: string | null;
    try {
      staged = await stagedLauncherUpdate();
    } catch {
      staged = null;
    }
    this.#change({ staged: staged ?? null });
    let answer: AvailableUpdate | null;
    try {
      answer = (await checkLauncherUpdate()) ?? null;
    } catch (e) {
      this.#change({ error: errorText(e) });
      return;
    }
    const previous = this.#state;
    const sameVersion = answer !== null && previous.available !== null && answer.version === previous.available.version;
    this.#change({ available: answer, error: null, installFailed: sameVersion ? previous.installFailed : false });
    if (answer !== null && answer.version !== this.#notifiedVersion) {
      this.#notifiedVersion = answer.version;
      notifyUpdateAvailable(answer.version).catch(() => {});
    }
  }

  async #autoStage(): Promise<void> {
    if (!this.#autoStageAllowed || this.#gameBusy) return;
    const s = this.#state;
    if (s.available === null || s.installing || s.downloading || s.staged === s.available.version) return;
    const version = s.available.version;
    const started = this.#stagingAttempts.get(version) ?? 0;
    if (started >= STAGING_ATTEMPTS) return;
    this.#stagingAttempts.set(version, started + 1);
    const stopListening = await this.#listenProgress();
    this.#change({ downloading: true, progress: null });
    try {
      const staged = await stageLauncherUpdate();
      this.#change({ staged });
    } catch {
      // a failed background staging is tried again at the next trigger
    } finally {
      this.#change({ downloading: false, progress: null });
      stopListening?.();
    }
  }

  start_update_polling(autoUpdate: boolean): void {
    this.#autoStageAllowed = autoUpdate;
    if (this.#pollTimer !== null) return;
    this.#pollTimer = setInterval(() => {
      void (async () => {
        await this.check_for_update();
        await this.#autoStage();
      })();
    }, POLL_EVERY_MS);
    void this.#autoStage();
  }

  stop_update_polling(): void {
    if (this.#pollTimer !== null) clearInterval(this.#pollTimer);
    this.#pollTimer = null;
  }

  set_update_game_busy(busy: boolean): void {
    const wasBusy = this.#gameBusy;
    this.#gameBusy = busy;
    if (wasBusy && !busy) void this.#autoStage();
  }

  set_required_update(minimum: string, message = ''): void {
    const trimmed = message.trim();
    this.#change({ requiredMinimum: minimum, serverMessage: trimmed === '' ? null : trimmed });
  }

  async install_update(): Promise<void> {
    const s = this.#state;
    if (s.available === null || s.installing || this.#installStarting) return;
    this.#installStarting = true;
    let stopListening: Unlisten | null = null;
    try {
      stopListening = await this.#listenProgress();
      this.#change({ installing: true, progress: null, installFailed: false, error: null });
      this.#installStarting = false;
      // On success the native side replaces this process, so the call does not come back.
      await installLauncherUpdate();
    } catch (e) {
      this.#change({ installing: false, progress: null, installFailed: true, error: errorText(e) });
    } finally {
      this.#installStarting = false;
      stopListening?.();
    }
  }
}

export const launcherUpdate = new LauncherUpdate();
