// The start document as the build writes it: the faces the splash draws with are preloaded after
// the router's module preloads and the root style sheet (the webview holds its first paint until
// style sheets and faces are in, and the modules fetch meanwhile), the booting frame is drawn
// inside the mount point, so that the splash paints before the modules have run (startShell.ts
// replaces it by the live frame), and the router's bootstrap imports its modules only after the
// first frame: modules that are in before the webview paints run first, and the splash would wait
// for the whole start of the interface.

const MOUNT_POINT = '<div class="h-full">';
const BOOT_IMPORTS = /Promise\.all\(\[([^\]]*)\]\)\.then\(/g;
// A frame, then a task after it; a window that draws no frame yet (not shown) starts anyway.
const AFTER_FIRST_FRAME = 'new Promise((painted) => { requestAnimationFrame(() => setTimeout(painted)); setTimeout(painted, 250); })';

function fontPreload(href: string): string {
  return `<link rel="preload" href="${href}" as="font" type="font/woff2" crossorigin>`;
}

export function composeStartDocument(html: string, shell: string, faces: readonly string[]): string {
  if (!html.includes('</head>') || !html.includes(MOUNT_POINT)) throw new Error('start document without a head or a mount point');
  if ((html.match(BOOT_IMPORTS) ?? []).length !== 1) throw new Error('start document without one bootstrap import');
  const preloads = faces.map(fontPreload).join('\n    ');
  return html
    .replace('</head>', `  ${preloads}\n  </head>`)
    .replace(MOUNT_POINT, `${MOUNT_POINT}\n      ${shell}`)
    .replace(BOOT_IMPORTS, (_, imports: string) => `${AFTER_FIRST_FRAME}.then(() => Promise.all([${imports}])).then(`);
}
