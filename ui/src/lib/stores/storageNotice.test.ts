import { describe, expect, it } from 'vitest';
import { storageNotice } from './storageNotice.svelte';
import { sessionNotice, settingNotice } from '../rules/storageRules';

describe('storage notices', () => {
  it('a later failure of another kind never hides the sign-in that was not kept; the same kind is replaced', () => {
    storageNotice.show(sessionNotice('write a: full'));
    storageNotice.show(settingNotice('избранное', 'write b: full'));
    storageNotice.show(settingNotice('избранное', 'write c: full'));
    expect(storageNotice.notices.map((n) => [n.title, n.detail])).toEqual([
      ['Вход не сохранён', 'write a: full'],
      ['Настройка не сохранена: избранное', 'write c: full']
    ]);
    storageNotice.dismiss();
    expect(storageNotice.notices).toEqual([]);
  });
});
