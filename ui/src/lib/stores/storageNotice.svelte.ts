// The notices over every screen that say the launcher could not keep something on disk: shown
// where the player is at the moment it fails, until the player closes them. A newer failure of
// the same kind replaces its older one; failures of other kinds stay beside it, so a later one
// never hides that the sign-in was not kept.

import { dataDirStatus } from '../native/commands';
import { folderNotice, settingNotice, writeCauseOf, type StorageNotice, type WriteCause } from '../rules/storageRules';

class StorageNoticeState {
  notices = $state<StorageNotice[]>([]);

  show(n: StorageNotice): void {
    this.notices = [...this.notices.filter((o) => o.title !== n.title), n];
  }

  dismiss(): void {
    this.notices = [];
  }

  /** The notice with that title, when one is shown. */
  find(title: string): StorageNotice | undefined {
    return this.notices.find((n) => n.title === title);
  }

  /**
   * After settings went to the window's local storage: that storage reaches the disk later and
   * says nothing when the disk refuses, so the folders are asked at once. Answers the text to
   * show beside the save button when the settings will not be kept (the notice is shown too),
   * else null. `stored` is false when local storage refused the value itself.
   */
  async confirmKept(what: string, stored: boolean): Promise<string | null> {
    let refusal = null;
    try {
      refusal = await dataDirStatus();
    } catch {
      // the check failing says nothing about the folders
    }
    if (refusal) {
      this.show(folderNotice(refusal));
      return `${what} не сохранятся: ${refusal.folder}: ${refusal.error}`;
    }
    if (!stored) {
      const n = settingNotice(what, 'хранилище окна отказалось принять данные');
      this.show(n);
      return `${n.title} — ${n.detail}`;
    }
    return null;
  }

  /**
   * Why the launcher's folders cannot be written now, as the native check says (null when it
   * finds them writable or cannot tell): a failed save's advice follows it.
   */
  async writeCause(): Promise<WriteCause | null> {
    try {
      return writeCauseOf((await dataDirStatus())?.cause);
    } catch {
      return null;
    }
  }

  /** Shows the notice of a failed save, its advice fitted to the cause. */
  async showFailure(make: (cause: WriteCause | null) => StorageNotice): Promise<void> {
    this.show(make(await this.writeCause()));
  }

  /** Asks the native side whether its folders can be written; a refusal becomes the notice. */
  async checkFolders(): Promise<void> {
    try {
      const refusal = await dataDirStatus();
      if (refusal) this.show(folderNotice(refusal));
    } catch {
      // The check itself failing says nothing about the folders.
    }
  }
}

export const storageNotice = new StorageNoticeState();
