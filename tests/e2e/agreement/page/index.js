// Calls every listed command once through the program's real page interface and logs what each
// answered (its shape, never its value), then asks the program to exit. Run again in the same
// profile, it closes the window instead.
import { commands } from './commands.js';
import { LAST, memberCalls, outcomeOf, perform } from './calls.js';

const shell = window.__PELSAR__;
const line = (message) => shell.invoke('log_client_line', { level: 'info', message });
// A log line holds at most 500 characters: a long outcome goes in numbered pieces.
const PIECE = 400;
async function record(name, outcome) {
  const text = JSON.stringify(outcome);
  for (let at = 0, n = 0; at < text.length; at += PIECE, n++) await line(`answer ${name} ${n} ${text.slice(at, at + PIECE)}`);
}

const RAN = 'agreement.ran';

async function run() {
  if (localStorage.getItem(RAN) === '1') {
    await line('closing the window');
    const outcome = await outcomeOf(() => shell.window.destroy());
    await record('window.destroy', outcome);
    return;
  }
  for (const command of commands) {
    if (command.name === LAST || memberCalls[command.name]?.skip) continue;
    const outcome = await outcomeOf(() => perform(shell, command));
    await record(command.name, outcome);
  }
  await line('answered all');
  localStorage.setItem(RAN, '1');
  // The exit ends the program; an answer arrives only when it was refused.
  const outcome = await outcomeOf(() => shell.invoke(LAST));
  await record(LAST, outcome);
}

run().catch((error) => line('failed ' + error));
