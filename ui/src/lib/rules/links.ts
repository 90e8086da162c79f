// Addresses outside the launcher: the backend origin for building addresses on
// it, and links that belong in the desktop's browser or mail program.

import { copyText } from '../components/clipboard';
import { getBackendUrl, openExternalUrl } from '../native/commands';

/** Used until the backend origin is known (and for good when it cannot be learnt). */
const LOCAL_DEV_ORIGIN = 'http://127.0.0.1:8080';
const EXTERNAL_SCHEMES = ['http://', 'https://', 'mailto:', 'tel:'] as const;

let origin: string | null = null;
let originLoad: Promise<string> | null = null;

/** Learns the backend origin once; a failed load stays failed for the page's life. */
export function loadBackendOrigin(): Promise<string> {
  if (!originLoad) {
    originLoad = getBackendUrl().then((url) => {
      origin = url;
      return url;
    });
  }
  return originLoad;
}

export function backendOrigin(): string {
  return origin ?? LOCAL_DEV_ORIGIN;
}

/** Asks the desktop to open the address; when it refuses, the address goes to the clipboard. */
export async function openExternal(url: string): Promise<void> {
  try {
    await openExternalUrl(url);
  } catch (e) {
    console.warn('[open-external] запрос на открытие не прошёл, адрес кладём в буфер обмена', url, e);
    await copyText(url);
  }
}

/** Sends every new-window link with a web or mail scheme to the desktop; answers the remover. */
export function installLinkHandler(target: Window = window): () => void {
  const onClick = (e: MouseEvent) => {
    if (e.defaultPrevented || e.button !== 0) return;
    const el = e.target instanceof Element ? e.target : null;
    const link = el?.closest('a');
    if (!(link instanceof HTMLAnchorElement) || link.target !== '_blank') return;
    const href = link.href;
    if (!EXTERNAL_SCHEMES.some((s) => href.startsWith(s))) return;
    e.preventDefault();
    e.stopPropagation();
    void openExternal(href);
  };
  target.addEventListener('click', onClick, true);
  return () => target.removeEventListener('click', onClick, true);
}
