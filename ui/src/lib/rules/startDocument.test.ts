import { describe, expect, it } from 'vitest';
import { composeStartDocument } from './startDocument';

// The start document as the router's build hands it over: module preloads, then the style sheets.
const page = `<!doctype html>
<html lang="ru">
  <head>
    <title>Corvesta Launcher</title>
    <style>html,body{background:#08090c}</style>
    <link href="/_app/immutable/entry/start.js" rel="modulepreload">
		<link href="/_app/immutable/nodes/0.js" rel="modulepreload">
		<link href="/_app/immutable/assets/0.css" rel="stylesheet">
		<link href="/_app/immutable/assets/extra.css" rel="stylesheet">
  </head>
  <body>
    <div class="h-full">
			<script>
				{
					const element = document.currentScript.parentElement;
					Promise.all([
						import("/_app/immutable/entry/start.js"),
						import("/_app/immutable/entry/app.js")
					]).then(([kit, app]) => {
						kit.start(app, element);
					});
				}
			</script>
		</div>
  </body>
</html>`;

const shell = '<div class="app" data-start-shell="">splash</div>';
const faces = ['/a.woff2', '/b.woff2'];

function headLinks(html: string): string[] {
  const head = html.slice(html.indexOf('<head>'), html.indexOf('</head>'));
  return [...head.matchAll(/<link\b[^>]*>/g)].map((m) => {
    const href = /href="([^"]*)"/.exec(m[0])?.[1];
    const rel = /rel="([^"]*)"/.exec(m[0])?.[1];
    return `${rel} ${href}`;
  });
}

describe('start document', () => {
  it('asks in its head only for the style sheets and the splash faces, each group in its order', () => {
    expect(headLinks(composeStartDocument(page, shell, faces))).toEqual([
      'stylesheet /_app/immutable/assets/0.css',
      'stylesheet /_app/immutable/assets/extra.css',
      'preload /a.woff2',
      'preload /b.woff2'
    ]);
    const out = composeStartDocument(page, shell, faces);
    const head = out.slice(0, out.indexOf('</head>'));
    expect(head.indexOf('<style>')).toBeLessThan(head.indexOf('rel="stylesheet"'));
    expect(out).not.toContain('rel="modulepreload"');
  });

  it('preloads the faces as fonts the page fetches with CORS, as font faces are fetched', () => {
    const out = composeStartDocument(page, shell, ['/a.woff2']);
    expect(out).toContain('<link rel="preload" href="/a.woff2" as="font" type="font/woff2" crossorigin>');
  });

  it('draws the booting frame first in the mount point, ahead of the bootstrap script', () => {
    const out = composeStartDocument(page, shell, faces);
    const body = out.slice(out.indexOf('<div class="h-full">'));
    expect(body.indexOf(shell)).toBeGreaterThan(0);
    expect(body.indexOf(shell)).toBeLessThan(body.indexOf('<script>'));
    expect(out.split(shell)).toHaveLength(2);
  });

  // The bootstrap run with the page's clock and module loader in the test's hands.
  function boot() {
    const out = composeStartDocument(page, shell, faces);
    const script = out.slice(out.indexOf('<script>') + 8, out.indexOf('</script>'));
    const b = {
      frames: [] as (() => void)[],
      tasks: [] as (() => void)[],
      timers: [] as (() => void)[],
      loaded: [] as string[],
      // Module preloads in the head, with the number of modules loaded when each was added.
      preloads: [] as { rel: string; href: string; loadedBefore: number }[],
      started: [] as unknown[]
    };
    const head = {
      append: (link: { rel: string; href: string }) => b.preloads.push({ ...link, loadedBefore: b.loaded.length })
    };
    const createElement = (tag: string) => {
      expect(tag).toBe('link');
      return { rel: '', href: '' };
    };
    const kit = { start: (...args: unknown[]) => b.started.push(args) };
    const load = (url: string) => {
      b.loaded.push(url);
      return Promise.resolve(url.endsWith('start.js') ? kit : 'app');
    };
    // The inline script runs as the page would run it, with the browser's calls recorded.
    // eslint-disable-next-line @typescript-eslint/no-implied-eval, @typescript-eslint/no-unsafe-call
    new Function('load', 'requestAnimationFrame', 'setTimeout', 'document', script.replaceAll('import(', 'load('))(
      load,
      (f: () => void) => b.frames.push(f),
      (f: () => void, ms = 0) => (ms === 0 ? b.tasks : b.timers).push(f),
      { currentScript: { parentElement: 'mount' }, head, createElement }
    );
    return b;
  }
  const settle = () => new Promise((r) => setTimeout(r));
  const bootstrap = ['/_app/immutable/entry/start.js', '/_app/immutable/entry/app.js'];

  it("imports the interface's modules only after the first frame, then starts it as the router does", async () => {
    const b = boot();
    await settle();
    b.frames.forEach((f) => f());
    await settle();
    expect(b.loaded).toEqual([]);
    expect(b.preloads).toEqual([]);
    b.tasks.forEach((f) => f());
    await settle();
    expect(b.loaded).toEqual(bootstrap);
    expect(b.started).toEqual([['app', 'mount']]);
  });

  it("preloads the router's modules after the first frame, all of them before the first import", async () => {
    const b = boot();
    b.frames.forEach((f) => f());
    await settle();
    b.tasks.forEach((f) => f());
    await settle();
    expect(b.preloads).toEqual([
      { rel: 'modulepreload', href: '/_app/immutable/entry/start.js', loadedBefore: 0 },
      { rel: 'modulepreload', href: '/_app/immutable/nodes/0.js', loadedBefore: 0 }
    ]);
  });

  it('starts the interface even when the window draws no frame', async () => {
    const b = boot();
    b.timers.forEach((f) => f());
    await settle();
    expect(b.loaded).toEqual(bootstrap);
    expect(b.started).toHaveLength(1);
  });

  it('refuses a page without the mount point, rather than one without a splash', () => {
    expect(() => composeStartDocument(page.replace('class="h-full"', 'class="other"'), shell, faces)).toThrow(/mount point/);
    expect(() => composeStartDocument(page.replace('Promise.all([', 'Promise.any(['), shell, faces)).toThrow(/bootstrap/);
  });
});
