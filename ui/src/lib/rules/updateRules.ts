// Pure rules of the launcher update: the state the interface keeps, whether it holds back new
// launches, and the percent shown for the download.

import type { AvailableUpdate, UpdateProgress } from '../native/types';

export interface UpdateState {
  available: AvailableUpdate | null;
  requiredMinimum: string | null;
  serverMessage: string | null;
  installing: boolean;
  downloading: boolean;
  staged: string | null;
  progress: UpdateProgress | null;
  installFailed: boolean;
  error: string | null;
}

/** The state before the first check: nothing known, nothing running. */
export const INITIAL_UPDATE_STATE: Readonly<UpdateState> = {
  available: null,
  requiredMinimum: null,
  serverMessage: null,
  installing: false,
  downloading: false,
  staged: null,
  progress: null,
  installFailed: false,
  error: null
};

/** A launcher update must come before any new game launch. */
export const blocksNewLaunch = (s: UpdateState) => s.requiredMinimum !== null || (s.available !== null && !s.installFailed);

/** The percent to show, or null for an indeterminate bar. */
export function updatePercent(progress: UpdateProgress | null | undefined): number | null {
  if (!progress || !progress.total) return null;
  return Math.min(100, Math.round((progress.downloaded / progress.total) * 100));
}
