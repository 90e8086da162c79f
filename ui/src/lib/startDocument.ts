// The start document as the build writes it: the faces the splash draws with are preloaded after
// the router's module preloads and the root style sheet (the modules the interface starts with go
// first; the webview paints this page once it has loaded, by when the faces are there), and the
// booting frame is drawn inside the mount point, so that the splash paints before the modules
// have run (startShell.ts replaces it by the live frame).

const MOUNT_POINT = '<div class="h-full">';

export function fontPreload(href: string): string {
  return `<link rel="preload" href="${href}" as="font" type="font/woff2" crossorigin>`;
}

export function composeStartDocument(html: string, shell: string, faces: readonly string[]): string {
  if (!html.includes('</head>') || !html.includes(MOUNT_POINT)) throw new Error('start document without a head or a mount point');
  const preloads = faces.map(fontPreload).join('\n    ');
  return html
    .replace('</head>', `  ${preloads}\n  </head>`)
    .replace(MOUNT_POINT, `${MOUNT_POINT}\n      ${shell}`);
}
