// The one notice over every screen that says the launcher could not keep something on disk:
// shown where the player is at the moment it fails, until the player closes it or a newer one
// replaces it.

import { dataDirStatus } from '../native/commands';
import { folderNotice, settingNotice, type StorageNotice } from '../rules/storageRules';

class StorageNoticeState {
  notice = $state<StorageNotice | null>(null);

  show(n: StorageNotice): void {
    this.notice = n;
  }

  dismiss(): void {
    this.notice = null;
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
