// The one door to the native side: command calls, events, window operations,
// the folder dialog and opening links. In the launcher window it speaks to the
// launcher's relay, which alone can reach the script-message bridge: a call is
// posted to this window itself, and the answer comes back the same way. In
// browser tests it uses the injected test bridge. Nothing else in the interface
// touches the native side.

export type Unlisten = () => void;
export type EventHandler = (payload: unknown) => void;
export type Args = Record<string, unknown>;

interface TestBridge {
  invoke(name: string, args?: Args): Promise<unknown>;
  listen(event: string, handler: EventHandler): Unlisten | Promise<Unlisten>;
}

interface BridgeWindow extends Window {
  __CORVESTA__?: { emit(event: string, payload: unknown): void };
  __CORVESTA_TEST_BRIDGE__?: TestBridge;
  /** Set by the launcher where its relay listens. */
  __CORVESTA_NATIVE__?: unknown;
}

/** What the relay posts back: the bridge's answer text, or why the call failed. */
interface RelayAnswer {
  corvesta: 'answer';
  id: unknown;
  raw?: unknown;
  failure?: unknown;
}

function win(): BridgeWindow | undefined {
  return typeof window === 'undefined' ? undefined : window;
}

function testBridge(): TestBridge | undefined {
  return win()?.__CORVESTA_TEST_BRIDGE__;
}

function relayWindow(): BridgeWindow | undefined {
  const w = win();
  return w?.__CORVESTA_NATIVE__ === undefined ? undefined : w;
}

/** Whether the page runs inside the launcher (or a test harness standing in for it). */
export function hasNativeBridge(): boolean {
  return testBridge() !== undefined || relayWindow() !== undefined;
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
    if ('err' in answer) throw new Error(String(answer.err));
    if ('ok' in answer) return answer.ok;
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
  const w = relayWindow();
  if (!w) throw new Error(`Команда ${name} недоступна вне окна лаунчера`);
  const raw = await relayCall(w, JSON.stringify({ cmd: name, args: args ?? {} }));
  return parseAnswer(raw) as T;
}

const relayCalls = new Map<number, { done(raw: unknown): void; failed(e: Error): void }>();
let lastRelayCall = 0;
let answersHeard = false;

function isRelayAnswer(data: unknown): data is RelayAnswer {
  return typeof data === 'object' && data !== null && (data as { corvesta?: unknown }).corvesta === 'answer';
}

// Only the relay of this very window answers: whatever a frame inside it posts is not an answer.
function hearAnswers(w: BridgeWindow): void {
  if (answersHeard) return;
  answersHeard = true;
  w.addEventListener('message', (event: MessageEvent) => {
    if (event.source !== w || event.origin !== w.location.origin || !isRelayAnswer(event.data)) return;
    const { id, raw, failure } = event.data;
    if (typeof id !== 'number') return;
    const call = relayCalls.get(id);
    if (!call) return;
    relayCalls.delete(id);
    if (failure !== undefined) call.failed(new Error(errorText(failure)));
    else call.done(raw);
  });
}

function relayCall(w: BridgeWindow, message: string): Promise<unknown> {
  hearAnswers(w);
  const id = ++lastRelayCall;
  return new Promise((done, failed) => {
    relayCalls.set(id, { done, failed });
    w.postMessage({ corvesta: 'call', id, message }, w.location.origin);
  });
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

/** The open dialog for one folder or file; resolves with the chosen path or null when cancelled. */
function chooseOne(directory: boolean, title?: string): Promise<string | null> {
  const args: Args = { directory, multiple: false };
  if (title !== undefined) args.title = title;
  return invoke<string | null>('plugin:dialog|open', args);
}

export const chooseFolder = (title?: string): Promise<string | null> => chooseOne(true, title);
export const chooseFile = (title?: string): Promise<string | null> => chooseOne(false, title);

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
