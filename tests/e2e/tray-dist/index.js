// Drives the tray through its commands: each time the main window is shown (the tray icon's
// click, a menu item, a second start) it pushes the next menu, and it logs every tray event.
// Without a tray it runs the account's commands once and logs their answers.
const shell = window.__PELSAR__;
const line = (message) => shell.invoke('log_client_line', { level: 'info', message });

const steps = [
  {
    leases: [
      { machineId: 'm-1', label: 'Makine 1', extra: 1 },
      { machineId: 'm 2/ä', label: 'Makine 2' },
    ],
    labels: { show: 'Aç', quit: 'Çık', tooltip: '2 kiralama' },
  },
  {
    leases: [],
    labels: { empty: 'Kiralama yok', show: 'Aç', quit: 'Çık', sendLogs: 'Günlükleri gönder', tooltip: 'boş' },
  },
  { leases: [], labels: { empty: null, show: 'Aç', quit: 'Çık', tooltip: '' } },
];
let step = 0;
let quits = 0;

async function run() {
  // An acknowledgement before any quit covers none of the later ones.
  await shell.invoke('tray_quit_ack');
  for (const bad of [
    { leases: 'x', labels: steps[0].labels },
    { leases: [{ machineId: 7, label: 'a' }], labels: steps[0].labels },
    { leases: [{ label: 'a' }], labels: steps[0].labels },
    { leases: [], labels: { show: 'Aç', tooltip: '' } },
    { leases: [], labels: { show: 'Aç', quit: 'Çık', tooltip: '', sendLogs: 3 } },
  ]) {
    try {
      await shell.invoke('tray_sync', bad);
      await line('accepted');
    } catch (error) {
      await line('refused ' + error);
    }
  }
  await shell.listen('app:shown', async () => {
    await line('shown');
    if (step < steps.length) {
      const n = step++;
      const answer = await shell.invoke('tray_sync', steps[n]);
      await line('synced ' + n + ' ' + JSON.stringify(answer));
    }
  });
  await shell.listen('tray:open-machine', (id) => line('open ' + JSON.stringify(id)));
  await shell.listen('tray:send-logs', () => line('send-logs'));
  await shell.listen('tray:quit-requested', async () => {
    quits += 1;
    await line('quit ' + quits);
    if (quits === 1) await shell.invoke('tray_quit_ack');
  });
  const active = await shell.invoke('tray_active');
  await line('active ' + active);
  if (!active) await account();
}

async function answer(command, args) {
  try {
    await line(command + ' ' + JSON.stringify(await shell.invoke(command, args)));
  } catch (error) {
    await line(command + ' refused ' + error);
  }
}

async function account() {
  await answer('session_get');
  await answer('session_set', { value: 'oturum ✓ değeri\n' });
  await answer('session_get');
  await answer('session_clear');
  await answer('session_get');
  await answer('session_set', {});
  await answer('oauth_open', { authUrl: 'http://accounts.google.com/o/oauth2/v2/auth?x=1' });
  await answer('oauth_open', { authUrl: 'https://accounts.google.com' });
  await answer('open_payment_page', { url: ' https://pay.example.com/' });
  await answer('open_payment_page', { url: 'HTTPS://pay.example.com/' });
  await shell.listen('update:progress', (progress) => line('progress ' + JSON.stringify(progress)));
  await answer('update_check');
  await answer('update_install');
  await answer('oauth_finish', { windowTitle: null });
}

run().catch((error) => line('failed ' + error));
