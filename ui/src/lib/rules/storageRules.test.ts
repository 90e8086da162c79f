import { describe, expect, it } from 'vitest';
import { folderNotice } from './storageRules';

describe('a folder that cannot be written gets the advice of its cause', () => {
  const FREE = 'Освободи место';
  it.each([
    ['readOnly', 'Read-only file system (os error 30)', 'только для чтения', true],
    ['noSpace', 'No space left on device (os error 28)', FREE, false],
    ['denied', 'Permission denied (os error 13)', 'доступна для записи', true],
    ['other', 'Not a directory (os error 20)', 'доступна для записи', true]
  ])('%s', (cause, error, says, noFreeing) => {
    const n = folderNotice({ folder: '/home/p/.local/share/Corvesta', error, cause });
    expect(n.detail).toBe(`/home/p/.local/share/Corvesta: ${error}`);
    expect(n.advice).toContain(says);
    expect(n.advice.includes(FREE)).toBe(!noFreeing);
  });

  it('a cause not known (an older native side, or a check that could not tell) keeps both remedies', () => {
    expect(folderNotice({ folder: '/x', error: 'e' }).advice).toBe(
      'Вход, настройки и файлы сборок не сохранятся. Освободи место на диске или проверь, что папка доступна для записи.'
    );
  });
});
