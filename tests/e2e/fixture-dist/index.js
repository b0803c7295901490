// Drives the program through its real command surface: remembers a setting in the page's
// storage, reports what it found and asks the program to exit.
const shell = window.__PELSAR__;
const line = (message) => shell.invoke('log_client_line', { level: 'info', message });

async function run() {
  const monitors = await shell.invoke('display_monitors');
  await line('monitors ' + JSON.stringify(monitors));
  const config = await shell.invoke('app_config');
  await line('config ' + JSON.stringify(config));
  try {
    await shell.invoke('ack_client_reports', { ids: 'x' });
  } catch (error) {
    await line('refused ' + error);
  }
  await line('audio ' + JSON.stringify(await shell.invoke('stream_set_audio', { volume: 0.4, muted: false })));
  try {
    await shell.invoke('stream_set_audio', { volume: 0.4 });
  } catch (error) {
    await line('refused ' + error);
  }
  // A link out of the program: the main window stays, the address comes back as an event.
  let arrived;
  const away = new Promise((resolve) => {
    arrived = resolve;
    setTimeout(() => resolve('no event'), 8000);
  });
  await shell.listen('external-navigation', (address) => arrived(address));
  location.assign('https://pay.example.invalid/checkout?order=1');
  await line('external ' + (await away));

  // The transfer commands, before any stream.
  await line('transfer ' + JSON.stringify(await shell.invoke('stream_transfer_progress')));
  await shell.invoke('stream_transfer_download');
  await shell.invoke('stream_transfer_cancel');
  await shell.invoke('stream_set_clipboard_sharing', { enabled: false });
  await line('clipboard ' + (await shell.invoke('stream_clipboard_status')));
  try {
    await shell.invoke('stream_set_clipboard_sharing', { enabled: 'yes' });
  } catch (error) {
    await line('refused ' + error);
  }

  const kept = localStorage.getItem('pelsar.e2e');
  if (kept) {
    await line('found ' + kept);
  } else {
    localStorage.setItem('pelsar.e2e', 'kept');
    await line('stored');
  }
  await shell.invoke('app_exit');
}

run().catch((error) => line('failed ' + error));
