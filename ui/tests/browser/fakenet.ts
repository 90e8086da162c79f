// The loopback fake network for the browser tests: a build/bin/fakenet-ctl child (the project's
// fakenet on 127.0.0.1) whose routes the test sets and whose request log it reads.

import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { createInterface } from 'node:readline';
import { resolve } from 'node:path';
import { UI_DIR } from './harness';

export const FAKENET_CTL = process.env.CORVESTA_FAKENET_CTL ?? resolve(UI_DIR, '../build/bin/fakenet-ctl');

export interface Reply {
  status?: number;
  json?: unknown;
  body?: string;
  contentType?: string;
  delayMs?: number;
  headers?: Record<string, string>;
}

export interface RouteOptions {
  /** Only requests whose JSON body holds these values (JSON pointer → value). */
  bodyHas?: Record<string, unknown>;
  prefix?: boolean;
}

export interface Seen {
  method: string;
  path: string;
  query: string;
  body: string;
  headers: Record<string, string>;
}

export function bodyOf(r: Seen): Record<string, unknown> {
  return r.body ? (JSON.parse(r.body) as Record<string, unknown>) : {};
}

export class FakeNet {
  origin = '';
  private child: ChildProcessWithoutNullStreams | null = null;
  private nextId = 1;
  private pending = new Map<number, { ok(v: unknown): void; fail(e: Error): void }>();
  private exited: Promise<void> = Promise.resolve();

  async start(): Promise<this> {
    const child = spawn(FAKENET_CTL, [], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.child = child;
    this.exited = new Promise((ok) => child.once('exit', () => ok()));
    const stderr: string[] = [];
    createInterface({ input: child.stderr }).on('line', (l) => stderr.push(l));
    const lines = createInterface({ input: child.stdout });
    this.origin = await new Promise<string>((ok, fail) => {
      child.once('error', fail);
      child.once('exit', (code) => fail(new Error(`fakenet-ctl exited (${code}): ${stderr.join('\n')}`)));
      lines.once('line', (l) => ok(String((JSON.parse(l) as { origin: string }).origin)));
    });
    lines.on('line', (l) => {
      const msg = JSON.parse(l) as { id: number; ok?: unknown; err?: string };
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.err !== undefined) p.fail(new Error(msg.err));
      else p.ok(msg.ok);
    });
    return this;
  }

  private send(req: Record<string, unknown>): Promise<unknown> {
    const child = this.child;
    if (!child) return Promise.reject(new Error('fakenet-ctl is not running'));
    const id = this.nextId++;
    return new Promise((ok, fail) => {
      this.pending.set(id, { ok, fail });
      child.stdin.write(`${JSON.stringify({ id, ...req })}\n`);
    });
  }

  /** The newest matching route answers. */
  async route(method: string, path: string, reply: Reply, options: RouteOptions = {}): Promise<void> {
    await this.send({ op: 'route', method, path, reply, ...options });
  }

  /** Successive answers; the last one repeats. */
  async script(method: string, path: string, replies: Reply[], options: RouteOptions = {}): Promise<void> {
    await this.send({ op: 'route', method, path, replies, ...options });
  }

  async unroute(method: string, path: string): Promise<void> {
    await this.send({ op: 'unroute', method, path });
  }

  async requests(path?: string): Promise<Seen[]> {
    const all = (await this.send({ op: 'requests' })) as Seen[];
    return path === undefined ? all : all.filter((r) => r.path === path);
  }

  async count(path: string): Promise<number> {
    return (await this.requests(path)).length;
  }

  async stop(): Promise<void> {
    const child = this.child;
    this.child = null;
    if (!child) return;
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
    await this.exited;
    clearTimeout(timer);
  }
}
