// A scripted native side for unit tests of the interface's own rules: answers
// commands from a table, records every call and pushes events. Each test loads
// the modules afresh (vi.resetModules) so that it starts from a new page.

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

export class ScriptedNative {
  calls: Call[] = [];
  private handlers = new Map<string, Handler>();
  private listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor(handlers: Record<string, Handler> = {}) {
    for (const [name, h] of Object.entries(handlers)) this.handlers.set(name, h);
  }

  on(name: string, handler: Handler): this {
    this.handlers.set(name, handler);
    return this;
  }

  invoke = async (name: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    this.calls.push({ name, args });
    const handler = this.handlers.get(name);
    if (!handler) throw new Error(`Command ${name} not found`);
    return await handler(args);
  };

  /** Events whose subscription fails. */
  refuseListen = new Set<string>();

  listen = (event: string, handler: (payload: unknown) => void): (() => void) => {
    if (this.refuseListen.has(event)) throw new Error(`listen ${event} refused`);
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    set.add(handler);
    return () => set.delete(handler);
  };

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  listening(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  count(name: string): number {
    return this.calls.filter((c) => c.name === name).length;
  }

  argsOf(name: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }
}

/** Makes the page look like the launcher's webview with this native side behind it. */
export function installNative(native: ScriptedNative): void {
  const g = globalThis as unknown as Record<string, unknown>;
  if (typeof g.window === 'undefined') g.window = globalThis;
  (g.window as Record<string, unknown>).__CORVESTA_TEST_BRIDGE__ = native;
}

/** The page opened outside the launcher: no bridge at all. */
export function removeNative(): void {
  const g = globalThis as unknown as Record<string, unknown>;
  if (g.window) delete (g.window as Record<string, unknown>).__CORVESTA_TEST_BRIDGE__;
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
