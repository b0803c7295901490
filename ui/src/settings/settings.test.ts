import { beforeEach, describe, expect, it, vi } from 'vitest';

// Stores read storage when their module loads, so each case loads it fresh.
async function fresh(storage: Record<string, string> = {}) {
  localStorage.clear();
  for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
  vi.resetModules();
  return {
    s: await import('./settings'),
    q: await import('./quality'),
    lang: await import('../i18n/lang'),
  };
}

beforeEach(() => {
  delete window.__PELSAR__;
});

describe('settings read back with defaults and limits', () => {
  it('language: only an exact "en" is English, and a switch is stored and sets lang', async () => {
    for (const [stored, lang] of [['EN', 'tr'], ['de', 'tr'], ['en', 'en']] as const) {
      const { lang: L } = await fresh({ 'pelsar.desktop.lang': stored });
      expect(L.currentLang()).toBe(lang);
    }
    const { lang: L } = await fresh();
    L.setLang('en');
    expect(localStorage.getItem('pelsar.desktop.lang')).toBe('en');
    expect(document.documentElement.lang).toBe('en');
  });

  it('audio clamps the volume and takes muted only as exactly true', async () => {
    const cases: [string, { volume: number; muted: boolean }][] = [
      ['{"volume":1.7,"muted":true}', { volume: 1, muted: true }],
      ['{"volume":-3}', { volume: 0, muted: false }],
      ['{"volume":"0.5","muted":"true"}', { volume: 1, muted: false }],
      ['not json', { volume: 1, muted: false }],
    ];
    for (const [raw, want] of cases) {
      const { s } = await fresh({ 'pelsar.stream.audio': raw });
      expect(s.audio.get()).toEqual(want);
    }
  });

  it('keypad: bad preset falls back to sport, foreign or empty bindings drop, binding moves a key', async () => {
    let { s } = await fresh({ 'pelsar.stream.keypad': '{"preset":"foo","enabled":"yes"}' });
    expect(s.keypad.get()).toEqual({ enabled: false, preset: 'sport', bindings: s.KEYPAD_PRESETS.sport });
    ({ s } = await fresh({ 'pelsar.stream.keypad': '{"preset":"custom","enabled":true,"bindings":{"a":"KeyZ","nope":"KeyQ","b":""}}' }));
    expect(s.keypad.get()).toEqual({ enabled: true, preset: 'custom', bindings: { a: 'KeyZ' } });
    ({ s } = await fresh({ 'pelsar.stream.keypad': '{"preset":"custom"}' }));
    expect(s.keypad.get()).toEqual({ enabled: false, preset: 'custom', bindings: {} });
    ({ s } = await fresh());
    s.bindControl('a', 'KeyW');
    const k = s.keypad.get();
    expect([k.preset, k.bindings.a, k.bindings.y]).toEqual(['custom', 'KeyW', undefined]);
    expect(JSON.parse(localStorage.getItem('pelsar.stream.keypad')!).bindings.a).toBe('KeyW');
  });

  it('stream quality normalises resolution, frame rate, bitrate and mode', async () => {
    const { q } = await fresh();
    expect(q.normaliseQuality({ width: 1366, height: 768, fps: 50, bitrateKbps: 150_000, bitrateMode: 'MANUAL' })).toEqual({
      width: 1920,
      height: 1080,
      fps: 60,
      bitrateKbps: 100_000,
      bitrateMode: 'auto',
    });
    expect(q.normaliseQuality({}, [{ width: 1600, height: 900 }])).toMatchObject({ width: 1600, height: 900 });
    expect(q.normaliseQuality({ width: 2560, height: 1440, fps: 120, bitrateKbps: 1000, bitrateMode: 'manual' })).toEqual({
      width: 2560,
      height: 1440,
      fps: 120,
      bitrateKbps: 3000,
      bitrateMode: 'manual',
    });
  });

  it('monitor refresh: an empty or unchanged list changes nothing; a new one renormalises an unlisted global record', async () => {
    const { installFakeShell } = await import('../../e2e/fake-shell.js');
    installFakeShell({});
    const fake = (window as unknown as { __pelsarFake: any }).__pelsarFake;
    const { q } = await fresh({ 'pelsar.stream-quality': '{"width":1366,"height":768,"fps":60}' });
    expect(q.streamQuality.forMachine()).toMatchObject({ width: 1920, height: 1080 });
    let changes = 0;
    q.streamQuality.subscribe(() => changes++);
    const seen: [unknown, number][] = [];
    for (const list of [[], [{ width: 1366, height: 768, refreshHz: 60 }], [{ width: 1366, height: 768, refreshHz: 60 }], [{ width: 0, height: 900 }]]) {
      fake.answer('display_monitors', list);
      await q.refreshMonitors();
      seen.push([q.streamQuality.forMachine().width, changes]);
    }
    expect(seen).toEqual([[1920, 0], [1280, 1], [1280, 1], [1280, 1]]);
    const lines = fake.callsOf('log_client_line').map((c: { args: { message: string } }) => c.args.message);
    expect(lines.at(-1)).toBe('yayın ayarı: 1280x720@60 — kaynak: kayıtlı tercih 1366x768@60 sunulmuyor, indirildi (monitörler: 1366x768@60Hz)');
  });

  it('the per-machine quality and V-Sync lists keep the 50 most recently saved', async () => {
    const { s, q } = await fresh();
    for (let i = 1; i <= 51; i++) q.streamQuality.save({ ...q.DEFAULT_QUALITY, fps: 30 }, `m${i}`);
    const stored = Object.keys(JSON.parse(localStorage.getItem('pelsar.stream-quality.machines')!));
    expect(stored).toHaveLength(50);
    expect(stored[0]).toBe('m2');
    q.streamQuality.save({ ...q.DEFAULT_QUALITY, fps: 90 }, 'm2');
    expect(Object.keys(JSON.parse(localStorage.getItem('pelsar.stream-quality.machines')!)).at(-1)).toBe('m2');
    for (let i = 1; i <= 51; i++) s.setVsync(`m${i}`, false);
    expect(s.vsyncEnabled('m1')).toBe(true);
    expect(s.vsyncEnabled('m51')).toBe(false);
    expect(JSON.parse(localStorage.getItem('pelsar.stream.vsync-off')!)).toHaveLength(50);
  });

  it('per-machine quality keeps its save order across a reload, ids that look like integers too', async () => {
    let { q } = await fresh();
    for (const id of ['10', '9', 'abc']) q.streamQuality.save({ ...q.DEFAULT_QUALITY, fps: 30 }, id);
    const stored = localStorage.getItem('pelsar.stream-quality.machines')!;
    expect(stored.indexOf('"10"')).toBeLessThan(stored.indexOf('"9"'));
    ({ q } = await fresh({ 'pelsar.stream-quality.machines': stored }));
    for (let i = 1; i <= 48; i++) q.streamQuality.save(q.DEFAULT_QUALITY, `m${i}`);
    const kept = JSON.parse(localStorage.getItem('pelsar.stream-quality.machines')!);
    expect(Object.keys(kept)).toHaveLength(50);
    expect(['10' in kept, '9' in kept, 'abc' in kept]).toEqual([false, true, true]);
    expect(q.streamQuality.forMachine('9').fps).toBe(30);
  });

  it('every stored setting of the wrong shape reads as its default, never throws', async () => {
    const { s: d, q: dq } = await fresh();
    const session = await import('../session/session');
    const defaults = {
      lang: 'tr',
      session: undefined,
      leaseOrder: [],
      autoRenew: true,
      keypad: d.keypad.get(),
      clipboard: true,
      quality: dq.DEFAULT_QUALITY,
      machine: dq.DEFAULT_QUALITY,
      vsync: true,
      tab: 'stream',
      audio: { volume: 1, muted: false },
      resume: undefined,
    };
    const readAll = async (stored: Record<string, string>) => {
      const { s, q, lang } = await fresh(stored);
      const { parseSession } = await import('../session/session');
      return {
        lang: lang.currentLang(),
        session: parseSession(localStorage.getItem('pelsar.desktop.session')),
        leaseOrder: s.readLeaseOrder(),
        autoRenew: s.autoRenew.get(),
        keypad: s.keypad.get(),
        clipboard: s.clipboardSharing.get(),
        quality: q.streamQuality.forMachine(),
        machine: q.streamQuality.forMachine('m1'),
        vsync: s.vsyncEnabled('m1'),
        tab: s.readSettingsTab(),
        audio: s.audio.get(),
        resume: s.takeResumePage(),
        installId: s.installId(),
      };
    };
    expect(session.parseSession('{"token":"t"}')).toEqual({ token: 't' });
    const keys = Object.values(d.KEYS);
    for (const bad of ['null', '5', '[1,2]', '"text"', '{']) {
      const { installId, ...read } = await readAll(Object.fromEntries(keys.map((k) => [k, bad])));
      expect(read, bad).toEqual(defaults);
      expect(installId, bad).toMatch(/^[0-9a-f-]{36}$/);
    }
    // Half-valid records keep what is valid and default the rest.
    const { installId: _, ...half } = await readAll({
      'pelsar.desktop.session': '{"token":5}',
      'pelsar.lease.order': '["l1",{}]',
      'pelsar.stream.keypad': '{"enabled":true,"bindings":["KeyW"]}',
      'pelsar.stream-quality': '{"width":2560,"height":1440,"fps":"fast"}',
      'pelsar.stream-quality.machines': '{"m1":{"fps":30},"m2":null}',
      'pelsar.stream.audio': '{"volume":0.5,"muted":1}',
      'pelsar.resume-page': '{"machineId":"m1"}',
    });
    expect(half).toEqual({
      ...defaults,
      leaseOrder: ['l1'],
      keypad: { enabled: true, preset: 'sport', bindings: d.KEYPAD_PRESETS.sport },
      quality: { ...dq.DEFAULT_QUALITY, width: 2560, height: 1440 },
      machine: { ...dq.DEFAULT_QUALITY, fps: 30 },
      audio: { volume: 0.5, muted: false },
    });
  });

  it('resume record is valid for 600,000 ms and removed on read; install id below 8 characters is replaced', async () => {
    const now = 1_000_000_000;
    const cases: [string, unknown][] = [
      [JSON.stringify({ machineId: 'm-1', at: now - 600_000 }), { machineId: 'm-1' }],
      [JSON.stringify({ machineId: null, at: now - 10 }), { machineId: null }],
      [JSON.stringify({ machineId: 'm-1', at: now - 600_001 }), undefined],
      [JSON.stringify({ machineId: 'm-1', at: now + 5 }), undefined],
      [JSON.stringify({ machineId: 7, at: now }), undefined],
    ];
    for (const [raw, want] of cases) {
      const { s } = await fresh({ 'pelsar.resume-page': raw });
      expect(s.takeResumePage(now)).toEqual(want);
      expect(localStorage.getItem('pelsar.resume-page')).toBeNull();
    }
    const { s } = await fresh({ 'pelsar.install-id': '1234567' });
    const id = s.installId();
    expect(id).toMatch(/^[0-9a-f-]{36}$/);
    expect(localStorage.getItem('pelsar.install-id')).toBe(id);
    expect(s.installId('native-id')).toBe('native-id');
  });

  it('auto-renew, clipboard, lease order and settings tab read bad values as their defaults', async () => {
    const { s } = await fresh({
      'pelsar.lease.auto-renew': '"no"',
      'pelsar.stream.clipboard': 'OFF',
      'pelsar.lease.order': '["l2", 3, "l1"]',
      'pelsar.stream.settings-tab': 'shop',
    });
    expect([s.autoRenew.get(), s.clipboardSharing.get(), s.readLeaseOrder(), s.readSettingsTab()]).toEqual([true, true, ['l2', 'l1'], 'stream']);
    const leases = [
      { id: 'l3', startedAt: '2025-01-02T00:00:00Z' },
      { id: 'l1', startedAt: null },
      { id: 'l4', startedAt: '2025-01-01T00:00:00Z' },
      { id: 'l2', startedAt: '2025-01-05T00:00:00Z' },
    ];
    expect(s.orderLeases(leases, ['gone', 'l1'], 'tr-TR').map((l) => l.id)).toEqual(['l1', 'l4', 'l3', 'l2']);
  });

  it('pushes native settings only inside the shell, with the keys the shell reads', async () => {
    const invoke = vi.fn(async () => null);
    const { s } = await fresh();
    window.__PELSAR__ = { invoke } as never;
    s.clipboardSharing.set(false);
    s.updateAudio({ volume: 0.4 });
    s.setVsync('m1', false);
    expect(invoke.mock.calls).toEqual([
      ['stream_set_clipboard_sharing', { enabled: false }],
      ['stream_set_audio', { volume: 0.4, muted: false }],
      ['stream_set_vsync', { enabled: false }],
    ]);
    expect(localStorage.getItem('pelsar.stream.clipboard')).toBe('off');
  });
});
