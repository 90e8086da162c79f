import { describe, expect, it } from 'vitest';
import { accessBadge } from './access';

describe('accessBadge', () => {
  it.each([
    [
      { accessType: 'PRIVATE', requiredLevel: 5 },
      { title: 'LVL 5 и выше', restricted: true, badge: 'LVL 5+' }
    ],
    [
      { accessType: 'PRIVATE', requiredLevel: 0 },
      { title: 'По привилегии', restricted: true, badge: 'По привилегии' }
    ],
    [{ accessType: 'PRIVATE' }, { title: 'По привилегии', restricted: true, badge: 'По привилегии' }],
    [
      { accessType: 'EARLY_ACCESS', requiredLevel: 3 },
      { title: 'Ранний доступ · LVL 3 и выше', restricted: true, badge: 'Ранний доступ' }
    ],
    [
      { accessType: 'EARLY_ACCESS', requiredLevel: null },
      { title: 'Ранний доступ', restricted: true, badge: 'Ранний доступ' }
    ],
    [
      { accessType: 'PUBLIC', requiredLevel: 9 },
      { title: 'Публичный', restricted: false, badge: null }
    ],
    [null, { title: 'Публичный', restricted: false, badge: null }]
  ])('%j', (profile, badge) => {
    expect(accessBadge(profile)).toEqual(badge);
  });
});
