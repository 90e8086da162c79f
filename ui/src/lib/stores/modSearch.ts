// Mod search of the catalog: 300 ms after the last change of a query of two or
// more characters; an answer that comes after a newer query is dropped.

import { searchByMods } from '../native/commands';

const DEBOUNCE_MS = 300;

export class ModSearch {
  private seq = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly onHits: (hits: Set<string>) => void;

  constructor(onHits: (hits: Set<string>) => void) {
    this.onHits = onHits;
  }

  change(query: string, token: string | null): void {
    const seq = ++this.seq;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const q = query.trim();
    if (q.length < 2) {
      this.onHits(new Set());
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      searchByMods(q, token).then(
        (slugs) => {
          if (seq === this.seq) this.onHits(new Set((Array.isArray(slugs) ? slugs : []).map((s) => String(s).toUpperCase())));
        },
        () => {
          if (seq === this.seq) this.onHits(new Set());
        }
      );
    }, DEBOUNCE_MS);
  }

  stop(): void {
    this.seq++;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
