// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { copyText } from './clipboard';

type Doc = { execCommand: (c: string) => boolean };

describe('copyText', () => {
  const throws = (): boolean => {
    throw new Error('no');
  };
  const cases: [string, boolean, () => boolean, boolean][] = [
    ['the clipboard takes it', true, () => true, true],
    ['the clipboard refuses, the copy command works', false, () => true, true],
    ['the copy command reports no copy', false, () => false, false],
    ['the copy command throws', false, throws, false]
  ];
  it.each(cases)('%s', async (_name, clipboardWorks, exec, expected) => {
    const written: string[] = [];
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: {
        writeText: async (t: string) => {
          if (!clipboardWorks) throw new Error('denied');
          written.push(t);
        }
      }
    });
    (document as unknown as Doc).execCommand = exec;
    expect(await copyText('ключ')).toBe(expected);
    expect(written).toEqual(clipboardWorks ? ['ключ'] : []);
    expect(document.querySelectorAll('textarea')).toHaveLength(0);
  });
});
