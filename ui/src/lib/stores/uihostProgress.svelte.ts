// The menu engine's progress as the load view shows it: one listener per page
// life, started by the first load view; each new view starts from nothing.

import { type Unlisten } from '../native/bridge';
import { listen } from '../native/commands';
import { INITIAL_UIHOST, readUihostProgress, type UihostStatus } from '../rules/loadViewRules';

class UihostProgress {
  #status = $state.raw<UihostStatus>(INITIAL_UIHOST);
  #off: Unlisten | null = null;
  #starting: Promise<void> | null = null;

  get status(): UihostStatus {
    return this.#status;
  }

  start(): Promise<void> {
    this.#status = INITIAL_UIHOST;
    if (this.#off) return Promise.resolve();
    if (!this.#starting) {
      this.#starting = listen('launcher://uihost-progress', (payload) => {
        const next = readUihostProgress(payload);
        if (next) this.#status = next;
      })
        .then((off) => {
          this.#off = off;
        })
        .catch(() => {})
        .finally(() => {
          this.#starting = null;
        });
    }
    return this.#starting;
  }
}

export const uihostProgress = new UihostProgress();
