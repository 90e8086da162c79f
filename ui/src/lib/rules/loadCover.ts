// Which builds get the full-window load view while their game loads. The list
// is fixed when the interface is built: a release carries an empty one, so no
// build is enrolled and the mechanism stays ready. A test build names its own
// slugs in VITE_CV_LOAD_COVER_ENROL (comma-separated).

const BUILT_IN: string = typeof import.meta.env?.VITE_CV_LOAD_COVER_ENROL === 'string' ? import.meta.env.VITE_CV_LOAD_COVER_ENROL : '';

const LOAD_COVER_ENROLMENT: readonly string[] = BUILT_IN.split(',')
  .map((s) => s.trim())
  .filter((s) => s !== '');

export function isEnrolledInLoadCover(slug: string | null | undefined): boolean {
  const s = (slug ?? '').trim().toLowerCase();
  if (s === '') return false;
  return LOAD_COVER_ENROLMENT.some((entry) => entry.toLowerCase() === s);
}
