// Everything renders in the webview: no server, no prerendering.
export const ssr = false;
export const prerender = false;
