import { describe, expect, it } from 'vitest';
import { cardSizeText, cardStatus, descriptionParagraphs, openingDate, playButton } from './cardRules';

describe('Play button', () => {
  const built = { id: 'alpha', hasBuild: true };
  const notBuilt = { id: 'alpha', hasBuild: false };
  it.each([
    ['ready', built, null, false, 'play', 'Играть', 'Запустить клиент', false, 'download'],
    ['not built', notBuilt, null, false, 'clock', 'Сборка готовится', 'Клиент сборки ещё готовится — загляните позже', true, 'none'],
    ['update pending', built, null, true, 'upload', 'Нужно обновить лаунчер', 'Сначала обновите лаунчер — кнопка обновления вверху', true, 'none'],
    ['this game runs, update pending', built, { slug: 'alpha' }, true, 'dot', 'В игре · Открыть лог', 'Открыть лог запущенного клиента', false, 'log'],
    ['another game runs', notBuilt, { slug: 'beta' }, false, 'clock', ' Запущена beta', 'Уже запущена: beta', false, 'log']
  ] as const)('%s', (_, profile, run, blocks, icon, label, tooltip, disabled, action) => {
    expect(playButton(profile, run, blocks)).toMatchObject({ icon, label, tooltip, disabled, action });
  });
  it('is drawn ok only while this server’s game runs', () => {
    expect(playButton(built, { slug: 'alpha' }, false).ok).toBe(true);
    expect(playButton(built, { slug: 'beta' }, false).ok).toBe(false);
  });
});

describe('description', () => {
  it.each([
    ['a<br/>b<p>c</p>&amp;d', ['a', 'bc&d']],
    ['<script>alert(1)</script>Привет', ['alert(1)Привет']],
    ['&lt;script&gt;x&lt;/script&gt;', ['<script>x</script>']],
    ['один<BR >два< br / >три', ['один', 'два', 'три']],
    ['a&nbsp;b\n\n  \nc', ['a b', 'c']],
    ['&amp;lt;', ['<']],
    ['', []],
    [null, []]
  ])('%j', (text, paragraphs) => expect(descriptionParagraphs(text)).toEqual(paragraphs));
});

describe('size and date', () => {
  it.each([
    [1_073_741_823, '1024 МБ'],
    [1_073_741_824, '1.00 ГБ'],
    [5_000_000, '5 МБ'],
    [0, null],
    [undefined, null]
  ])('%s bytes', (b, t) => expect(cardSizeText(b)).toBe(t));
  it('opening date in long Russian form', () => {
    expect(openingDate('2026-03-05T12:00:00Z')).toBe('5 марта 2026 г.');
    expect(openingDate(null)).toBeNull();
  });
  it.each([
    [{ tps: 0, onlineNow: 0 }, 'онлайн · свободно'],
    [{ tps: 20, onlineNow: 4 }, '4 онлайн'],
    [{ tps: null, onlineNow: 4 }, 'офлайн'],
    [{ tps: 20, updating: true }, 'Обновление']
  ])('status %j', (p, t) => expect(cardStatus(p)).toBe(t));
});
