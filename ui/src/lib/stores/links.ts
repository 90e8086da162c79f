// Addresses outside the launcher: the backend origin for building addresses on
// it, and links that belong in the desktop's browser or mail program.

import { copyText } from '../dom/clipboard';
import { getBackendUrl, openExternalUrl } from '../native/commands';

/** Used until the backend origin is known (and for good when it cannot be learnt). */
const LOCAL_DEV_ORIGIN = 'http://127.0.0.1:8080';
const EXTERNAL_SCHEMES = ['http://', 'https://', 'mailto:', 'tel:'] as const;

class Links {
  #origin: string | null = null;
  #originLoad: Promise<string> | null = null;

  /** Learns the backend origin once; a failed load stays failed for the page's life. */
  loadBackendOrigin(): Promise<string> {
    if (!this.#originLoad) {
      this.#originLoad = getBackendUrl().then((url) => {
        this.#origin = url;
        return url;
      });
    }
    return this.#originLoad;
  }

  backendOrigin(): string {
    return this.#origin ?? LOCAL_DEV_ORIGIN;
  }

  /** Asks the desktop to open the address; when it refuses, the address goes to the clipboard. */
  async openExternal(url: string): Promise<void> {
    try {
      await openExternalUrl(url);
    } catch (e) {
      console.warn('[open-external] запрос на открытие не прошёл, адрес кладём в буфер обмена', url, e);
      await copyText(url);
    }
  }

  /** Sends every new-window link with a web or mail scheme to the desktop; answers the remover. */
  installLinkHandler(target: Window = window): () => void {
    const onClick = (e: MouseEvent) => {
      if (e.defaultPrevented || e.button !== 0) return;
      const el = e.target instanceof Element ? e.target : null;
      const link = el?.closest('a');
      if (!(link instanceof HTMLAnchorElement) || link.target !== '_blank') return;
      const href = link.href;
      if (!EXTERNAL_SCHEMES.some((s) => href.startsWith(s))) return;
      e.preventDefault();
      e.stopPropagation();
      void this.openExternal(href);
    };
    target.addEventListener('click', onClick, true);
    return () => target.removeEventListener('click', onClick, true);
  }
}

export const links = new Links();
