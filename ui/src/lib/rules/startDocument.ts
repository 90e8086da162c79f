// The start document as the build writes it: the root style sheets and the faces the splash draws
// with come first in the head, ahead of the router's module preloads (the native scheme answers
// requests one by one in the order the page makes them, and the webview holds its first paint until
// style sheets and faces are in, so behind twenty modules they held it back), the booting frame is
// drawn inside the mount point, so that the splash paints before the modules have run
// (startShell.ts replaces it by the live frame), and the router's bootstrap imports its modules
// only after the first frame: modules that are in before the webview paints run first, and the
// splash would wait for the whole start of the interface.

const MOUNT_POINT = '<div class="h-full">';
const BOOT_IMPORTS = /Promise\.all\(\[([^\]]*)\]\)\.then\(/g;
const STYLE_SHEET = /[ \t]*<link\b[^>]*\brel="stylesheet"[^>]*>\n?/g;
const MODULE_PRELOAD = /[ \t]*<link\b[^>]*\brel="modulepreload"/;
// A frame, then a task after it; a window that draws no frame yet (not shown) starts anyway.
const AFTER_FIRST_FRAME = 'new Promise((painted) => { requestAnimationFrame(() => setTimeout(painted)); setTimeout(painted, 250); })';

function fontPreload(href: string): string {
  return `<link rel="preload" href="${href}" as="font" type="font/woff2" crossorigin>`;
}

export function composeStartDocument(html: string, shell: string, faces: readonly string[]): string {
  if (!html.includes('</head>') || !html.includes(MOUNT_POINT)) throw new Error('start document without a head or a mount point');
  if ((html.match(BOOT_IMPORTS) ?? []).length !== 1) throw new Error('start document without one bootstrap import');
  const end = html.indexOf('</head>');
  let head = html.slice(0, end);
  const sheets = (head.match(STYLE_SHEET) ?? []).map((l) => l.trim());
  head = head.replace(STYLE_SHEET, '');
  const first = [...sheets, ...faces.map(fontPreload)].join('\n    ');
  const modules = MODULE_PRELOAD.exec(head);
  head = modules ? `${head.slice(0, modules.index)}    ${first}\n${head.slice(modules.index)}` : `${head.trimEnd()}\n    ${first}\n  `;
  return (head + html.slice(end))
    .replace(MOUNT_POINT, `${MOUNT_POINT}\n      ${shell}`)
    .replace(BOOT_IMPORTS, (_, imports: string) => `${AFTER_FIRST_FRAME}.then(() => Promise.all([${imports}])).then(`);
}
