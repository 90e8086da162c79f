// A small fake of the network's backend on 127.0.0.1 for the browser tests:
// routes answered by functions of the test, and a log of what arrived.

import { createServer, type IncomingMessage, type Server } from 'node:http';

export interface Request {
  method: string;
  path: string;
  query: URLSearchParams;
  headers: IncomingMessage['headers'];
  body: string;
  json(): Record<string, unknown>;
}

export interface Answer {
  status?: number;
  json?: unknown;
  body?: string;
}

type Handler = (r: Request) => Answer | Promise<Answer>;

export class FakeBackend {
  readonly requests: Request[] = [];
  private routes = new Map<string, Handler>();
  private server: Server | null = null;
  origin = '';

  on(method: string, path: string, handler: Handler): this {
    this.routes.set(`${method} ${path}`, handler);
    return this;
  }

  count(path: string): number {
    return this.requests.filter((r) => r.path === path).length;
  }

  async start(): Promise<this> {
    const server = createServer((req, res) => {
      const chunks: Buffer[] = [];
      req.on('data', (c: Buffer) => chunks.push(c));
      req.on('end', () => {
        const url = new URL(req.url ?? '/', 'http://127.0.0.1');
        const body = Buffer.concat(chunks).toString('utf8');
        const r: Request = {
          method: req.method ?? 'GET',
          path: url.pathname,
          query: url.searchParams,
          headers: req.headers,
          body,
          json: () => (body ? (JSON.parse(body) as Record<string, unknown>) : {})
        };
        this.requests.push(r);
        const handler = this.routes.get(`${r.method} ${r.path}`);
        void Promise.resolve(handler ? handler(r) : { status: 404, json: { error: 'not found' } }).then(
          (a) => {
            const payload = a.json !== undefined ? JSON.stringify(a.json) : (a.body ?? '');
            res.writeHead(a.status ?? 200, { 'Content-Type': a.json !== undefined ? 'application/json' : 'text/plain' });
            res.end(payload);
          },
          () => res.writeHead(500).end()
        );
      });
    });
    await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
    const address = server.address();
    if (!address || typeof address === 'string') throw new Error('no port');
    this.origin = `http://127.0.0.1:${address.port}`;
    this.server = server;
    return this;
  }

  async stop(): Promise<void> {
    const server = this.server;
    this.server = null;
    if (!server) return;
    server.closeAllConnections();
    await new Promise<void>((ok) => server.close(() => ok()));
  }
}
