// Which builds get the full-window load view while their game loads.
// No build is enrolled in this release; the mechanism stays ready.

export const LOAD_COVER_ENROLMENT: readonly string[] = [];

export function isEnrolledInLoadCover(slug: string | null | undefined): boolean {
  const s = (slug ?? '').trim().toLowerCase();
  if (s === '') return false;
  return LOAD_COVER_ENROLMENT.some((entry) => entry.toLowerCase() === s);
}
