// The start document carries a copy of the window frame in its booting form, drawn when the
// interface is built (hooks.server.ts), so that the splash paints while the modules still load.
// Once the live frame has mounted the copy goes, in the same task, so no frame shows both or
// neither; the live splash takes over the copy's animation timing, so the dots and the bar go on
// where they were instead of starting again.

/** Marks the start document's copy of the frame. */
export const START_SHELL_ATTR = 'data-start-shell';

function sameAnimation(a: Animation, b: Animation): boolean {
  const name = (x: Animation) => (x as CSSAnimation).animationName;
  const target = (x: Animation) => (x.effect as KeyframeEffect | null)?.target?.className;
  return name(a) === name(b) && target(a) === target(b);
}

export function replaceStartShell(doc: Document = document): void {
  const copy = doc.querySelector(`[${START_SHELL_ATTR}]`);
  if (!copy) return;
  const live = doc.querySelector(`.app:not([${START_SHELL_ATTR}])`);
  if (live && typeof copy.getAnimations === 'function') {
    const before = copy.getAnimations({ subtree: true });
    live.getAnimations({ subtree: true }).forEach((a, i) => {
      const b = before[i];
      if (b && b.startTime !== null && sameAnimation(a, b)) a.startTime = b.startTime;
    });
  }
  copy.remove();
}
