// The start document as the build writes it: the head asks only for the root style sheets and the
// faces the splash draws with (the webview holds its first paint until style sheets and faces are
// in, and every other file it fetches meanwhile passes the same native scheme and the same page
// thread, so twenty module preloads beside them held the first paint back), the booting frame is
// drawn inside the mount point, so that the splash paints before the modules have run
// (startShell.ts replaces it by the live frame), and the router's bootstrap preloads and imports its
// modules only after the first frame: modules that are in before the webview paints run first, and
// the splash would wait for the whole start of the interface. The preloads go into the head then,
// all at once, so the modules still arrive together rather than one import level after another.

const MOUNT_POINT = '<div class="h-full">';
const BOOT_IMPORTS = /Promise\.all\(\[([^\]]*)\]\)\.then\(/g;
const STYLE_SHEET = /[ \t]*<link\b[^>]*\brel="stylesheet"[^>]*>\n?/g;
const MODULE_PRELOAD = /[ \t]*<link\b[^>]*\brel="modulepreload"[^>]*>\n?/g;
const HREF = /\bhref="([^"]*)"/;
// A frame, then a task after it; a window that draws no frame yet (not shown) starts anyway.
const AFTER_FIRST_FRAME = 'new Promise((painted) => { requestAnimationFrame(() => setTimeout(painted)); setTimeout(painted, 250); })';

function fontPreload(href: string): string {
  return `<link rel="preload" href="${href}" as="font" type="font/woff2" crossorigin>`;
}

// Adds the modules' preloads to the head, in the build's order, when the bootstrap runs them.
function preloadModules(hrefs: readonly string[]): string {
  return `for (const href of ${JSON.stringify(hrefs)}) { const link = document.createElement('link'); link.rel = 'modulepreload'; link.href = href; document.head.append(link); }`;
}

export function composeStartDocument(html: string, shell: string, faces: readonly string[]): string {
  if (!html.includes('</head>') || !html.includes(MOUNT_POINT)) throw new Error('start document without a head or a mount point');
  if ((html.match(BOOT_IMPORTS) ?? []).length !== 1) throw new Error('start document without one bootstrap import');
  const end = html.indexOf('</head>');
  let head = html.slice(0, end);
  const sheets = (head.match(STYLE_SHEET) ?? []).map((l) => l.trim());
  const modules = (head.match(MODULE_PRELOAD) ?? []).map((l) => HREF.exec(l)?.[1]).filter((h): h is string => !!h);
  head = head.replace(STYLE_SHEET, '').replace(MODULE_PRELOAD, '');
  const first = [...sheets, ...faces.map(fontPreload)].join('\n    ');
  head = `${head.trimEnd()}\n    ${first}\n  `;
  return (head + html.slice(end))
    .replace(MOUNT_POINT, `${MOUNT_POINT}\n      ${shell}`)
    .replace(
      BOOT_IMPORTS,
      (_, imports: string) => `${AFTER_FIRST_FRAME}.then(() => { ${preloadModules(modules)} }).then(() => Promise.all([${imports}])).then(`
    );
}
