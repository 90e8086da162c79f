// Immutable CDN addresses can be fetched from either CDN origin: images shown
// by the interface try the second origin, then the first, then give up, in the
// same order as the launcher's own downloads.

import { CDN_BUCKET_SEGMENT, CDN_FIRST_ORIGIN_HOST, CDN_PROVIDER_HOST, CDN_SECOND_ORIGIN_HOST, SITE_CONTENT_KINDS } from './cdnConfig';

const CDN_HOSTS = new Set([CDN_FIRST_ORIGIN_HOST, CDN_SECOND_ORIGIN_HOST, CDN_PROVIDER_HOST]);
const KINDS = new Set<string>(SITE_CONTENT_KINDS);

function validSiteFileName(segment: string): boolean {
  if (segment === '') return false;
  let name: string;
  try {
    name = decodeURIComponent(segment);
  } catch {
    return false;
  }
  if (name === '' || name === '.' || name === '..') return false;
  // eslint-disable-next-line no-control-regex
  return !/[/\\%\x00-\x1f\x7f]/.test(name);
}

function immutablePath(pathname: string): boolean {
  let path = pathname;
  const bucket = `/${CDN_BUCKET_SEGMENT}/`;
  if (path.startsWith(bucket)) path = path.slice(bucket.length - 1);
  const parts = path.replace(/^\//, '').split('/');
  if (parts.length === 3) {
    const [head, dir, file] = parts as [string, string, string];
    return head === 'blobs' && /^[0-9a-f]{2}$/.test(dir) && /^[0-9a-f]{62}\.blob$/.test(file);
  }
  if (parts.length === 4) {
    const [head, kind, hash, file] = parts as [string, string, string, string];
    return head === 'site' && KINDS.has(kind) && /^[0-9a-f]{64}$/.test(hash) && validSiteFileName(file);
  }
  return false;
}

/** The addresses to try for an address, the preferred first. */
export function mirrorCandidates(address: string): string[] {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return [address];
  }
  if (url.protocol !== 'https:' || url.username !== '' || url.password !== '' || url.port !== '') return [address];
  if (!CDN_HOSTS.has(url.hostname)) return [address];
  for (const name of url.searchParams.keys()) if (name !== 'v' && name !== 'version') return [address];
  if (!immutablePath(url.pathname)) return [address];
  return [CDN_SECOND_ORIGIN_HOST, CDN_FIRST_ORIGIN_HOST].map((host) => {
    const copy = new URL(url.href);
    copy.hostname = host;
    copy.hash = '';
    return copy.href;
  });
}

export function preferredAddress(address: string): string {
  return mirrorCandidates(address)[0] ?? address;
}

/** Error handler of CDN images: moves a failed image from the preferred origin to the other once. */
export function imageFallback(img: HTMLImageElement): boolean {
  const candidates = mirrorCandidates(img.src);
  if (candidates.length === 2 && img.src === candidates[0]) {
    img.src = candidates[1] as string;
    return true;
  }
  return false;
}
