// Fake rental service for the web UI's tests and the local demo: the REST API,
// the realtime socket, a request log and test controls. Listens on loopback only.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { WebSocketServer } from 'ws';
import { PERIOD_MS, makeLegal, makeMachines, makeState, message } from './data.js';
import { isOffer, writeWhole } from './broker.js';

const json = (res, status, body, headers = {}) => {
  const text = body === undefined ? '' : JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(text);
};
const fail = (res, status, code, message, extra = {}) => json(res, status, { code, message, ...extra });

function pageOf(items, query) {
  const page = Math.max(0, Number(query.get('page') ?? 0) | 0);
  const pageSize = Math.max(1, Number(query.get('pageSize') ?? 30) | 0);
  return { items: items.slice(page * pageSize, (page + 1) * pageSize), page, pageSize, totalItems: items.length };
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      if (!text) return resolve(undefined);
      try {
        resolve(JSON.parse(text));
      } catch {
        resolve({ __unparsable: text });
      }
    });
    req.on('error', () => resolve(undefined));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const INVITE_LETTERS = 'ACDEFGHJKLMNPRTUVXYZ';
const INVITE_DIGITS = '23456789';
const pick = (alphabet, n) => Array.from({ length: n }, () => alphabet[Math.floor(Math.random() * alphabet.length)]).join('');
/** Four letters, a dash, four digits, from the alphabets the join field accepts. */
export const inviteCode = () => `${pick(INVITE_LETTERS, 4)}-${pick(INVITE_DIGITS, 4)}`;

// Code-point order over UTF-16 units: a surrogate unit ranks above every other unit
// (plain `<` would put an emoji below U+E000..U+FFFF).
const isSurrogate = (u) => u >= 0xd800 && u <= 0xdfff;
export function codePointCompare(a, b) {
  for (let i = 0; i < Math.min(a.length, b.length); i++) {
    const x = a.charCodeAt(i);
    const y = b.charCodeAt(i);
    if (x === y) continue;
    if (isSurrogate(x) !== isSurrogate(y)) return isSurrogate(x) ? 1 : -1;
    return x - y;
  }
  return a.length - b.length;
}

const htmlEscape = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
const page = (title, body) => `<!doctype html><html lang="tr"><meta charset="utf-8"><title>${title}</title>${body}</html>`;

function readForm(req) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size <= 16384) chunks.push(c);
    });
    req.on('end', () => resolve(new URLSearchParams(Buffer.concat(chunks).toString('utf8'))));
    req.on('error', () => resolve(new URLSearchParams()));
  });
}

/** A PIN the machine's host will not accept: every digit moved by one. */
export const otherPin = (pin) => pin.replace(/[0-9]/g, (d) => String((Number(d) + 1) % 10));

/**
 * Starts the service. `assetOrigins` are the page origins allowed by CORS ("*" allows any).
 * With a `broker` (broker.js) every connection runs the machine's side of the link; with a
 * `pinFile` a stream pairing's PIN is handed to the machine's host through that file. `faults`:
 * 'wrong-pin' relays another PIN. `clock` gives the time in ms (Date.now by default): leases are
 * charged, paid through, renewed and summed up by it.
 * Resolves with { url, port, state, log, control, close }.
 * @param {{ host?: string, port?: number, assetOrigins?: string[], machineCount?: number,
 *   broker?: ReturnType<typeof import('./broker.js').makeBroker>, pinFile?: string,
 *   faults?: string[], clock?: () => number }} [options]
 */
export async function startFakeService({ host = '127.0.0.1', port = 0, assetOrigins = ['*'], machineCount, broker, pinFile, faults = [], clock = Date.now } = {}) {
  const iso = (ms = clock()) => new Date(ms).toISOString();
  const state = makeState({ machineCount, now: clock() });
  const log = [];
  const scripted = []; // { method, path, status, body, retryAfter, raw, delayMs, drop, times }
  let inviteTtlMs = 900_000;
  const connectionScripts = new Map(); // lease id -> answers of POST /connection, in order
  const tokens = new Map(); // token -> renter username
  const claims = new Map(); // state -> { claimToken, completed }
  const events = []; // { id, topic, data }
  let nextEventId = 1;
  const sockets = new Set();
  const rt = { silent: false, refuse: false };
  const uploads = { reports: [], logs: [], refuseAttachments: false };

  const control = {
    /** Answers the next matching request(s) with a scripted outcome. */
    script(rule) {
      scripted.push({ times: 1, ...rule });
    },
    clearScripts() {
      scripted.length = 0;
    },
    /** Completes every pending sign-in claim: the next claim answers with a session. */
    completeClaim() {
      for (const c of claims.values()) c.completed = true;
    },
    issueToken() {
      const token = `tok-${randomUUID()}`;
      tokens.set(token, state.renter.username);
      return { token, renter: state.renter };
    },
    revokeAllTokens() {
      tokens.clear();
    },
    pushEvent(topic, data = {}, { withId = true } = {}) {
      const msg = withId ? { id: nextEventId++, topic, data } : { topic, data };
      if (withId) events.push(msg);
      if (!rt.silent) for (const ws of sockets) ws.send(JSON.stringify(msg));
      return msg;
    },
    silent(on) {
      rt.silent = on;
    },
    refuseSockets(on) {
      rt.refuse = on;
    },
    closeSockets(code = 1000, reason = '') {
      for (const ws of sockets) ws.close(code, reason);
    },
    dropSockets() {
      for (const ws of sockets) ws.terminate();
    },
    socketCount: () => sockets.size,
    /** The bodies of /clients/reports and /clients/logs so far. */
    uploads: () => ({ reports: uploads.reports, logs: uploads.logs }),
    refuseAttachments(on) {
      uploads.refuseAttachments = on;
    },
    reset() {
      log.length = 0;
      scripted.length = 0;
      uploads.reports.length = 0;
      uploads.logs.length = 0;
      uploads.refuseAttachments = false;
      connectionScripts.clear();
    },
    /** Whether the renter must accept the legal documents before anything else. */
    requireTerms(on) {
      state.renter.termsAcceptanceRequired = !!on;
    },
    /** Publishes new legal texts under a new version; acceptances of the old one are refused. */
    bumpLegal(version) {
      state.legal = makeLegal(version);
    },
    /** Replaces the legal documents (a short agreement, for example). */
    setLegal(legal) {
      state.legal = legal;
    },
    /** The next answers of POST /leases/{id}/connection for a lease. */
    connectionAnswers(leaseId, answers) {
      connectionScripts.set(leaseId, [...answers]);
    },
    /** How long the next invites live. */
    inviteLifetime(ms) {
      inviteTtlMs = ms;
    },
    /** Replaces the machine set with n generated machines (2,600 for the long-list tests). */
    useMachines(n) {
      state.machines = makeMachines(n);
    },
    // Machine changes, each followed by the topic the service sends for it.
    setAvailability(machineId, status) {
      const m = machineById(machineId);
      if (m) m.status = status;
      return control.pushEvent('machine.availability', { machineId, status });
    },
    updateMachine(machineId, patch) {
      const m = machineById(machineId);
      if (m) Object.assign(m, patch);
      const fields = Object.keys(patch).map((k) => (['gpu', 'gpuVramMb', 'cpu', 'cpuCores', 'ramGb', 'disk'].includes(k) ? 'hardware' : k));
      return control.pushEvent('machine.updated', { machineId, fields: [...new Set(fields)] });
    },
    addMachine(machine) {
      state.machines.push(machine);
      return control.pushEvent('machine.registered', { machineId: machine.id });
    },
    removeMachine(machineId) {
      state.machines = state.machines.filter((m) => m.id !== machineId);
      return control.pushEvent('machine.removed', { machineId });
    },
    setMachineSoftware(machineId, software) {
      const m = machineById(machineId);
      if (m) m.software = software;
      return control.pushEvent('machine.software', { machineId });
    },
    setVisibility(machineId, visible) {
      const m = machineById(machineId);
      if (m) m.hidden = !visible;
      return control.pushEvent('machine.visibility', { machineId });
    },
    /** Merges software `from` into `into` (or deletes it when `into` is null) on every machine. */
    changeSoftware(from, into) {
      for (const m of state.machines) {
        const had = m.software.some((x) => x.id === from);
        m.software = m.software.filter((x) => x.id !== from);
        if (had && into && !m.software.some((x) => x.id === into)) m.software.push(state.software.find((x) => x.id === into));
      }
      state.software = state.software.filter((x) => x.id !== from);
      return control.pushEvent('software.changed', into ? { softwareId: from, change: 'merged', intoId: into } : { softwareId: from, change: 'deleted' });
    },
  };

  const corsHeaders = (req) => {
    const origin = req.headers.origin;
    if (!origin) return {};
    const allowed = assetOrigins.includes('*') || assetOrigins.includes(origin);
    if (!allowed) return {};
    return {
      'access-control-allow-origin': origin,
      'access-control-allow-credentials': 'true',
      'access-control-allow-methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
      'access-control-allow-headers': 'accept, content-type, authorization, idempotency-key, x-pelsar-client',
      'access-control-expose-headers': 'retry-after',
      'access-control-max-age': '600',
      vary: 'origin',
    };
  };

  const leaseEvent = (topic, lease) => control.pushEvent(topic, { leaseId: lease.id, machineId: lease.machineId });

  // route table: [method, pattern, auth, handler(ctx)]
  const routes = [];
  const route = (method, pattern, auth, handler) => {
    const names = [];
    const re = new RegExp(`^${pattern.replace(/:(\w+)/g, (_, n) => (names.push(n), '([^/]+)'))}$`);
    routes.push({ method, re, names, auth, handler });
  };

  route('GET', '/bootstrap', false, ({ res, baseUrl }) => json(res, 200, { apiBaseUrl: baseUrl, downloadBaseUrl: `${baseUrl}/downloads` }));
  route('POST', '/api/v1/desktop/auth/google/start', false, ({ res, baseUrl }) => {
    const st = randomUUID();
    const claimToken = randomUUID();
    claims.set(st, { claimToken, completed: false });
    json(res, 200, {
      authUrl: `${baseUrl}/__fake/google?state=${st}`,
      state: st,
      claimToken,
      windowTitle: 'Pelsár giriş',
    });
  });
  route('POST', '/api/v1/desktop/auth/google/claim', false, async ({ res, body }) => {
    const c = body && claims.get(body.state);
    if (!c || c.claimToken !== body.claimToken) return fail(res, 400, 'invalid_claim', 'Giriş isteği bulunamadı.');
    const wait = Math.min(Number(body.waitMs) || 0, 20000);
    const until = Date.now() + Math.min(wait, 250);
    while (!c.completed && Date.now() < until) await sleep(25);
    if (!c.completed) return json(res, 200, {});
    claims.delete(body.state);
    json(res, 200, control.issueToken());
  });
  route('POST', '/api/v1/auth/logout', true, ({ res, token }) => {
    tokens.delete(token);
    res.writeHead(204).end();
  });
  route('GET', '/api/v1/desktop/me', true, ({ res }) => json(res, 200, state.renter));
  route('PATCH', '/api/v1/desktop/me', true, ({ res, body }) => {
    if (typeof body?.username === 'string') state.renter.username = body.username;
    control.pushEvent('renter.updated', {});
    json(res, 200, state.renter);
  });
  route('GET', '/api/v1/desktop/username-availability', true, ({ res, query }) => {
    const name = query.get('username') ?? '';
    if (name.length < 3) return json(res, 200, { available: false, reason: 'too_short' });
    json(res, 200, { available: name !== 'alinur', reason: name === 'alinur' ? 'taken' : undefined });
  });
  route('POST', '/api/v1/desktop/me/legal/accept', true, ({ res, body }) => {
    if (body?.version !== state.legal.version) return fail(res, 409, 'legal_version_mismatch', 'Sözleşme sürümü değişti.');
    state.renter.termsAcceptanceRequired = false;
    json(res, 200, state.renter);
  });
  route('PATCH', '/api/v1/desktop/me/birth-date', true, ({ res, body }) => {
    state.renter.birthDate = body?.birthDate ?? null;
    json(res, 200, state.renter);
  });
  route('GET', '/api/v1/legal', false, ({ res }) => json(res, 200, state.legal));

  const filterMachines = (query) => {
    let list = state.machines.filter((m) => !m.hidden);
    const q = (query.get('q') ?? '').toLocaleLowerCase('tr-TR');
    if (q) list = list.filter((m) => `${m.name} ${m.gpu} ${m.cpu}`.toLocaleLowerCase('tr-TR').includes(q));
    if (query.get('available') === '1') list = list.filter((m) => m.status === 'available');
    const gpus = query.getAll('gpu');
    if (gpus.length) list = list.filter((m) => gpus.includes(m.gpu));
    const min = query.get('minRate');
    const max = query.get('maxRate');
    if (min !== null) list = list.filter((m) => m.hourlyRateMinor >= Number(min));
    if (max !== null) list = list.filter((m) => m.hourlyRateMinor <= Number(max));
    const sw = query.getAll('software');
    if (sw.length) list = list.filter((m) => sw.every((id) => m.software.some((s) => s.id === id)));
    const dir = query.get('sort') === 'desc' ? -1 : 1;
    list.sort((a, b) => dir * (Math.sign(a.hourlyRateMinor - b.hourlyRateMinor) || Math.sign(codePointCompare(a.name, b.name)) || Math.sign(codePointCompare(a.id, b.id))));
    return list;
  };
  route('GET', '/api/v1/desktop/machines', true, ({ res, query }) => {
    const list = filterMachines(query);
    const ids = query.get('ids');
    if (ids !== null) {
      const wanted = new Set(ids.split(','));
      return json(res, 200, { items: list.filter((m) => wanted.has(m.id)) });
    }
    const until = query.get('until');
    if (until !== null) {
      const end = until === 'all' ? list.length : Number(until);
      return json(res, 200, { items: list.slice(0, end), nextCursor: end < list.length ? String(end) : null });
    }
    const after = Number(query.get('after') ?? 0);
    const size = Number(query.get('pageSize') ?? 30);
    const items = list.slice(after, after + size);
    const nextCursor = after + size < list.length ? String(after + size) : null;
    const page = { items, nextCursor };
    if (!query.get('after')) page.facets = facets();
    json(res, 200, page);
  });
  const facets = () => ({
    gpus: [...new Set(state.machines.map((m) => m.gpu).filter(Boolean))].sort(),
    minRateMinor: Math.min(...state.machines.map((m) => m.hourlyRateMinor)),
    maxRateMinor: Math.max(...state.machines.map((m) => m.hourlyRateMinor)),
  });
  route('GET', '/api/v1/desktop/machines/facets', true, ({ res }) => json(res, 200, facets()));
  const machineById = (id) => state.machines.find((m) => m.id === id);
  route('GET', '/api/v1/desktop/machines/:id', true, ({ res, params }) => {
    const m = machineById(params.id);
    if (!m) return fail(res, 404, 'not_found', 'Makine bulunamadı.');
    json(res, 200, m);
  });
  route('PUT', '/api/v1/desktop/machines/:id/nickname', true, ({ res, params, body }) => {
    const m = machineById(params.id);
    if (!m) return fail(res, 404, 'not_found', 'Makine bulunamadı.');
    m.nickname = typeof body?.nickname === 'string' && body.nickname.trim() ? body.nickname.trim() : null;
    control.pushEvent('machine.nickname', { machineId: m.id });
    json(res, 200, m.nickname === null ? {} : { nickname: m.nickname });
  });
  route('GET', '/api/v1/desktop/software', true, ({ res, query }) => {
    const q = (query.get('q') ?? '').toLocaleLowerCase('tr-TR');
    const kind = query.get('kind');
    json(res, 200, {
      items: state.software
        .filter((s) => (!kind || s.kind === kind) && s.name.toLocaleLowerCase('tr-TR').includes(q))
        .map((s) => ({ ...s, machineCount: state.machines.filter((m) => m.software.some((x) => x.id === s.id)).length })),
    });
  });

  const leaseById = (id) => state.leases.find((l) => l.id === id);
  // A live lease with renewal on is charged again each time its paid time runs out, while the
  // balance covers the next period (what the real service does on its own clock).
  const renewDue = () => {
    for (const lease of state.leases) {
      if (lease.role === 'guest' || lease.status !== 'active' || !lease.autoRenew || !lease.paidThrough) continue;
      while (Date.parse(lease.paidThrough) <= clock()) {
        const period = lease.nextBillingPeriod ?? lease.billingPeriod;
        const rate = lease.nextPeriodRateMinor ?? lease.periodRateMinor;
        if (!PERIOD_MS[period] || state.balanceMinor < rate) break;
        state.balanceMinor -= rate;
        lease.spentMinor = (lease.spentMinor ?? 0) + rate;
        lease.billingPeriod = period;
        lease.periodRateMinor = rate;
        lease.paidThrough = iso(Date.parse(lease.paidThrough) + PERIOD_MS[period]);
      }
    }
  };
  const liveMinutes = (lease, until = clock()) => (lease.activatedAt ? Math.max(0, Math.round((until - Date.parse(lease.activatedAt)) / 60_000)) : 0);
  // The renter's own rentals as the history lists them: the running ones first, then the ended.
  const historyEntries = () => [
    ...state.leases
      .filter((l) => l.role !== 'guest')
      .map((l) => ({ leaseId: l.id, machineId: l.machineId, machineName: l.machineName, machineNickname: l.machineNickname, status: l.status, date: l.startedAt, spentMinor: l.spentMinor ?? 0, durationMinutes: liveMinutes(l) })),
    ...state.history,
  ];
  route('GET', '/api/v1/desktop/leases', true, ({ res }) => {
    renewDue();
    json(res, 200, state.leases);
  });
  route('POST', '/api/v1/desktop/leases', true, ({ res, body }) => {
    const m = machineById(body?.machineId);
    if (!m) return fail(res, 404, 'not_found', 'Makine bulunamadı.');
    if (m.status !== 'available') return fail(res, 409, 'machine_unavailable', 'Makine müsait değil.');
    const price = m.periodPrices[body.period];
    if (price == null) return fail(res, 409, 'period_unavailable', 'Bu süre sunulmuyor.');
    if (price !== body.expectedRateMinor) return fail(res, 409, 'rate_changed', 'Ücret değişti.');
    if (state.balanceMinor < price) return fail(res, 402, 'insufficient_balance', 'Bakiye yetersiz.');
    const lease = {
      id: `l-${randomUUID().slice(0, 8)}`,
      machineId: m.id,
      machineName: m.name,
      machineNickname: m.nickname,
      role: 'renter',
      status: 'pending',
      startedAt: iso(),
      activatedAt: null,
      paidThrough: null,
      scheduledEndAt: null,
      autoRenew: body.autoRenew !== false,
      billingPeriod: body.period,
      nextBillingPeriod: body.period,
      periodRateMinor: price,
      nextPeriodRateMinor: price,
      participants: [{ role: 'renter', inputScope: 'full' }],
      guest: null,
      spentMinor: 0,
    };
    state.leases.push(lease);
    m.status = 'rented';
    leaseEvent('lease.created', lease);
    json(res, 201, lease);
  });
  route('GET', '/api/v1/desktop/leases/history', true, ({ res, query }) => {
    const q = (query.get('query') ?? '').toLocaleLowerCase('tr-TR');
    renewDue();
    json(res, 200, pageOf(historyEntries().filter((h) => h.machineName.toLocaleLowerCase('tr-TR').includes(q)), query));
  });
  // Codes of this renter's invites and of the other renter's (state.foreign), dashed.
  route('POST', '/api/v1/desktop/leases/join', true, ({ res, body }) => {
    const code = String(body?.code ?? '');
    if (Object.values(state.invites).some((inv) => inv.code === code)) return fail(res, 409, 'self_invite', 'Kendi davetin.');
    const foreign = state.foreign.find((f) => f.invite?.code === code && Date.parse(f.invite.expiresAt) > Date.now());
    if (!foreign) return fail(res, 404, 'not_found', 'Davet bulunamadı.');
    if (foreign.guestJoined) return fail(res, 409, 'participation_already_open', 'Misafir zaten var.');
    foreign.guestJoined = true;
    const scope = foreign.invite.inputScope;
    const guest = { role: 'guest', inputScope: scope, username: state.renter.username };
    state.leases.push({ ...foreign.lease, role: 'guest', participants: [{ role: 'renter', inputScope: 'full', username: foreign.owner }, guest], guest });
    leaseEvent('lease.updated', foreign.lease);
    json(res, 200, { id: foreign.lease.id, machineId: foreign.lease.machineId });
  });
  // A lease that never went live was never charged: its summary spends nothing. One that did
  // lasted from its activation until now and spent the periods it was charged.
  const endLease = (lease, reason) => {
    renewDue();
    state.leases = state.leases.filter((l) => l !== lease);
    // the machine's side of the link ends with the lease
    broker?.stop(lease.id).catch(() => {});
    const m = machineById(lease.machineId);
    if (m) m.status = 'available';
    const charged = lease.status === 'active';
    const summary = {
      endReason: reason,
      endedAt: iso(),
      durationMinutes: charged ? liveMinutes(lease) : 0,
      spentMinor: charged ? (lease.spentMinor ?? 0) : 0,
      refundedMinor: 0,
    };
    state.summaries[lease.id] = summary;
    if (lease.role !== 'guest') {
      state.history.unshift({ leaseId: lease.id, machineId: lease.machineId, machineName: lease.machineName, machineNickname: lease.machineNickname, status: charged ? 'ended' : 'cancelled', date: lease.startedAt, spentMinor: summary.spentMinor, durationMinutes: summary.durationMinutes });
    }
    leaseEvent('lease.ended', lease);
  };
  route('POST', '/api/v1/desktop/leases/:id/end', true, ({ res, params, body }) => {
    const lease = leaseById(params.id);
    if (!lease) return fail(res, 404, 'not_found', 'Kiralama bulunamadı.');
    if (lease.status === 'active' && lease.paidThrough && Date.parse(lease.paidThrough) > clock() && body?.forfeit !== true)
      return fail(res, 409, 'forfeit_required', 'Ödenmiş süre geri verilmez.');
    endLease(lease, 'renter');
    res.writeHead(204).end();
  });
  route('PUT', '/api/v1/desktop/leases/:id/renewal', true, ({ res, params, body }) => {
    const lease = leaseById(params.id);
    if (!lease) return fail(res, 404, 'not_found', 'Kiralama bulunamadı.');
    lease.autoRenew = body?.autoRenew === true;
    leaseEvent('lease.updated', lease);
    json(res, 200, lease);
  });
  route('PUT', '/api/v1/desktop/leases/:id/period', true, ({ res, params, body }) => {
    const lease = leaseById(params.id);
    if (!lease) return fail(res, 404, 'not_found', 'Kiralama bulunamadı.');
    const price = machineById(lease.machineId)?.periodPrices[body?.period];
    if (price == null) return fail(res, 409, 'period_unavailable', 'Bu süre sunulmuyor.');
    if (body.expectedRateMinor !== undefined && body.expectedRateMinor !== price) return fail(res, 409, 'rate_changed', 'Ücret değişti.');
    lease.nextBillingPeriod = body.period;
    lease.nextPeriodRateMinor = price;
    leaseEvent('lease.updated', lease);
    json(res, 200, lease);
  });
  route('POST', '/api/v1/desktop/leases/:id/invite', true, ({ res, params, body }) => {
    const lease = leaseById(params.id);
    if (!lease) return fail(res, 404, 'not_found', 'Kiralama bulunamadı.');
    if (lease.guest) return fail(res, 409, 'guest_present', 'Misafir var.');
    state.invites[lease.id] = { code: inviteCode(), expiresAt: new Date(Date.now() + inviteTtlMs).toISOString(), inputScope: body?.inputScope ?? 'view' };
    json(res, 201, state.invites[lease.id]);
  });
  route('DELETE', '/api/v1/desktop/leases/:id/invite', true, ({ res, params }) => {
    delete state.invites[params.id];
    res.writeHead(204).end();
  });
  route('DELETE', '/api/v1/desktop/leases/:id/guest', true, ({ res, params }) => {
    const lease = leaseById(params.id);
    if (lease) lease.guest = null;
    res.writeHead(204).end();
  });
  route('PUT', '/api/v1/desktop/leases/:id/guest/input-scope', true, ({ res, params, body }) => {
    const lease = leaseById(params.id);
    if (lease?.guest) lease.guest.inputScope = body?.inputScope;
    res.writeHead(204).end();
  });
  route('POST', '/api/v1/desktop/leases/:id/leave', true, ({ res, params }) => {
    const lease = leaseById(params.id);
    if (!lease || lease.role !== 'guest') return fail(res, 404, 'not_found', 'Katıldığın kiralama bulunamadı.');
    state.leases = state.leases.filter((l) => l !== lease);
    const foreign = state.foreign.find((f) => f.lease.id === params.id);
    if (foreign) foreign.guestJoined = false;
    leaseEvent('lease.updated', lease);
    res.writeHead(204).end();
  });
  route('GET', '/api/v1/desktop/leases/:id/summary', true, ({ res, params }) => {
    const s = state.summaries[params.id];
    if (!s) return fail(res, 404, 'not_found', 'Özet yok.');
    json(res, 200, s);
  });
  // Scripted answers per lease come first: { status: 'ready' | other, reason, delayMs, policy: false }.
  // With a broker the machine's offer comes from the lease's link peer, whatever the machine:
  // every machine of the data set is the one local machine.
  route('POST', '/api/v1/desktop/leases/:id/connection', true, async ({ res, params, body }) => {
    const lease = leaseById(params.id);
    if (!lease) return fail(res, 404, 'not_found', 'Kiralama bulunamadı.');
    if (broker && !isOffer(body?.link?.offer)) return fail(res, 400, 'invalid_offer', 'Bağlantı teklifi geçersiz.');
    const next = connectionScripts.get(params.id)?.shift() ?? { status: 'ready' };
    if (next.delayMs) await sleep(next.delayMs);
    if (next.status !== 'ready') return json(res, 200, { status: next.status ?? 'not_ready', reason: next.reason, machineId: lease.machineId });
    let offer = { ufrag: 'fake', pass: 'fakefakefakefakefakefake', candidates: [], fingerprint: '0'.repeat(64) };
    if (broker) {
      try {
        offer = await broker.connect(lease.id, body.link.offer);
      } catch (e) {
        console.error(`fake service: lease ${lease.id}: ${e.message}`);
        return fail(res, 502, 'machine_link_failed', 'Makinenin bağlantısı başlatılamadı.');
      }
    }
    const answer = { status: 'ready', machineId: lease.machineId, link: { offer } };
    if (next.policy !== false) answer.streamPolicy = machineById(lease.machineId)?.streamPolicy;
    json(res, 200, answer);
  });
  route('POST', '/api/v1/desktop/leases/:id/activate', true, ({ res, params }) => {
    const lease = leaseById(params.id);
    if (!lease) return fail(res, 404, 'not_found', 'Kiralama bulunamadı.');
    if (lease.status !== 'active') {
      // The first period is charged when the lease goes live and is paid from then on.
      lease.status = 'active';
      lease.activatedAt = iso();
      lease.paidThrough = iso(clock() + (PERIOD_MS[lease.billingPeriod] ?? 0));
      lease.spentMinor = (lease.spentMinor ?? 0) + lease.periodRateMinor;
      state.balanceMinor -= lease.periodRateMinor;
      leaseEvent('lease.activated', lease);
      control.pushEvent('balance.changed', {});
    }
    json(res, 200, { status: 'active' });
  });
  route('POST', '/api/v1/desktop/leases/:id/cancel', true, ({ res, params }) => {
    const lease = leaseById(params.id);
    if (lease) endLease(lease, 'expired');
    res.writeHead(204).end();
  });
  // The PIN goes to the machine's host as one line of its PIN file; only a four-digit PIN of
  // the renter's own lease is passed on.
  route('POST', '/api/v1/desktop/leases/:id/stream-pairing', true, ({ res, params, body }) => {
    if (!pinFile) return res.writeHead(204).end();
    if (!leaseById(params.id)) return fail(res, 404, 'not_found', 'Kiralama bulunamadı.');
    const pin = body?.pin;
    if (typeof pin !== 'string' || !/^[0-9]{4}$/.test(pin)) return fail(res, 400, 'invalid_pin', 'PIN geçersiz.');
    writeWhole(pinFile, `${faults.includes('wrong-pin') ? otherPin(pin) : pin}\n`);
    res.writeHead(204).end();
  });

  route('GET', '/api/v1/desktop/balance', true, ({ res }) => json(res, 200, { balanceMinor: state.balanceMinor }));
  route('POST', '/api/v1/desktop/topups', true, ({ res, body, baseUrl }) => {
    const amount = Number(body?.amountMinor);
    if (!Number.isInteger(amount) || amount <= 0) return fail(res, 400, 'invalid_amount', 'Geçersiz tutar.');
    const rec = { topUpId: `t-${randomUUID().slice(0, 8)}`, status: 'completed', source: 'topup', amountMinor: amount, completedAt: new Date().toISOString(), date: new Date().toISOString() };
    if (!body.paymentMethodId) {
      rec.status = 'pending';
      state.topups.unshift(rec);
      return json(res, 200, { status: 'requires_redirect', redirectUrl: `${baseUrl}/__fake/pay?topUp=${rec.topUpId}` });
    }
    state.topups.unshift(rec);
    state.balanceMinor += amount;
    control.pushEvent('balance.changed', {});
    json(res, 200, { status: 'completed' });
  });
  route('GET', '/api/v1/desktop/topups', true, ({ res, query }) => json(res, 200, pageOf(state.topups, query)));
  route('GET', '/api/v1/desktop/payment-methods', true, ({ res }) => json(res, 200, state.cards));
  route('DELETE', '/api/v1/desktop/payment-methods/:id', true, ({ res, params }) => {
    state.cards = state.cards.filter((c) => c.id !== params.id);
    res.writeHead(204).end();
  });
  route('GET', '/api/v1/desktop/support/tickets', true, ({ res, query }) => {
    const q = (query.get('query') ?? '').toLocaleLowerCase('tr-TR');
    json(res, 200, pageOf(state.tickets.filter((t) => t.subject.toLocaleLowerCase('tr-TR').includes(q)), query));
  });
  route('POST', '/api/v1/desktop/support/tickets', true, ({ res, body }) => {
    const ticket = { id: `tk-${randomUUID().slice(0, 6)}`, subject: String(body?.message ?? '').slice(0, 60), status: 'open', unread: false, createdAt: new Date().toISOString() };
    state.tickets.unshift(ticket);
    state.messages[ticket.id] = [message(randomUUID(), 'renter', String(body?.message ?? ''), ticket.createdAt)];
    control.pushEvent('support.ticket', { ticketId: ticket.id });
    json(res, 201, ticket);
  });
  route('GET', '/api/v1/desktop/support/tickets/:id/messages', true, ({ res, params, query }) => {
    const list = state.messages[params.id];
    if (!list) return fail(res, 404, 'not_found', 'Talep bulunamadı.');
    json(res, 200, pageOf(list, query));
  });
  route('POST', '/api/v1/desktop/support/tickets/:id/messages', true, ({ res, params, body }) => {
    const list = state.messages[params.id];
    if (!list) return fail(res, 404, 'not_found', 'Talep bulunamadı.');
    list.unshift(message(randomUUID(), 'renter', String(body?.message ?? ''), new Date().toISOString()));
    control.pushEvent('support.message', { ticketId: params.id });
    res.writeHead(204).end();
  });
  route('POST', '/api/v1/desktop/support/tickets/:id/read', true, ({ res, params }) => {
    const t = state.tickets.find((x) => x.id === params.id);
    if (t) t.unread = false;
    res.writeHead(204).end();
  });
  // Uploads are kept whole for the tests; refusing attachments stands for a body the service
  // finds too large.
  route('POST', '/api/v1/clients/reports', false, ({ res, body }) => {
    if (uploads.refuseAttachments && body?.attachment) return fail(res, 413, 'too_large', 'Ek çok büyük.');
    uploads.reports.push(body);
    res.writeHead(204).end();
  });
  route('POST', '/api/v1/clients/logs', false, ({ res, body }) => {
    uploads.logs.push(body);
    res.writeHead(204).end();
  });

  // Test controls over HTTP, for a service started as its own process.
  const controlRoutes = {
    'POST /__test/script': (b) => control.script(b),
    'POST /__test/clear-scripts': () => control.clearScripts(),
    'POST /__test/complete-claim': () => control.completeClaim(),
    'POST /__test/token': () => control.issueToken(),
    'POST /__test/event': (b) => control.pushEvent(b.topic, b.data ?? {}, { withId: b.withId !== false }),
    'POST /__test/silent': (b) => control.silent(!!b.on),
    'POST /__test/refuse': (b) => control.refuseSockets(!!b.on),
    'POST /__test/close-sockets': (b) => control.closeSockets(b.code, b.reason),
    'POST /__test/drop-sockets': () => control.dropSockets(),
    'GET /__test/log': () => log,
    'GET /__test/uploads': () => control.uploads(),
    'POST /__test/refuse-attachments': (b) => control.refuseAttachments(!!b.on),
    'POST /__test/machines': (b) => control.useMachines(Number(b.count) || 36),
    'POST /__test/availability': (b) => control.setAvailability(b.machineId, b.status),
    'POST /__test/machine-update': (b) => control.updateMachine(b.machineId, b.patch ?? {}),
    'POST /__test/machine-remove': (b) => control.removeMachine(b.machineId),
    'POST /__test/software-change': (b) => control.changeSoftware(b.from, b.into ?? null),
    'POST /__test/reset': () => control.reset(),
  };

  // The payment page: settles the top-up as `status` says and tells its parent window.
  const servePayPage = (url, res) => {
    const status = ['completed', 'failed', 'pending'].includes(url.searchParams.get('status')) ? url.searchParams.get('status') : 'completed';
    const rec = state.topups.find((t) => t.topUpId === url.searchParams.get('topUp'));
    if (rec && rec.status === 'pending' && status !== 'pending') {
      rec.status = status;
      if (status === 'completed') {
        rec.completedAt = new Date().toISOString();
        state.balanceMinor += rec.amountMinor;
        control.pushEvent('balance.changed', {});
      }
    }
    const post = url.searchParams.get('post') !== '0';
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(
      `<!doctype html><title>Ödeme</title><p>Sahte ödeme sayfası (${status}).</p>` +
        (post ? `<script>parent.postMessage({ source: 'pelsar-payment', status: ${JSON.stringify(status)} }, '*')</script>` : ''),
    );
  };

  // The identity provider's stand-in: one button completes the claim of the page's state.
  const serveSignInPage = (url, res) => {
    const st = url.searchParams.get('state') ?? '';
    res.writeHead(claims.has(st) ? 200 : 404, { 'content-type': 'text/html; charset=utf-8' });
    res.end(
      claims.has(st)
        ? page(
            'Pelsár giriş',
            '<h1>Sahte giriş sayfası</h1><p>Bu sayfa Google girişinin yerini tutar.</p>' +
              `<form method="post" action="/__fake/google/complete"><input type="hidden" name="state" value="${htmlEscape(st)}">` +
              '<button type="submit">Girişi tamamla</button></form>',
          )
        : page('Pelsár giriş', '<p>Giriş isteği bulunamadı.</p>'),
    );
  };
  const completeSignIn = async (req, res) => {
    const claim = claims.get((await readForm(req)).get('state') ?? '');
    if (claim) claim.completed = true;
    res.writeHead(claim ? 200 : 404, { 'content-type': 'text/html; charset=utf-8' });
    res.end(page('Pelsár giriş', claim ? '<p>Giriş tamamlandı. Bu pencereyi kapatabilirsin.</p>' : '<p>Giriş isteği bulunamadı.</p>'));
  };

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const cors = corsHeaders(req);
    for (const [k, v] of Object.entries(cors)) res.setHeader(k, v);
    if (req.method === 'OPTIONS') return res.writeHead(204).end();
    const baseUrl = `http://${host}:${server.address().port}`;

    const ctl = controlRoutes[`${req.method} ${url.pathname}`];
    if (ctl) {
      const body = (await readBody(req)) ?? {};
      return json(res, 200, (await ctl(body)) ?? null);
    }
    if (url.pathname === '/__fake/pay') return servePayPage(url, res);
    if (url.pathname === '/__fake/google' && req.method === 'GET') return serveSignInPage(url, res);
    if (url.pathname === '/__fake/google/complete' && req.method === 'POST') return completeSignIn(req, res);
    if (url.pathname.startsWith('/__fake/')) {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      return res.end('<!doctype html><title>Pelsár giriş</title><p>Sahte giriş sayfası.</p>');
    }

    const body = await readBody(req);
    const entry = {
      method: req.method,
      path: url.pathname,
      query: url.search,
      headers: { ...req.headers },
      body,
      at: Date.now(),
    };
    log.push(entry);

    const rule = scripted.find((r) => (!r.method || r.method === req.method) && r.path === url.pathname);
    if (rule) {
      if (--rule.times <= 0) scripted.splice(scripted.indexOf(rule), 1);
      if (rule.delayMs) await sleep(rule.delayMs);
      if (rule.drop) return req.socket.destroy();
      const headers = {};
      if (rule.retryAfter !== undefined) headers['retry-after'] = String(rule.retryAfter);
      if (rule.raw !== undefined) {
        res.writeHead(rule.status ?? 500, { 'content-type': 'text/plain', ...headers });
        return res.end(rule.raw);
      }
      if (rule.status !== undefined) return json(res, rule.status, rule.body, headers);
    }

    for (const r of routes) {
      if (r.method !== req.method) continue;
      const m = r.re.exec(url.pathname);
      if (!m) continue;
      const params = Object.fromEntries(r.names.map((n, i) => [n, decodeURIComponent(m[i + 1])]));
      const auth = req.headers.authorization ?? '';
      const token = auth.startsWith('Bearer ') ? auth.slice(7) : undefined;
      if (r.auth && (!token || !tokens.has(token))) return fail(res, 401, 'unauthorized', 'Oturum geçersiz.');
      try {
        return await r.handler({ req, res, params, query: url.searchParams, body, token, baseUrl });
      } catch (e) {
        return fail(res, 500, 'internal', String(e?.message ?? e));
      }
    }
    fail(res, 404, 'not_found', 'Bulunamadı.');
  });

  const wss = new WebSocketServer({
    noServer: true,
    handleProtocols: (protocols) => (protocols.has('pelsar.events') ? 'pelsar.events' : false),
  });
  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname !== '/api/v1/desktop/events' || rt.refuse) {
      socket.write('HTTP/1.1 503 Service Unavailable\r\nconnection: close\r\n\r\n');
      return socket.destroy();
    }
    const offered = String(req.headers['sec-websocket-protocol'] ?? '').split(',').map((s) => s.trim());
    const bearer = offered.find((p) => p.startsWith('pelsar.bearer.'));
    const token = bearer?.slice('pelsar.bearer.'.length);
    log.push({ method: 'WS', path: url.pathname, query: url.search, headers: { ...req.headers, 'sec-websocket-protocol': offered.map((p) => (p.startsWith('pelsar.bearer.') ? 'pelsar.bearer.<token>' : p)).join(', ') }, at: Date.now() });
    wss.handleUpgrade(req, socket, head, (ws) => {
      if (!offered.includes('pelsar.events')) return ws.close(1002, 'subprotocol');
      if (!token || !tokens.has(token)) return ws.close(4401, 'unauthorized');
      sockets.add(ws);
      ws.on('close', () => sockets.delete(ws));
      ws.on('message', (data) => {
        if (String(data) === 'ping' && !rt.silent) ws.send('pong');
      });
      ws.send(JSON.stringify({ topic: 'hello', data: {} }));
      const after = url.searchParams.get('after');
      if (after !== null) for (const e of events) if (e.id > Number(after)) ws.send(JSON.stringify(e));
    });
  });

  await new Promise((resolve) => server.listen(port, host, resolve));
  const actualPort = server.address().port;
  // The same payment page on another origin: its messages must not count.
  const twin = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/__fake/pay') return servePayPage(url, res);
    res.writeHead(404).end();
  });
  await new Promise((resolve) => twin.listen(0, host, resolve));
  return {
    url: `http://${host}:${actualPort}`,
    port: actualPort,
    payTwinUrl: `http://${host}:${twin.address().port}`,
    state,
    log,
    control,
    async close() {
      await broker?.stopAll();
      for (const ws of sockets) ws.terminate();
      wss.close();
      server.closeAllConnections?.();
      await new Promise((r) => server.close(() => r()));
      twin.closeAllConnections?.();
      await new Promise((r) => twin.close(() => r()));
    },
  };
}
