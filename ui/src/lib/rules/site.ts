// The network's website and support addresses the interface links to.

const SITE_ORIGIN = 'https://corvesta.net';
export const SITE_HOST = new URL(SITE_ORIGIN).host;
export const SUPPORT_MAIL = 'support@corvesta.net';
export const DISCORD_INVITE = 'https://discord.gg/corvesta';

/** An address on the website: the origin followed by the path (and query). */
export function siteUrl(path: string): string {
  return `${SITE_ORIGIN}${path}`;
}
