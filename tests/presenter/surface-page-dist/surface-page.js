// Drives the surface, overlay and fullscreen commands through the program's real dispatcher
// and writes each answer to the log, then asks the program to exit.
const shell = window.__PELSAR__;
const line = (message) => shell.invoke('log_client_line', { level: 'info', message });
const settle = (promise) =>
  promise.then((value) => 'ok ' + JSON.stringify(value ?? null), (error) => 'err ' + error);
const rect = { x: 10, y: 20, width: 320, height: 180 };
const overlay = (name, bytes, headers) => settle(shell.invokeBytes('stream_set_overlay', bytes, headers));

async function run() {
  await line('zero ' + (await settle(shell.invoke('stream_set_surface', { rect: { ...rect, width: 0 } }))));
  await line('missing ' + (await settle(shell.invoke('stream_set_surface', { rect: { height: 5, width: 5 } }))));
  await line('prepare ' + (await settle(shell.invoke('stream_prepare_surface', { rect }))));
  await line('show ' + (await settle(shell.invoke('stream_set_surface', { rect }))));
  await line('hide ' + (await settle(shell.invoke('stream_hide_surface', { reason: 'dialog', covered: true }))));
  const four = new Uint8Array(16);
  for (const [name, width] of [['plus', '+2'], ['px', '640px'], ['minus', '-1'], ['big', '4294967296']]) {
    await line('width ' + name + ' ' + (await overlay('w', four, { 'x-width': width, 'x-height': '2' })));
  }
  await line('width absent ' + (await overlay('w', four, { 'x-height': '2' })));
  await line('short ' + (await overlay('s', new Uint8Array(15), { 'x-width': '2', 'x-height': '2' })));
  await line('empty ' + (await overlay('e', new Uint8Array(0), { 'x-width': '0', 'x-height': '0' })));
  await line('spaced ' + (await overlay('d', four, { 'x-width': '2', 'x-height': '2', 'x-dismissable': 'true' })));
  await line('json ' + (await settle(shell.invoke('stream_set_overlay', { any: 1 }))));
  await line('clear ' + (await settle(shell.invoke('stream_clear_overlay'))));
  await line('fullscreen ' + (await settle(shell.invoke('stream_set_fullscreen', { active: true }))));
  await line('hold ' + (await settle(shell.invoke('stream_hold_fullscreen'))));
  await line('vsync ' + (await settle(shell.invoke('stream_set_vsync', { enabled: true }))));
  await line('scope ' + (await settle(shell.invoke('stream_set_input_scope', { scope: 'gamepad' }))));
  await line('lease 255 ' + (await settle(shell.invoke('stream_set_lease_switch', { count: 255 }))));
  await line('lease 256 ' + (await settle(shell.invoke('stream_set_lease_switch', { count: 256 }))));
  const keypad = (bindings) => settle(shell.invoke('stream_set_keypad', { enabled: true, bindings }));
  await line('keypad extra ' + (await keypad([{ function: 'a', key: 'KeyS', note: 1 }])));
  await line('keypad nokey ' + (await keypad([{ function: 'a' }])));
  await shell.invoke('app_exit');
}

run().catch((error) => line('failed ' + error));
