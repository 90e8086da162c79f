import { describe, expect, it } from 'vitest';
import { plural } from './plural';

describe('plural', () => {
  it.each([
    [0, 'игроков'],
    [1, 'игрок'],
    [2, 'игрока'],
    [5, 'игроков'],
    [11, 'игроков'],
    [12, 'игроков'],
    [21, 'игрок'],
    [104, 'игрока'],
    [111, 'игроков'],
    [112, 'игроков'],
    [-3, 'игрока']
  ])('%d %s', (n, word) => expect(plural(n, 'игрок', 'игрока', 'игроков')).toBe(word));
});
