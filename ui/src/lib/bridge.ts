// The one door to the native side: command calls, events, window operations,
// the folder dialog and opening links. In the launcher window it speaks the
// script-message bridge; in browser tests it uses the injected test bridge.
// Nothing else in the interface touches the native side.

export type Unlisten = () => void;
export type EventHandler = (payload: unknown) => void;
export type Args = Record<string, unknown>;

interface TestBridge {
  invoke(name: string, args?: Args): Promise<unknown>;
  listen(event: string, handler: EventHandler): Unlisten | Promise<Unlisten>;
}

interface ScriptMessageHandler {
  postMessage(message: string): Promise<unknown>;
}

interface BridgeWindow {
  __CORVESTA__?: { emit(event: string, payload: unknown): void };
  __CORVESTA_TEST_BRIDGE__?: TestBridge;
  webkit?: { messageHandlers?: { corvesta?: ScriptMessageHandler } };
}

function win(): BridgeWindow | undefined {
  return typeof window === 'undefined' ? undefined : (window as unknown as BridgeWindow);
}

function testBridge(): TestBridge | undefined {
  return win()?.__CORVESTA_TEST_BRIDGE__;
}

function nativeHandler(): ScriptMessageHandler | undefined {
  return win()?.webkit?.messageHandlers?.corvesta;
}

/** Whether the page runs inside the launcher (or a test harness standing in for it). */
export function hasNativeBridge(): boolean {
  return testBridge() !== undefined || nativeHandler() !== undefined;
}

/** The text of a rejection: an error's message, else the value as text. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && 'message' in e && typeof e.message === 'string') return e.message;
  return String(e);
}

function parseAnswer(raw: unknown): unknown {
  const text = typeof raw === 'string' ? raw : JSON.stringify(raw);
  let answer: unknown;
  try {
    answer = JSON.parse(text);
  } catch {
    throw new Error(`Неразборчивый ответ лаунчера: ${text.slice(0, 200)}`);
  }
  if (answer && typeof answer === 'object') {
    if ('err' in answer) throw new Error(String((answer as { err: unknown }).err));
    if ('ok' in answer) return (answer as { ok: unknown }).ok;
  }
  throw new Error(`Неразборчивый ответ лаунчера: ${text.slice(0, 200)}`);
}

/**
 * Calls a native command (or a "plugin:" framework operation) by name.
 * Resolves with the answer value; rejects with an Error carrying the native text.
 */
export async function invoke<T = unknown>(name: string, args?: Args): Promise<T> {
  const test = testBridge();
  if (test) {
    try {
      return (await test.invoke(name, args ?? {})) as T;
    } catch (e) {
      throw e instanceof Error ? e : new Error(errorText(e));
    }
  }
  const handler = nativeHandler();
  if (!handler) throw new Error(`Команда ${name} недоступна вне окна лаунчера`);
  let raw: unknown;
  try {
    raw = await handler.postMessage(JSON.stringify({ cmd: name, args: args ?? {} }));
  } catch (e) {
    throw new Error(errorText(e));
  }
  return parseAnswer(raw) as T;
}

const listeners = new Map<string, Set<EventHandler>>();

function dispatch(event: string, payload: unknown): void {
  const set = listeners.get(event);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (e) {
      console.error(`[bridge] обработчик события ${event} упал:`, e);
    }
  }
}

// The native side pushes events by evaluating window.__CORVESTA__.emit(...).
{
  const w = win();
  if (w) w.__CORVESTA__ = { emit: dispatch };
}

/** Subscribes to a native event; resolves with the function that ends the subscription. */
export async function listen(event: string, handler: EventHandler): Promise<Unlisten> {
  const test = testBridge();
  if (test) {
    const off = await test.listen(event, handler);
    return () => {
      try {
        off();
      } catch {
        // an already closed harness has nothing left to remove
      }
    };
  }
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(handler);
  return () => {
    listeners.get(event)?.delete(handler);
  };
}

export const windowOps = {
  minimize: () => invoke<void>('plugin:window|minimize'),
  close: () => invoke<void>('plugin:window|close'),
  startDragging: () => invoke<void>('plugin:window|start_dragging'),
  toggleMaximize: () => invoke<void>('plugin:window|toggle_maximize'),
  isMaximized: () => invoke<boolean>('plugin:window|is_maximized')
};

/** The open dialog for one folder; resolves with the chosen path or null when cancelled. */
export function chooseFolder(title?: string): Promise<string | null> {
  const args: Args = { directory: true, multiple: false };
  if (title !== undefined) args.title = title;
  return invoke<string | null>('plugin:dialog|open', args);
}

/** The open dialog for one file; resolves with the chosen path or null when cancelled. */
export function chooseFile(title?: string): Promise<string | null> {
  const args: Args = { directory: false, multiple: false };
  if (title !== undefined) args.title = title;
  return invoke<string | null>('plugin:dialog|open', args);
}

/** Opens an address with the desktop's opener. */
export function openUrl(url: string): Promise<void> {
  return invoke<void>('plugin:opener|open_url', { url });
}

export const DRAG_REGION_ATTR = 'data-corvesta-drag-region';

/**
 * Makes elements carrying the drag-region marker move the frameless window:
 * a primary press starts dragging, a double press toggles maximisation.
 * Presses on controls inside the region keep their own behaviour.
 */
export function installDragRegion(target: Document = document): () => void {
  const onDown = (e: MouseEvent) => {
    if (e.button !== 0) return;
    const el = e.target instanceof Element ? e.target : null;
    if (!el || !el.closest(`[${DRAG_REGION_ATTR}]`)) return;
    if (el.closest('button, a, input, textarea, select, [contenteditable=""], [contenteditable="true"]')) return;
    e.preventDefault();
    const op = e.detail === 2 ? windowOps.toggleMaximize : windowOps.startDragging;
    op().catch(() => {});
  };
  target.addEventListener('mousedown', onDown);
  return () => target.removeEventListener('mousedown', onDown);
}
