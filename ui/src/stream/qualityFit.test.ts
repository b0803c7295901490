import { describe, expect, it } from 'vitest';
import { autoBitrate, effectiveBitrate, fitQuality, stepDown } from './qualityFit';
import { DEFAULT_QUALITY } from '../settings/quality';

describe('stream quality fit', () => {
  it.each([
    [1920, 1080, 60, 20000],
    [1280, 720, 30, 4444],
    [2560, 1440, 120, 53333],
    [3840, 2160, 120, 100000],
    [640, 360, 30, 3000],
  ])('automatic bitrate of %ix%i@%i is %i', (w, h, fps, kbps) => expect(autoBitrate(w, h, fps)).toBe(kbps));

  it('fits size, rate and a manual bitrate to the policy', () => {
    const q = { width: 3840, height: 2160, fps: 120, bitrateKbps: 90_000, bitrateMode: 'manual' as const };
    const policy = { resolutions: ['1280x720', '1920x1080'], framerates: [30, 60], maxBitrateKbps: 50_000 };
    expect(fitQuality(q, policy)).toEqual({ width: 1920, height: 1080, fps: 60, bitrateKbps: 50_000, bitrateMode: 'manual' });
    expect(fitQuality(q, policy, [{ width: 1280, height: 720 }])).toMatchObject({ width: 1280, height: 720 });
    expect(fitQuality(q, null)).toBe(q);
    expect(effectiveBitrate(DEFAULT_QUALITY, { maxBitrateKbps: 8000 })).toBe(8000);
  });

  it.each([
    ['last good bitrate first', 8000, 6000, DEFAULT_QUALITY, 6000],
    ['the automatic rate when below', 30000, undefined, DEFAULT_QUALITY, 20000],
    ['half, rounded down to 1,000', 8000, undefined, DEFAULT_QUALITY, 4000],
    ['never below 3,000', 5000, undefined, DEFAULT_QUALITY, 3000],
    ['none at the floor', 3000, undefined, DEFAULT_QUALITY, undefined],
  ])('step-down: %s', (_n, b, lastGood, q, next) => expect(stepDown(b, lastGood, q)).toBe(next));
});
