// A realistic, deterministic data set: machines of varied hardware, software and prices,
// a renter with a balance, leases, top-ups and tickets.

const GPUS = [
  ['NVIDIA GeForce RTX 4090', 24576],
  ['NVIDIA GeForce RTX 4080 SUPER', 16384],
  ['NVIDIA GeForce RTX 4070 Ti', 12288],
  ['NVIDIA GeForce RTX 3080', 10240],
  ['NVIDIA GeForce RTX 3060', 12288],
  ['AMD Radeon RX 7900 XTX', 24576],
  ['AMD Radeon RX 6800 XT', 16384],
  ['', 0],
];
const CPUS = [
  ['AMD Ryzen 9 7950X3D', 16],
  ['Intel Core i9-14900K', 24],
  ['AMD Ryzen 7 7800X3D', 8],
  ['Intel Core i7-13700K', 16],
  ['AMD Ryzen 5 7600', 6],
  ['Intel Core i5-13600K', 14],
];
const SOFTWARE = [
  ['sw-cs2', 'Counter-Strike 2', 'game'],
  ['sw-dota2', 'Dota 2', 'game'],
  ['sw-cyberpunk', 'Cyberpunk 2077', 'game'],
  ['sw-eldenring', 'Elden Ring', 'game'],
  ['sw-fortnite', 'Fortnite', 'game'],
  ['sw-valorant', 'Valorant', 'game'],
  ['sw-gta5', 'Grand Theft Auto V', 'game'],
  ['sw-forza5', 'Forza Horizon 5', 'game'],
  ['sw-bg3', "Baldur's Gate 3", 'game'],
  ['sw-rdr2', 'Red Dead Redemption 2', 'game'],
  ['sw-apex', 'Apex Legends', 'game'],
  ['sw-lol', 'League of Legends', 'game'],
  ['sw-minecraft', 'Minecraft', 'game'],
  ['sw-obs', 'OBS Studio', 'program'],
  ['sw-blender', 'Blender', 'program'],
  ['sw-steam', 'Steam', 'program'],
];
const CITIES = ['İstanbul', 'Ankara', 'İzmir', 'Bursa', 'Antalya', 'Eskişehir'];
const STATUSES = ['available', 'available', 'available', 'rented', 'offline', 'available'];

// Machines that show the card's edge cases and the list's sort order at equal prices:
// "Oda \u{1F3AE}" sorts after "Oda \uFFFD" by code point, before it by UTF-16 unit.
function specialMachines() {
  const base = {
    nickname: null,
    status: 'available',
    reservedForYou: false,
    ramGb: 32,
    disk: '1 TB NVMe',
    software: [],
    softwareUpdatedAt: null,
    streamPolicy: { resolutions: ['1920x1080'], framerates: [60], maxBitrateKbps: 50000 },
  };
  return [
    { ...base, id: 'm-basic', name: 'Ofis Temel', hourlyRateMinor: 10000, periodPrices: { hour: 10000, day: 200000, week: 1612800, month: null }, gpu: 'Microsoft Basic Display Adapter', gpuVramMb: 0, cpu: 'Intel Core i7-9700 8-Core Processor', cpuCores: 0 },
    { ...base, id: 'm-dayonly', name: 'Gece Kasası', hourlyRateMinor: 1200, periodPrices: { hour: null, day: 25000, week: null, month: null }, gpu: 'NVIDIA GeForce RTX 3070', gpuVramMb: 8192, cpu: 'AMD Ryzen 5 5600X', cpuCores: 6 },
    { ...base, id: 'm-emoji', name: 'Oda \u{1F3AE}', hourlyRateMinor: 3333, periodPrices: { hour: 3333, day: null, week: null, month: null }, gpu: 'AMD Radeon RX 6700 XT', gpuVramMb: 12288, cpu: 'AMD Ryzen 7 5800X', cpuCores: 8 },
    { ...base, id: 'm-private', name: 'Oda \uFFFD', hourlyRateMinor: 3333, periodPrices: { hour: 3333, day: null, week: null, month: null }, gpu: 'AMD Radeon RX 6700 XT', gpuVramMb: 12288, cpu: 'AMD Ryzen 7 5800X', cpuCores: 8 },
  ];
}

export function makeMachines(count = 36, { special = count === 36 } = {}) {
  const out = [];
  for (let i = 0; i < count; i++) {
    const [gpu, vram] = GPUS[i % GPUS.length];
    const [cpu, cores] = CPUS[(i * 5) % CPUS.length];
    const hourly = 1500 + ((i * 737) % 40) * 125 + (gpu.includes('4090') ? 4000 : 0);
    const software = SOFTWARE.filter((_, k) => (i + k) % 3 !== 0).map(([id, name, kind]) => ({ id, name, kind }));
    out.push({
      id: `m-${String(i + 1).padStart(3, '0')}`,
      name: `${CITIES[i % CITIES.length]} ${gpu ? gpu.replace(/^(NVIDIA GeForce|AMD Radeon) /, '') : 'Ofis'} #${i + 1}`,
      nickname: i === 4 ? 'Salon bilgisayarı' : null,
      status: STATUSES[i % STATUSES.length],
      hourlyRateMinor: hourly,
      periodPrices: {
        hour: hourly,
        day: hourly * 20,
        week: i % 4 === 3 ? null : hourly * 120,
        month: i % 2 === 0 ? hourly * 420 : null,
      },
      reservedForYou: i === 7,
      cpu,
      cpuCores: cores,
      gpu,
      gpuVramMb: vram,
      ramGb: [16, 32, 64][i % 3],
      disk: ['1 TB NVMe', '2 TB NVMe', '512 GB SSD'][i % 3],
      software,
      softwareUpdatedAt: new Date(Date.UTC(2025, 0, 1 + (i % 28), 12)).toISOString(),
      streamPolicy: { resolutions: ['1280x720', '1920x1080', '2560x1440'], framerates: [30, 60, 120], maxBitrateKbps: 80000 },
    });
  }
  return special ? out.concat(specialMachines()) : out;
}

// Long documents, so reading to the end takes scrolling; sections carry both `lines` and `body`.
export function makeLegal(version) {
  const titles = { tr: { terms: 'Kullanıcı Sözleşmesi', privacy: 'Gizlilik Politikası' }, en: { terms: 'User Agreement', privacy: 'Privacy Policy' } };
  const doc = (lang, kind) => {
    const sections = Array.from({ length: 12 }, (_, i) => {
      const lines = [`${i + 1}.1 ${titles[lang][kind]} (${version}) madde metni, yeterince uzun bir paragraf.`, `• ${i + 1}.2 madde`, `• ${i + 1}.3 madde`];
      return { heading: `${i + 1}. Bölüm`, lines, body: lines };
    });
    return { title: titles[lang][kind], sha256: `${lang}-${kind}-${version}`, updated: '1 Ocak 2025', note: kind === 'terms' ? 'Özet: hizmeti kurallara uygun kullan.' : undefined, sections };
  };
  return { version, documents: Object.fromEntries(['tr', 'en'].map((lang) => [lang, { terms: doc(lang, 'terms'), privacy: doc(lang, 'privacy') }])) };
}

/** A support message under the catalogue's names and the screens' (`text`, `at`). */
export const message = (id, author, text, at) => ({ id, author, body: text, createdAt: at, text, at });

/** How long each billing period runs. */
export const PERIOD_MS = { hour: 3_600_000, day: 86_400_000, week: 604_800_000, month: 2_592_000_000 };

export function makeState({ machineCount, now = Date.now() } = {}) {
  const machines = makeMachines(machineCount ?? 36);
  const renter = {
    username: 'deniz_k',
    email: 'deniz@example.test',
    birthDate: '1996-04-12',
    termsAcceptanceRequired: false,
  };
  const leases = [
    {
      id: 'l-1001',
      machineId: machines[3].id,
      machineName: machines[3].name,
      machineNickname: null,
      role: 'renter',
      status: 'active',
      startedAt: new Date(now - 3_600_000).toISOString(),
      activatedAt: new Date(now - 3_590_000).toISOString(),
      paidThrough: new Date(now - 3_590_000 + PERIOD_MS.day).toISOString(),
      scheduledEndAt: null,
      autoRenew: true,
      billingPeriod: 'day',
      nextBillingPeriod: 'day',
      periodRateMinor: machines[3].periodPrices.day,
      nextPeriodRateMinor: machines[3].periodPrices.day,
      participants: [{ role: 'renter', inputScope: 'full', username: 'deniz_k' }],
      guest: null,
      spentMinor: machines[3].periodPrices.day,
    },
  ];
  const history = Array.from({ length: 42 }, (_, i) => ({
    leaseId: `l-${900 + i}`,
    machineId: machines[i % machines.length].id,
    machineName: machines[i % machines.length].name,
    machineNickname: null,
    status: i % 7 === 0 ? 'cancelled' : 'ended',
    date: new Date(now - (i + 1) * 86_400_000).toISOString(),
    spentMinor: 2500 + i * 310,
    durationMinutes: 45 + i * 17,
  }));
  const topups = Array.from({ length: 12 }, (_, i) => ({
    topUpId: `t-${100 + i}`,
    status: i === 0 ? 'pending' : i === 5 ? 'failed' : 'completed',
    source: i === 3 ? 'grant' : 'topup',
    amountMinor: [10000, 25000, 50000][i % 3],
    completedAt: i === 0 ? null : new Date(now - i * 3 * 86_400_000).toISOString(),
    date: new Date(now - i * 3 * 86_400_000).toISOString(),
  }));
  const tickets = [
    { id: 'tk-1', subject: 'Yayın donuyor', status: 'answered', unread: true, createdAt: new Date(now - 5 * 86_400_000).toISOString() },
    { id: 'tk-2', subject: 'Ödeme iadesi', status: 'closed', unread: false, createdAt: new Date(now - 30 * 86_400_000).toISOString() },
  ];
  const messages = {
    'tk-1': [
      message('msg-2', 'staff', 'Bit hızını 20 Mbit/s yapıp tekrar dener misin?', tickets[0].createdAt),
      message('msg-1', 'renter', 'Yayın birkaç dakikada bir donuyor.', tickets[0].createdAt),
    ],
    'tk-2': [message('msg-3', 'renter', 'İade ne zaman yatar?', tickets[1].createdAt)],
  };
  // A second renter whose lease this renter can join with the code ACDE-2345.
  const foreignLease = {
    ...leases[0],
    id: 'l-2001',
    machineId: machines[9].id,
    machineName: machines[9].name,
    machineNickname: null,
    startedAt: new Date(now - 1_800_000).toISOString(),
    activatedAt: new Date(now - 1_790_000).toISOString(),
    spentMinor: 0,
  };
  machines[9].status = 'rented';
  const foreign = [
    { owner: 'ayse_t', lease: foreignLease, invite: { code: 'ACDE-2345', expiresAt: new Date(now + 86_400_000).toISOString(), inputScope: 'gamepad' }, guestJoined: false },
  ];
  return {
    machines,
    foreign,
    software: SOFTWARE.map(([id, name, kind]) => ({ id, name, kind })),
    renter,
    balanceMinor: 125050,
    leases,
    history,
    topups,
    cards: [{ id: 'pm-1', last4: '4242', holderName: 'DENIZ K', expiry: '08/28' }],
    tickets,
    messages,
    invites: {},
    summaries: {},
    legal: makeLegal('2025-01'),
  };
}
