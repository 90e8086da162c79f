// The access texts of a server: shown on the catalog, the card and its settings.

import type { ServerProfile } from '../native/types';

export interface AccessBadge {
  title: string;
  restricted: boolean;
  badge: string | null;
}

export function accessBadge(profile: Pick<ServerProfile, 'accessType' | 'requiredLevel'> | null | undefined): AccessBadge {
  const level = profile?.requiredLevel ?? 0;
  const lvl = level > 0 ? `LVL ${level}` : null;
  switch (profile?.accessType) {
    case 'EARLY_ACCESS':
      return { title: lvl ? `Ранний доступ · ${lvl} и выше` : 'Ранний доступ', restricted: true, badge: 'Ранний доступ' };
    case 'PRIVATE':
      return { title: lvl ? `${lvl} и выше` : 'По привилегии', restricted: true, badge: lvl ? `${lvl}+` : 'По привилегии' };
    default:
      return { title: 'Публичный', restricted: false, badge: null };
  }
}
