// How the agreement check calls each command, in the program and in the fake page interface
// alike, and how it records an answer. The arguments have the shapes of the web UI's own calls and
// are chosen so that nothing leaves the machine, no browser opens and no stream runs: where the
// only accepting call would do one of those, the call is one the program refuses or gives up
// (`refused` holds the start of its text; the fake does not model that refusal, so the program's
// text is checked and the fake's answer is not compared).
// A command without a row here is called without arguments.

const OFFER = { ufrag: 'u', pass: 'p', candidates: [], fingerprint: 'f' };
const RECT = { x: 0, y: 0, width: 640, height: 360 };
const UNREACHABLE_HOST = '127.77.5.9'; // nothing listens there

export const LAST = 'app_exit';

export const calls = {
  ack_client_reports: { args: { ids: [] } },
  bootstrap_apply: {
    args: { bootstrap: { apiBaseUrl: 'http://127.0.0.1:3001', downloadBaseUrl: 'http://127.0.0.1:3001/downloads' } },
  },
  link_close: { args: { leaseId: 'agree-prepared' } },
  link_prepare: { args: { leaseId: 'agree-prepared' } },
  link_start: { args: { leaseId: 'agree-unprepared', machineId: 'm-agree', offer: OFFER } },
  log_client_line: { args: { level: 'info', message: 'agreement check' } },
  oauth_finish: { args: { windowTitle: null } },
  oauth_open: { args: { authUrl: 'https://accounts.invalid/o/oauth2' } },
  open_payment_page: { args: { url: 'ftp://pay.invalid/checkout' } },
  session_set: { args: { value: 'agreement-session' } },
  stream_forget_host: { args: { host: UNREACHABLE_HOST } },
  stream_forget_session: { args: { host: UNREACHABLE_HOST } },
  stream_hide_surface: { args: { reason: 'belirtilmedi', covered: false } },
  stream_prepare_surface: { args: { rect: RECT } },
  stream_set_audio: { args: { volume: 0.5, muted: false } },
  stream_set_clipboard_sharing: { args: { enabled: false } },
  stream_set_fullscreen: { args: { active: false } },
  stream_set_input_scope: { args: { scope: 'view' } },
  stream_set_keypad: { args: { enabled: false, bindings: [] } },
  stream_set_lease_switch: { args: { count: 0 } },
  stream_set_overlay: {
    bytes: { width: 2, height: 2, headers: { 'x-width': '2', 'x-height': '2', 'x-dismissable': '1', 'x-windowed': '0' } },
  },
  stream_set_surface: { args: { rect: RECT } },
  stream_set_vsync: { args: { enabled: true } },
  // The start waits for the machine's port; the stop that follows abandons it.
  stream_start: {
    args: { target: { host: UNREACHABLE_HOST, width: 1280, height: 720, fps: 60, bitrateKbps: 10000 } },
    stoppedBy: { name: 'stream_stop', args: { endSession: false }, afterMs: 1000 },
    refused: 'kurulum bırakıldı',
  },
  stream_stop: { args: { endSession: false } },
  tray_sync: { args: { leases: [], labels: { empty: null, show: 'Göster', quit: 'Çık', tooltip: 'Pelsár' } } },
};

// The page interface's members, called with these arguments; a member without a row is called
// without any. The window's destroy ends the program before its answer: a second run of the page
// ends with it, where the first ends with the exit command.
const quiet = () => {};
export const memberCalls = {
  listen: { args: ['agreement:quiet', quiet] },
  'window.destroy': { skip: 'it ends the second run, whose exit the test checks' },
  'window.onCloseRequested': { args: [() => true] },
  'window.onFocusChanged': { args: [quiet] },
  'window.setFullscreen': { args: [false] },
};

/** Calls `command` (a row of the generated list) on a page interface. */
export function perform(shell, command) {
  if (command.member) {
    const path = command.name.split('.');
    const owner = path.length > 1 ? shell[path[0]] : shell;
    return owner[path[path.length - 1]](...(memberCalls[command.name]?.args || []));
  }
  const call = calls[command.name] || {};
  if (command.bytes || call.bytes) {
    const { width, height, headers } = call.bytes || { width: 1, height: 1, headers: { 'x-width': '1', 'x-height': '1' } };
    return shell.invokeBytes(command.name, new Uint8Array(width * height * 4), headers);
  }
  const answer = shell.invoke(command.name, call.args);
  if (!call.stoppedBy) return answer;
  const { name, args, afterMs } = call.stoppedBy;
  answer.catch(() => {});
  return new Promise((resolve) => setTimeout(resolve, afterMs))
    .then(() => shell.invoke(name, args))
    .then(() => answer);
}

/** The JSON type skeleton of a value: object keys with their types, the element types of an array. */
export function shapeOf(value) {
  if (value === null || value === undefined) return 'null';
  if (Array.isArray(value)) {
    const kinds = [...new Set(value.map((v) => JSON.stringify(shapeOf(v))))].sort();
    return kinds.map((k) => JSON.parse(k));
  }
  if (typeof value === 'object') {
    return Object.fromEntries(
      Object.keys(value)
        .sort()
        .map((k) => [k, shapeOf(value[k])]),
    );
  }
  return typeof value;
}

/** What a call answered: the answer's shape, or the error's form with its text. */
export async function outcomeOf(call) {
  try {
    return { ok: shapeOf(await call()) };
  } catch (error) {
    return typeof error === 'string' ? { error: 'string', text: error } : { error: shapeOf(error) };
  }
}
