// Runs the built interface in headless Chromium against the real native core:
// a loopback server answers the embedded-file scheme's lookups from ui/dist,
// and the page's test bridge forwards every call to a `command-shell --acl main`
// child speaking JSON lines; its events are pushed back into the page.

import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';

export const UI_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const DIST_DIR = join(UI_DIR, 'dist');
export const COMMAND_SHELL = process.env.CORVESTA_COMMAND_SHELL ?? resolve(UI_DIR, '../build/bin/command-shell');
export const CHROMIUM = process.env.CORVESTA_CHROMIUM ?? '/usr/bin/chromium';
/** Without fakenet the core's network calls fail at once on a closed loopback port. */
export const BACKEND_URL = process.env.CORVESTA_LAUNCHER_BACKEND_URL ?? 'http://127.0.0.1:1';
export const OUTPUT_DIR = join(UI_DIR, 'test-output');

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync'
];

// The window's content security policy; script-src gets the page's inline
// script hashes the way the native scheme adds them.
const CSP = [
  "default-src 'self'",
  "script-src 'self' 'unsafe-inline'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: blob: https: http:",
  "font-src 'self' data:",
  "connect-src 'self' ipc: http://ipc.localhost",
  "object-src 'none'",
  "frame-src 'none'",
  "base-uri 'self'",
  "form-action 'none'"
];

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.svg': 'image/svg+xml',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2'
};

function inlineScriptHashes(html: string): string[] {
  const hashes: string[] = [];
  for (const m of html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)) {
    hashes.push(
      `'sha256-${createHash('sha256')
        .update(m[1] ?? '', 'utf8')
        .digest('base64')}'`
    );
  }
  return hashes;
}

function policyFor(html: string): string {
  const extra = inlineScriptHashes(html).join(' ');
  return CSP.map((d) => (d.startsWith('script-src') && extra ? `${d} ${extra}` : d)).join('; ');
}

/** Answers like the embedded-file scheme: path, path.html, path/index.html, then index.html. */
export async function serveDist(dir = DIST_DIR): Promise<{ origin: string; requests: string[]; close(): Promise<void> }> {
  const requests: string[] = [];
  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://local');
    requests.push(url.pathname + url.search);
    let rel = decodeURIComponent(url.pathname).replace(/^\/+/, '');
    if (rel === '') rel = 'index.html';
    const candidates = [rel, `${rel}.html`, `${rel}/index.html`, 'index.html'];
    const found = candidates.map((c) => resolve(dir, c)).find((p) => p.startsWith(dir + '/') && existsSync(p) && statSync(p).isFile());
    if (!found) {
      res.writeHead(404).end();
      return;
    }
    const body = readFileSync(found);
    const type = TYPES[extname(found)] ?? 'application/octet-stream';
    const headers: Record<string, string> = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (found.endsWith('.html')) headers['Content-Security-Policy'] = policyFor(body.toString('utf8'));
    res.writeHead(200, headers).end(body);
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const address = server.address();
  if (!address || typeof address === 'string') throw new Error('no port');
  return {
    origin: `http://127.0.0.1:${address.port}`,
    requests,
    close: () => new Promise<void>((ok) => server.close(() => ok()))
  };
}

export interface ShellCall {
  cmd: string;
  args: Record<string, unknown>;
}

type Answer = { ok: unknown } | { err: string };

/** One `command-shell --acl main` child with its own HOME and data folders. */
export class CommandShell {
  readonly home: string;
  readonly calls: ShellCall[] = [];
  /** What each call was answered, in the order the answers came. */
  readonly answers: (ShellCall & { answer: Answer })[] = [];
  /** The core's events, in order. */
  readonly events: { event: string; payload: unknown }[] = [];
  readonly desktop: Record<string, unknown>[] = [];
  readonly stderr: string[] = [];
  private child: ChildProcessWithoutNullStreams;
  private nextId = 1;
  private pending = new Map<number, (a: Answer) => void>();
  private eventSink: ((event: string, payload: unknown) => void) | null = null;
  private exited: Promise<number | null>;
  private gone = false;

  constructor(extraArgs: string[] = [], env: Record<string, string> = {}) {
    this.home = mkdtempSync(join(tmpdir(), 'cv-ui-home-'));
    this.child = spawn(COMMAND_SHELL, ['--acl', 'main', ...extraArgs], {
      env: {
        PATH: process.env.PATH ?? '/usr/bin:/bin',
        HOME: this.home,
        XDG_DATA_HOME: join(this.home, '.local/share'),
        XDG_CONFIG_HOME: join(this.home, '.config'),
        XDG_CACHE_HOME: join(this.home, '.cache'),
        TMPDIR: join(this.home),
        CORVESTA_LAUNCHER_BACKEND_URL: BACKEND_URL,
        ...env
      }
    });
    this.exited = new Promise((ok) =>
      this.child.once('exit', (code) => {
        this.gone = true;
        for (const done of this.pending.values()) done({ err: `command-shell exited (${code})` });
        this.pending.clear();
        ok(code);
      })
    );
    this.child.stdin.on('error', () => {});
    createInterface({ input: this.child.stdout }).on('line', (line) => this.onLine(line));
    createInterface({ input: this.child.stderr }).on('line', (line) => this.stderr.push(line));
  }

  private onLine(line: string): void {
    let msg: Record<string, unknown>;
    try {
      msg = JSON.parse(line) as Record<string, unknown>;
    } catch {
      return;
    }
    if (typeof msg.event === 'string') {
      this.events.push({ event: msg.event, payload: msg.payload ?? null });
      this.eventSink?.(msg.event, msg.payload ?? null);
      return;
    }
    if (typeof msg.desktop === 'string') {
      this.desktop.push(msg);
      return;
    }
    const id = typeof msg.id === 'number' ? msg.id : -1;
    const done = this.pending.get(id);
    if (!done) return;
    this.pending.delete(id);
    done('err' in msg ? { err: String(msg.err) } : { ok: msg.ok ?? null });
  }

  onEvent(sink: (event: string, payload: unknown) => void): void {
    this.eventSink = sink;
  }

  call(cmd: string, args: Record<string, unknown> = {}): Promise<Answer> {
    this.calls.push({ cmd, args });
    if (this.gone) return Promise.resolve({ err: 'command-shell exited' });
    const id = this.nextId++;
    return new Promise<Answer>((ok) => {
      this.pending.set(id, (answer) => {
        this.answers.push({ cmd, args, answer });
        ok(answer);
      });
      this.child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  }

  count(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  /** Ends input, waits for the running commands and the exit. */
  async close(): Promise<number | null> {
    if (!this.gone) this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 15_000);
    const code = await this.exited;
    clearTimeout(timer);
    rmSync(this.home, { recursive: true, force: true });
    return code;
  }
}

/** True when the native core answers this command (not "Command X not found"). */
export function answered(a: Answer): boolean {
  return !('err' in a && /^Command \S+ not (found|allowed by ACL)$/.test(a.err));
}

// The page's side of the test bridge, installed before any of the interface's scripts.
const BRIDGE_SCRIPT = `(() => {
  const listeners = new Map();
  window.__corvestaEmit = (event, payload) => {
    for (const h of [...(listeners.get(event) || [])]) {
      try { h(payload); } catch (e) { console.error(e); }
    }
  };
  window.__CORVESTA_TEST_BRIDGE__ = {
    async invoke(name, args) {
      const r = await window.__corvestaInvoke(name, args || {});
      if ('err' in r) throw new Error(r.err);
      return r.ok;
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) { set = new Set(); listeners.set(event, set); }
      set.add(handler);
      return () => set.delete(handler);
    }
  };
})();`;

export interface Session {
  context: BrowserContext;
  page: Page;
  shell: CommandShell;
  origin: string;
  /** Console messages of the page, as "type: text". */
  consoleLines: string[];
  /** Requests the page tried to make outside the interface's own server. */
  outside: string[];
  /** Framework operations ("plugin:…") the interface asked for. */
  framework: ShellCall[];
  /** Calls of held commands, as they arrived (before the test releases them). */
  held: ShellCall[];
  /** Lets the held commands through. */
  release(): void;
  close(): Promise<void>;
}

export interface OpenOptions {
  shellArgs?: string[];
  /** Runs against the shell before the page loads (for example to store a session). */
  prepare?: (shell: CommandShell) => Promise<void>;
  /** Commands whose calls wait until the test releases them (to look at the splash). */
  hold?: string[];
  /** Emulates the system's reduced-motion preference. */
  reducedMotion?: boolean;
  /** Extra environment of the command-shell child (for example the fake backend's origin). */
  shellEnv?: Record<string, string>;
  /** What the framework's open dialogs answer (null: cancelled). */
  dialogAnswer?: string | null;
  /** Another build of the interface to serve (a test build with its own build-time settings). */
  distDir?: string;
  /** Awaited before the page gets a file of the interface (to hold a module back). */
  beforeFile?: (url: string) => Promise<void>;
}

async function frameworkOperation(name: string, dialogAnswer: string | null): Promise<Answer> {
  // The harness has no real window: window operations succeed, dialogs answer what the test chose.
  if (name === 'plugin:window|is_maximized') return { ok: false };
  if (name === 'plugin:dialog|open') return { ok: dialogAnswer };
  return { ok: null };
}

/**
 * One headless Chromium for a test file; it runs on a fresh temporary profile
 * of its own, and every test gets a fresh context (empty storage) in it.
 */
export function launchBrowser(): Promise<Browser> {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
}

export async function openInterface(browser: Browser, path: string, options: OpenOptions = {}): Promise<Session> {
  const server = await serveDist(options.distDir);
  const shell = new CommandShell(options.shellArgs, options.shellEnv);
  if (options.prepare) await options.prepare(shell);
  const context = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    locale: 'ru-RU',
    reducedMotion: options.reducedMotion ? 'reduce' : 'no-preference'
  });
  let release: () => void = () => {};
  const released = new Promise<void>((ok) => (release = ok));
  const held = new Set(options.hold ?? []);
  const consoleLines: string[] = [];
  const outside: string[] = [];
  const framework: ShellCall[] = [];
  const heldCalls: ShellCall[] = [];

  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(server.origin + '/')) return (options.beforeFile?.(url) ?? Promise.resolve()).then(() => route.continue());
    if (url.startsWith('data:') || url.startsWith('blob:')) return route.continue();
    outside.push(url);
    return route.abort();
  });
  await context.exposeBinding('__corvestaInvoke', async (_source, name: string, args: Record<string, unknown>) => {
    if (name.startsWith('plugin:')) {
      framework.push({ cmd: name, args });
      return frameworkOperation(name, options.dialogAnswer ?? null);
    }
    if (held.has(name)) {
      heldCalls.push({ cmd: name, args });
      await released;
    }
    return shell.call(name, args);
  });
  await context.addInitScript(BRIDGE_SCRIPT);

  const page = await context.newPage();
  page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => consoleLines.push(`pageerror: ${e.message}`));
  shell.onEvent((event, payload) => {
    void page
      .evaluate(([e, p]) => (window as unknown as { __corvestaEmit(e: unknown, p: unknown): void }).__corvestaEmit(e, p), [event, payload])
      .catch(() => {});
  });

  await page.goto(server.origin + path);

  return {
    context,
    page,
    shell,
    origin: server.origin,
    consoleLines,
    outside,
    framework,
    held: heldCalls,
    release,
    async close() {
      release();
      await context.close();
      await server.close();
      await shell.close();
    }
  };
}

/** Waits until the start-up sequence has ended (the splash is gone). */
export async function waitBooted(page: Page): Promise<void> {
  await page.waitForSelector('.app:not([data-booting])', { timeout: 30_000 });
}

export function pathOf(page: Page): string {
  return new URL(page.url()).pathname;
}
