// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import ConfirmDialog from './ConfirmDialog.svelte';
import { addEscapeAction } from '../dom/escape';

let app: Record<string, unknown> | null;
let events: string[];
// Reactive props: the test opens and closes the dialog like its owner would.
const props = $state({ open: false, holdSec: 0, danger: false });

function render(initial: { open: boolean; holdSec?: number; danger?: boolean }) {
  props.open = initial.open;
  props.holdSec = initial.holdSec ?? 0;
  props.danger = initial.danger ?? false;
  app = mount(ConfirmDialog, {
    target: document.body,
    props: {
      get open() {
        return props.open;
      },
      get holdSec() {
        return props.holdSec;
      },
      get danger() {
        return props.danger;
      },
      title: 'Удалить файлы сборки?',
      lines: ['Папка будет очищена.', 'Это не отменить.'],
      confirmLabel: 'Удалить',
      onconfirm: () => events.push('confirm'),
      oncancel: () => events.push('cancel')
    }
  });
  flushSync();
}

const confirmButton = () => document.querySelector<HTMLButtonElement>('.confirm-go');

beforeEach(() => {
  vi.useFakeTimers({ now: 0 });
  events = [];
  app = null;
  document.body.innerHTML = '';
});

afterEach(() => {
  if (app) void unmount(app);
  vi.useRealTimers();
});

describe('ConfirmDialog', () => {
  it('closed shows nothing', () => {
    render({ open: false });
    expect(document.querySelector('[role="alertdialog"]')).toBeNull();
  });

  it('lays out title, lines and the two buttons, cancel first and focused', () => {
    render({ open: true });
    const box = document.querySelector('[role="alertdialog"]') as HTMLElement;
    expect(box.getAttribute('aria-modal')).toBe('true');
    const title = box.querySelector('h3') as HTMLElement;
    expect(box.getAttribute('aria-labelledby')).toBe(title.id);
    expect([...box.querySelectorAll('p')].map((p) => p.textContent)).toEqual(['Папка будет очищена.', 'Это не отменить.']);
    const buttons = [...box.querySelectorAll('button')].map((b) => b.textContent);
    expect(buttons).toEqual(['Отмена', 'Удалить']);
    expect(document.activeElement?.textContent).toBe('Отмена');
    expect(confirmButton()?.disabled).toBe(false);
  });

  it('a 3 s hold counts down 3, 2, 1 and then enables the confirm button', () => {
    render({ open: true, holdSec: 3 });
    const seen: string[] = [confirmButton()?.textContent ?? ''];
    for (let i = 0; i < 12; i++) {
      vi.advanceTimersByTime(250);
      flushSync();
      const text = confirmButton()?.textContent ?? '';
      if (seen[seen.length - 1] !== text) seen.push(text);
    }
    expect(seen).toEqual(['Удалить · 3', 'Удалить · 2', 'Удалить · 1', 'Удалить']);
    expect(confirmButton()?.disabled).toBe(false);
  });

  it('a hold of 2.5 s starts at 3', () => {
    render({ open: true, holdSec: 2.5 });
    expect(confirmButton()?.textContent).toBe('Удалить · 3');
    expect(confirmButton()?.disabled).toBe(true);
  });

  it('closing and reopening starts the hold again', () => {
    render({ open: true, holdSec: 3 });
    vi.advanceTimersByTime(3000);
    flushSync();
    expect(confirmButton()?.textContent).toBe('Удалить');
    props.open = false;
    flushSync();
    expect(confirmButton()).toBeNull();
    props.open = true;
    flushSync();
    expect(confirmButton()?.textContent).toBe('Удалить · 3');
    expect(confirmButton()?.disabled).toBe(true);
  });

  it('Escape cancels and does not reach the screen’s own Escape action', () => {
    const offScreen = addEscapeAction(() => events.push('screen'));
    render({ open: true });
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    offScreen();
    expect(events).toEqual(['cancel', 'cancel']);
  });

  it('the backdrop and cancel cancel, confirm confirms; a click on the box does nothing', () => {
    render({ open: true, danger: true });
    (document.querySelector('[role="alertdialog"]') as HTMLElement).click();
    (document.querySelector('.confirm-backdrop') as HTMLElement).click();
    (document.querySelector('.confirm-actions .btn') as HTMLElement).click();
    confirmButton()?.click();
    expect(events).toEqual(['cancel', 'cancel', 'confirm']);
    expect(confirmButton()?.classList.contains('danger')).toBe(true);
    expect(document.querySelector('h3')?.classList.contains('danger')).toBe(true);
  });
});

describe('Escape action of a screen', () => {
  it.each([
    ['on the page', '<button id="f">x</button>', true],
    ['while typing in a field', '<input id="f">', false],
    ['in a text area', '<textarea id="f"></textarea>', false],
    ['in an editable element', '<div id="f" contenteditable="true" tabindex="0"></div>', false]
  ])('%s runs: %s', (_, html, runs) => {
    document.body.innerHTML = html;
    (document.getElementById('f') as HTMLElement).focus();
    const off = addEscapeAction(() => events.push('back'));
    document.getElementById('f')?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    off();
    expect(events.length > 0).toBe(runs);
  });

  it('other keys and prevented events are ignored', () => {
    const off = addEscapeAction(() => events.push('back'));
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    const prevented = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
    prevented.preventDefault();
    window.dispatchEvent(prevented);
    off();
    expect(events).toEqual([]);
  });
});
