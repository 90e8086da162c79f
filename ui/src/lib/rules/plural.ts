// Russian word forms by count: one (1, 21), few (2–4, 22–24), many (the rest, 11–14 included).

export function plural(n: number, one: string, few: string, many: string): string {
  const i = Math.abs(n) % 100;
  const a = i % 10;
  if (i > 10 && i < 20) return many;
  if (a > 1 && a < 5) return few;
  if (a === 1) return one;
  return many;
}
