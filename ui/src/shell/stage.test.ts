import { describe, expect, it } from 'vitest';
import { stageScale } from './stage';
import { countdownText, elapsedText, heldModifiers, switchCount, switchDigit } from './leases';

describe('signed-in shell arithmetic', () => {
  it.each([
    [1054, 800, 1],
    [1064, 808, 1], // 1.0095
    [1048, 800, 1], // 0.9943 → below the band
    [2108, 1600, 2],
    [1054, 400, 0.5],
  ])('stage in %i × %i scales by %d', (w, h, s) => {
    if (w === 1048) expect(stageScale(w, h)).toBeCloseTo(1048 / 1054, 6);
    else expect(stageScale(w, h)).toBe(s);
  });

  it('counts down in mm:ss, from an hour in h:mm:ss; elapsed is always h:mm:ss', () => {
    expect([countdownText(59_999), countdownText(3_599_000), countdownText(3_600_000), countdownText(-5)]).toEqual(['00:59', '59:59', '1:00:00', '00:00']);
    expect(elapsedText(61_000)).toBe('0:01:01');
  });

  it.each([
    [0, 0],
    [1, 0],
    [2, 2],
    [12, 9],
  ])('%i leases give switch count %i', (n, c) => expect(switchCount(n)).toBe(c));

  it.each([
    ['left Alt', ['AltLeft'], 'Digit3', false, 3],
    ['auto-repeat', ['AltLeft'], 'Digit3', true, undefined],
    ['AltGr (right Alt)', ['AltLeft', 'AltRight'], 'Digit1', false, undefined],
    ['right Alt alone', ['AltRight'], 'Digit1', false, undefined],
    ['Ctrl+Alt', ['AltLeft', 'ControlLeft'], 'Digit1', false, undefined],
    ['beyond the count', ['AltLeft'], 'Digit5', false, undefined],
    ['numpad digit', ['AltLeft'], 'Numpad1', false, undefined],
  ])('%s', (_n, held, code, repeat, n) => {
    heldModifiers.clear();
    for (const h of held) heldModifiers.add(h);
    expect(switchDigit({ code, repeat }, 4)).toBe(n);
  });
});
