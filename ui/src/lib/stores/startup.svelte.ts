// The root layout's start-up sequence and the page-wide listeners and timers
// it owns. Every native call here may fail: the splash always ends.

import { untrack } from 'svelte';
import { type Unlisten } from '../native/bridge';
import { discordAppId, getLaunchMode, listen, setDiscordRpc, setMinimizeToTray } from '../native/commands';
import { crashCaught } from './crashCaught';
import { gameRuns } from './gameRuns.svelte';
import { links } from './links';
import { mcLog } from './mcLog.svelte';
import { presence, screenText } from './presence';
import { countsAsSignedIn, session } from './session.svelte';
import { SETTINGS_KEY, startupFlags } from '../rules/settingsRules';
import { readKey } from './storage';
import { launcherUpdate } from './launcherUpdate.svelte';
import { storageNotice } from './storageNotice.svelte';

const UPDATE_WAIT_MS = 20_000;

export interface Navigation {
  path(): string;
  goto(path: string): Promise<unknown>;
}

function waitAtMost(promise: Promise<unknown>, ms: number): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((resolve) => {
    timer = setTimeout(resolve, ms);
  });
  return Promise.race([promise.then(() => {}), limit]).finally(() => clearTimeout(timer));
}

function browsing(path: string) {
  return { kind: 'browsing' as const, screen: screenText(path) };
}

class Startup {
  /** True from the layout's creation until the start-up sequence has ended. */
  #booting = $state.raw(true);

  get booting(): boolean {
    return this.#booting;
  }

  /**
   * Starts the interface. Answers the teardown, which runs only when the page
   * itself goes away.
   */
  start(nav: Navigation): () => void {
    let removeLinkHandler: (() => void) | null = null;
    let offHidden: Unlisten | null = null;
    let offShown: Unlisten | null = null;
    let torn = false;

    gameRuns.setCrashNavigator((path) => void nav.goto(path));

    // Presence follows the running game, the path and the update install.
    const endFollowing = $effect.root(() => {
      $effect(() => {
        const run = gameRuns.running;
        untrack(() => {
          launcherUpdate.set_update_game_busy(run !== null);
          presence.set(run ? { kind: 'playing', title: run.title, server: run.server } : browsing(nav.path()));
        });
      });
      $effect(() => {
        const s = launcherUpdate.state;
        if (s.installing && s.available) {
          const version = s.available.version;
          untrack(() => presence.set({ kind: 'updating', version }));
        }
      });
    });

    const sequence = async () => {
      removeLinkHandler = links.installLinkHandler();
      links.loadBackendOrigin().catch(() => {});

      const flags = startupFlags(readKey(SETTINGS_KEY));
      if (flags.valid) {
        setMinimizeToTray(flags.minimizeToTray).catch(() => {});
        if (flags.discordRpc) {
          discordAppId()
            .then((id) => {
              if (id) setDiscordRpc(true, id).catch(() => {});
            })
            .catch(() => {});
        }
      }

      const check = launcherUpdate.check_for_update();

      void mcLog.start();
      void gameRuns.start();
      void crashCaught.start();

      let uninstall: boolean;
      try {
        uninstall = (await getLaunchMode()) === 'uninstall';
      } catch {
        uninstall = false;
      }

      if (uninstall) {
        if (nav.path() !== '/uninstall') await nav.goto('/uninstall');
        await session.restore(false);
        return;
      }

      // A folder that cannot be written is said before anything is saved into it.
      void storageNotice.checkFolders();

      if (flags.autoUpdate) {
        await waitAtMost(check, UPDATE_WAIT_MS);
        if (gameRuns.running === null) await launcherUpdate.install_update();
      }

      launcherUpdate.start_update_polling(flags.autoUpdate);

      const hidden = await listen('launcher://window-hidden', () => presence.setHidden(true)).catch(() => null);
      const shown = await listen('launcher://window-shown', () => presence.setHidden(false)).catch(() => null);
      if (torn) {
        hidden?.();
        shown?.();
      } else {
        offHidden = hidden;
        offShown = shown;
      }

      const outcome = await session.restore(false);
      if (!torn) session.startPeriodicCheck();

      const path = nav.path();
      if (countsAsSignedIn(outcome) && (path === '/' || path.startsWith('/2fa'))) await nav.goto('/catalog');
    };

    void sequence()
      .catch((e) => console.error('[startup]', e))
      .finally(() => (this.#booting = false));

    return () => {
      torn = true;
      removeLinkHandler?.();
      session.stopPeriodicCheck();
      gameRuns.stop();
      crashCaught.stop();
      launcherUpdate.stop_update_polling();
      offHidden?.();
      offShown?.();
      endFollowing();
    };
  }

  /** Presence on a path change: browsing, unless a game runs or the launcher is being updated. */
  presenceOnPath(path: string): void {
    // Called from the layout's effect on the path: only the path is followed.
    untrack(() => {
      if (gameRuns.running !== null || launcherUpdate.state.installing) return;
      presence.set(browsing(path));
    });
  }
}

export const startup = new Startup();
