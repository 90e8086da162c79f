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
			<script>boot()</script>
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
  it('keeps the router\'s links in their order and preloads the splash faces after them', () => {
    expect(headLinks(composeStartDocument(page, shell, faces))).toEqual([
      'modulepreload /_app/immutable/entry/start.js',
      'modulepreload /_app/immutable/nodes/0.js',
      'stylesheet /_app/immutable/assets/0.css',
      'stylesheet /_app/immutable/assets/extra.css',
      'preload /a.woff2',
      'preload /b.woff2'
    ]);
  });

  it('preloads the faces as fonts the page fetches with CORS, as font faces are fetched', () => {
    const out = composeStartDocument(page, shell, ['/a.woff2']);
    expect(out).toContain('<link rel="preload" href="/a.woff2" as="font" type="font/woff2" crossorigin>');
  });

  it('draws the booting frame first in the mount point, ahead of the bootstrap script', () => {
    const out = composeStartDocument(page, shell, faces);
    const body = out.slice(out.indexOf('<div class="h-full">'));
    expect(body.indexOf(shell)).toBeGreaterThan(0);
    expect(body.indexOf(shell)).toBeLessThan(body.indexOf('<script>boot()</script>'));
    expect(out.split(shell)).toHaveLength(2);
  });

  it('refuses a page without the mount point, rather than one without a splash', () => {
    expect(() => composeStartDocument(page.replace('class="h-full"', 'class="other"'), shell, faces)).toThrow(/mount point/);
  });
});
