// Escape goes back on a screen, unless a dialog took it first or the player is typing.

import { onDestroy } from 'svelte';

function typing(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) return true;
  return el instanceof HTMLElement && el.isContentEditable;
}

/** Registers the action on the window; answers the remover. */
export function addEscapeAction(action: () => void, target: Window = window): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    if (typing(document.activeElement)) return;
    action();
  };
  target.addEventListener('keydown', onKey);
  return () => target.removeEventListener('keydown', onKey);
}

/** For a screen's lifetime: runs the action on Escape. Call during component set-up. */
export function onEscape(action: () => void): void {
  onDestroy(addEscapeAction(action));
}
