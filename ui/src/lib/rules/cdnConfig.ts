// The CDN hosts the interface knows. They must stay equal to the native
// side's CDN configuration, which applies the same mirror rule to downloads.

export const CDN_FIRST_ORIGIN_HOST = 'cdn.corvesta.net';
export const CDN_SECOND_ORIGIN_HOST = 'cdn2.corvesta.net';
export const CDN_PROVIDER_HOST = 'corvesta-storage.cdn-edge.net';
/** The storage bucket's first path segment on the provider's addresses. */
export const CDN_BUCKET_SEGMENT = 'corvesta-launcher-storage-01';

export const SITE_CONTENT_KINDS = ['launcher', 'launcher-installer', 'servers', 'modpacks', 'privileges', 'gallery'] as const;
