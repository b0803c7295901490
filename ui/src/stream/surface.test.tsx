// The first placement of the stream surface waits for the placeholder to stop moving.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { renderHook } from '@testing-library/react';
import { installFakeShell } from '../../e2e/fake-shell.js';

let frames: FrameRequestCallback[];
function runFrame() {
  const due = frames.splice(0);
  for (const f of due) f(0);
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.resetModules();
  frames = [];
  vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
  vi.stubGlobal('cancelAnimationFrame', () => {});
  vi.stubGlobal(
    'ResizeObserver',
    class {
      observe() {}
      disconnect() {}
    },
  );
  installFakeShell({});
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  delete (window as { __PELSAR__?: unknown }).__PELSAR__;
});

/** A placeholder whose box is read from a list, one entry per measurement, the last one repeating. */
function placeholder(boxes: [number, number, number, number][]) {
  const el = document.createElement('div');
  let i = 0;
  el.getBoundingClientRect = () => {
    const [x, y, w, h] = boxes[Math.min(i++, boxes.length - 1)];
    return { left: x, top: y, width: w, height: h } as DOMRect;
  };
  return { current: el };
}

async function placements(boxes: [number, number, number, number][], frameCount: number) {
  const { useSurfacePlacement } = await import('./surface');
  const fake = (window as unknown as { __pelsarFake: any }).__pelsarFake;
  const ref = placeholder(boxes);
  renderHook(() => useSurfacePlacement(ref, 'live', false, false));
  for (let n = 0; n < frameCount; n++) runFrame();
  await vi.advanceTimersByTimeAsync(0);
  return fake.callsOf('stream_set_surface').map((c: { args: { rect: unknown } }) => c.args.rect);
}

describe('first placement of the surface', () => {
  it.each([
    ['moving boxes are not placed; the first one within 2 px of the one before is', [[0, 0, 400, 225], [0, 40, 500, 281], [0, 60, 640, 360], [1, 62, 641, 360]], 10, [{ x: 1, y: 62, width: 641, height: 360 }]],
    ['3 px apart is still moving', [[0, 0, 640, 360], [3, 0, 640, 360], [3, 0, 640, 360]], 10, [{ x: 3, y: 0, width: 640, height: 360 }]],
    ['a box that never settles is placed after 20 frames', Array.from({ length: 40 }, (_, i) => [0, i * 10, 640, 360]), 30, [{ x: 0, y: 200, width: 640, height: 360 }]],
    ['still unusable after 20 frames: nothing is sent', Array.from({ length: 40 }, (_, i) => [0, i * 10, 63, 360]), 30, []],
    ['a settled box under 64 px is never sent', [[0, 0, 640, 63]], 30, []],
  ] as [string, [number, number, number, number][], number, object[]][])('%s', async (_name, boxes, frameCount, expected) => {
    expect(await placements(boxes, frameCount)).toEqual(expected);
  });
});

describe('placement after the window changed size', () => {
  function setWindow(width: number, height: number) {
    Object.defineProperty(window, 'innerWidth', { value: width, configurable: true });
    Object.defineProperty(window, 'innerHeight', { value: height, configurable: true });
  }

  it('a measurement that comes before the resize event already sees the stage at the new scale', async () => {
    const { useSurfacePlacement } = await import('./surface');
    const { useStageScale } = await import('../shell/stage');
    const fake = (window as unknown as { __pelsarFake: any }).__pelsarFake;
    setWindow(1200, 800);
    // the stage is centred in the window and scaled from its middle, like the signed-in shell's
    const stage = { current: document.createElement('div') };
    const box = document.createElement('div');
    box.getBoundingClientRect = () => {
      const s = Number(stage.current.style.getPropertyValue('--stage-scale') || 1);
      const left = window.innerWidth / 2 - (1054 * s) / 2;
      const top = window.innerHeight / 2 - (800 * s) / 2;
      return { left: left + 100 * s, top: top + 150 * s, width: 640 * s, height: 360 * s } as DOMRect;
    };
    const ref = { current: box };
    renderHook(() => {
      useStageScale(stage);
      useSurfacePlacement(ref, 'live', false, false);
    });
    for (let n = 0; n < 3; n++) runFrame();
    const placed = () => fake.callsOf('stream_set_surface').map((c: { args: { rect: unknown } }) => c.args.rect);
    expect(placed()).toEqual([{ x: 173, y: 150, width: 640, height: 360 }]);

    // the window shrinks; a pending re-measurement runs before the browser sends the resize event
    setWindow(900, 640);
    await vi.advanceTimersByTimeAsync(120);
    window.dispatchEvent(new Event('resize'));
    for (let n = 0; n < 3; n++) runFrame();
    await vi.advanceTimersByTimeAsync(2000);
    for (let n = 0; n < 3; n++) runFrame();
    expect(placed().slice(1)).toEqual([{ x: 108, y: 120, width: 512, height: 288 }]);
  });
});

describe('stream area size', () => {
  it.each([
    [1000, 500, { width: 842, height: 474 }],
    [600, 2000, { width: 574, height: 323 }],
    [26, 500, undefined],
    [500, 26, undefined],
  ])('%i × %i available', async (w, h, expected) => {
    const { streamAreaSize } = await import('./liveFigures');
    expect(streamAreaSize(w, h)).toEqual(expected);
  });
});
